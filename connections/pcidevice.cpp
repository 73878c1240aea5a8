// What is the same for the device on every platform.
#include "pcidevice.h"

#include <QRegularExpression>

QString PciDevice::deviceName(const QString &address)
{
    // Anchored at the very end: a "$" would let a final newline through.
    static const QRegularExpression valid(QRegularExpression::anchoredPattern(QStringLiteral("QUARNPCI[1-8]")));
    const QString upper = address.toUpper();
    return valid.match(upper).hasMatch() ? upper : QString();
}
