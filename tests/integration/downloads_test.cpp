// Program, array and firmware downloads through the server binary, on every
// transport where the path exists: a refusal is a failure, client data
// carries no commands, and a link lost between a download's steps is not
// restored under it.
#include "commandstream.h"
#include "ethernetconnection.h"
#include "ethernetcontrollersim.h"
#include "fixtures.h"
#include "qtprinters.h"
#include "serverprocess.h"
#include "unarycall.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using Stub = Rpc::Tazro::Stub;

const char programRefused[] = "Unable to download program: controller error 7";
const char arrayRejected[] = "Unable to download array: the controller rejected it";
const char imageRejected[] = "Unable to download firmware: the controller rejected the image";
const char linkLost[] = "The link to the controller was lost during the download";

bool setProgram(Stub *stub, const std::string &address, const std::string &program,
                const std::string &command = "DL")
{
    Rpc::SetProgramRequest request;
    request.set_command(command);
    request.set_program(program);
    return call<Rpc::SetProgramResponse>(stub, &Stub::SetProgram, address, request).success();
}

bool setArray(Stub *stub, const std::string &address, const std::string &name, const std::string &data)
{
    Rpc::SetArrayRequest request;
    request.set_name(name);
    request.set_array(data);
    return call<Rpc::SetArrayResponse>(stub, &Stub::SetArray, address, request).success();
}

std::string error(Stub *stub, const std::string &address)
{
    return call<Rpc::ErrorResponse>(stub, &Stub::Error, address, google::protobuf::Empty()).error();
}

enum class Kind { Program, Array, PlainImage, EnhancedImage };

const char *name(Kind kind)
{
    const char *names[] = {"Program", "Array", "PlainImage", "EnhancedImage"};
    return names[int(kind)];
}

void PrintTo(Kind kind, std::ostream *os)
{
    *os << name(kind);
}

struct RefusalCase {
    Transport transport;
    Kind kind;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << name(c.transport) << ' ' << name(c.kind);
}

class Refusal : public TransportTest, public testing::WithParamInterface<RefusalCase>
{
};

// The controller takes the download's opening in silence and answers its
// data (or the firmware image) with '?': the download has failed, says so
// (a program with the controller's error code), and the next command,
// another client's, gets its own reply.
TEST_P(Refusal, FailsWithItsReasonAndLeavesTheNextCommandItsReply)
{
    start(GetParam().transport);
    controller->answer("MG 900", " 900\r\n:");
    controller->answer("MG_TC{Z10}", " 7\r\n:");
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());

    bool taken = true;
    std::string reason;
    switch (GetParam().kind) {
    case Kind::Program:
        controller->answer("MG 1\r\\", "?");
        taken = setProgram(stub.get(), address, "MG 1\n");
        reason = programRefused;
        break;
    case Kind::Array:
        controller->answer("1,2\r\\", "?");
        taken = setArray(stub.get(), address, "speeds", "1,2");
        reason = arrayRejected;
        break;
    case Kind::PlainImage:
        controller->answer("IMAGE", "?");
        taken = downloadFirmware(stub.get(), address, "IMAGE", false);
        reason = imageRejected;
        break;
    case Kind::EnhancedImage:
        FAIL() << "the enhanced loader examines no answer to a line";
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(error(stub.get(), address), reason);
    EXPECT_EQ(other.send("MG 900").value_or("ended"), " 900\r\n:");
    EXPECT_EQ(other.send("MG 900").value_or("ended"), " 900\r\n:");
}

std::string refusalName(const testing::TestParamInfo<RefusalCase> &info)
{
    return std::string(name(info.param.transport)) + name(info.param.kind);
}

// A plain image goes as one command only over Ethernet; the serial and PCI
// loaders examine no answer to the image.
INSTANTIATE_TEST_SUITE_P(Table, Refusal,
                         testing::Values(RefusalCase{Transport::Ethernet, Kind::Program},
                                         RefusalCase{Transport::Ethernet, Kind::Array},
                                         RefusalCase{Transport::Ethernet, Kind::PlainImage},
                                         RefusalCase{Transport::Serial, Kind::Program},
                                         RefusalCase{Transport::Serial, Kind::Array},
                                         RefusalCase{Transport::Pci, Kind::Program},
                                         RefusalCase{Transport::Pci, Kind::Array}),
                         refusalName);

