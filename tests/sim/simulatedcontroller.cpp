/*
 * Builds one simulated controller for the transport chosen and sends each scripting or query call
 * to the simulator that start() created. Only the members of that transport are set, so address(),
 * answer() and commands() check the Ethernet pointer, then the serial one, and otherwise use the
 * card; they need start() to have succeeded first.
 */
#include "simulatedcontroller.h"

#include "ethernetcontrollersim.h"
#include "netns.h"
#include "pcicardsim.h"
#include "serialcontrollersim.h"

namespace tazro::test {

const char *name(Transport transport)
{
    switch (transport) {
    case Transport::Ethernet:
        return "Ethernet";
    case Transport::Serial:
        return "Serial";
    case Transport::Pci:
        return "Pci";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// Lets test output name a transport parameter instead of printing its number.
void PrintTo(Transport transport, std::ostream *os)
{
    *os << name(transport);
}

SimulatedController::SimulatedController(Transport transport)
    : m_transport(transport)
{
}

SimulatedController::~SimulatedController() = default;

bool SimulatedController::start()
{
    switch (m_transport) {
    case Transport::Ethernet:
        m_host = std::make_unique<PeerHost>();
        m_ethernet = std::make_unique<EthernetControllerSim>(*m_host);
        // The host is checked before the controller starts; with && an invalid host means the
        // controller's start() is never called.
        return m_host->isValid() && m_ethernet->start();
    case Transport::Serial:
        m_serial = std::make_unique<SerialControllerSim>();
        if (!m_serial->start())
            return false;
        // Echo goes off only after the port is open, so replies arrive without the command echoed
        // back, as the other transports send them.
        m_serial->setEcho(false);
        return true;
    case Transport::Pci:
        m_directory = std::make_unique<PciDeviceDirectory>();
        m_card = std::make_unique<PciCardSim>(m_directory->path());
        // An invalid directory skips starting the card, which was built on its path.
        return m_directory->isValid() && m_card->start();
    }
    return false;
}

std::string SimulatedController::address() const
{
    // The Ethernet address is the peer host's, not one held by the controller.
    if (m_ethernet)
        return m_host->peerAddress();
    if (m_serial)
        return m_serial->portName().toStdString();
    return m_card->deviceName().toStdString();
}

void SimulatedController::answer(const QByteArray &command, const QByteArray &bytes, int delayMs)
{
    if (m_ethernet) {
        if (bytes.isEmpty())
            m_ethernet->setSilent(command);
        else
            m_ethernet->setReply(command, EthernetControllerSim::Reply{{bytes, delayMs}});
    } else if (m_serial) {
        // Empty bytes make the command silent instead of a reply of nothing.
        if (bytes.isEmpty())
            m_serial->setSilent(command);
        else
            m_serial->setReply(command, SerialControllerSim::Reply{{bytes, delayMs}});
    } else if (bytes.isEmpty()) {
        // The card's controller has no silence for one command alone.
        m_card->setReply(command, QByteArray(), 0);
    } else {
        m_card->setReply(command, bytes, delayMs);
    }
}

QList<QByteArray> SimulatedController::commands() const
{
    if (m_ethernet)
        return m_ethernet->commands();
    if (m_serial)
        return m_serial->commands();
    return m_card->commands();
}

int SimulatedController::links() const
{
    // Only the Ethernet controller counts links; the other transports always report 1.
    return m_ethernet ? int(m_ethernet->linkPorts().size()) : 1;
}

} // namespace tazro::test
