// A controller is shared: other hosts keep links and unsolicited handles on
// it too, and their listing lines may carry our port numbers. Through the
// server binary: which handles a restore closes, what the subscription
// check believes after a controller restart, and what is left on the
// controller after links lost while their port is taken again or while no
// command comes.
#include "commandstream.h"
#include "fixtures.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

constexpr int messages = 1;
const char answer[] = " 1\r\n:";

// Narrows the local ports of the namespace the calling thread is in for the
// fixture's life, and puts them back after.
class PortRange
{
public:
    PortRange() { m_valid = localPortRange(&m_low, &m_high); }
    ~PortRange()
    {
        if (m_valid)
            setLocalPortRange(m_low, m_high);
    }
    bool narrow(int port) { return m_valid && setLocalPortRange(port, port); }
    bool restore() { return m_valid && setLocalPortRange(m_low, m_high); }

private:
    int m_low = 0;
    int m_high = 0;
    bool m_valid = false;
};

class SharedController : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        if (HasFatalFailure())
            return;
        sim.setReply("MG 1", answer);
        commands = std::make_unique<CommandStream>(stub.get(), address, 300s);
        ASSERT_TRUE(commands->open());
        ASSERT_EQ(commands->send("MG 1").value_or("ended"), answer);
        ASSERT_FALSE(sim.linkPorts().isEmpty());
        linkPort = sim.linkPorts().back();
    }

    bool connected(Rpc::Tazro::Stub *client)
    {
        auto context = contextFor(address, 5s);
        Rpc::ConnectedResponse response;
        return client->Connected(context.get(), {}, &response).ok() && response.connected();
    }

    void subscribe()
    {
        stream = std::make_unique<UnsolicitedStream>(stub.get(), address, messages, 300s);
        ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, messages); }));
        messageArrives("first");
    }

    // Our command link drops; the controller does not notice and keeps its
    // handle. The next command restores the link.
    void dropOurLink()
    {
        sim.dropLinksFrom(QString::fromStdString(host.localAddress()));
        ASSERT_TRUE(waitFor([&] { return !connected(stub.get()); }));
    }

    QByteArray ours() const { return sim.handlesOf(QString::fromStdString(host.localAddress())); }

    // A handle line naming our address and port as a command link's far end.
    QByteArray ourLinkLine(quint16 port) const
    {
        return "TCP PORT 23 TO IP ADDRESS " + QByteArray::fromStdString(host.localAddress()).replace('.', ',')
            + " PORT " + QByteArray::number(port);
    }

    bool listed(const QByteArray &text) const
    {
        for (char letter = 'A'; letter < 'A' + EthernetControllerSim::handleCount; ++letter)
            if (sim.handle(letter) == text)
                return true;
        return false;
    }

    // Whether a command closed the handle (either way of closing).
    bool closeSent(char letter) const
    {
        const QByteArray close = "IH" + QByteArray(1, letter) + "=>";
        for (const QByteArray &command : sim.commands())
            if (command.startsWith(close))
                return true;
        return false;
    }

    void messageArrives(const std::string &text)
    {
        ASSERT_TRUE(sim.sendMessage(QByteArray::fromStdString(text)));
        EXPECT_EQ(stream->next(20s), "1:" + text);
    }

    std::unique_ptr<CommandStream> commands;
    std::unique_ptr<UnsolicitedStream> stream;
    // The local port of our first command link.
    quint16 linkPort = 0;
};

// Another line that names the port of our link as it is lost.
enum class Line {
    // Another host's command link, from the same port number as ours.
    OtherHostsLink,
    // Another host's UDP handle, sending to that port number there.
    OtherHostsUdpHandle,
    // A UDP handle whose own port on the controller has that number.
    ControllerPortOfAUdpHandle,
    // Our own UDP handle, whose socket has the same number as the link
    // (UDP ports are apart from TCP ones): we still use it.
    OurLiveUdpHandle,
};

void PrintTo(Line line, std::ostream *os)
{
    const char *names[] = {"another host's link", "another host's UDP handle", "controller port of a UDP handle",
                           "our live UDP handle"};
    *os << names[int(line)];
}

class LostLinkRestore : public SharedController, public testing::WithParamInterface<Line>
{
};

