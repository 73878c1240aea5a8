#pragma once

#include <QByteArray>

#include <optional>

// The numbers a controller prints in its replies (" 12.5000",
// "-1062731766.0000", "1e20"), read the same way wherever one is used. Only
// one number in plain decimal form counts: white space around it, an
// optional sign, digits with an optional fraction and an optional exponent.
// Anything else, and a value beyond what a double holds, reads as nothing,
// so no caller converts an unchecked value.
class PrintedNumber
{
public:
    static std::optional<double> value(const QByteArray &text);

    // The value truncated toward zero to 32 bits; a value outside that range
    // gives the most negative 32-bit number, which no check expects, and an
    // unreadable text gives 0 with *ok false.
    static qint32 truncatedInt32(const QByteArray &text, bool *ok = nullptr);

    // The integer nearest to the value (halves away from zero); nothing when
    // unreadable or beyond 64 bits.
    static std::optional<qint64> nearest(const QByteArray &text);

    // The value when it is a whole number that fits in 64 bits ("7",
    // " 7.0000"); nothing otherwise.
    static std::optional<qint64> whole(const QByteArray &text);
};
