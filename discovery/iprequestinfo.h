#pragma once

#include <QString>
#include <QtGlobal>

// One pending address request as the DhcpServer lists it.
struct IpRequestInfo
{
    // Six lower-case hexadecimal pairs joined by ':'.
    QString mac;
    // The DhcpClient::ProductId key, or empty for a product without one.
    QString product;
    quint32 serial = 0;
    QString interfaceName;
    QString interfaceIp;
};
