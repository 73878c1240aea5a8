#pragma once

// Hand-made datagrams of a controller that asks for an address, as tests on
// a peer host send them to the server's port 67.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tazro::test {

using Bytes = std::vector<uint8_t>;

// The transaction id of every request made here.
inline const Bytes discoverXid = {0xa1, 0xb2, 0xc3, 0xd4};

// Message types of option 53.
constexpr int dhcpDiscover = 1;
constexpr int dhcpOffer = 2;
constexpr int dhcpRequest = 3;
constexpr int dhcpAck = 5;

// A MAC address as the server writes it: six lower-case hexadecimal pairs
// joined by ':'.
inline std::string macText(const Bytes &mac)
{
    std::string text;
    char pair[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02x" : "%02x", mac[i]);
        text += pair;
    }
    return text;
}

// A request as a controller sends it, of the given message type, cut to
// length bytes.
inline Bytes requestDatagram(const Bytes &mac, int type, size_t length = 300)
{
    Bytes data(326, 0);
    data[0] = 1;
    data[1] = 1;
    data[2] = 6;
    std::copy(discoverXid.begin(), discoverXid.end(), data.begin() + 4);
    std::copy(mac.begin(), mac.end(), data.begin() + 28);
    const Bytes cookie = {0x63, 0x82, 0x53, 0x63};
    std::copy(cookie.begin(), cookie.end(), data.begin() + 236);
    data[240] = 53;
    data[241] = 1;
    data[242] = uint8_t(type);
    data[243] = 255;
    data.resize(length, 0);
    return data;
}

// True when data is a server's reply in DHCP form of the given message type.
inline bool isReplyOfType(const Bytes &data, int type)
{
    return data.size() > 242 && data[0] == 2 && data[240] == 53 && data[242] == type;
}

} // namespace tazro::test