class EachTransport : public TransportTest, public testing::WithParamInterface<Transport>
{
};

// Numbered commands, "MG 501" on, each answered with its own number, so
// that a reply read by the wrong command shows.
std::string numbered(int n)
{
    return "MG " + std::to_string(500 + n);
}

std::string replyTo(int n)
{
    return " " + std::to_string(500 + n) + "\r\n:";
}

void answerNumbered(SimulatedController &controller, int count)
{
    for (int n = 1; n <= count; ++n)
        controller.answer(QByteArray::fromStdString(numbered(n)), QByteArray::fromStdString(replyTo(n)));
}

// Sends the numbered commands in turn; each must get its own reply.
void expectOwnReplies(CommandStream &stream, int count)
{
    for (int n = 1; n <= count; ++n)
        EXPECT_EQ(stream.send(numbered(n)).value_or("ended"), replyTo(n)) << "command " << n << " of " << count;
}

struct LateRefusalCase {
    const char *name;
    // When the refusal of the download command comes, and how long after it
    // the answers to the program's lines (which the controller then runs as
    // commands) follow.
    int refusalMs;
    int linesMs;
};

void PrintTo(const LateRefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class LateRefusal : public TransportTest, public testing::WithParamInterface<std::tuple<Transport, LateRefusalCase>>
{
};

// The controller refuses the download command only after the 50 ms in
// which it is expected to stay silent, so it runs the program's lines as
// commands of their own, and their replies follow the refusal. The
// download fails with the controller's error, whenever the refusal comes
// and however it is read, and none of those replies reaches a later
// command.
TEST_P(LateRefusal, FailsWithTheControllerErrorAndLeavesAnotherClientItsOwnReplies)
{
    const auto &[transport, c] = GetParam();
    start(transport);
    controller->answer("DL", "?", c.refusalMs);
    controller->answer("MG 4241", " 4241\r\n:", c.linesMs);
    controller->answer("MG 4242", " 4242\r\n:");
    controller->answer("MG_TC{Z10}", " 7\r\n:");
    answerNumbered(*controller, 9);
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());

    EXPECT_FALSE(setProgram(stub.get(), address, "MG 4241\nMG 4242\n"));
    EXPECT_EQ(error(stub.get(), address), programRefused);
    expectOwnReplies(other, 9);
}

const LateRefusalCase lateRefusals[] = {
    {"At60ms", 60, 0},
    {"At200ms", 200, 0},
    {"At1500ms", 1500, 0},
    // Read alone, as a refused program's data would be answered.
    {"At200msReadAlone", 200, 500},
};

