// One link per device: however streams to an address come and go, a new
// controller reaches the device only after the one before it has let go, so
// no reply ever belongs to another command and a controller never sees two
// links from the server at once.
#include "commandstream.h"
#include "controllerregistry.h"
#include "fixtures.h"
#include "unarycall.h"
#include "unsolicitedstream.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using Stub = Rpc::Tazro::Stub;

// Long enough that a second link opened during the goodbye cannot miss it.
constexpr int goodbyeMs = 300;

std::string numbered(int n)
{
    return "MG " + std::to_string(n);
}

std::string replyTo(int n)
{
    return " " + std::to_string(n) + "\r\n:";
}

bool connected(Stub *stub, const std::string &address)
{
    return call<Rpc::ConnectedResponse>(stub, &Stub::Connected, address, google::protobuf::Empty()).connected();
}


// The server with a controller of each kind: the serial one of the base
// fixture, an Ethernet one on a second host and a PCI card.
class OneLinkTest : public SerialControllerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.isValid());
        ASSERT_TRUE(ethernet.start());
        ASSERT_TRUE(directory.isValid());
        ASSERT_TRUE(card.start());
        SerialControllerTest::SetUp();
    }

    // The address of the transport's controller; its goodbye made slow and
    // its replies to the numbered commands scripted.
    std::string prepare(Transport transport, int commands)
    {
        std::function<void(const QByteArray &, const QByteArray &)> script;
        std::string target;
        switch (transport) {
        case Transport::Pci:
            card.setGoodbyeDelay(goodbyeMs);
            script = [this](const QByteArray &command, const QByteArray &reply) { card.setReply(command, reply); };
            target = card.deviceName().toStdString();
            break;
        case Transport::Serial:
            sim.setGoodbyeDelay(goodbyeMs);
            script = [this](const QByteArray &command, const QByteArray &reply) { sim.setReply(command, reply); };
            target = address;
            break;
        case Transport::Ethernet:
            ethernet.setGoodbyeDelay(goodbyeMs);
            script = [this](const QByteArray &command, const QByteArray &reply) { ethernet.setReply(command, reply); };
            target = host.peerAddress();
            break;
        }
        for (int n = 0; n < commands; ++n)
            script(QByteArray::fromStdString(numbered(n)), QByteArray::fromStdString(replyTo(n)));
        return target;
    }

    PeerHost host;
    EthernetControllerSim ethernet{host};
    PciDeviceDirectory directory;
    PciCardSim card{directory.path(), 1};
};

class OneLink : public OneLinkTest, public testing::WithParamInterface<Transport>
{
};

