#include "tazro.grpc.pb.h"
#include "tazro.pb.h"

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using google::protobuf::Message;

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Encoding {
    const char *what;
    std::function<std::unique_ptr<Message>()> make;
    const char *expected;
};

void PrintTo(const Encoding &e, std::ostream *os) { *os << e.what; }

class Encodings : public testing::TestWithParam<Encoding> {};

TEST_P(Encodings, SerialiseAndParseBack)
{
    const Encoding &e = GetParam();
    const auto message = e.make();
    const std::string wire = message->SerializeAsString();
    EXPECT_EQ(hex(wire), e.expected);

    std::unique_ptr<Message> back(message->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_EQ(back->SerializeAsString(), wire);
}

template <typename T, typename Fill>
std::function<std::unique_ptr<Message>()> make(Fill fill)
{
    return [fill] {
        auto m = std::make_unique<T>();
        fill(*m);
        return std::unique_ptr<Message>(std::move(m));
    };
}

INSTANTIATE_TEST_SUITE_P(
    Schema, Encodings,
    testing::Values(
        Encoding{"AssignIpResponse false", make<Rpc::AssignIpResponse>([](auto &) {}), ""},
        Encoding{"ProgressResponse zeros", make<Rpc::ProgressResponse>([](auto &) {}), ""},
        Encoding{"CommandResponse empty",
                 make<Rpc::CommandResponse>([](auto &m) { m.set_response(""); }), ""},
        Encoding{"AssignIpResponse true",
                 make<Rpc::AssignIpResponse>([](auto &m) { m.set_success(true); }), "08 01"},
        Encoding{"TypeResponse 3", make<Rpc::TypeResponse>([](auto &m) { m.set_type(3); }), "08 03"},
        Encoding{"ProgressResponse 5 of 300",
                 make<Rpc::ProgressResponse>([](auto &m) {
                     m.set_current(5);
                     m.set_max(300);
                 }),
                 "08 05 10 AC 02"},
        Encoding{"UnsolicitedDataResponse interrupt",
                 make<Rpc::UnsolicitedDataResponse>([](auto &m) {
                     m.set_bytes("A");
                     m.set_type(2);
                 }),
                 "08 02 12 01 41"},
        Encoding{"CommandRequest timeout -1",
                 make<Rpc::CommandRequest>([](auto &m) { m.set_timeout(-1); }),
                 "18 FF FF FF FF FF FF FF FF FF 01"},
        Encoding{"SetBaudRequest 115200",
                 make<Rpc::SetBaudRequest>([](auto &m) { m.set_baudrate(115200); }), "08 80 84 07"},
        Encoding{"SetPublishedRequest without name",
                 make<Rpc::SetPublishedRequest>([](auto &m) { m.set_published(true); }), "08 01"},
        Encoding{"SetPublishedRequest with empty name",
                 make<Rpc::SetPublishedRequest>([](auto &m) {
                     m.set_published(true);
                     m.set_name("");
                 }),
                 "08 01 12 00"},
        Encoding{"SetPublishedRequest off with empty name",
                 make<Rpc::SetPublishedRequest>([](auto &m) { m.set_name(""); }), "12 00"},
        Encoding{"AddressesResponse with one empty element",
                 make<Rpc::AddressesResponse>([](auto &m) { m.add_addresses(); }), "0A 00"},
        Encoding{"CommandRequest with NUL and high bytes",
                 make<Rpc::CommandRequest>([](auto &m) { m.set_command(std::string("\0\xFF", 2)); }),
                 "0A 02 00 FF"},
        Encoding{"IpRequest mac not UTF-8",
                 make<Rpc::IpRequest>([](auto &m) { m.set_mac("\xC3"); }), "0A 01 C3"}));

TEST(Schema, NamePresenceIsSeenByTheReceiver)
{
    struct Case {
        const char *wire;
        size_t size;
        bool published;
        bool hasName;
    };
    const Case cases[] = {{"\x08\x01", 2, true, false},
                          {"\x08\x01\x12\x00", 4, true, true},
                          {"\x12\x00", 2, false, true},
                          {"", 0, false, false}};
    for (const Case &c : cases) {
        Rpc::SetPublishedRequest request;
        ASSERT_TRUE(request.ParseFromString(std::string(c.wire, c.size)));
        EXPECT_EQ(request.published(), c.published) << hex(std::string(c.wire, c.size));
        EXPECT_EQ(request.has_name(), c.hasName) << hex(std::string(c.wire, c.size));
        EXPECT_EQ(request.name(), "");
    }
}

TEST(Schema, TextFieldsMustBeUtf8BytesFieldsNeedNot)
{
    Rpc::AssignIpRequest assign;
    EXPECT_FALSE(assign.ParseFromString(std::string("\x0A\x01\xC3", 3)));     // mac
    EXPECT_FALSE(assign.ParseFromString(std::string("\x12\x01\xFF", 3)));     // ip
    EXPECT_TRUE(assign.ParseFromString(std::string("\x0A\x02\xC3\xA9", 4)));  // "é"

    Rpc::IpRequest ip;
    ASSERT_TRUE(ip.ParseFromString(std::string("\x0A\x01\xC3", 3)));
    EXPECT_EQ(ip.mac(), "\xC3");
    Rpc::CommandRequest command;
    ASSERT_TRUE(command.ParseFromString(std::string("\x0A\x02\xFF\x00", 4)));
    EXPECT_EQ(command.command(), std::string("\xFF\x00", 2));
}

TEST(Schema, MessagesAndFieldsStandInTheirOrder)
{
    const auto *file = Rpc::CommandRequest::descriptor()->file();
    EXPECT_EQ(file->package(), "Rpc");
    ASSERT_EQ(file->message_type_count(), 35);
    EXPECT_EQ(file->message_type(0)->full_name(), "Rpc.AddressInfo");
    EXPECT_EQ(file->message_type(8)->full_name(), "Rpc.ServerResponse");
    EXPECT_EQ(file->message_type(22)->full_name(), "Rpc.CommandRequest");
    EXPECT_EQ(file->message_type(34)->full_name(), "Rpc.UnsolicitedDataResponse");

    int fields = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
        const auto *message = file->message_type(i);
        for (int f = 0; f < message->field_count(); ++f) {
            EXPECT_EQ(message->field(f)->number(), f + 1) << message->full_name();
            // Only the one optional field can tell "set to the default" from "not set".
            EXPECT_EQ(message->field(f)->has_presence(),
                      message->field(f)->full_name() == "Rpc.SetPublishedRequest.name")
                << message->field(f)->full_name();
            ++fields;
        }
    }
    EXPECT_EQ(fields, 57);
}

