/*
 * Pins the Rpc protobuf schema and its Tazro gRPC service as the generated code sees them.
 * Parameterised cases build a message, compare its wire bytes as spaced uppercase hex, then parse
 * those bytes into a fresh instance and require the same bytes again. Further tests use the file
 * descriptor to check which field tracks presence and which string fields demand valid UTF-8. They
 * also check the exact order, names, types and labels of the 35 messages, their 57 fields and the
 * service's 20 methods, so a change to the schema shows up here.
 */
#include "tazro.grpc.pb.h"
#include "tazro.pb.h"

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;

// Turns each byte into two uppercase hex digits, high nibble first, with one space between bytes.
// Bytes 0x08 0x01 give "08 01". Empty input gives an empty string, which is what a message holding
// only default values serialises to.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        // c is unsigned char, so c >> 4 stays within 0 to 15 even for bytes above 0x7F. A plain
        // char could be negative and index outside digits.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// what names the case, make builds a fresh message each time it is called, and expected holds the
// wire bytes in the form that hex produces.
struct Encoding {
    const char *what;
    std::function<std::unique_ptr<Message>()> make;
    const char *expected;
};

// Prints only the case name, because the std::function member has no useful printed form.
void PrintTo(const Encoding &e, std::ostream *os) { *os << e.what; }

class Encodings : public testing::TestWithParam<Encoding> {};

TEST_P(Encodings, SerialiseAndParseBack)
{
    const Encoding &e = GetParam();
    const auto message = e.make();
    // Proto3 scalars left at their default are not written, so several cases expect an empty
    // string.
    const std::string wire = message->SerializeAsString();
    EXPECT_EQ(hex(wire), e.expected);

    // New() creates an empty message of the same concrete type, so parsing goes through that
    // type's generated code without naming it here.
    std::unique_ptr<Message> back(message->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    // Serialising the parsed copy must give identical bytes, so nothing is lost or reordered in
    // the round trip.
    EXPECT_EQ(back->SerializeAsString(), wire);
}

// Turns a filler lambda into a factory. T is the concrete message type and fill sets fields
// through T's own setters. The result is returned as the Message base so that every case shares
// one type.
template <typename T, typename Fill>
std::function<std::unique_ptr<Message>()> make(Fill fill)
{
    // fill is captured by value, so the factory stays valid after make returns and can run once
    // per test.
    return [fill] {
        auto m = std::make_unique<T>();
        fill(*m);
        return std::unique_ptr<Message>(std::move(m));
    };
}

// Each tag byte is the field number shifted left by 3 plus the wire type: 08 is field 1 varint, 10
// is field 2 varint, 0A and 12 are fields 1 and 2 length-delimited, and 18 is field 3 varint.
// Varints carry seven bits per byte, low bits first, so 300 is AC 02 and 115200 is 80 84 07. The
// int32 timeout -1 is sign-extended to ten bytes.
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
                     // An empty name is still written as 12 00 because this field tracks presence.
                     // CommandResponse.response set to empty above has no presence and writes
                     // nothing.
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
    // wire carries an explicit size because some cases contain a NUL byte that a C-string length
    // would stop at.
    struct Case {
        const char *wire;
        size_t size;
        bool published;
        bool hasName;
    };
    // The four cases cover published alone, published with an empty name, an empty name alone and
    // no bytes at all. Only the cases whose bytes contain 12 00 must report has_name.
    const Case cases[] = {{"\x08\x01", 2, true, false},
                          {"\x08\x01\x12\x00", 4, true, true},
                          {"\x12\x00", 2, false, true},
                          {"", 0, false, false}};
    for (const Case &c : cases) {
        Rpc::SetPublishedRequest request;
        ASSERT_TRUE(request.ParseFromString(std::string(c.wire, c.size)));
        EXPECT_EQ(request.published(), c.published) << hex(std::string(c.wire, c.size));
        EXPECT_EQ(request.has_name(), c.hasName) << hex(std::string(c.wire, c.size));
        // Presence is separate from value: name reads as empty whether or not it was sent.
        EXPECT_EQ(request.name(), "");
    }
}

