#pragma once

#include <QByteArray>

// The controller's listing of its communication handles, the reply to
// "TH", read the ways the Ethernet link needs it. Each handle has a line of
// its own ("IHC UDP PORT 5000 TO IP ADDRESS 10,0,0,1 PORT 40000"); split at
// line feeds, handle A's line comes second. Every letter taken from a
// listing is a handle letter A to Z, or none: any other character would
// end up inside a command sent back to the controller.
class HandleListing
{
public:
    static bool isHandleLetter(char c) { return c >= 'A' && c <= 'Z'; }

    // The first free handle: the character two places before the first
    // "AVAILABLE"; 0 when there is none.
    static char firstAvailable(const QByteArray &listing);

    // The line of one handle, without its line end; empty when the listing
    // has no such line.
    static QByteArray line(const QByteArray &listing, char letter);

    // The controller's port of an open handle: the fourth word of its line;
    // 0 when the line has none that reads as a port.
    static quint16 controllerPort(const QByteArray &listing, char letter);

    // The handles whose lines hold "PORT <port>" (a plain text search, so
    // port 5104 also finds a line naming 51040), in listing order. Here lines
    // end at carriage returns and the letter is a line's third character.
    static QByteArray handlesNamingPort(const QByteArray &listing, quint32 port);

    // Whether the port's number stands anywhere in the listing.
    static bool mentionsPort(const QByteArray &listing, quint16 port);
};