TEST_P(OneLink, StreamsOpenedAndEndedInALoopGetOnlyTheirOwnReplies)
{
    constexpr int clients = 3;
    constexpr int rounds = 8;
    constexpr int perRound = 2;
    const std::string target = prepare(GetParam(), clients * rounds * perRound);

    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, client] {
            const auto clientStub = Rpc::Tazro::NewStub(makeChannel(server.target()));
            std::mt19937 random(unsigned(client) * 7919u + 17u);
            for (int round = 0; round < rounds; ++round) {
                CommandStream commands(clientStub.get(), target, 30s);
                if (!commands.open()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    wrong.push_back("client " + std::to_string(client) + " round " + std::to_string(round)
                                    + ": stream not opened");
                    continue;
                }
                // A second stream holds the controller too; its
                // subscription is let go with a goodbye.
                UnsolicitedStream messages(clientStub.get(), target, 1, 30s);
                for (int k = 0; k < perRound; ++k) {
                    const int n = (client * rounds + round) * perRound + k;
                    const auto reply = commands.send(numbered(n), "\r", 20000);
                    if (reply != replyTo(n)) {
                        std::lock_guard<std::mutex> lock(mutex);
                        wrong.push_back(numbered(n) + " got " + (reply ? "\"" + *reply + "\"" : "no reply"));
                    }
                }
                messages.cancel();
                commands.finish();
                // Sometimes the next stream comes at once, mostly after the
                // controller has left the registry, while its goodbye may
                // still be under way.
                if (random() % 3 != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 150));
            }
        });
    for (auto &thread : threads)
        thread.join();

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_TRUE(server.isRunning());
    // A serial port is locked while open, so a second open fails rather
    // than overlaps; that shows above as replies that did not come.
    if (GetParam() == Transport::Pci) {
        EXPECT_EQ(card.mostLinksAtOnce(), 1);
    } else if (GetParam() == Transport::Ethernet) {
        EXPECT_EQ(ethernet.mostLinksAtOnce(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, OneLink, testing::Values(Transport::Pci, Transport::Serial, Transport::Ethernet),
                         [](const testing::TestParamInfo<Transport> &info) { return name(info.param); });

// Another spelling of a device's address, made from its plain address.
using Spelling = std::string (*)(const std::string &plain);

std::string folderOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

std::string entryOf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Another link in the serial folder, made afresh, to target.
std::string linkIn(const std::string &link, const std::filesystem::path &target)
{
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
    std::filesystem::create_symlink(target, link, ignored);
    return link;
}

std::uint32_t ipv4Of(const std::string &plain)
{
    return QHostAddress(QString::fromStdString(plain)).toIPv4Address();
}

std::string inBase(std::uint32_t value, int base)
{
    return QString::number(value, base).toStdString();
}

struct SpellingCase {
    const char *name;
    Transport transport;
    std::vector<Spelling> spellings;
};

void PrintTo(const SpellingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Spellings : public OneLinkTest, public testing::WithParamInterface<SpellingCase>
{
};

TEST_P(Spellings, ClientsOnEverySpellingShareOneControllerAndOneLink)
{
    const SpellingCase &c = GetParam();
    const int clients = int(c.spellings.size());
    constexpr int perClient = 6;
    const std::string plain = prepare(c.transport, clients * perClient);
    std::vector<std::string> addresses;
    for (const Spelling spell : c.spellings)
        addresses.push_back(spell(plain));

    std::mutex mutex;
    std::vector<std::string> wrong;
    std::atomic<int> done{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, client] {
            const std::string &spelling = addresses[size_t(client)];
            const auto clientStub = Rpc::Tazro::NewStub(makeChannel(server.target()));
            CommandStream commands(clientStub.get(), spelling, 60s);
            if (!commands.open()) {
                std::lock_guard<std::mutex> lock(mutex);
                wrong.push_back("\"" + spelling + "\": stream not opened");
            } else {
                for (int k = 0; k < perClient; ++k) {
                    const int n = client * perClient + k;
                    const auto reply = commands.send(numbered(n), "\r", 20000);
                    if (reply != replyTo(n)) {
                        std::lock_guard<std::mutex> lock(mutex);
                        wrong.push_back("\"" + spelling + "\" " + numbered(n) + " got "
                                        + (reply ? "\"" + *reply + "\"" : "no reply"));
                    }
                }
            }
            ++done;
            // Every stream stays open until the count below has been taken.
            released.wait_for(60s);
        });

    const bool allDone = waitFor([&] { return done == clients; }, 60s);
    const int controllers = server.threadsNamed("controller");
    std::vector<std::string> notFound;
    for (const std::string &spelling : addresses) {
        if (!connected(stub.get(), spelling))
            notFound.push_back(spelling);
    }
    release.set_value();
    for (auto &thread : threads)
        thread.join();

    ASSERT_TRUE(allDone);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << clients * perClient << " wrong, first: " << wrong.front();
    EXPECT_EQ(controllers, 1);
    EXPECT_TRUE(notFound.empty()) << notFound.size() << " spellings find no connected controller, first: \""
                                  << notFound.front() << "\"";
    if (c.transport == Transport::Pci) {
        EXPECT_EQ(card.mostLinksAtOnce(), 1);
    } else if (c.transport == Transport::Ethernet) {
        EXPECT_EQ(ethernet.mostLinksAtOnce(), 1);
    }
    EXPECT_TRUE(server.isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Spellings,
    testing::Values(
        SpellingCase{"PciInAnyCase",
                     Transport::Pci,
                     {[](const std::string &p) { return p; },
                      [](const std::string &p) { return QString::fromStdString(p).toLower().toStdString(); },
                      [](const std::string &p) { return "QuarnPci" + p.substr(8); }}},
        SpellingCase{"SerialPathsToOnePort",
                     Transport::Serial,
                     {[](const std::string &p) { return p; },
                      [](const std::string &p) { return folderOf(p) + "/./" + entryOf(p); },
                      [](const std::string &p) { return folderOf(p) + "//" + entryOf(p); },
                      [](const std::string &p) { return folderOf(p) + "/sub/../" + entryOf(p); }}},
        // The simulator's own link, a second link to its terminal, and a
        // link to the first link.
        SpellingCase{"SerialLinksToOnePort",
                     Transport::Serial,
                     {[](const std::string &p) { return p; },
                      [](const std::string &p) {
                          std::error_code ignored;
                          return linkIn(p + "Twin", std::filesystem::read_symlink(p, ignored));
                      },
                      [](const std::string &p) { return linkIn(p + "Chain", p); }}},
        // More spellings than a controller has handles.
        SpellingCase{"EthernetFormsOfOneIpv4Address",
                     Transport::Ethernet,
                     {[](const std::string &p) { return p; },
                      [](const std::string &p) { return " " + p + " "; },
                      [](const std::string &p) { return "::ffff:" + p; },
                      [](const std::string &p) { return "::FFFF:" + p; },
                      [](const std::string &p) { return inBase(ipv4Of(p), 10); },
                      [](const std::string &p) { return "0x" + inBase(ipv4Of(p), 16); },
                      [](const std::string &p) {
                          const std::uint32_t a = ipv4Of(p);
                          return "0" + inBase(a >> 24, 8) + ".0" + inBase((a >> 16) & 0xff, 8) + ".0"
                              + inBase((a >> 8) & 0xff, 8) + ".0" + inBase(a & 0xff, 8);
                      },
                      [](const std::string &p) {
                          const std::uint32_t a = ipv4Of(p);
                          return inBase(a >> 24, 10) + "." + inBase((a >> 16) & 0xff, 10) + "."
                              + inBase(a & 0xffff, 10);
                      },
                      [](const std::string &p) {
                          const std::uint32_t a = ipv4Of(p);
                          return inBase(a >> 24, 10) + "." + inBase(a & 0xffffff, 10);
                      }}}),
    [](const testing::TestParamInfo<SpellingCase> &info) { return std::string(info.param.name); });

// The folder's links change while streams use them: a link to the port is
// added, or the link a stream opened through is removed. Whatever the folder
// holds when a stream opens, both streams share the one controller that holds
// the port.
struct LinkChangeCase {
    const char *name;
    // The first stream's address, made before it opens, from the
    // simulator's own link.
    std::string (*first)(const std::string &port);
    // What changes in the folder once the first stream has its controller;
    // gives the second stream's address.
    std::string (*change)(const std::string &port, const std::string &first);
};

void PrintTo(const LinkChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

// A link that sorts before the simulator's own "ttySIM<n>".
std::string linkFirstByName(const std::string &port)
{
    std::error_code ignored;
    return linkIn(folderOf(port) + "/ttyA", std::filesystem::read_symlink(port, ignored));
}

class LinkChanges : public SerialControllerTest, public testing::WithParamInterface<LinkChangeCase>
{
};

TEST_P(LinkChanges, StreamsOnEitherSideOfTheChangeShareOneController)
{
    const LinkChangeCase &c = GetParam();
    constexpr int perStream = 10;
    for (int n = 0; n < 2 * perStream; ++n)
        sim.setReply(QByteArray::fromStdString(numbered(n)), QByteArray::fromStdString(replyTo(n)));

    const std::string firstAddress = c.first(address);
    CommandStream first(stub.get(), firstAddress, 60s);
    ASSERT_TRUE(first.open());
    // Its controller holds the port before the folder changes.
    ASSERT_EQ(first.send(numbered(0), "\r", 20000).value_or("ended"), replyTo(0));
    const std::string secondAddress = c.change(address, firstAddress);
    CommandStream second(stub.get(), secondAddress, 60s);
    ASSERT_TRUE(second.open());

    // Both streams at once, each with commands of its own.
    std::mutex mutex;
    std::vector<std::string> wrong;
    const auto run = [&](CommandStream &stream, const std::string &spelling, int from, int to) {
        for (int n = from; n < to; ++n) {
            const auto reply = stream.send(numbered(n), "\r", 20000);
            if (reply != replyTo(n)) {
                std::lock_guard<std::mutex> lock(mutex);
                wrong.push_back("\"" + spelling + "\" " + numbered(n) + " got "
                                + (reply ? "\"" + *reply + "\"" : "no reply"));
            }
        }
    };
    std::thread other([&] { run(second, secondAddress, perStream, 2 * perStream); });
    run(first, firstAddress, 1, perStream);
    other.join();

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << 2 * perStream - 1 << " wrong, first: " << wrong.front();
    EXPECT_EQ(server.threadsNamed("controller"), 1);
    EXPECT_TRUE(connected(stub.get(), secondAddress));
    EXPECT_TRUE(server.isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Folder, LinkChanges,
    testing::Values(
        LinkChangeCase{"ALinkAddedThenTheSameAddress", [](const std::string &port) { return port; },
                       [](const std::string &port, const std::string &) {
                           linkFirstByName(port);
                           return port;
                       }},
        LinkChangeCase{"ALinkAddedThenTheNewLink", [](const std::string &port) { return port; },
                       [](const std::string &port, const std::string &) { return linkFirstByName(port); }},
        LinkChangeCase{"TheFirstLinkRemovedThenAnother", linkFirstByName,
                       [](const std::string &port, const std::string &first) {
                           std::filesystem::remove(first);
                           return port;
                       }}),
    [](const testing::TestParamInfo<LinkChangeCase> &info) { return std::string(info.param.name); });

// A serial port's key is the file the port is, not an address: a client that
// spells it reaches neither the port nor the controller that holds it.
class SerialPortKey : public SerialControllerTest
{
};

TEST_F(SerialPortKey, AClientSpellingItReachesNeitherThePortNorItsController)
{
    sim.setReply("MG 1", " 1\r\n:");
    CommandStream held(stub.get(), address);
    ASSERT_TRUE(held.open());
    ASSERT_EQ(held.send("MG 1").value_or("ended"), " 1\r\n:");
    // Keyed here as the server keys it: both read the same folder.
    const std::string key = ControllerRegistry::deviceKey(address);
    ASSERT_NE(key, address);

    EXPECT_TRUE(connected(stub.get(), address));
    EXPECT_FALSE(connected(stub.get(), key));
    CommandStream spelled(stub.get(), key);
    ASSERT_TRUE(spelled.open());
    EXPECT_EQ(spelled.send("MG 1", "\r", 5000).value_or("ended"), "");
    EXPECT_EQ(sim.commands().count("MG 1"), 1);
    EXPECT_EQ(held.send("MG 1").value_or("ended"), " 1\r\n:");
}

TEST_F(OneLinkTest, ANewControllerOpensTheCardOnlyOnceTheOldOneHasSaidGoodbye)
{
    card.setGoodbyeDelay(goodbyeMs);
    card.setReply("MG 1", " 1\r\n:");
    const std::string pci = card.deviceName().toStdString();
    {
        CommandStream first(stub.get(), pci);
        ASSERT_TRUE(first.open());
        EXPECT_EQ(first.send("MG 1").value_or("ended"), " 1\r\n:");
        EXPECT_EQ(first.finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    // The controller has left the registry; its goodbye is still under way.
    ASSERT_TRUE(waitFor([&] { return !connected(stub.get(), pci); }, 20s));
    CommandStream second(stub.get(), pci);
    ASSERT_TRUE(second.open());
    EXPECT_EQ(second.send("MG 1").value_or("ended"), " 1\r\n:");
    // The old driver had gone, its goodbye answered, before the new one
    // opened the card.
    EXPECT_EQ(card.mostLinksAtOnce(), 1);

}

TEST_F(OneLinkTest, AControllerStillHeldAfterItsEntryWentServesTheNextStream)
{
    const std::string target = host.peerAddress();
    ethernet.setReply("MG 5", " 5\r\n:");
    CommandStream first(stub.get(), target);
    ASSERT_TRUE(first.open());
    UnsolicitedStream messages(stub.get(), target, 1);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), target, 1); }, 20s));
    EXPECT_EQ(first.finish().error_code(), grpc::StatusCode::CANCELLED);
    // The message stream keeps its controller beyond the registry's wait.
    ASSERT_TRUE(waitFor([&] { return !connected(stub.get(), target); }, 20s));

    CommandStream second(stub.get(), target);
    ASSERT_TRUE(second.open());
    EXPECT_EQ(second.send("MG 5").value_or("ended"), " 5\r\n:");
    EXPECT_EQ(ethernet.mostLinksAtOnce(), 1);
    // It is the same controller: the message stream's subscription is its own.
    EXPECT_TRUE(isSubscribed(stub.get(), target, 1));
    ASSERT_TRUE(ethernet.sendMessage("still here"));
    EXPECT_EQ(messages.next(), "1:still here");
    messages.cancel();
}

TEST_F(OneLinkTest, AControllerReplacedForItsLostLinkLetsItsDeviceGoAtOnce)
{
    const std::string target = host.peerAddress();
    ethernet.setReply("MG 5", " 5\r\n:");
    CommandStream first(stub.get(), target);
    ASSERT_TRUE(first.open());
    UnsolicitedStream messages(stub.get(), target, 1);
    ASSERT_TRUE(waitFor([&] { return isSubscribed(stub.get(), target, 1); }, 20s));

    ethernet.dropLinks(false);
    ASSERT_TRUE(waitFor([&] { return !connected(stub.get(), target); }, 20s));
    // The new stream finds the link gone: a new controller takes its place,
    // and the message stream goes with it.
    CommandStream second(stub.get(), target);
    ASSERT_TRUE(second.open());
    EXPECT_EQ(second.send("MG 5").value_or("ended"), " 5\r\n:");

    // The message stream lets its subscription go on the new controller as
    // it ends; the old one has gone with its link.
    messages.cancel();
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 1; }, 20s));
    EXPECT_EQ(ethernet.mostLinksAtOnce(), 1);
    EXPECT_EQ(second.send("MG 5").value_or("ended"), " 5\r\n:");
    EXPECT_EQ(first.send("MG 5").value_or("ended"), " 5\r\n:");
}

