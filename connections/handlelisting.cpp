#include "handlelisting.h"

#include "printednumber.h"

#include <optional>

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

namespace {

// Plain decimal digits only: a port or an address part is a whole number
// as the controller prints it, never "5104.0" or "+5104".
std::optional<quint32> digits(const QByteArray &text, quint32 most)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    quint32 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + quint32(c - '0');
    }
    return value <= most ? std::optional<quint32>(value) : std::nullopt;
}

// "10,200,1,1" as the number of the IPv4 address.
std::optional<quint32> commaAddress(const QByteArray &text)
{
    const QList<QByteArray> parts = text.split(',');
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QByteArray &part : parts) {
        const std::optional<quint32> value = part.size() <= 3 ? digits(part, 255) : std::nullopt;
        if (!value)
            return std::nullopt;
        address = address << 8 | *value;
    }
    return address;
}

// The letters of the command-link lines that name the link's end.
QByteArray linesOf(const QList<HandleListing::Handle> &handles, const HandleListing::Link &link)
{
    QByteArray letters;
    for (const HandleListing::Handle &handle : handles)
        if (handle.names(HandleListing::Handle::Tcp, link.address, link.port) && !letters.contains(handle.letter))
            letters += handle.letter;
    return letters;
}

// The letters that lost links with the link's end were known by.
QByteArray knownLetters(const QList<HandleListing::Link> &lost, const HandleListing::Link &link)
{
    QByteArray letters;
    for (const HandleListing::Link &one : lost)
        if (one.sameEnd(link) && one.handle != 0)
            letters += one.handle;
    return letters;
}

} // namespace

QList<HandleListing::Handle> HandleListing::handles(const QByteArray &listing)
{
    QByteArray text = listing;
    // The reply's end mark is no part of its last line.
    if (text.endsWith(':'))
        text.chop(1);
    text.replace('\r', '\n');
    QList<Handle> result;
    for (const QByteArray &line : text.split('\n')) {
        QList<QByteArray> words;
        for (const QByteArray &word : line.split(' '))
            if (!word.isEmpty())
                words.append(word);
        if (words.size() < 2 || words.at(0).size() != 3 || !words.at(0).startsWith("IH")
            || !isHandleLetter(words.at(0).at(2)))
            continue;
        Handle handle;
        handle.letter = words.at(0).at(2);
        const QByteArray &kind = words.at(1);
        handle.kind = kind == "AVAILABLE" ? Handle::Free
            : kind == "TCP"               ? Handle::Tcp
            : kind == "UDP"               ? Handle::Udp
                                          : Handle::Other;
        // The far end closes the line: "TO IP ADDRESS a,b,c,d PORT n".
        const qsizetype n = words.size();
        if (handle.kind != Handle::Free && n >= 8 && words.at(n - 6) == "TO" && words.at(n - 5) == "IP"
            && words.at(n - 4) == "ADDRESS" && words.at(n - 2) == "PORT") {
            const std::optional<quint32> address = commaAddress(words.at(n - 3));
            const std::optional<quint32> port = digits(words.at(n - 1), 65535);
            if (address && port && *port != 0) {
                handle.farAddress = *address;
                handle.farPort = quint16(*port);
            }
        }
        result.append(handle);
    }
    return result;
}

bool HandleListing::lists(const QList<Handle> &handles, char letter, Handle::Kind kind, quint32 address,
                          quint16 port)
{
    for (const Handle &handle : handles)
        if (handle.letter == letter)
            return handle.names(kind, address, port);
    return false;
}

char HandleListing::linkHandle(const QList<Handle> &handles, const QList<Link> &lost, const Link &current)
{
    const QByteArray lines = linesOf(handles, current);
    const QByteArray known = knownLetters(lost, current);
    QByteArray rest;
    for (const char letter : lines)
        if (!known.contains(letter))
            rest += letter;
    // With every line known as a lost link's, the link in use took the
    // letter of one whose handle the controller had let go: it can be
    // told only when it is the one line.
    if (rest.isEmpty())
        rest = lines;
    return rest.size() == 1 ? rest.at(0) : 0;
}

HandleListing::Cleanup HandleListing::cleanup(const QList<Handle> &handles, const QList<Link> &lost,
                                              const Link &current)
{
    Cleanup cleanup;
    cleanup.linkHandle = linkHandle(handles, lost, current);
    const auto add = [&cleanup](char letter) {
        if (!cleanup.close.contains(letter))
            cleanup.close += letter;
    };
    bool sharesEnd = false;
    for (const Link &link : lost) {
        if (link.port == 0)
            continue;
        if (link.sameEnd(current)) {
            sharesEnd = true;
            continue;
        }
        for (const char letter : linesOf(handles, link))
            add(letter);
    }
    if (!sharesEnd)
        return cleanup;

    // Lost links that had the port of the link in use name the same end.
    const QByteArray lines = linesOf(handles, current);
    const QByteArray known = knownLetters(lost, current);
    if (cleanup.linkHandle != 0) {
        // Every other line with that end is a lost link's.
        for (const char letter : lines)
            if (letter != cleanup.linkHandle)
                add(letter);
        return cleanup;
    }
    qsizetype unknown = 0;
    for (const char letter : lines)
        unknown += known.contains(letter) ? 0 : 1;
    for (const Link &link : lost) {
        if (!link.sameEnd(current))
            continue;
        // Its letter is listed no more: the controller has let it go.
        if (link.handle != 0 && !lines.contains(link.handle))
            continue;
        // Several lines that no lost link is known by: the link in use is
        // one of them, and those known are the lost links'. With none, the
        // link in use holds one of the known letters: nothing is told.
        if (link.handle != 0 && unknown >= 2)
            add(link.handle);
        else if (link.handle != 0 || unknown >= 2)
            cleanup.left.append(link);
    }
    return cleanup;
}