// The restore closes the lost link's handle and nothing else, whatever
// other lines carry the lost port's number; messages keep coming on our
// UDP handle, which is neither closed nor opened again.
TEST_P(LostLinkRestore, ClosesOnlyTheLostLinksHandle)
{
    const QByteArray port = QByteArray::number(linkPort);
    QByteArray planted;
    switch (GetParam()) {
    case Line::OtherHostsLink:
        planted = "TCP PORT 23 TO IP ADDRESS 10,200,9,9 PORT " + port;
        break;
    case Line::OtherHostsUdpHandle:
        planted = "UDP PORT 5000 TO IP ADDRESS 10,200,9,9 PORT " + port;
        break;
    case Line::ControllerPortOfAUdpHandle:
        planted = "UDP PORT " + port + " TO IP ADDRESS 10,200,9,9 PORT 40000";
        break;
    case Line::OurLiveUdpHandle:
        break;
    }
    if (!planted.isEmpty()) {
        sim.setHandle('H', planted);
        subscribe();
    } else {
        PortRange range;
        ASSERT_TRUE(range.narrow(linkPort));
        subscribe();
        ASSERT_TRUE(range.restore());
    }
    if (HasFatalFailure())
        return;
    const char udp = sim.udpHandle();
    ASSERT_NE(udp, 0);
    const QByteArray udpLine = sim.handle(udp).value_or("");
    if (GetParam() == Line::OurLiveUdpHandle)
        ASSERT_TRUE(udpLine.endsWith(" PORT " + port)) << udpLine.toStdString();
    ASSERT_TRUE(listed(ourLinkLine(linkPort)));
    sim.clearReceived();

    dropOurLink();
    EXPECT_EQ(commands->send("MG 1").value_or("ended"), answer);
    EXPECT_NE(sim.linkPorts().back(), linkPort);
    EXPECT_FALSE(listed(ourLinkLine(linkPort)));
    if (!planted.isEmpty()) {
        EXPECT_EQ(sim.handle('H'), planted);
        EXPECT_FALSE(closeSent('H'));
    }
    EXPECT_EQ(sim.handle(udp), udpLine);
    EXPECT_FALSE(closeSent(udp));
    EXPECT_EQ(ours().size(), 2) << ours().toStdString();
    messageArrives("after the restore");
}

std::string caseName(const testing::TestParamInfo<Line> &info)
{
    const char *names[] = {"OtherHostsLink", "OtherHostsUdpHandle", "ControllerPortOfAUdpHandle",
                           "OurLiveUdpHandle"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, LostLinkRestore,
                         testing::Values(Line::OtherHostsLink, Line::OtherHostsUdpHandle,
                                         Line::ControllerPortOfAUdpHandle, Line::OurLiveUdpHandle),
                         caseName);

// The controller restarted while our link was down: every handle is gone.
// Another host's line that carries our UDP port's number is not our handle:
// the restore opens ours again and messages arrive.
TEST_F(SharedController, AfterAControllerRestartOurHandleIsOpenedAgain)
{
    subscribe();
    const char udp = sim.udpHandle();
    ASSERT_NE(udp, 0);
    const QByteArray udpLine = sim.handle(udp).value_or("");
    const QByteArray udpPort = udpLine.mid(udpLine.lastIndexOf(' ') + 1);
    ASSERT_FALSE(udpPort.isEmpty());
    sim.dropLinks(false);
    sim.freeHandle(udp);
    ASSERT_TRUE(waitFor([&] { return !connected(stub.get()); }));
    const QByteArray other = "UDP PORT 5000 TO IP ADDRESS 10,200,9,9 PORT " + udpPort;
    sim.setHandle('H', other);

    EXPECT_EQ(commands->send("MG 1").value_or("ended"), answer);
    EXPECT_NE(sim.udpHandle(), 0);
    EXPECT_EQ(sim.handle('H'), other);
    EXPECT_TRUE(reportsSubscribed(stub.get(), address, messages));
    messageArrives("after the restart");
}

// The restores' links take the lost link's port again (a single local port
// is left to take): each restore still closes the lost link's handle, and
// never the new link's.
TEST_F(SharedController, LostLinksWhosePortIsTakenAgainLeaveNoHandles)
{
    subscribe();
    PortRange range;
    ASSERT_TRUE(range.narrow(linkPort));
    for (int drop = 0; drop < 8; ++drop) {
        SCOPED_TRACE("drop " + std::to_string(drop));
        dropOurLink();
        ASSERT_EQ(commands->send("MG 1").value_or("ended"), answer);
        ASSERT_EQ(sim.linkPorts().back(), linkPort);
        EXPECT_EQ(ours().size(), 2) << ours().toStdString();
    }
    messageArrives("after the drops");
    EXPECT_EQ(ours().size(), 2) << ours().toStdString();
}

// Each stream sends a command, its link drops without the controller
// noticing, and the stream closes before its next command: no goodbye goes
// out. The next stream's controller closes what the lost link left.
TEST_F(SharedController, StreamsClosedWhileTheirLinkIsDownLeaveNoHandles)
{
    // The fixture's stream ends with its link up: nothing is left of it.
    commands->finish();
    commands.reset();
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        CommandStream stream(stub.get(), address, 60s);
        ASSERT_TRUE(stream.open());
        ASSERT_EQ(stream.send("MG 1").value_or("ended"), answer);
        EXPECT_LE(ours().size(), 2) << ours().toStdString();
        sim.dropLinks(true);
        ASSERT_TRUE(waitFor([&] { return !connected(stub.get()); }));
        stream.finish();
    }
    CommandStream last(stub.get(), address, 60s);
    ASSERT_TRUE(last.open());
    EXPECT_EQ(last.send("MG 1").value_or("ended"), answer);
    EXPECT_EQ(ours().size(), 1) << ours().toStdString();
}

