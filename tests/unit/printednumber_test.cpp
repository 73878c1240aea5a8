// The numbers a controller prints, read one way for every use.
#include "printednumber.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>

namespace {

// Appears wherever a parsed value does not fit in qint32: truncatedInt32 then returns this, while
// text that does not parse at all returns 0.
constexpr qint32 int32Min = std::numeric_limits<qint32>::min();
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();

struct NumberCase {
    const char *name;
    QByteArray text;
    std::optional<double> value;
    qint32 truncated;
    std::optional<qint64> nearest;
    std::optional<qint64> whole;
};

// Makes gtest print only the case name instead of the raw bytes of the struct.
void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << c.name;
}

class PrintedNumbers : public testing::TestWithParam<NumberCase>
{
};

TEST_P(PrintedNumbers, ReadAlike)
{
    const NumberCase &c = GetParam();
    EXPECT_EQ(PrintedNumber::value(c.text), c.value);
    // ok starts as the opposite of the expected outcome, so the check below proves that
    // truncatedInt32 writes it rather than leaving it as it was.
    bool ok = !c.value;
    EXPECT_EQ(PrintedNumber::truncatedInt32(c.text, &ok), c.truncated);
    EXPECT_EQ(ok, c.value.has_value());
    EXPECT_EQ(PrintedNumber::nearest(c.text), c.nearest);
    EXPECT_EQ(PrintedNumber::whole(c.text), c.whole);
}

const std::nullopt_t none = std::nullopt;

// LargestInt32 shows how the readings split. 2147483647.9 truncates into qint32 but rounds up to
// 2147483648, and it has no whole value because of its fraction. PastInt32 fits qint64 but not
// qint32, and SmallestInt64 is exactly the lowest qint64.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrintedNumbers,
    testing::Values(
        NumberCase{"Fraction", " 12.5000", 12.5, 12, 13, none},
        NumberCase{"AddressPattern", "-1062731766.0000", -1062731766.0, -1062731766, -1062731766, -1062731766},
        NumberCase{"LineEndsAround", "\r\n 2.0000\r\n", 2.0, 2, 2, 2},
        NumberCase{"NegativeHalf", "-2.5", -2.5, -2, -3, none},
        NumberCase{"LeadingPoint", ".5", 0.5, 0, 1, none},
        NumberCase{"TrailingPoint", "5.", 5.0, 5, 5, 5},
        NumberCase{"Exponent", "1.5E3", 1500.0, 1500, 1500, 1500},
        NumberCase{"HugePositive", "1e20", 1e20, int32Min, none, none},
        NumberCase{"HugeNegative", "-1e20", -1e20, int32Min, none, none},
        NumberCase{"LargestInt32", "2147483647.9", 2147483647.9, 2147483647, 2147483648, none},
        NumberCase{"PastInt32", "2147483648", 2147483648.0, int32Min, 2147483648, 2147483648},
        NumberCase{"SmallestInt32", "-2147483648.5", -2147483648.5, int32Min, -2147483649, none},
        NumberCase{"SmallestInt64", "-9223372036854775808", -9223372036854775808.0, int32Min, int64Min,
                   int64Min},
        NumberCase{"PastInt64", "9223372036854775808", 9223372036854775808.0, int32Min, none, none},
        NumberCase{"BeyondDouble", "1e400", none, 0, none, none},
        NumberCase{"Empty", "", none, 0, none, none},
        NumberCase{"Word", "abc", none, 0, none, none},
        NumberCase{"NotANumber", "nan", none, 0, none, none},
        NumberCase{"Infinity", "inf", none, 0, none, none},
        NumberCase{"Hexadecimal", "0x10", none, 0, none, none},
        NumberCase{"TwoPoints", "1.2.3", none, 0, none, none},
        NumberCase{"TwoNumbers", "1 2", none, 0, none, none},
        NumberCase{"SignAlone", "-", none, 0, none, none},
        NumberCase{"PointAlone", ".", none, 0, none, none},
        NumberCase{"ExponentWithoutDigits", "1e", none, 0, none, none},
        NumberCase{"TrailingText", "7 apples", none, 0, none, none}),
    [](const testing::TestParamInfo<NumberCase> &info) { return info.param.name; });

} // namespace
