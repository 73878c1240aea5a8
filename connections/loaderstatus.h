#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The status words a controller's binary firmware loader answers with:
// 16 bits each, most significant byte first, signed. 0 and 1 are not errors
// (1: still busy); negative words are.
class LoaderStatus
{
public:
    // The whole words in bytes, in order; a lone byte at the end is half of
    // a word still to come and is not read.
    static QList<qint16> words(const QByteArray &bytes);

    // The text of an error word; null for a word that is no error.
    static QString errorText(qint16 word);
};
