// Reading the controller's handle listing: free handles, a handle's port,
// and the handles of a dropped link.
#include "handlelisting.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

const QByteArray listing = "IP ADDRESS 10,200,1,2\r\n"
                           "IHA TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104\r\n"
                           "IHB TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 51040\r\n"
                           "IHC UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT 40000\r\n"
                           "IHD AVAILABLE\r\n"
                           "IHE AVAILABLE\r\n"
                           ":";

struct FreeCase {
    const char *name;
    QByteArray listing;
    char letter;
};

void PrintTo(const FreeCase &c, std::ostream *os)
{
    *os << c.name;
}

class FirstAvailable : public testing::TestWithParam<FreeCase>
{
};

TEST_P(FirstAvailable, IsAHandleLetterOrNone)
{
    EXPECT_EQ(HandleListing::firstAvailable(GetParam().listing), GetParam().letter);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, FirstAvailable,
    testing::Values(FreeCase{"FirstOfTwo", listing, 'D'},
                    FreeCase{"LastLetter", "IHZ AVAILABLE", 'Z'},
                    FreeCase{"NoneFree", "IHA TCP\r\n:", 0},
                    FreeCase{"WordAtTheStart", "AVAILABLE", 0},
                    FreeCase{"WordAfterOneCharacter", "xAVAILABLE", 0},
                    // A line end as the letter would split the opening
                    // command into two commands.
                    FreeCase{"CarriageReturn", "IH\r AVAILABLE", 0},
                    FreeCase{"LowerCase", "IHc AVAILABLE", 0},
                    FreeCase{"Digit", "IH1 AVAILABLE", 0},
                    FreeCase{"NonAscii", "IH\xc3\x84 AVAILABLE", 0},
                    // Counted in characters, not bytes.
                    FreeCase{"WideCharacterBetween", "IHC\xc3\x84" "AVAILABLE", 'C'}),
    [](const testing::TestParamInfo<FreeCase> &info) { return info.param.name; });

struct PortCase {
    const char *name;
    QByteArray listing;
    char letter;
    quint16 port;
};

void PrintTo(const PortCase &c, std::ostream *os)
{
    *os << c.name;
}

class ControllerPort : public testing::TestWithParam<PortCase>
{
};

TEST_P(ControllerPort, IsTheFourthWordOfTheHandlesLine)
{
    EXPECT_EQ(HandleListing::controllerPort(GetParam().listing, GetParam().letter), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ControllerPort,
    testing::Values(PortCase{"OpenHandle", listing, 'C', 5000},
                    PortCase{"LastWordWithLineEnd", "x\nIHA UDP PORT 6000\r\n", 'A', 6000},
                    PortCase{"LastLineWithoutEnd", "x\nIHA UDP PORT 6000", 'A', 6000},
                    PortCase{"TooFewWords", listing, 'D', 0},
                    PortCase{"NoSuchLine", listing, 'H', 0},
                    PortCase{"NotAPort", "x\nIHA UDP PORT 70000\r\n", 'A', 0},
                    PortCase{"PortZero", "x\nIHA UDP PORT 0\r\n", 'A', 0},
                    PortCase{"NotANumber", "x\nIHA UDP PORT 1e3x\r\n", 'A', 0},
                    PortCase{"NotALetter", listing, '@', 0}),
    [](const testing::TestParamInfo<PortCase> &info) { return info.param.name; });

TEST(HandleListing, HandlesNamingAPortMatchAsPlainText)
{
    EXPECT_EQ(HandleListing::handlesNamingPort(listing, 5104), "AB");
    EXPECT_EQ(HandleListing::handlesNamingPort(listing, 40000), "C");
    EXPECT_EQ(HandleListing::handlesNamingPort(listing, 7), "");
}

TEST(HandleListing, HandlesNamingAPortAreLetters)
{
    const QByteArray odd = "ab; PORT 5104\r\nIH\n PORT 5104\r\nIHF TCP PORT 5104\r";
    EXPECT_EQ(HandleListing::handlesNamingPort(odd, 5104), "F");
}

TEST(HandleListing, LineOfAHandle)
{
    EXPECT_EQ(HandleListing::line(listing, 'C'), "IHC UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT 40000");
    EXPECT_EQ(HandleListing::line(listing, 'A'), "IHA TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104");
    EXPECT_EQ(HandleListing::line(listing, 'G'), "");
    EXPECT_EQ(HandleListing::line(listing, 'a'), "");
}

} // namespace
