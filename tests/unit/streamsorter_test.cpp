// Sorting of the byte stream of a serial link or the PCI card into reply
// bytes and messages.
#include "streamsorter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Lets gtest print a Run in failure messages as its kind followed by its bytes in spaced hex.
void PrintTo(const StreamSorter::Run &run, std::ostream *os)
{
    *os << (run.message ? "message " : "reply ") << run.bytes.toHex(' ').toStdString();
}

namespace {

using Run = StreamSorter::Run;

// Each int is narrowed to one char, so values such as 0xC8 land as that raw byte in the array.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

Run reply(const QByteArray &data)
{
    return Run{false, data};
}

Run message(const QByteArray &data)
{
    return Run{true, data};
}

// One call to sort: loaderMode is passed as its second argument, and runs must equal the call's
// result exactly.
struct Chunk {
    QByteArray bytes;
    bool loaderMode = false;
    // The runs this chunk must give, in order.
    QList<Run> runs;
};

// The name becomes the suffix of the generated test name.
struct SortCase {
    const char *name;
    QList<Chunk> chunks;
};

class StreamSort : public testing::TestWithParam<SortCase>
{
};

// One sorter is shared by all chunks of a case, so a record or message cut at a chunk edge carries
// over into the next call.
TEST_P(StreamSort, DeliversRunsInStreamOrder)
{
    StreamSorter sorter;
    int index = 0;
    for (const Chunk &chunk : GetParam().chunks) {
        EXPECT_EQ(sorter.sort(chunk.bytes, chunk.loaderMode), chunk.runs) << "chunk " << index;
        ++index;
    }
}

// A record of length bytes: start byte, a free byte, the length, then body.
QByteArray record(int start, int length, char body)
{
    // The length goes in little-endian after the start and free bytes, e.g. 400 = 0x0190 gives
    // 0x90 then 0x01, and the body fills the rest; qMax keeps lengths under 4 to a bare header.
    QByteArray result = bytes({start, 0x00, length & 0xFF, length >> 8});
    result += QByteArray(qMax(0, length - 4), body);
    return result;
}

// In these cases a byte with bit 7 set is a message byte with that bit cleared (0xC8 gives "H",
// 0xE9 gives "i"), and other bytes are reply bytes. A record start such as 0x80 or 0x97 makes the
// whole record, as long as its stated length, one reply run. The cases expect 0x88, 0xA0 and 0x98
// to open no record. In loader mode every byte is reply, and those bytes do not count toward an
// open record.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSort,
    testing::Values(
        SortCase{"RepliesAndAMessageInterleaved",
                 {{bytes({0x31, 0x32, 0xC8, 0xE9, 0x3A}),
                   false,
                   {reply("12"), message("Hi"), reply(":")}}}},
        SortCase{"MessageSplitOverTwoChunksIsTwoMessages",
                 {{bytes({0x31, 0xC8}), false, {reply("1"), message("H")}},
                  {bytes({0xE9, 0x3A}), false, {message("i"), reply(":")}}}},
        SortCase{"SeveralMessagesInOneChunk",
                 {{bytes({0xC1, 0x3A, 0xC2, 0xC3, 0x3A, 0xC4}),
                   false,
                   {message("A"), reply(":"), message("BC"), reply(":"), message("D")}}}},
        SortCase{"RecordSplitAfterItsThirdByte",
                 {{bytes({0x80, 0x00, 0x08}), false, {reply(bytes({0x80, 0x00, 0x08}))}},
                  {bytes({0x00, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8}),
                   false,
                   {reply(bytes({0x00, 0xC1, 0xC2, 0xC3, 0xC4})), message("H")}}}},
        SortCase{"RecordSplitInsideItsLength",
                 {{bytes({0x87, 0x00, 0x06}), false, {reply(bytes({0x87, 0x00, 0x06}))}},
                  {bytes({0x00, 0xFF}), false, {reply(bytes({0x00, 0xFF}))}},
                  {bytes({0xFE, 0xC8}), false, {reply(bytes({0xFE})), message("H")}}}},
        SortCase{"LengthWhoseLowByteHasBit7Set",
                 {{record(0x81, 400, char(0xFF)) + bytes({0xC8}),
                   false,
                   {reply(record(0x81, 400, char(0xFF))), message("H")}}}},
        SortCase{"OnlyTheRecordStartValuesOpenARecord",
                 {{bytes({0x88, 0xA0, 0x97, 0x00, 0x04, 0x00, 0x98}),
                   false,
                   {message(bytes({0x08, 0x20})), reply(bytes({0x97, 0x00, 0x04, 0x00})), message(bytes({0x18}))}}}},
        SortCase{"RecordThatStatesLessThanItsHeaderEndsWithIt",
                 {{bytes({0x80, 0x00, 0x02, 0x00, 0xC8}), false, {reply(bytes({0x80, 0x00, 0x02, 0x00})), message("H")}},
                  {bytes({0xC9}), false, {message("I")}}}},
        SortCase{"LoaderModeTakesEveryByteAsReply",
                 {{bytes({0xC8, 0xE9, 0x81, 0x3A}), true, {reply(bytes({0xC8, 0xE9, 0x81, 0x3A}))}}}},
        SortCase{"LoaderModeLeavesARecordInProgressAlone",
                 {{bytes({0x80, 0x00, 0x06, 0x00}), false, {reply(bytes({0x80, 0x00, 0x06, 0x00}))}},
                  {bytes({0xC1, 0xC2, 0xC3}), true, {reply(bytes({0xC1, 0xC2, 0xC3}))}},
                  {bytes({0xC4, 0xC5, 0xC8}), false, {reply(bytes({0xC4, 0xC5})), message("H")}}}},
        SortCase{"EmptyChunkGivesNothing", {{QByteArray(), false, {}}, {QByteArray(), true, {}}}}),
    [](const testing::TestParamInfo<SortCase> &info) { return info.param.name; });

// Without reset, 0xC8 would be taken as the body of the 0x40-byte record and given as reply.
TEST(StreamSorter, ResetForgetsARecordInProgress)
{
    StreamSorter sorter;
    sorter.sort(bytes({0x80, 0x00, 0x40, 0x00}));
    sorter.reset();
    EXPECT_EQ(sorter.sort(bytes({0xC8})), QList<StreamSorter::Run>{message("H")});
}

} // namespace
