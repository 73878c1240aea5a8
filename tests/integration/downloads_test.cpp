// Program, array and firmware downloads through the server binary, on every
// transport where the path exists.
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

} // namespace
