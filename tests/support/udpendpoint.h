#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tazro::test {

class PeerHost;

// A plain UDP socket for hand-made datagrams, opened in a peer host's
// namespace or in the test's own. A socket stays in the namespace it was
// made in, so any thread may use it afterwards.
class UdpEndpoint
{
public:
    struct Options
    {
        // The local address to bind; empty: any address.
        std::string address;
        // Share the port with sockets that share it too (SO_REUSEADDR).
        bool reuse = true;
        // Send and receive only through this interface (SO_BINDTODEVICE),
        // so a broadcast to 255.255.255.255 leaves where the test wants.
        std::string device;
    };

    struct Datagram
    {
        std::vector<uint8_t> data;
        std::string sender;
        uint16_t senderPort = 0;
        // The address the datagram was sent to.
        std::string destination;
    };

    // host null: the test's own namespace.
    UdpEndpoint(const PeerHost *host, uint16_t port, const Options &options);
    UdpEndpoint(const PeerHost *host, uint16_t port);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint &) = delete;
    UdpEndpoint &operator=(const UdpEndpoint &) = delete;

    bool isValid() const { return m_fd >= 0; }

    bool sendTo(const std::string &address, uint16_t port, const std::vector<uint8_t> &data);
    // The next datagram, or nothing when none came within timeout.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout);
    // Every datagram that comes within window.
    std::vector<Datagram> receiveAll(std::chrono::milliseconds window);

private:
    int m_fd = -1;
};

} // namespace tazro::test
