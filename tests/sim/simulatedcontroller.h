#pragma once

#include <QByteArray>
#include <QList>

#include <memory>
#include <ostream>
#include <string>

namespace tazro::test {

class EthernetControllerSim;
class PciCardSim;
class PciDeviceDirectory;
class PeerHost;
class SerialControllerSim;

// The transports a controller is reached by.
enum class Transport { Ethernet, Serial, Pci };

const char *name(Transport transport);
void PrintTo(Transport transport, std::ostream *os);

// One simulated controller of a transport, scripted by command, for tests
// that run the same case on every transport. The serial controller's echo is
// off.
class SimulatedController
{
public:
    explicit SimulatedController(Transport transport);
    ~SimulatedController();
    SimulatedController(const SimulatedController &) = delete;
    SimulatedController &operator=(const SimulatedController &) = delete;

    // Before the server starts: it finds the card's directory as it starts.
    bool start();
    Transport transport() const { return m_transport; }
    std::string address() const;

    // The reply comes delayMs after the command; empty bytes: never. A
    // download's data is scripted by its text, backslash included.
    void answer(const QByteArray &command, const QByteArray &bytes, int delayMs = 0);

    // The commands taken so far (downloads end with their backslash).
    QList<QByteArray> commands() const;

    // Command links the controller has accepted; 1 for a transport without.
    int links() const;

    // The Ethernet controller itself; null on other transports.
    EthernetControllerSim *ethernet() const { return m_ethernet.get(); }

private:
    const Transport m_transport;
    std::unique_ptr<PeerHost> m_host;
    std::unique_ptr<EthernetControllerSim> m_ethernet;
    std::unique_ptr<SerialControllerSim> m_serial;
    std::unique_ptr<PciDeviceDirectory> m_directory;
    std::unique_ptr<PciCardSim> m_card;
};

} // namespace tazro::test
