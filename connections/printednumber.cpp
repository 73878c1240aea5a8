/*
 * Reads a controller's printed number in two steps: a strict grammar check on the trimmed text,
 * then a conversion to a finite double. The three integer readings each start from that double and
 * differ only in how they round and which range they accept.
 */
#include "printednumber.h"

#include <cmath>
#include <limits>

namespace {

// The bounds of qint64 as doubles: the lower one is exact, the upper one is
// the first value past the range.
constexpr double int64Low = -9223372036854775808.0;
// Compared with < rather than <=, because 2^63 itself does not fit in qint64, while the double
// just below it, 2^63 - 1024, does.
constexpr double int64High = 9223372036854775808.0;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// [sign] (digits [. digits] | . digits) [(e|E) [sign] digits]
bool isPlainDecimal(const QByteArray &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto digits = [&] {
        const qsizetype start = i;
        while (i < n && isDigit(text.at(i)))
            ++i;
        return i - start;
    };
    if (i < n && (text.at(i) == '+' || text.at(i) == '-'))
        ++i;
    qsizetype mantissa = digits();
    if (i < n && text.at(i) == '.') {
        ++i;
        mantissa += digits();
    }
    // A sign or point alone, as in "-" or ".", fails here; "5." and ".5" pass.
    if (mantissa == 0)
        return false;
    if (i < n && (text.at(i) == 'e' || text.at(i) == 'E')) {
        ++i;
        if (i < n && (text.at(i) == '+' || text.at(i) == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    // Trailing text, as in "12abc" or "1 2", fails.
    return i == n;
}

} // namespace

std::optional<double> PrintedNumber::value(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    if (!isPlainDecimal(trimmed))
        return std::nullopt;
    bool ok = false;
    const double number = trimmed.toDouble(&ok);
    // A text such as "1e400" passes the grammar but overflows, and is turned away here.
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

qint32 PrintedNumber::truncatedInt32(const QByteArray &text, bool *ok)
{
    const std::optional<double> number = value(text);
    if (ok)
        *ok = number.has_value();
    if (!number)
        return 0;
    const double truncated = std::trunc(*number);
    // "3000000000" truncates to 3e9, above the 32-bit maximum, so the most negative value comes
    // back with *ok true.
    if (truncated < std::numeric_limits<qint32>::min() || truncated > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::min();
    return qint32(truncated);
}

std::optional<qint64> PrintedNumber::nearest(const QByteArray &text)
{
    const std::optional<double> number = value(text);
    if (!number)
        return std::nullopt;
    const double rounded = std::round(*number);
    // " 2.5000" gives 3 and "-2.5" gives -3; "1e20" lies past the bound and gives nothing.
    if (!(rounded >= int64Low && rounded < int64High))
        return std::nullopt;
    return qint64(rounded);
}

std::optional<qint64> PrintedNumber::whole(const QByteArray &text)
{
    const std::optional<double> number = value(text);
    // " 7.5000" fails the trunc test; "1e19" is whole but past 2^63.
    if (!number || std::trunc(*number) != *number || !(*number >= int64Low && *number < int64High))
        return std::nullopt;
    return qint64(*number);
}
