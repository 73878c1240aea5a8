// Reading the controller's handle listing: free handles, a handle's port,
// which lines are ours, and the handles of a dropped link.
#include "handlelisting.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>

namespace {

// Shared sample: an IP ADDRESS header, open handles A and B on TCP and C on UDP, free handles D
// and E, and a final ":" prompt with no line end. B's far port 51040 begins with A's 5104, so a
// match on a text prefix would wrongly take B as A.
const QByteArray listing = "IP ADDRESS 10,200,1,2\r\n"
                           "IHA TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104\r\n"
                           "IHB TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 51040\r\n"
                           "IHC UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT 40000\r\n"
                           "IHD AVAILABLE\r\n"
                           "IHE AVAILABLE\r\n"
                           ":";

// A letter of 0 means the listing is expected to offer no free handle.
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
    // Going by the cases, a handle is free only where the character two places before AVAILABLE,
    // counted in decoded characters, is an upper-case ASCII letter. Of D and E, the earlier line's
    // D is returned.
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

// A port of 0 means no port is expected, so a real port 0 cannot be told apart from a missing one.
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
    // Worked case: "IHC UDP PORT 5000 ..." gives 5000. A line of two words ("IHD AVAILABLE"), a
    // value over 65535, 0, or text that is not a whole number all give 0. A trailing "\r\n" is
    // ignored.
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

using Handle = HandleListing::Handle;
using Link = HandleListing::Link;

// 10.200.1.1 and 10.200.1.9 as numbers.
constexpr quint32 us = 0x0AC80101;
// Each byte is one comma-separated part of the listing's address, the first part highest:
// 10,200,1,9 gives 0x0A,0xC8,0x01,0x09.
constexpr quint32 other = 0x0AC80109;

// The names flag is the answer expected both from Handle::names and from HandleListing::lists for
// the same handle.
struct NamingCase {
    const char *name;
    QByteArray line;
    Handle::Kind kind;
    quint32 address;
    quint16 port;
    bool names;
};

void PrintTo(const NamingCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineNaming : public testing::TestWithParam<NamingCase>
{
};

// A line is a handle of ours only by its kind and the far end it names:
// the address and exactly the port, as whole numbers in their fields.
TEST_P(LineNaming, ComparesTheFarEndByField)
{
    // The header line and the ":" prompt must yield no handle, so the one line under test is the
    // only entry.
    const QList<Handle> handles = HandleListing::handles("IP ADDRESS 10,200,1,2\r\nIH" + GetParam().line + "\r\n:");
    ASSERT_EQ(handles.size(), 1);
    EXPECT_EQ(handles.at(0).names(GetParam().kind, GetParam().address, GetParam().port), GetParam().names);
    // lists must agree with names when it finds the handle by its letter within the list.
    EXPECT_EQ(HandleListing::lists(handles, handles.at(0).letter, GetParam().kind, GetParam().address,
                                   GetParam().port),
              GetParam().names);
}

// ControllerPortField shows only the far port is compared, not the controller's own port.
// UdpIsNoLink shows the kind must match. PortZero shows an all-zero far end names nothing, even
// when asked for address 0 and port 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineNaming,
    testing::Values(
        NamingCase{"OurLink", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104", Handle::Tcp, us, 5104, true},
        NamingCase{"LongerPort", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 51040", Handle::Tcp, us, 5104, false},
        NamingCase{"ShorterPort", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 510", Handle::Tcp, us, 5104, false},
        NamingCase{"OtherHost", "A TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 5104", Handle::Tcp, us, 5104, false},
        NamingCase{"OtherHostNamed", "A TCP PORT 23 TO IP ADDRESS 10,200,1,9 PORT 5104", Handle::Tcp, other, 5104,
                   true},
        NamingCase{"ControllerPortField", "C UDP PORT 5104 TO IP ADDRESS 10,200,1,1 PORT 40000", Handle::Udp, us,
                   5104, false},
        NamingCase{"UdpIsNoLink", "C UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT 5104", Handle::Tcp, us, 5104,
                   false},
        NamingCase{"OurUdpHandle", "C UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT 40000", Handle::Udp, us, 40000,
                   true},
        NamingCase{"FractionalPort", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104.0", Handle::Tcp, us, 5104,
                   false},
        NamingCase{"SignedPort", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT +5104", Handle::Tcp, us, 5104, false},
        NamingCase{"PortBeyondRange", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 70640", Handle::Tcp, us, 5104,
                   false},
        NamingCase{"TextAfterThePort", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104 X", Handle::Tcp, us,
                   5104, false},
        NamingCase{"AddressWithFiveParts", "A TCP PORT 23 TO IP ADDRESS 10,200,1,1,1 PORT 5104", Handle::Tcp, us,
                   5104, false},
        NamingCase{"AddressPartOver255", "A TCP PORT 23 TO IP ADDRESS 10,200,1,257 PORT 5104", Handle::Tcp, us,
                   5104, false},
        NamingCase{"PortZero", "A TCP PORT 23 TO IP ADDRESS 0,0,0,0 PORT 0", Handle::Tcp, 0, 0, false},
        NamingCase{"NoFarEnd", "A TCP PORT 5104", Handle::Tcp, us, 5104, false},
        NamingCase{"Free", "D AVAILABLE", Handle::Free, 0, 0, false}),
    [](const testing::TestParamInfo<NamingCase> &info) { return info.param.name; });

TEST(HandleListing, HandlesAreTheLinesThatNameOne)
{
    // The two extra lines name no handle: one has a newline where the letter would be, the other
    // does not start with "IH". So only the five letters of the sample remain.
    const QList<Handle> handles = HandleListing::handles(listing + "\r\nIH\n PORT 5104\r\nab; PORT 5104\r\n");
    QByteArray letters;
    for (const Handle &handle : handles)
        letters += handle.letter;
    EXPECT_EQ(letters, "ABCDE");
    EXPECT_EQ(handles.at(0).kind, Handle::Tcp);
    // The far address of handle A is read from "10,200,1,1" into the same packed form as us.
    EXPECT_EQ(handles.at(0).farAddress, us);
    EXPECT_EQ(handles.at(0).farPort, 5104);
    EXPECT_EQ(handles.at(2).kind, Handle::Udp);
    EXPECT_EQ(handles.at(2).farPort, 40000);
    // Free lines still count as handles, with kind Free and no far end.
    EXPECT_EQ(handles.at(3).kind, Handle::Free);
}

// A listing: the letters of its command-link lines and their far ends.
QList<Handle> links(const QList<std::pair<char, Link>> &lines)
{
    // Only the address and port of each Link are used; every handle built here is a TCP link.
    QList<Handle> handles;
    for (const auto &[letter, end] : lines)
        handles.append(Handle{letter, Handle::Tcp, end.address, end.port});
    return handles;
}

// Each lost Link carries its letter when known, or 0. close lists the letters expected to be
// closed, in order. left is the expected size of cleanup.left. linkHandle is the new link's
// letter, or 0 when it cannot be told.
struct CleanupCase {
    const char *name;
    QList<Handle> listing;
    QList<Link> lost;
    Link current;
    QByteArray close;
    qsizetype left;
    char linkHandle;
};

void PrintTo(const CleanupCase &c, std::ostream *os)
{
    *os << c.name;
}

class LostLinkCleanup : public testing::TestWithParam<CleanupCase>
{
};

// Which handles a restore closes: those of the links it lost, told apart
// from the new link's own when it took a lost link's port, and never a
// line it cannot tell apart.
TEST_P(LostLinkCleanup, ClosesOnlyTheLostLinksHandles)
{
    // The listing, the lost links and the current link go in together, because the current link's
    // port decides whether a lost link can be matched by port alone.
    const HandleListing::Cleanup cleanup =
        HandleListing::cleanup(GetParam().listing, GetParam().lost, GetParam().current);
    EXPECT_EQ(cleanup.close, GetParam().close);
    EXPECT_EQ(cleanup.left.size(), GetParam().left);
    EXPECT_EQ(cleanup.linkHandle, GetParam().linkHandle);
}

// OtherPort: lost 5104 and current 6000, so A is closed by its port alone and C is the link.
// OtherHostsLinkFromOurPort: A's far address differs, so it stays. SamePortKnownLetter: the known
// letter A is closed and C is the link. SamePortLostLetterTakenAgain: the only line on that port,
// A, is taken as the new link. SamePortUnknownLetter: A and C cannot be told apart, so nothing is
// closed and no link handle is named.
INSTANTIATE_TEST_SUITE_P(
    Listings, LostLinkCleanup,
    testing::Values(
        CleanupCase{"OtherPort", links({{'A', {us, 5104}}, {'C', {us, 6000}}}), {{us, 5104, 0}}, {us, 6000, 0}, "A",
                    0, 'C'},
        CleanupCase{"SeveralLostLinks", links({{'A', {us, 5104}}, {'B', {us, 5105}}, {'D', {us, 6000}}}),
                    {{us, 5104, 0}, {us, 5105, 'B'}}, {us, 6000, 0}, "AB", 0, 'D'},
        CleanupCase{"OtherHostsLinkFromOurPort", links({{'A', {other, 5104}}, {'C', {us, 6000}}}), {{us, 5104, 0}},
                    {us, 6000, 0}, "", 0, 'C'},
        CleanupCase{"LostHandleAlreadyGone", links({{'C', {us, 6000}}}), {{us, 5104, 'A'}}, {us, 6000, 0}, "", 0,
                    'C'},
        CleanupCase{"SamePortKnownLetter", links({{'A', {us, 5104}}, {'C', {us, 5104}}}), {{us, 5104, 'A'}},
                    {us, 5104, 0}, "A", 0, 'C'},
        CleanupCase{"SamePortLostLetterTakenAgain", links({{'A', {us, 5104}}}), {{us, 5104, 'A'}}, {us, 5104, 0},
                    "", 0, 'A'},
        CleanupCase{"SamePortLostHandleGone", links({{'C', {us, 5104}}}), {{us, 5104, 0}}, {us, 5104, 0}, "", 0,
                    'C'},
        CleanupCase{"SamePortUnknownLetter", links({{'A', {us, 5104}}, {'C', {us, 5104}}}), {{us, 5104, 0}},
                    {us, 5104, 0}, "", 1, 0},
        CleanupCase{"SamePortBothLettersKnown", links({{'A', {us, 5104}}, {'C', {us, 5104}}}),
                    {{us, 5104, 'A'}, {us, 5104, 'C'}}, {us, 5104, 0}, "", 2, 0},
        CleanupCase{"SamePortKnownBesideUnknown", links({{'A', {us, 5104}}, {'B', {us, 5104}}, {'C', {us, 5104}}}),
                    {{us, 5104, 'A'}, {us, 5104, 0}}, {us, 5104, 0}, "A", 1, 0},
        CleanupCase{"NothingLost", links({{'A', {us, 5104}}, {'C', {us, 6000}}}), {}, {us, 6000, 0}, "", 0, 'C'}),
    [](const testing::TestParamInfo<CleanupCase> &info) { return info.param.name; });

TEST(HandleListing, LineOfAHandle)
{
    // The whole line is returned without its "\r\n"; the last line "IHE AVAILABLE" would end at
    // the prompt's line break.
    EXPECT_EQ(HandleListing::line(listing, 'C'), "IHC UDP PORT 5000 TO IP ADDRESS 10,200,1,1 PORT 40000");
    EXPECT_EQ(HandleListing::line(listing, 'A'), "IHA TCP PORT 23 TO IP ADDRESS 10,200,1,1 PORT 5104");
    // A handle missing from the listing, or a lower-case letter, gives an empty result.
    EXPECT_EQ(HandleListing::line(listing, 'G'), "");
    EXPECT_EQ(HandleListing::line(listing, 'a'), "");
}

} // namespace
