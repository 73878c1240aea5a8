#pragma once

#include <QByteArray>
#include <QList>

// The controller's listing of its communication handles, the reply to
// "TH", read the ways the Ethernet link needs it. Each handle has a line of
// its own ("IHC UDP PORT 5000 TO IP ADDRESS 10,0,0,1 PORT 40000"); split at
// line feeds, handle A's line comes second. Every letter taken from a
// listing is a handle letter A to Z, or none: any other character would
// end up inside a command sent back to the controller.
//
// A controller is shared by several hosts, so what is ours is told by the
// fields of a line (its kind and the far end it names), never by a search
// of its text: another host's line may hold our port's digits anywhere.
class HandleListing
{
public:
    // One line of the listing, read once.
    struct Handle {
        enum Kind { Free, Tcp, Udp, Other };
        char letter = 0;
        Kind kind = Other;
        // The far end the line names: an IPv4 address as a number and a
        // port; both 0 when the line names none that reads as one.
        quint32 farAddress = 0;
        quint16 farPort = 0;

        bool names(Kind k, quint32 address, quint16 port) const
        {
            return kind == k && farPort != 0 && farPort == port && farAddress == address;
        }
    };

    // One of our command links as the controller lists it: our address and
    // port, and the letter of its handle, 0 while the listing has not told
    // it apart.
    struct Link {
        quint32 address = 0;
        quint16 port = 0;
        char handle = 0;

        bool sameEnd(const Link &other) const { return address == other.address && port == other.port; }
        bool operator==(const Link &other) const { return sameEnd(other) && handle == other.handle; }
    };

    // What to do about the handles of lost links, seen from the link in use.
    struct Cleanup {
        // The handles to close.
        QByteArray close;
        // Lost links whose handles could not be told apart from the one of
        // the link in use (they had its port): looked for again next time.
        QList<Link> left;
        // The letter of the link in use, 0 when the listing does not tell.
        char linkHandle = 0;
    };

    static bool isHandleLetter(char c) { return c >= 'A' && c <= 'Z'; }

    // The lines that name a handle ("IH" and its letter first), in order.
    static QList<Handle> handles(const QByteArray &listing);

    // Whether the line of the handle letter is of that kind and names that
    // far end.
    static bool lists(const QList<Handle> &handles, char letter, Handle::Kind kind, quint32 address, quint16 port);

    // The letter of the handle of the link in use: its line names the
    // link's end, and no lost link with that end is known to hold it. 0
    // when no line or more than one could be it.
    static char linkHandle(const QList<Handle> &handles, const QList<Link> &lost, const Link &current);

    // The command-link handles that lost links still hold: those whose line
    // names a lost link's end. A lost link that had the port of the link in
    // use is told from it by the letter it was known by, or by the link in
    // use being the only other line.
    static Cleanup cleanup(const QList<Handle> &handles, const QList<Link> &lost, const Link &current);

    // The first free handle: the character two places before the first
    // "AVAILABLE"; 0 when there is none.
    static char firstAvailable(const QByteArray &listing);

    // The line of one handle, without its line end; empty when the listing
    // has no such line.
    static QByteArray line(const QByteArray &listing, char letter);

    // The controller's port of an open handle: the fourth word of its line;
    // 0 when the line has none that reads as a port.
    static quint16 controllerPort(const QByteArray &listing, char letter);
};