// A second server on another host shares the controller, and its link and
// UDP socket have the port number that our lost link had. Our restore
// closes none of its handles, and its subscriber keeps receiving.
TEST_F(SharedController, ASecondServersHandlesOutliveOurRestore)
{
    PeerHost other(2);
    ASSERT_TRUE(other.isValid());
    ASSERT_TRUE(routeBetween(host, other));
    bool narrowed = false;
    other.runInside([&] { narrowed = setLocalPortRange(linkPort, linkPort); });
    ASSERT_TRUE(narrowed);
    ServerProcess there(&other);
    ASSERT_TRUE(there.start()) << "second server did not come up";
    auto theirStub = there.stub();
    CommandStream theirCommands(theirStub.get(), address, 300s);
    ASSERT_TRUE(theirCommands.open());
    ASSERT_EQ(theirCommands.send("MG 1").value_or("ended"), answer);
    UnsolicitedStream theirStream(theirStub.get(), address, messages, 300s);
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(theirStub.get(), address, messages); }, 20s));
    ASSERT_TRUE(sim.sendMessage("to them"));
    ASSERT_EQ(theirStream.next(20s), "1:to them");

    const QByteArray theirs = sim.handlesOf(QString::fromStdString(other.peerAddress()));
    ASSERT_EQ(theirs.size(), 2) << theirs.toStdString();
    QList<QByteArray> theirLines;
    for (const char letter : theirs) {
        theirLines.append(sim.handle(letter).value_or(""));
        ASSERT_TRUE(theirLines.back().endsWith(" PORT " + QByteArray::number(linkPort)))
            << theirLines.back().toStdString();
    }
    sim.clearReceived();

    dropOurLink();
    EXPECT_EQ(commands->send("MG 1").value_or("ended"), answer);
    EXPECT_FALSE(listed(ourLinkLine(linkPort)));
    for (int i = 0; i < theirs.size(); ++i) {
        EXPECT_EQ(sim.handle(theirs.at(i)), theirLines.at(i));
        EXPECT_FALSE(closeSent(theirs.at(i))) << theirs.at(i);
    }
    ASSERT_TRUE(sim.sendMessage("still to them"));
    EXPECT_EQ(theirStream.next(20s), "1:still to them");
    EXPECT_TRUE(reportsSubscribed(theirStub.get(), address, messages));
    EXPECT_EQ(theirCommands.send("MG 1").value_or("ended"), answer);
    theirStream.cancel();
    theirCommands.cancel();
    there.stop();
}

} // namespace