struct MethodCase {
    const char *name;
    const char *request;
    const char *response;
    bool clientStreaming;
    bool serverStreaming;
};

TEST(Schema, TwentyMethodsWithTheirPathsAndKinds)
{
    const MethodCase methods[] = {
        {"Addresses", "google.protobuf.Empty", "Rpc.AddressesResponse", false, false},
        {"IpRequests", "google.protobuf.Empty", "Rpc.IpRequestsResponse", false, false},
        {"AssignIp", "Rpc.AssignIpRequest", "Rpc.AssignIpResponse", false, false},
        {"ListServers", "google.protobuf.Empty", "Rpc.ListServersResponse", false, false},
        {"SetPublished", "Rpc.SetPublishedRequest", "google.protobuf.Empty", false, false},
        {"Published", "google.protobuf.Empty", "Rpc.PublishedResponse", false, false},
        {"Name", "google.protobuf.Empty", "Rpc.NameResponse", false, false},
        {"Version", "google.protobuf.Empty", "Rpc.VersionResponse", false, false},
        {"Type", "google.protobuf.Empty", "Rpc.TypeResponse", false, false},
        {"Connected", "google.protobuf.Empty", "Rpc.ConnectedResponse", false, false},
        {"SetBaud", "Rpc.SetBaudRequest", "Rpc.SetBaudResponse", false, false},
        {"SetTimeout", "Rpc.SetTimeoutRequest", "Rpc.SetTimeoutResponse", false, false},
        {"Error", "google.protobuf.Empty", "Rpc.ErrorResponse", false, false},
        {"Commands", "Rpc.CommandRequest", "Rpc.CommandResponse", true, true},
        {"Progress", "google.protobuf.Empty", "Rpc.ProgressResponse", false, true},
        {"SetProgram", "Rpc.SetProgramRequest", "Rpc.SetProgramResponse", false, false},
        {"SetArray", "Rpc.SetArrayRequest", "Rpc.SetArrayResponse", false, false},
        {"FirmwareDownload", "Rpc.FirmwareDownloadRequest", "Rpc.FirmwareDownloadResponse", false, false},
        {"IsSubscribed", "Rpc.IsSubscribedRequest", "Rpc.IsSubscribedResponse", false, false},
        {"UnsolicitedData", "Rpc.UnsolicitedDataRequest", "Rpc.UnsolicitedDataResponse", false, true},
    };
    const auto *service = Rpc::CommandRequest::descriptor()->file()->FindServiceByName("Tazro");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->full_name(), Rpc::Tazro::service_full_name());
    ASSERT_EQ(service->method_count(), 20);
    for (int i = 0; i < 20; ++i) {
        const auto *method = service->method(i);
        const MethodCase &m = methods[i];
        EXPECT_EQ(method->name(), m.name);
        EXPECT_EQ("/" + method->service()->full_name() + "/" + method->name(),
                  std::string("/Rpc.Tazro/") + m.name);
        EXPECT_EQ(method->input_type()->full_name(), m.request) << m.name;
        EXPECT_EQ(method->output_type()->full_name(), m.response) << m.name;
        EXPECT_EQ(method->client_streaming(), m.clientStreaming) << m.name;
        EXPECT_EQ(method->server_streaming(), m.serverStreaming) << m.name;
    }
}

} // namespace
