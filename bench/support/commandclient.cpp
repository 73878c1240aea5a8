/*
 * Builds the channel, then the stub on it, then a stream on the stub with a ten-minute deadline,
 * in member declaration order.
 */
#include "commandclient.h"

#include "serverprocess.h"

namespace tazro::bench {

CommandClient::CommandClient(const std::string &target, const std::string &address)
    : m_channel(tazro::test::makeChannel(target))
    , m_stub(Rpc::Tazro::NewStub(m_channel))
    , m_stream(std::make_unique<tazro::test::CommandStream>(m_stub.get(), address, std::chrono::minutes(10)))
{
}

} // namespace tazro::bench
