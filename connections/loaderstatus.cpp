/*
 * Turns a loader's reply bytes into status words, and a word into error text. words() only pairs
 * bytes, so a caller holding an odd count must keep the last byte itself. errorText() answers any
 * unlisted value, positive ones such as 2 included, with the unknown-error text.
 */
#include "loaderstatus.h"

QList<qint16> LoaderStatus::words(const QByteArray &bytes)
{
    QList<qint16> result;
    result.reserve(bytes.size() / 2);
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        result.append(qint16(quint16(quint8(bytes.at(i)) << 8 | quint8(bytes.at(i + 1)))));
    return result;
}

QString LoaderStatus::errorText(qint16 word)
{
    switch (word) {
    case 0:
    case 1:
        return QString();
    case -1:
        return QStringLiteral("The requested data size is too big");
    case -2:
        return QStringLiteral("The firmware image is invalid");
    case -3:
        return QStringLiteral("No firmware image data has been loaded yet");
    case -4:
        return QStringLiteral("The requested write operation failed");
    case -5:
        return QStringLiteral("An unknown opcode was used");
    case -6:
        return QStringLiteral("The requested write operation was aborted because the flash is not erased");
    case -7:
        return QStringLiteral("The configured timeout period elapsed while waiting for the next byte in the current field");
    default:
        return QStringLiteral("Loader returned unknown error");
    }
}