// A controller that a new Commands stream finds not connected, so that a
// new one takes its place while a client holds an UnsolicitedData stream on
// it: on Ethernet the link has dropped; the PCI card was missing when the
// controller was made and is there now.
class ReplacedController : public OneLinkTest, public testing::WithParamInterface<Transport>
{
};

TEST_P(ReplacedController, ItsSubscriberReceivesFromTheControllerInItsPlace)
{
    const bool pci = GetParam() == Transport::Pci;
    const std::string target = prepare(GetParam(), 6);
    const auto sendMessage = [&](const QByteArray &text) {
        if (pci) {
            card.sendMessage(text);
            return true;
        }
        return ethernet.sendMessage(text);
    };
    if (pci)
        card.stop();

    CommandStream first(stub.get(), target);
    ASSERT_TRUE(first.open());
    UnsolicitedStream messages(stub.get(), target, 1);
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), target, 1); }, 20s));
    if (pci) {
        ASSERT_TRUE(card.start());
    } else {
        ASSERT_TRUE(sendMessage("before"));
        EXPECT_EQ(messages.next(), "1:before");
        ethernet.dropLinks(false);
    }
    ASSERT_TRUE(waitFor([&] { return !connected(stub.get(), target); }, 20s));

    CommandStream second(stub.get(), target);
    ASSERT_TRUE(second.open());
    EXPECT_EQ(second.send(numbered(1)).value_or("ended"), replyTo(1));
    // The subscription is made again on the new controller's link.
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), target, 1); }, 20s));
    ASSERT_TRUE(sendMessage("after"));
    EXPECT_EQ(messages.next(), "1:after");
    EXPECT_EQ(first.send(numbered(2)).value_or("ended"), replyTo(2));
    EXPECT_TRUE(pci ? card.mostLinksAtOnce() == 1 : ethernet.mostLinksAtOnce() == 1);

    // Nothing holds the old controller any more: its thread ends.
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 1; }, 20s));
    messages.cancel();
    EXPECT_TRUE(waitFor([&] { return !reportsSubscribed(stub.get(), target, 1); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplacedController, testing::Values(Transport::Pci, Transport::Ethernet),
                         [](const testing::TestParamInfo<Transport> &info) { return name(info.param); });

// A serial port that goes (unplugged) and comes back while a client holds an
// UnsolicitedData stream on it. A port keys as the device it is, so a stream
// opened while it is gone keys apart and leaves the subscriber's controller
// alone; once the port is back, the next command reopens it and the
// subscription carries the port's messages again, never silent.
TEST_F(OneLinkTest, ASubscriberOfAPortThatWentAndCameBackReceivesAgain)
{
    sim.setEcho(false);
    sim.setReply("MG 1", " 1\r\n:");
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    UnsolicitedStream messages(stub.get(), address, 1, 60s);
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, 1); }, 20s));
    sim.send(SerialControllerSim::message("before"));
    EXPECT_EQ(messages.next(), "1:before");

    // The port goes, and the line stops taking bytes: a command that cannot
    // be written closes the port, which cannot be opened again meanwhile.
    const QByteArray link = QFile::encodeName(QString::fromStdString(address));
    const QByteArray away = link + ".away";
    ASSERT_EQ(::rename(link.constData(), away.constData()), 0);
    sim.setReading(false);
    EXPECT_EQ(first.send(std::string(1 << 20, 'x'), "\r", 300).value_or("ended"), "");
    // A stream opened while the port is gone reaches nothing.
    {
        CommandStream during(stub.get(), address);
        ASSERT_TRUE(during.open());
        EXPECT_EQ(during.send("MG 1", "\r", 300).value_or("ended"), "");
    }

    ASSERT_EQ(::rename(away.constData(), link.constData()), 0);
    sim.setReading(true);
    CommandStream second(stub.get(), address);
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(waitFor([&] { return second.send("MG 1").value_or("ended") == " 1\r\n:"; }, 20s));
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, 1); }, 20s));
    sim.send(SerialControllerSim::message("after"));
    EXPECT_EQ(messages.next(), "1:after");
    EXPECT_EQ(first.send("MG 1").value_or("ended"), " 1\r\n:");
    messages.cancel();
}