INSTANTIATE_TEST_SUITE_P(
    Table, LateRefusal,
    testing::Combine(testing::Values(Transport::Ethernet, Transport::Serial, Transport::Pci),
                     testing::ValuesIn(lateRefusals)),
    [](const testing::TestParamInfo<std::tuple<Transport, LateRefusalCase>> &info) {
        return std::string(name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

struct CommandFieldCase {
    const char *name;
    std::string command;
};

void PrintTo(const CommandFieldCase &c, std::ostream *os)
{
    *os << c.name;
}

const CommandFieldCase commandFields[] = {
    {"CarriageReturn", "MG 901\rDL"},
    {"LineFeed", "MG 901\nDL"},
    {"Backslash", "DL\\MG 901"},
    {"Nul", std::string("DL\0MG 901", 9)},
};

class SmuggledCommand
    : public TransportTest,
      public testing::WithParamInterface<std::tuple<Transport, CommandFieldCase>>
{
};

// A download command field that would end its line early carries a second
// command, after which the controller would wait for program data and take
// the next commands, anyone's, for it: refused before anything is written.
TEST_P(SmuggledCommand, IsRefusedBeforeAnythingIsWritten)
{
    const auto &[transport, c] = GetParam();
    start(transport);
    answerNumbered(*controller, 6);
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());
    expectOwnReplies(other, 1);
    const QList<QByteArray> before = controller->commands();

    EXPECT_FALSE(setProgram(stub.get(), address, "MG 4242\n", c.command));
    EXPECT_EQ(error(stub.get(), address), "Control or backslash character encountered in download command");
    EXPECT_EQ(controller->commands(), before);
    expectOwnReplies(other, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmuggledCommand,
    testing::Combine(testing::Values(Transport::Ethernet, Transport::Serial, Transport::Pci),
                     testing::ValuesIn(commandFields)),
    [](const testing::TestParamInfo<std::tuple<Transport, CommandFieldCase>> &info) {
        return std::string(name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

// The silence that a download's first step waits for is what the download
// expects, not a failure: a download that succeeds leaves Error as it was.
TEST_P(EachTransport, ASuccessfulDownloadLeavesTheErrorAsItWas)
{
    start(GetParam());
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    const std::string before = error(stub.get(), address);

    EXPECT_TRUE(setProgram(stub.get(), address, "MG 1\n"));
    EXPECT_EQ(error(stub.get(), address), before);
    EXPECT_TRUE(setArray(stub.get(), address, "speeds", "1,2"));
    EXPECT_EQ(error(stub.get(), address), before);
}

struct SmuggleCase {
    const char *name;
    std::string arrayName;
    std::string data;
    const char *reason;
};

void PrintTo(const SmuggleCase &c, std::ostream *os)
{
    *os << c.name;
}

const SmuggleCase smuggled[] = {
    {"DataWithTheEndMark", "speeds", "1,2\\MG 4242\r3,4", "Backslash character encountered in array"},
    {"NameWithACarriageReturn", "a\rMG 4343\rb", "1,2",
     "Control or backslash character encountered in array name"},
};

class Smuggled : public TransportTest, public testing::WithParamInterface<std::tuple<Transport, SmuggleCase>>
{
};

// Array data that holds the download's end mark, or a name that would end
// the header's line, would carry commands of its own to the controller:
// refused before anything is written.
TEST_P(Smuggled, ArrayIsRefusedBeforeAnythingIsWritten)
{
    const auto &[transport, c] = GetParam();
    start(transport);
    controller->answer("MG 900", " 900\r\n:");
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());
    EXPECT_EQ(other.send("MG 900").value_or("ended"), " 900\r\n:");
    const QList<QByteArray> before = controller->commands();

    EXPECT_FALSE(setArray(stub.get(), address, c.arrayName, c.data));
    EXPECT_EQ(error(stub.get(), address), c.reason);
    EXPECT_EQ(controller->commands(), before);
    EXPECT_EQ(other.send("MG 900").value_or("ended"), " 900\r\n:");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Smuggled,
    testing::Combine(testing::Values(Transport::Ethernet, Transport::Serial, Transport::Pci),
                     testing::ValuesIn(smuggled)),
    [](const testing::TestParamInfo<std::tuple<Transport, SmuggleCase>> &info) {
        return std::string(name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Table, EachTransport, testing::Values(Transport::Ethernet, Transport::Serial, Transport::Pci),
                         [](const testing::TestParamInfo<Transport> &info) { return std::string(name(info.param)); });

// An Ethernet controller's link, dropped before or during a download.
class LostLink : public TransportTest
{
protected:
    void SetUp() override
    {
        start(Transport::Ethernet);
        if (HasFatalFailure())
            return;
        sim = controller->ethernet();
        sim->setReply("MG 3", " 3\r\n:");
    }

    // Drops the command link and waits until the server has seen it go.
    void dropLink()
    {
        sim->dropLinks();
        ASSERT_TRUE(waitFor([&] { return !connected(); }));
        sim->clearReceived();
    }

    QList<QByteArray> lineTexts() const
    {
        QList<QByteArray> texts;
        for (const auto &line : sim->firmwareLines())
            texts.append(line.text);
        return texts;
    }

    EthernetControllerSim *sim = nullptr;
};

class LostBeforeTheDownload : public LostLink, public testing::WithParamInterface<Kind>
{
};

// The link is restored before a download's first step, by that step. When
// the restore fails (its "TH" is answered after the command timeout), the
// download fails as a command does and nothing of it is written; the late
// listing reaches nothing.
TEST_P(LostBeforeTheDownload, AFailedRestoreWritesNothingOfIt)
{
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    Rpc::SetTimeoutRequest timeout;
    timeout.set_timeout(300);
    ASSERT_TRUE(call<Rpc::SetTimeoutResponse>(stub.get(), &Stub::SetTimeout, address, timeout).success());
    EXPECT_EQ(stream.send("MG 3").value_or("ended"), " 3\r\n:");
    dropLink();

    sim->setReply("TH", EthernetControllerSim::Reply{{"IP ADDRESS 10,200,1,2\r\nIHA AVAILABLE\r\n:", 500}});
    bool taken = true;
    switch (GetParam()) {
    case Kind::Program:
        taken = setProgram(stub.get(), address, "MG 1\n");
        break;
    case Kind::Array:
        taken = setArray(stub.get(), address, "speeds", "1,2");
        break;
    case Kind::PlainImage:
        taken = downloadFirmware(stub.get(), address, "IMAGE", false);
        break;
    case Kind::EnhancedImage:
        taken = downloadFirmware(stub.get(), address, "A\nB\n", true);
        break;
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(error(stub.get(), address), "Failed to write!");
    EXPECT_EQ(sim->commands(), QList<QByteArray>{"TH"});
    EXPECT_TRUE(sim->firmwareLines().isEmpty());

    sim->clearReply("TH");
    EXPECT_EQ(stream.send("MG 3", "\r", 5000).value_or("ended"), " 3\r\n:");
    EXPECT_EQ(stream.send("MG 3", "\r", 5000).value_or("ended"), " 3\r\n:");
}

INSTANTIATE_TEST_SUITE_P(Table, LostBeforeTheDownload,
                         testing::Values(Kind::Program, Kind::Array, Kind::PlainImage, Kind::EnhancedImage),
                         [](const testing::TestParamInfo<Kind> &info) { return std::string(name(info.param)); });

// The controller drops the link while its firmware loader waits for line 4
// of 6: the download fails and says why, with no restore into the loader
// and no line on a new link. The next command restores the link as usual.
TEST_F(LostLink, DuringAnEnhancedFirmwareDownloadFailsItWithoutARestore)
{
    CommandStream stream(stub.get(), address);
    ASSERT_TRUE(stream.open());
    EXPECT_EQ(stream.send("MG 3").value_or("ended"), " 3\r\n:");
    sim->clearReceived();
    // Line 3 gets no answer, so the loader is still on it when the link goes.
    sim->setSilent("3");
    std::thread dropper([&] {
        if (waitFor([&] { return sim->firmwareLines().size() >= 3; }, 60s))
            sim->dropLinks();
    });

    auto context = contextFor(address, 120s);
    Rpc::FirmwareDownloadRequest request;
    request.set_firmware("1\n2\n3\n4\n5\n6\n");
    request.set_enhanced(true);
    Rpc::FirmwareDownloadResponse response;
    const grpc::Status status = stub->FirmwareDownload(context.get(), request, &response);
    dropper.join();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(response.success());
    EXPECT_EQ(error(stub.get(), address), linkLost);
    EXPECT_EQ(lineTexts(), (QList<QByteArray>{"1", "2", "3"}));
    EXPECT_EQ(sim->commands(), QList<QByteArray>{QByteArray(EthernetConnection::loaderUnlockCommand) + ",1"});
    EXPECT_EQ(sim->linkPorts().size(), 1);

    EXPECT_EQ(stream.send("MG 3").value_or("ended"), " 3\r\n:");
    EXPECT_EQ(sim->linkPorts().size(), 2);
    EXPECT_TRUE(sim->commands().contains("TH"));
}

} // namespace