TEST(Schema, TextFieldsMustBeUtf8BytesFieldsNeedNot)
{
    // AssignIpRequest's mac and ip are string fields, so the parser rejects a lone 0xC3, a UTF-8
    // lead byte with no continuation, and a 0xFF. The complete two-byte sequence parses.
    Rpc::AssignIpRequest assign;
    EXPECT_FALSE(assign.ParseFromString(std::string("\x0A\x01\xC3", 3)));     // mac
    EXPECT_FALSE(assign.ParseFromString(std::string("\x12\x01\xFF", 3)));     // ip
    EXPECT_TRUE(assign.ParseFromString(std::string("\x0A\x02\xC3\xA9", 4)));  // "é"

    // IpRequest.mac and CommandRequest.command are bytes fields, so the same invalid byte, and an
    // embedded NUL, come through unchanged.
    Rpc::IpRequest ip;
    ASSERT_TRUE(ip.ParseFromString(std::string("\x0A\x01\xC3", 3)));
    EXPECT_EQ(ip.mac(), "\xC3");
    Rpc::CommandRequest command;
    ASSERT_TRUE(command.ParseFromString(std::string("\x0A\x02\xFF\x00", 4)));
    EXPECT_EQ(command.command(), std::string("\xFF\x00", 2));
}

TEST(Schema, MessagesAndFieldsStandInTheirOrder)
{
    // Every generated message in the file shares one file descriptor; CommandRequest only serves
    // as the way to reach it.
    const auto *file = Rpc::CommandRequest::descriptor()->file();
    EXPECT_EQ(file->package(), "Rpc");
    // The indexes checked below pin the order of messages in the file, so inserting or moving a
    // message shifts them.
    ASSERT_EQ(file->message_type_count(), 35);
    EXPECT_EQ(file->message_type(0)->full_name(), "Rpc.AddressInfo");
    EXPECT_EQ(file->message_type(8)->full_name(), "Rpc.ServerResponse");
    EXPECT_EQ(file->message_type(22)->full_name(), "Rpc.CommandRequest");
    EXPECT_EQ(file->message_type(34)->full_name(), "Rpc.UnsolicitedDataResponse");

    int fields = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
        const auto *message = file->message_type(i);
        for (int f = 0; f < message->field_count(); ++f) {
            // In every message, field numbers must run 1, 2, 3 in declaration order with no gaps,
            // so each wire tag follows from the field's position.
            EXPECT_EQ(message->field(f)->number(), f + 1) << message->full_name();
            // Only the one optional field can tell "set to the default" from "not set".
            EXPECT_EQ(message->field(f)->has_presence(),
                      message->field(f)->full_name() == "Rpc.SetPublishedRequest.name")
                << message->field(f)->full_name();
            ++fields;
        }
    }
    // 57 matches the length of the expected table in the next test.
    EXPECT_EQ(fields, 57);
}

struct FieldCase {
    const char *fullName;
    google::protobuf::FieldDescriptor::Type type;
    google::protobuf::FieldDescriptor::Label label;
    // The element type of a message field, empty for the others.
    const char *messageType;
};

