#include "handlelisting.h"

#include "printednumber.h"

#include <QList>
#include <QString>

char HandleListing::firstAvailable(const QByteArray &listing)
{
    // Characters, not bytes: the listing is text.
    const QString text = QString::fromUtf8(listing);
    const qsizetype available = text.indexOf(QLatin1String("AVAILABLE"));
    if (available < 2)
        return 0;
    const char16_t letter = text.at(available - 2).unicode();
    return letter < 128 && isHandleLetter(char(letter)) ? char(letter) : 0;
}

QByteArray HandleListing::line(const QByteArray &listing, char letter)
{
    if (!isHandleLetter(letter))
        return QByteArray();
    const qsizetype index = letter - 'A' + 1;
    qsizetype start = 0;
    for (qsizetype i = 0; i < index; ++i) {
        start = listing.indexOf('\n', start);
        if (start < 0)
            return QByteArray();
        ++start;
    }
    qsizetype end = listing.indexOf('\n', start);
    if (end < 0)
        end = listing.size();
    QByteArray text = listing.mid(start, end - start);
    if (text.endsWith('\r'))
        text.chop(1);
    return text;
}

quint16 HandleListing::controllerPort(const QByteArray &listing, char letter)
{
    const QList<QByteArray> words = line(listing, letter).split(' ');
    if (words.size() < 4)
        return 0;
    const std::optional<qint64> port = PrintedNumber::whole(words.at(3));
    return port && *port > 0 && *port <= 65535 ? quint16(*port) : 0;
}

QByteArray HandleListing::handlesNamingPort(const QByteArray &listing, quint32 port)
{
    QByteArray text = listing;
    text.replace("\r\n", "\r");
    const QByteArray portText = "PORT " + QByteArray::number(port);
    QByteArray letters;
    for (const QByteArray &line : text.split('\r')) {
        if (line.size() >= 3 && isHandleLetter(line.at(2)) && line.contains(portText))
            letters += line.at(2);
    }
    return letters;
}

bool HandleListing::mentionsPort(const QByteArray &listing, quint16 port)
{
    return listing.contains(QByteArray::number(port));
}
