#pragma once

#include "serverprocess.h"

#include <chrono>
#include <memory>
#include <string>

namespace tazro::test {

// A client's UnsolicitedData stream for the kinds in types from one
// controller address, through the generated stub.
class UnsolicitedStream
{
public:
    UnsolicitedStream(Rpc::Tazro::Stub *stub, const std::string &address, int types,
                      std::chrono::milliseconds deadline = std::chrono::seconds(60));

    bool read(Rpc::UnsolicitedDataResponse *item) { return m_reader->Read(item); }
    // The next item as "type:bytes"; empty when the stream has ended.
    std::string next();
    // The same, giving up after within: the stream is then cut and the
    // answer is empty.
    std::string next(std::chrono::milliseconds within);
    // The final status, once the stream has ended.
    grpc::Status finish() { return m_reader->Finish(); }
    // Ends the stream from the client's side.
    void cancel();
    // Thread-safe: a read waiting on another thread returns false; finish()
    // once that thread is done with the stream.
    void interrupt() { m_context.TryCancel(); }

private:
    grpc::ClientContext m_context;
    std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> m_reader;
};

} // namespace tazro::test