// A serial port unplugged while streams hold it, back under the same link as
// another terminal: another device number, so its address keys apart from
// before. One controller serves the port again, whichever controller reaches
// it first: every stream to the address, opened before, while the port was
// gone or after, gets right replies after at most one failed command, and
// the subscriber receives and is reported subscribed.
struct ComebackCase {
    const char *name;
    // A stream opens while the port is gone.
    bool openedWhileGone;
    // The stream opened after the comeback sends before the others.
    bool newStreamFirst;
};

void PrintTo(const ComebackCase &c, std::ostream *os)
{
    *os << c.name;
}

class PortBackAsAnotherTerminal : public SerialControllerTest, public testing::WithParamInterface<ComebackCase>
{
};

TEST_P(PortBackAsAnotherTerminal, EveryStreamIsServedAfterAtMostOneFailedCommand)
{
    const ComebackCase &c = GetParam();
    constexpr int perStream = 5;
    for (int n = 0; n <= 3 * perStream; ++n)
        sim.setReply(QByteArray::fromStdString(numbered(n)), QByteArray::fromStdString(replyTo(n)));
    CommandStream before(stub.get(), address);
    ASSERT_TRUE(before.open());
    ASSERT_EQ(before.send(numbered(0)).value_or("ended"), replyTo(0));
    UnsolicitedStream messages(stub.get(), address, 1, 120s);
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, 1); }, 20s));
    sim.send(SerialControllerSim::message("before"));
    ASSERT_EQ(messages.next(20s), "1:before");
    const std::string keyBefore = ControllerRegistry::deviceKey(address);

    sim.unplug();
    std::unique_ptr<CommandStream> whileGone;
    if (c.openedWhileGone) {
        whileGone = std::make_unique<CommandStream>(stub.get(), address);
        ASSERT_TRUE(whileGone->open());
    }
    ASSERT_TRUE(sim.plugInAsAnotherTerminal());
    ASSERT_NE(ControllerRegistry::deviceKey(address), keyBefore);
    // Opened after the comeback: at once, or once the others have sent.
    std::unique_ptr<CommandStream> after;
    const auto openAfter = [&] {
        after = std::make_unique<CommandStream>(stub.get(), address);
        return after->open();
    };

    // Only a stream's first command may fail, and only with an empty reply.
    std::vector<std::string> wrong;
    int failed = 0;
    int next = 1;
    const auto run = [&](CommandStream &stream, const std::string &which) {
        for (int k = 0; k < perStream; ++k) {
            const int n = next++;
            const auto reply = stream.send(numbered(n), "\r", 5000);
            if (reply == replyTo(n))
                continue;
            if (k == 0 && reply == std::string()) {
                ++failed;
                continue;
            }
            wrong.push_back(which + " " + numbered(n) + " got " + (reply ? "\"" + *reply + "\"" : "no reply"));
        }
    };
    if (c.newStreamFirst) {
        ASSERT_TRUE(openAfter());
        run(*after, "after");
    }
    run(before, "before");
    if (whileGone)
        run(*whileGone, "while gone");
    if (!c.newStreamFirst) {
        ASSERT_TRUE(openAfter());
        run(*after, "after");
    }

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong (and " << failed << " first commands failed), first: "
                               << wrong.front();
    EXPECT_TRUE(connected(stub.get(), address));
    ASSERT_TRUE(waitFor([&] { return reportsSubscribed(stub.get(), address, 1); }, 20s));
    sim.send(SerialControllerSim::message("after"));
    EXPECT_EQ(messages.next(20s), "1:after");
    // One controller holds the port: any other has gone.
    EXPECT_TRUE(waitFor([&] { return server.threadsNamed("controller") == 1; }, 20s))
        << server.threadsNamed("controller") << " controllers";
    messages.cancel();
}

