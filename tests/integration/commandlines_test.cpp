// A command's text and terminator are the client's own, line ends and all.
// Through the server binary, on each transport: whatever lines one client's
// command leaves unfinished or asks answers for, another client's next
// command is read by the controller as itself and gets its own reply.
#include "commandstream.h"
#include "fixtures.h"
#include "unarycall.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace tazro::test;

namespace {

enum class Lines {
    // No terminator: the line is never ended by the client.
    NoTerminator,
    // Three line ends in the terminator: two empty lines after the command.
    SeveralInTheTerminator,
    // A line end inside the text: a second command, answered late.
    OneInTheText,
    // A terminator of a mebibyte of line ends.
    MebibyteTerminator,
};

struct LinesCase {
    Transport transport;
    Lines lines;
};

const char *name(Lines lines)
{
    const char *names[] = {"NoTerminator", "SeveralInTheTerminator", "OneInTheText", "MebibyteTerminator"};
    return names[int(lines)];
}

void PrintTo(const LinesCase &c, std::ostream *os)
{
    *os << name(c.transport) << ": " << name(c.lines);
}

class CommandLines : public TransportTest, public testing::WithParamInterface<LinesCase>
{
};

TEST_P(CommandLines, LeaveAnotherClientsNextRepliesItsOwn)
{
    start(GetParam().transport);
    controller->answer("MG 1", " 1\r\n:");
    controller->answer("MG 501", " 501\r\n:");
    // The answers a command's extra lines ask for come after its reply, as
    // they do from a controller that takes its time: well after the other
    // client's next command is written, and well within the second the
    // server waits for answers owed.
    controller->answer("SLOW", " 9\r\n:", 300);
    CommandStream first(stub.get(), address);
    ASSERT_TRUE(first.open());
    CommandStream other(otherStub.get(), address);
    ASSERT_TRUE(other.open());
    // After the streams opened: the server's own empty commands, as a
    // controller is set up, are answered in time.
    controller->answer("", ":", 100);

    switch (GetParam().lines) {
    case Lines::NoTerminator:
        // The controller waits for the line's end: no reply.
        EXPECT_EQ(first.send("MG 1", "", 200).value_or("ended"), "");
        break;
    case Lines::SeveralInTheTerminator:
        EXPECT_EQ(first.send("MG 1", "\r\r\r").value_or("ended").substr(0, 5), " 1\r\n:");
        break;
    case Lines::OneInTheText:
        EXPECT_EQ(first.send("MG 1\rSLOW").value_or("ended").substr(0, 5), " 1\r\n:");
        break;
    case Lines::MebibyteTerminator: {
        // Far more answers than could be awaited: refused, nothing written.
        EXPECT_EQ(first.send("MG 1", std::string(1024 * 1024, '\r')).value_or("ended"), "");
        const Rpc::ErrorResponse error =
            call<Rpc::ErrorResponse>(stub.get(), &Rpc::Tazro::Stub::Error, address, google::protobuf::Empty());
        EXPECT_EQ(error.error(), "The command holds 1048576 line ends; at most 64 are sent at once");
        break;
    }
    }

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(other.send("MG 501").value_or("ended"), " 501\r\n:") << "reply " << i;
    // The controller read each as a command of its own.
    EXPECT_EQ(controller->commands().count("MG 501"), 3);
    for (const QByteArray &command : controller->commands())
        EXPECT_FALSE(command.contains("MG 1") && command != "MG 1") << command.constData();
    if (GetParam().lines == Lines::MebibyteTerminator) {
        EXPECT_FALSE(controller->commands().contains("MG 1"));
    }
    // The first client's stream carries on as well.
    EXPECT_EQ(first.send("MG 501").value_or("ended"), " 501\r\n:");
}

std::string caseName(const testing::TestParamInfo<LinesCase> &info)
{
    return std::string(name(info.param.transport)) + name(info.param.lines);
}

std::vector<LinesCase> everyCase()
{
    std::vector<LinesCase> cases;
    for (const Transport transport : {Transport::Ethernet, Transport::Serial, Transport::Pci})
        for (const Lines lines :
             {Lines::NoTerminator, Lines::SeveralInTheTerminator, Lines::OneInTheText, Lines::MebibyteTerminator})
            cases.push_back({transport, lines});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLines, testing::ValuesIn(everyCase()), caseName);

} // namespace
