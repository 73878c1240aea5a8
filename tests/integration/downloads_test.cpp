// Program, array and firmware downloads through the server binary, on every
// transport where the path exists: a refusal is a failure, and client data
// carries no commands.
#include "commandstream.h"
#include "fixtures.h"
#include "qtprinters.h"
#include "serverprocess.h"
#include "unarycall.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace tazro::test;
using namespace std::chrono_literals;

namespace {

using Stub = Rpc::Tazro::Stub;

const char programRejected[] = "Unable to download program: the controller rejected it";
const char arrayRejected[] = "Unable to download array: the controller rejected it";
const char imageRejected[] = "Unable to download firmware: the controller rejected the image";

bool setProgram(Stub *stub, const std::string &address, const std::string &program)
{
    Rpc::SetProgramRequest request;
    request.set_command("DL");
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
// data (or the firmware image) with '?': the download has failed, says so,
// and the next command, another client's, gets its own reply.
TEST_P(Refusal, FailsWithItsReasonAndLeavesTheNextCommandItsReply)
{
    start(GetParam().transport);
    controller->answer("MG 900", " 900\r\n:");
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());

    bool taken = true;
    std::string reason;
    switch (GetParam().kind) {
    case Kind::Program:
        controller->answer("MG 1\r\\", "?");
        taken = setProgram(stub.get(), address, "MG 1\n");
        reason = programRejected;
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

// The controller refuses the download command only after the 50 ms in
// which it is expected to stay silent, so it runs the program's lines as
// commands of their own, and their replies follow the refusal. The
// download fails, and none of those replies reaches a later command.
TEST_P(EachTransport, ALateRefusalLeavesAnotherClientItsOwnReply)
{
    start(GetParam());
    controller->answer("DL", "?", 200);
    // Well after the refusal, so that it is read alone.
    controller->answer("MG 4242", " 4242\r\n:", 500);
    controller->answer("MG 900", " 900\r\n:");
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());

    EXPECT_FALSE(setProgram(stub.get(), address, "MG 4242\n"));
    EXPECT_EQ(error(stub.get(), address), programRejected);
    EXPECT_EQ(other.send("MG 900").value_or("ended"), " 900\r\n:");
    EXPECT_EQ(other.send("MG 900").value_or("ended"), " 900\r\n:");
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

} // namespace
