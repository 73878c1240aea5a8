#pragma once

#include "serverprocess.h"

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tazro::test {

// A Progress stream; its items are read on a thread of their own until
// count have come or the stream ends.
class ProgressWatch
{
public:
    using Items = std::vector<std::pair<uint32_t, uint32_t>>;

    ProgressWatch(Rpc::Tazro::Stub *stub, const std::string &address, size_t count);
    ~ProgressWatch();
    ProgressWatch(const ProgressWatch &) = delete;
    ProgressWatch &operator=(const ProgressWatch &) = delete;

    Items items() { return m_items.get(); }

private:
    std::unique_ptr<grpc::ClientContext> m_context;
    std::unique_ptr<grpc::ClientReader<Rpc::ProgressResponse>> m_reader;
    std::future<Items> m_items;
};

} // namespace tazro::test
