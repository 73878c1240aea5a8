// Sorting of the datagrams of an Ethernet controller's unsolicited handle.
#include "datagramsorter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Lets gtest show an Item in failure messages as its type number and its bytes in space-separated
// hex.
void PrintTo(const DatagramSorter::Item &item, std::ostream *os)
{
    *os << '{' << int(item.type) << ", " << item.bytes.toHex(' ').toStdString() << '}';
}

namespace {

using Item = DatagramSorter::Item;

// Each int is narrowed to one char, so values from 0x80 to 0xff give their raw byte, as the record
// header byte 0x87 needs.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

// A datagram of size bytes that starts with head and is filled with fill.
QByteArray datagram(qsizetype size, const QByteArray &head, char fill = 'r')
{
    // Overwrites the first head.size() bytes of the filled array, so size stays the datagram's
    // total length when head is shorter.
    QByteArray result(size, fill);
    result.replace(0, head.size(), head);
    return result;
}

QByteArray record(qsizetype size, char fill = 'r')
{
    // The header is 0x87, 0x00, then size as a little-endian low byte and high byte: 300 (0x012C)
    // gives 0x2C, 0x01, and 200 gives 0xC8, 0x00, whose low byte is above 0x7F.
    return datagram(size, bytes({0x87, 0x00, int(size & 0xff), int(size >> 8)}), fill);
}

Item message(const QByteArray &data)
{
    return {UnsolicitedMessage, data};
}

// An interrupt item carries a single status byte.
Item interrupt(int status)
{
    return {UnsolicitedInterrupt, bytes({status})};
}

Item dataRecord(const QByteArray &data)
{
    return {UnsolicitedDataRecord, data};
}

// One case: pass holds the datagrams in arrival order, items holds the expected sorted result, and
// name becomes the test's name.
struct SortCase {
    std::string name;
    QList<QByteArray> pass;
    QList<Item> items;
};

void PrintTo(const SortCase &sortCase, std::ostream *os)
{
    *os << sortCase.name;
}

class DatagramSort : public testing::TestWithParam<SortCase>
{
};

TEST_P(DatagramSort, GivesTheItemsOfThePass)
{
    // Compares whole lists, so both the order and the count of the items must match.
    EXPECT_EQ(DatagramSorter::sort(GetParam().pass), GetParam().items);
}

// The cases expect five bytes ending in their own length, 0x05, to give the three middle bytes as
// interrupts, and a final 0x06 to make the same bytes a message instead.
const QByteArray fiveByteInterrupt = bytes({0x01, 0x80, 0x11, 0x22, 0x05});
const QByteArray wrongLastByte = bytes({0x01, 0x80, 0x11, 0x22, 0x06});
// The length cases set the last byte to the size through withLastByte, so only the size decides
// between interrupts and a message.
const QByteArray nineteenBytes = datagram(19, bytes({0x01, 0x85}));
const QByteArray eighteenBytes = datagram(18, bytes({0x01, 0x85}), '\x18');

QByteArray withLastByte(QByteArray data, int last)
{
    // data is taken by value, so the shared constants stay unchanged; data must not be empty, or
    // the index is -1.
    data[data.size() - 1] = char(last);
    return data;
}

// The name lambda turns each case's name into its test name, so names must be unique and use only
// letters, digits or underscores. The mixed-pass cases expect messages and interrupts in arrival
// order, and of the records only the last one of the pass, placed after the messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatagramSort,
    testing::Values(
        SortCase{"ThreeByteInterrupt", {bytes({0x01, 0x85, 0x03})}, {interrupt(0x85)}},
        SortCase{"FiveByteInterruptGivesThree",
                 {fiveByteInterrupt},
                 {interrupt(0x80), interrupt(0x11), interrupt(0x22)}},
        SortCase{"WrongLastByteIsAMessage", {wrongLastByte}, {message(wrongLastByte)}},
        SortCase{"EighteenByteInterruptIsTheLongest",
                 {withLastByte(eighteenBytes, 18)},
                 {interrupt(0x85), interrupt(0x18), interrupt(0x18), interrupt(0x18), interrupt(0x18),
                  interrupt(0x18), interrupt(0x18), interrupt(0x18), interrupt(0x18), interrupt(0x18),
                  interrupt(0x18), interrupt(0x18), interrupt(0x18), interrupt(0x18), interrupt(0x18),
                  interrupt(0x18)}},
        SortCase{"NineteenBytesIsAMessage",
                 {withLastByte(nineteenBytes, 19)},
                 {message(withLastByte(nineteenBytes, 19))}},
        SortCase{"InterruptNeedsBitSevenInItsFirstStatus",
                 {bytes({0x01, 0x05, 0x03})},
                 {message(bytes({0x01, 0x05, 0x03}))}},
        SortCase{"TwoBytesIsAMessage", {bytes({0x01, 0x02})}, {message(bytes({0x01, 0x02}))}},
        SortCase{"FortyByteRecord", {record(40)}, {dataRecord(record(40))}},
        SortCase{"LengthBytesAreUnsigned", {record(200)}, {dataRecord(record(200))}},
        SortCase{"RecordOfTwoLengthBytes", {record(300)}, {dataRecord(record(300))}},
        SortCase{"WrongLengthIsAMessage",
                 {datagram(40, bytes({0x87, 0x00, 41, 0}))},
                 {message(datagram(40, bytes({0x87, 0x00, 41, 0})))}},
        SortCase{"RecordNeedsBitSevenInItsFirstByte",
                 {datagram(40, bytes({0x07, 0x00, 40, 0}))},
                 {message(datagram(40, bytes({0x07, 0x00, 40, 0})))}},
        SortCase{"TwentyNineBytesIsNeverARecord", {record(29)}, {message(record(29))}},
        SortCase{"ThirtyBytesIsTheShortestRecord", {record(30)}, {dataRecord(record(30))}},
        SortCase{"EmptyDatagramIsAnEmptyMessage", {QByteArray("")}, {message(QByteArray(""))}},
        SortCase{"NothingPendingGivesNothing", {}, {}},
        SortCase{"OnlyTheLastRecordOfAPassComesAfterTheMessages",
                 {record(40, 'a'), QByteArray("one"), record(40, 'b'), QByteArray("two"), record(40, 'c')},
                 {message("one"), message("two"), dataRecord(record(40, 'c'))}},
        SortCase{"MessagesAndInterruptsKeepArrivalOrder",
                 {QByteArray("one"), bytes({0x01, 0x85, 0x03}), QByteArray("two"), bytes({0x01, 0x86, 0x03})},
                 {message("one"), interrupt(0x85), message("two"), interrupt(0x86)}}),
    [](const testing::TestParamInfo<SortCase> &info) { return info.param.name; });

} // namespace
