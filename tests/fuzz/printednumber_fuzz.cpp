// The reader of the numbers a controller prints, against any text: no
// conversion out of range, and the forms agree with each other.
#include "printednumber.h"

#include <cmath>
#include <cstdlib>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<double> value = PrintedNumber::value(text);
    if (value && !std::isfinite(*value))
        std::abort();

    bool ok = false;
    const qint32 truncated = PrintedNumber::truncatedInt32(text, &ok);
    if (ok != value.has_value() || (!ok && truncated != 0))
        std::abort();
    if (value && std::trunc(*value) >= std::numeric_limits<qint32>::min()
        && std::trunc(*value) <= std::numeric_limits<qint32>::max() && truncated != std::trunc(*value))
        std::abort();

    const std::optional<qint64> nearest = PrintedNumber::nearest(text);
    if (nearest && (!value || std::fabs(double(*nearest) - *value) > 0.5 + std::fabs(*value) * 1e-15))
        std::abort();

    const std::optional<qint64> whole = PrintedNumber::whole(text);
    if (whole && (!value || double(*whole) != *value || nearest != whole))
        std::abort();
    return 0;
}
