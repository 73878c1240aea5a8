// The PCI device layer against a simulated card on its driver endpoint.
#include "pcicardsim.h"
#include "pcidevice.h"
#include "waitfor.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh device directory with card number 1 simulated in it, opened as QUARNPCI1;
// if any step fails, SetUp stops the test before its body runs.
class PciDeviceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        ASSERT_TRUE(card.start());
        // Starting at -1 shows that open really wrote the error, since success must leave it 0.
        int error = -1;
        device = PciDevice::open(QStringLiteral("QUARNPCI1"), &error);
        ASSERT_TRUE(device) << "error " << error;
        EXPECT_EQ(error, 0);
    }

    PciDeviceDirectory directory;
    // This relies on directory being declared first, so its path exists when the card starts on
    // it.
    PciCardSim card{directory.path(), 1};
    std::unique_ptr<PciDevice> device;
};

// The test writes the same 700 bytes twice: the card takes 512, then 300 under its new limit. Each
// write starts again from the data's first byte, so the card ends up holding the first 512 bytes
// followed by the first 300.
TEST_F(PciDeviceTest, WriteHandsTheCardAtMost512BytesAndReturnsWhatItTook)
{
    const QByteArray data(700, 'w');
    EXPECT_EQ(device->write(data), 512);
    card.setWriteLimit(300);
    EXPECT_EQ(device->write(data), 300);
    EXPECT_EQ(card.writesTaken(), (QList<int>{512, 300}));
    EXPECT_EQ(card.received(), data.left(512) + data.left(300));
}

TEST_F(PciDeviceTest, ReadsTakeTheOutputStreamInPiecesOfAtMost512)
{
    // Marking the first and last bytes shows where the pieces split. The 600 bytes come back as
    // 512 and then 88, and a third read finds nothing left.
    QByteArray output(600, 'a');
    output[0] = 'b';
    output[599] = 'z';
    card.sendOutput(output);
    const QByteArray first = device->read();
    const QByteArray second = device->read();
    EXPECT_EQ(first, output.left(512));
    EXPECT_EQ(second, output.mid(512));
    EXPECT_TRUE(device->read().isEmpty());
}

TEST_F(PciDeviceTest, StatusReadWithTimeoutZeroAnswersZeroAtOnceWhenNothingIsPending)
{
    QElapsedTimer clock;
    clock.start();
    // With a timeout of 0, the call that answers 0 when nothing is pending also returns a status
    // the card has already raised.
    EXPECT_EQ(device->readInterrupt(0), 0);
    // The bound is the point, wide for a busy machine.
    EXPECT_LT(clock.elapsed(), 5000);
    card.sendStatus(0xF0);
    EXPECT_EQ(device->readInterrupt(0), 0xF0);
}

TEST_F(PciDeviceTest, StatusReadWaitsUntilAStatusIsPending)
{
    // The async thread blocks in the wait. The card's own count of waiting requests shows that the
    // request really reached it before the 100 ms check confirms the wait has not returned.
    auto status = std::async(std::launch::async, [this] { return device->readInterrupt(PciDevice::waitForever); });
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));
    EXPECT_EQ(status.wait_for(100ms), std::future_status::timeout);
    card.sendStatus(0x42);
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0x42);
}

TEST_F(PciDeviceTest, RecordReadGivesOneWholeRecordOrNothing)
{
    // A zero-timeout record read with no record pending gives an empty array rather than a partial
    // record.
    EXPECT_TRUE(device->readRecord(0).isEmpty());
    const QByteArray record = PciCardSim::dataRecord(300);
    card.sendRecord(record);
    EXPECT_EQ(device->readRecord(PciDevice::waitForever), record);
}

TEST_F(PciDeviceTest, RequestsFromTwoThreadsAreOutstandingAtOnce)
{
    auto status = std::async(std::launch::async, [this] { return device->readInterrupt(PciDevice::waitForever); });
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));

    // The other thread's exchange goes on while the status wait stays.
    EXPECT_EQ(device->write("TP\r"), 3);
    ASSERT_TRUE(waitFor([this] { return card.pendingOutput() > 0; }));
    EXPECT_EQ(device->read(), ":");
    EXPECT_EQ(card.commands(), QList<QByteArray>{"TP"});

    // The reply raised the message status, which ends the wait.
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0xBB);
}

TEST_F(PciDeviceTest, CloseEndsAWaitingRequestAndFailsLaterOnes)
{
    // Closing from the test thread must release the async thread's wait forever; the wait ends
    // with 0, the same answer as an empty status.
    auto status = std::async(std::launch::async, [this] { return device->readInterrupt(PciDevice::waitForever); });
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 1; }));
    QElapsedTimer clock;
    clock.start();
    device->close();
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    // Nothing else would end the wait: the bound is the point, wide for a
    // busy machine.
    EXPECT_LT(clock.elapsed(), 5000);
    // The card sees the request go.
    EXPECT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadInterrupt) == 0; }));

    card.sendOutput("late");
    EXPECT_TRUE(device->read().isEmpty());
    EXPECT_EQ(device->write("x"), 0);
    // The card answered no Read request at all, so the read after close never reached it.
    EXPECT_EQ(card.answered(PciCardSim::Read), 0);
}