// Every field of every message in file order: a renamed, retyped, moved or
// relabelled field fails here.
TEST(Schema, EveryFieldHasItsNameTypeAndLabel)
{
    using F = google::protobuf::FieldDescriptor;
    // Rows follow the file's message order and then each message's field order, because the loop
    // below compares them by position.
    const FieldCase expected[] = {
        {"Rpc.AddressInfo.address", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.AddressInfo.model", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.AddressInfo.serial", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.AddressInfo.adapterName", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.AddressInfo.adapterAddress", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.AddressInfo.reachable", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.AddressesResponse.addresses", F::TYPE_MESSAGE, F::LABEL_REPEATED, "Rpc.AddressInfo"},
        {"Rpc.IpRequest.mac", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.IpRequest.product", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.IpRequest.serial", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.IpRequest.interfaceName", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.IpRequest.interfaceIp", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.IpRequestsResponse.ipRequests", F::TYPE_MESSAGE, F::LABEL_REPEATED, "Rpc.IpRequest"},
        {"Rpc.AssignIpRequest.mac", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.AssignIpRequest.ip", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.AssignIpResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.Server.name", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.Server.address", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.ListServersResponse.servers", F::TYPE_MESSAGE, F::LABEL_REPEATED, "Rpc.Server"},
        {"Rpc.ServerResponse.name", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetServerRequest.name", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetServerResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.PublishedResponse.published", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetPublishedRequest.published", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetPublishedRequest.name", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.NameResponse.name", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.VersionResponse.version", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.TypeResponse.type", F::TYPE_INT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.ErrorResponse.error", F::TYPE_STRING, F::LABEL_OPTIONAL, ""},
        {"Rpc.ConnectedResponse.connected", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetBaudRequest.baudRate", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetBaudResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetTimeoutRequest.timeout", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetTimeoutResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.CommandRequest.command", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.CommandRequest.terminator", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.CommandRequest.timeout", F::TYPE_INT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.CommandResponse.response", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.ProgressResponse.current", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.ProgressResponse.max", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetProgramRequest.command", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetProgramRequest.program", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetProgramRequest.insert", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetProgramResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetArrayRequest.name", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetArrayRequest.array", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetArrayRequest.start", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetArrayRequest.end", F::TYPE_UINT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.SetArrayResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.FirmwareDownloadRequest.firmware", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
        {"Rpc.FirmwareDownloadRequest.enhanced", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.FirmwareDownloadResponse.success", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.IsSubscribedRequest.type", F::TYPE_INT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.IsSubscribedResponse.subscribed", F::TYPE_BOOL, F::LABEL_OPTIONAL, ""},
        {"Rpc.UnsolicitedDataRequest.type", F::TYPE_INT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.UnsolicitedDataResponse.type", F::TYPE_INT32, F::LABEL_OPTIONAL, ""},
        {"Rpc.UnsolicitedDataResponse.bytes", F::TYPE_BYTES, F::LABEL_OPTIONAL, ""},
    };
    const auto *file = Rpc::CommandRequest::descriptor()->file();
    std::vector<const F *> fields;
    for (int i = 0; i < file->message_type_count(); ++i)
        for (int f = 0; f < file->message_type(i)->field_count(); ++f)
            fields.push_back(file->message_type(i)->field(f));
    // Checking the count first stops the loop from indexing expected past its end when fields were
    // added.
    ASSERT_EQ(fields.size(), std::size(expected));
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldCase &e = expected[i];
        EXPECT_EQ(fields[i]->full_name(), e.fullName);
        EXPECT_EQ(fields[i]->type(), e.type) << e.fullName;
        EXPECT_EQ(fields[i]->label(), e.label) << e.fullName;
        // message_type() is null for fields that are not messages; mapping that to an empty string
        // lets one comparison cover both kinds.
        const std::string messageType = fields[i]->message_type() ? fields[i]->message_type()->full_name() : "";
        EXPECT_EQ(messageType, e.messageType) << e.fullName;
    }
}

// clientStreaming and serverStreaming give the call kind. In the table, Commands streams both
// ways, Progress and UnsolicitedData stream only replies, and the rest are single calls.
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
    // FindServiceByName takes the short name. The full name must then agree with the constant that
    // the generated gRPC code exposes.
    const auto *service = Rpc::CommandRequest::descriptor()->file()->FindServiceByName("Tazro");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->full_name(), Rpc::Tazro::service_full_name());
    // Asserted before the loop, because the loop indexes both the service's methods and the
    // 20-entry table by position.
    ASSERT_EQ(service->method_count(), 20);
    for (int i = 0; i < 20; ++i) {
        const auto *method = service->method(i);
        const MethodCase &m = methods[i];
        EXPECT_EQ(method->name(), m.name);
        // The path has the form /package.Service/Method, which is how gRPC names a call. A renamed
        // package, service or method therefore changes what clients must request.
        EXPECT_EQ("/" + method->service()->full_name() + "/" + method->name(),
                  std::string("/Rpc.Tazro/") + m.name);
        EXPECT_EQ(method->input_type()->full_name(), m.request) << m.name;
        EXPECT_EQ(method->output_type()->full_name(), m.response) << m.name;
        EXPECT_EQ(method->client_streaming(), m.clientStreaming) << m.name;
        EXPECT_EQ(method->server_streaming(), m.serverStreaming) << m.name;
    }
}

} // namespace
