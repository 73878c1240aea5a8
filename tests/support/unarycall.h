#pragma once

#include "serverprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tazro::test {

// One unary call to the controller at address; a call that does not end
// with OK fails the test.
template <typename Response, typename Request, typename Method>
Response call(Rpc::Tazro::Stub *stub, Method method, const std::string &address, const Request &request)
{
    auto context = contextFor(address, std::chrono::seconds(30));
    Response response;
    const grpc::Status status = (stub->*method)(context.get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
}

// Whether the server answers Version with its version; says why not.
inline testing::AssertionResult versionAnswers(Rpc::Tazro::Stub *stub)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    Rpc::VersionResponse response;
    const grpc::Status status = stub->Version(&context, {}, &response);
    if (!status.ok())
        return testing::AssertionFailure() << "Version ended with status " << status.error_code() << ": "
                                           << status.error_message();
    if (response.version() != "2.4.1")
        return testing::AssertionFailure() << "Version answered \"" << response.version() << '"';
    return testing::AssertionSuccess();
}

inline bool isSubscribed(Rpc::Tazro::Stub *stub, const std::string &address, int type)
{
    Rpc::IsSubscribedRequest request;
    request.set_type(type);
    return call<Rpc::IsSubscribedResponse>(stub, &Rpc::Tazro::Stub::IsSubscribed, address, request).subscribed();
}

// The same, for a wait on a condition: a call that fails (a busy server,
// a deadline passed) answers false rather than failing the test.
inline bool reportsSubscribed(Rpc::Tazro::Stub *stub, const std::string &address, int type)
{
    auto context = contextFor(address, std::chrono::seconds(5));
    Rpc::IsSubscribedRequest request;
    request.set_type(type);
    Rpc::IsSubscribedResponse response;
    return stub->IsSubscribed(context.get(), request, &response).ok() && response.subscribed();
}

inline bool downloadFirmware(Rpc::Tazro::Stub *stub, const std::string &address, const std::string &image,
                             bool enhanced)
{
    Rpc::FirmwareDownloadRequest request;
    request.set_firmware(image);
    request.set_enhanced(enhanced);
    return call<Rpc::FirmwareDownloadResponse>(stub, &Rpc::Tazro::Stub::FirmwareDownload, address, request)
        .success();
}

} // namespace tazro::test