TEST_F(PciDeviceTest, ACardThatGoesWhileARequestWaitsFailsIt)
{
    auto record = std::async(std::launch::async, [this] { return device->readRecord(PciDevice::waitForever); });
    ASSERT_TRUE(waitFor([this] { return card.waiting(PciCardSim::ReadRecord) == 1; }));
    // Stopping the card ends the waiting record read with an empty result. A status read made
    // afterwards then fails at once with 0.
    card.stop();
    ASSERT_EQ(record.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(record.get().isEmpty());
    EXPECT_EQ(device->readInterrupt(0), 0);
}

// A name outside the eight devices never reaches a path of its own.
struct NameCase {
    // The label names the generated test and is all that PrintTo shows.
    const char *label;
    const char *name;
    // This is the error number that open must report; 0 means that open succeeds and exists is
    // true.
    int error;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.label;
}

class PciDeviceNames : public testing::TestWithParam<NameCase>
{
};

TEST_P(PciDeviceNames, OpenSucceedsOnlyForAPresentDevice)
{
    PciDeviceDirectory directory;
    ASSERT_TRUE(directory.isValid());
    PciCardSim card1(directory.path(), 1);
    // Card 9 has an endpoint of its own, so the ENOENT for QUARNPCI9 comes from the name being
    // refused, not from a missing file.
    PciCardSim card9(directory.path(), 9);
    ASSERT_TRUE(card1.start());
    ASSERT_TRUE(card9.start());

    const NameCase &c = GetParam();
    int error = -1;
    const auto device = PciDevice::open(QString::fromLatin1(c.name), &error);
    EXPECT_EQ(bool(device), c.error == 0);
    EXPECT_EQ(error, c.error);
    // The exists check must agree with open for every name.
    EXPECT_EQ(PciDevice::exists(QString::fromLatin1(c.name)), c.error == 0);
}

// A lower-case name is accepted. A trailing space, a path into another directory and an empty name
// are all refused with ENOENT.
INSTANTIATE_TEST_SUITE_P(Names, PciDeviceNames,
                         testing::Values(NameCase{"Present", "QUARNPCI1", 0},
                                         NameCase{"PresentInLowerCase", "quarnpci1", 0},
                                         NameCase{"Absent", "QUARNPCI2", ENOENT},
                                         NameCase{"BeyondTheEight", "QUARNPCI9", ENOENT},
                                         NameCase{"TrailingSpace", "QUARNPCI1 ", ENOENT},
                                         NameCase{"OtherDirectory", "../QUARNPCI1", ENOENT},
                                         NameCase{"Empty", "", ENOENT}),
                         [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

TEST(PciDeviceDirectoryTest, AStaleSocketRefusesWithItsErrorNumber)
{
    PciDeviceDirectory directory;
    ASSERT_TRUE(directory.isValid());
    {
        // When the card leaves this scope, its endpoint file must go with it, or the bind below
        // would fail.
        PciCardSim card(directory.path(), 2);
        ASSERT_TRUE(card.start());
    }
    // A socket file nobody listens on, as a card's endpoint leaves it when
    // its process died.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = (directory.path() + "/QUARNPCI2").toLocal8Bit();
    // The address was zero-filled, so the copied path stays terminated.
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);

    int error = 0;
    // A socket file with no listener makes connect fail, and open passes that error number on.
    EXPECT_FALSE(PciDevice::open(QStringLiteral("QUARNPCI2"), &error));
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_FALSE(PciDevice::exists(QStringLiteral("QUARNPCI2")));
}

TEST(PciDeviceDirectoryTest, ATimedRequestToACardThatNeverAnswersEnds)
{
    PciDeviceDirectory directory;
    ASSERT_TRUE(directory.isValid());
    // Takes connections into its queue and never answers them.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = (directory.path() + "/QUARNPCI4").toLocal8Bit();
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // With the socket listening, the connect is queued and succeeds, so open works. No request is
    // ever answered, yet both timed calls must still return within the bound.
    ASSERT_EQ(::listen(fd, 16), 0);

    int error = 0;
    const auto device = PciDevice::open(QStringLiteral("QUARNPCI4"), &error);
    ASSERT_TRUE(device);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(device->readInterrupt(0), 0);
    EXPECT_TRUE(device->read().isEmpty());
    // About a second of grace each: the bound is the point, wide for a busy
    // machine.
    EXPECT_LT(clock.elapsed(), 5000);
    ::close(fd);
}

} // namespace