INSTANTIATE_TEST_SUITE_P(Orders, PortBackAsAnotherTerminal,
                         testing::Values(ComebackCase{"OldStreamFirst", false, false},
                                         ComebackCase{"NewStreamFirst", false, true},
                                         ComebackCase{"AStreamOpenedWhileItWasGone", true, false}),
                         [](const testing::TestParamInfo<ComebackCase> &info) { return std::string(info.param.name); });

// What keeps the controller before busy after the registry has let it go.
enum class Busy {
    // The PCI driver's goodbye, answered late.
    Goodbye,
    // A large array download to an Ethernet controller that stopped reading.
    Download,
};

// The server with a file limit that leaves room for four controllers at once.
class WaitingController : public OneLinkTest, public testing::WithParamInterface<Busy>
{
protected:
    static constexpr rlim_t fileLimit = 140;

    void SetUp() override
    {
        ASSERT_EQ(ControllerRegistry::controllerBound(fileLimit), 4u);
        server.setFileLimit(fileLimit);
        OneLinkTest::SetUp();
    }

    // How often the device has been opened.
    int opens() const
    {
        return GetParam() == Busy::Goodbye ? int(card.commands().count("DU1")) : int(ethernet.linkPorts().size());
    }
};

// Streams whose clients give up while the old controller, already out of
// the registry, is still busy: they share one new controller, and the next
// stream is the first to open the device once the old one has gone.
TEST_P(WaitingController, OpeningsThatGiveUpMeanwhileLeaveOneWaitingForTheNextStream)
{
    const bool goodbye = GetParam() == Busy::Goodbye;
    const std::string target = goodbye ? card.deviceName().toStdString() : host.peerAddress();
    card.setReply("MG 1", " 1\r\n:");
    ethernet.setReply("MG 1", " 1\r\n:");
    CommandStream first(stub.get(), target);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(waitFor([&] { return opens() == 1; }, 20s));

    std::future<bool> download;
    if (goodbye) {
        card.setGoodbyeDelay(900);
        EXPECT_EQ(first.finish().error_code(), grpc::StatusCode::CANCELLED);
        ASSERT_TRUE(waitFor([&] { return card.commands().count("CW,,1") == 2; }, 20s));
    } else {
        ethernet.setReading(false);
        download = std::async(std::launch::async, [&] {
            Rpc::SetArrayRequest array;
            array.set_name("big");
            array.set_array(std::string(1 << 20, '7'));
            return call<Rpc::SetArrayResponse>(stub.get(), &Stub::SetArray, target, array).success();
        });
        ASSERT_TRUE(waitFor([&] { return ethernet.unreadBytes() > 0; }, 20s));
        EXPECT_EQ(first.finish().error_code(), grpc::StatusCode::CANCELLED);
    }

    // Openings that give up while the old controller is busy. The driver
    // waits at most a second for the answer to its goodbye: they fit in it.
    const int openings = goodbye ? 6 : 12;
    for (int n = 0; n < openings; ++n) {
        CommandStream opening(stub.get(), target, goodbye ? 50ms : 300ms);
        EXPECT_FALSE(opening.open());
        opening.finish();
    }
    // The busy controller and at most one waiting for its turn: another
    // address still finds room within the bound.
    EXPECT_LE(server.threadsNamed("controller"), 2);
    {
        CommandStream other(stub.get(), "junkaddr-1", 30s);
        EXPECT_TRUE(other.open());
        other.finish();
    }

    CommandStream next(stub.get(), target, 60s);
    auto opened = std::async(std::launch::async, [&next] { return next.open(); });
    if (!goodbye) {
        ethernet.setReading(true);
        EXPECT_TRUE(download.get());
    }
    ASSERT_TRUE(opened.get());
    EXPECT_EQ(next.send("MG 1").value_or("ended"), " 1\r\n:");
    // The device was opened once more, for this stream: nothing opened it
    // before it.
    EXPECT_EQ(opens(), 2);
}

