#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

// The server's open streams, so that a stop can end them: a stream counts
// itself in when it opens and out in its OnDone. Its mutex is held only
// while a stream is added, removed or told to end, which never waits, and
// is taken before any lock of a stream or a controller.
class OpenStreams
{
public:
    class Stream
    {
    public:
        // Ends the stream with status as soon as it can; never waits. Called
        // once at most, with the set's mutex held.
        virtual void endForStop(const grpc::Status &status) = 0;

    protected:
        ~Stream() = default;
    };

    // What a client's stream ends with when the server stops.
    static grpc::Status stopping();

    // Counts stream in; false once the server stops, and the caller then
    // finishes it at once with stopping().
    bool add(Stream *stream);
    // Counts stream out, from its OnDone: it is not told to end after that.
    void remove(Stream *stream);
    // Tells every open stream to end with stopping(), and refuses those that
    // open from now on.
    void endAll();
    // Waits until every stream that add() saw, refused ones included, has
    // come to its OnDone, or until the deadline; true when all have.
    bool waitUntilNone(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_none;
    std::set<Stream *> m_streams;
    // Every stream from add() to its OnDone: one told to end is still under
    // way until then.
    std::set<Stream *> m_live;
    bool m_stopping = false;
};
