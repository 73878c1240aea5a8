#pragma once

#include <QByteArray>

namespace tazro::test {

class EthernetControllerSim;

// Sequence-numbered messages sent from a simulated controller at a set
// rate, so a receiver can count what was lost and what came out of order.
// Each message is "<tag> <number>\r\n", numbers counting from 0; the tag
// tells one burst from another.
class MessageBurst
{
public:
    struct Result {
        qint64 sent = 0;
        // From the first message to the last one sent.
        qint64 elapsedUs = 0;
        // Messages the simulator could not send (no handle routed for
        // messages, or the socket refused them).
        qint64 failed = 0;
    };

    static QByteArray text(const QByteArray &tag, qint64 number);

    // Sends count messages at rate per second from the calling thread's
    // pacing (the simulator's own thread sends them, a millisecond's worth
    // at a time), and returns when all went or limitMs passed.
    static Result send(EthernetControllerSim &sim, const QByteArray &tag, int rate, qint64 count, int limitMs);
};

} // namespace tazro::test