INSTANTIATE_TEST_SUITE_P(Reasons, WaitingController, testing::Values(Busy::Goodbye, Busy::Download),
                         [](const testing::TestParamInfo<Busy> &info) {
                             return info.param == Busy::Goodbye ? "Goodbye" : "Download";
                         });

// A device behind one interface of the test's host: port 23 of its peer,
// over IPv6 too, taking every link the server opens to it and answering
// nothing.
class LinkCounter
{
public:
    explicit LinkCounter(const PeerHost &host)
    {
        host.runInside([this] {
            m_listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = htons(23);
            if (m_listener >= 0
                && (bind(m_listener, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0
                    || listen(m_listener, 8) != 0)) {
                close(m_listener);
                m_listener = -1;
            }
        });
    }
    ~LinkCounter()
    {
        for (const int link : m_links)
            close(link);
        if (m_listener >= 0)
            close(m_listener);
    }
    LinkCounter(const LinkCounter &) = delete;
    LinkCounter &operator=(const LinkCounter &) = delete;

    bool isValid() const { return m_listener >= 0; }

    // The links opened to it so far.
    int links()
    {
        int link = -1;
        while ((link = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
            m_links.push_back(link);
        return int(m_links.size());
    }

private:
    int m_listener = -1;
    std::vector<int> m_links;
};

// Two interfaces whose names differ only in case, each with a device at
// fe80::2 behind it: Linux tells the names apart, and so must the server.
class Zones : public ServerTest
{
protected:
    void SetUp() override
    {
        for (const PeerHost *host : {&lower, &upper}) {
            ASSERT_TRUE(host->isValid());
            ASSERT_TRUE(run("ip addr add fe80::1/64 dev " + host->localInterface() + " nodad"));
            ASSERT_TRUE(host->ip("addr add fe80::2/64 dev " + host->peerInterface() + " nodad"));
        }
        ASSERT_TRUE(behindLower.isValid());
        ASSERT_TRUE(behindUpper.isValid());
        ServerTest::SetUp();
    }
    // The server goes before the devices it links to.
    void TearDown() override { server.stop(); }

    PeerHost lower{1, "tzzone"};
    PeerHost upper{2, "TZZONE"};
    LinkCounter behindLower{lower};
    LinkCounter behindUpper{upper};
};

TEST_F(Zones, ALinkLocalAddressReachesTheInterfaceItsZoneNames)
{
    // The devices answer nothing: what counts is where the link goes, not
    // whether the stream opens.
    CommandStream toUpper(stub.get(), "fe80::2%TZZONE", 30s);
    toUpper.open();
    ASSERT_TRUE(waitFor([&] { return behindUpper.links() + behindLower.links() > 0; }, 20s));
    EXPECT_GE(behindUpper.links(), 1);
    EXPECT_EQ(behindLower.links(), 0);

    // The other interface is another device, with a controller of its own.
    CommandStream toLower(stub.get(), "fe80::2%tzzone", 30s);
    toLower.open();
    EXPECT_TRUE(waitFor([&] { return behindLower.links() > 0; }, 20s));
}

} // namespace
