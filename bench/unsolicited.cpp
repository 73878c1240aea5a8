// Unsolicited data through the server: the simulated controller sends
// sequence-numbered messages at a set rate to one and to four
// UnsolicitedData subscribers, with and without a 1 s command waiting on the
// same controller meanwhile. Prints, per row, what the simulator sent a
// second, what each subscriber received a second (from the burst's start to
// the last item), how many were lost and out of order (summed over the
// subscribers), and how many subscriptions the server ended because their
// client fell behind (each with its status; the next row starts with fresh
// ones in their place).
//
//   bench_unsolicited [seconds] [rates...]     (defaults 1 and 10000 30000 50000)
#include "benchsetup.h"
#include "commandclient.h"
#include "serverprocess.h"
#include "simhostprocess.h"
#include "stallguard.h"
#include "unsolicitedstream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tazro::bench;
using Clock = std::chrono::steady_clock;

namespace {

const char probeCommand[] = "MG 1";
const char longCommand[] = "MG 2";
constexpr int longCommandMs = 1000;
constexpr int messageType = 1;
// After the burst (and the command) a subscriber that received nothing new
// for this long has received all it will.
constexpr std::chrono::milliseconds quiet(300);

// The number of a message "<tag> <number>\r\n"; -1 for any other text.
long long numberOf(const std::string &tag, const std::string &text)
{
    if (text.size() < tag.size() + 4 || text.compare(0, tag.size(), tag) != 0 || text[tag.size()] != ' '
        || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return -1;
    const std::string digits = text.substr(tag.size() + 1, text.size() - tag.size() - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::strtoll(digits.c_str(), nullptr, 10);
}

// One client's UnsolicitedData stream for messages, read on a thread of its
// own; keeps the numbers of the current tag in arrival order.
class Subscriber
{
public:
    Subscriber(const std::string &target, const std::string &address)
        : m_channel(tazro::test::makeChannel(target))
        , m_stub(Rpc::Tazro::NewStub(m_channel))
        , m_stream(m_stub.get(), address, messageType, std::chrono::minutes(10))
    {
        m_thread = std::thread([this] { read(); });
    }
    ~Subscriber()
    {
        m_stream.interrupt();
        m_thread.join();
    }

    void follow(const std::string &tag)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tag = tag;
        m_numbers.clear();
        m_numbers.reserve(200000);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_numbers.size();
    }
    Clock::time_point lastArrival()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }
    bool ended() const { return m_ended; }
    // How the server ended the stream; valid once ended() holds.
    grpc::Status status()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_status;
    }
    std::vector<long long> numbers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_numbers;
    }

private:
    void read()
    {
        Rpc::UnsolicitedDataResponse item;
        while (m_stream.read(&item)) {
            if (item.type() != messageType)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            const long long number = numberOf(m_tag, item.bytes());
            if (number < 0)
                continue;
            m_numbers.push_back(number);
            m_last = Clock::now();
        }
        const grpc::Status status = m_stream.finish();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_ended = true;
    }

    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<Rpc::Tazro::Stub> m_stub;
    tazro::test::UnsolicitedStream m_stream;
    std::mutex m_mutex;
    std::string m_tag;
    std::vector<long long> m_numbers;
    Clock::time_point m_last;
    grpc::Status m_status;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

struct Tally {
    long long received = 0;
    long long lost = 0;
    long long outOfOrder = 0;
};

// Of numbers 0..sent-1: how many arrived, how many never did, and how many
// came after a higher one.
Tally tally(const std::vector<long long> &numbers, long long sent)
{
    Tally t;
    std::vector<bool> seen(size_t(std::max(sent, 0LL)), false);
    long long highest = -1;
    for (long long n : numbers) {
        if (n < highest)
            ++t.outOfOrder;
        highest = std::max(highest, n);
        if (n < sent && !seen[size_t(n)]) {
            seen[size_t(n)] = true;
            ++t.received;
        }
    }
    t.lost = sent - t.received;
    return t;
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "unsolicited: %s\n", what.c_str());
    return 1;
}

std::string describe(const grpc::Status &status)
{
    const std::string code = status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED
        ? "RESOURCE_EXHAUSTED"
        : "status " + std::to_string(int(status.error_code()));
    return code + " \"" + status.error_message() + "\"";
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::clamp(std::atof(argv[1]), 0.1, 30.0) : 1.0;
    std::vector<int> rates;
    for (int i = 2; i < argc; ++i)
        rates.push_back(std::clamp(std::atoi(argv[i]), 1, 1000000));
    if (rates.empty())
        rates = {10000, 30000, 50000};
    const int subscriberCounts[] = {1, 4};

    std::string error;
    // Set-up, then each row's subscribing, burst and drain (bounded below).
    const int rows = int(rates.size()) * 4;
    if (!enterBenchNetwork(60 + int(rows * (seconds + 18)), &error))
        return fail(error);

    SimHostProcess sims;
    if (!sims.start(1, &error))
        return fail(error);
    if (!sims.setReply(0, probeCommand, " 1.0000\r\n:") || !sims.setReply(0, longCommand, ":", longCommandMs))
        return fail("cannot script the simulator");
    tazro::test::ServerProcess server;
    if (!server.start())
        return fail("server did not come up");
    const std::string address = sims.address(0);
    CommandClient commands(server.target(), address);
    std::atomic<bool> commandsFailed{false};
    StallGuard guard(std::chrono::seconds(10), [&] {
        commandsFailed = true;
        commands.cancel();
    });
    if (!commands.open() || !commands.send(probeCommand))
        return fail("cannot open a Commands stream");
    guard.tick();

    std::printf("unsolicited messages from one controller, %.1f s bursts; lost and out of order are summed\n"
                "over the subscribers, relayed/s is a subscriber's mean from the burst's start to its last item,\n"
                "ended counts the subscriptions the server cut off for reading too slowly\n",
                seconds);
    std::printf("%8s %5s %8s %9s %10s %9s %7s %13s %6s\n", "rate/s", "subs", "command", "sent/s", "relayed/s",
                "lost", "lost %", "out of order", "ended");

    std::vector<std::unique_ptr<Subscriber>> subscribers;
    int row = 0;
    int probes = 0;
    // Brings the subscribers to the count wanted, in place of any the server
    // ended; subscribed when a probe gets through to every one of them.
    const auto subscribe = [&](size_t wanted) {
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(), [](auto &s) { return s->ended(); }),
                          subscribers.end());
        if (subscribers.size() == wanted)
            return true;
        while (subscribers.size() < wanted)
            subscribers.push_back(std::make_unique<Subscriber>(server.target(), address));
        const std::string probe = "probe" + std::to_string(probes++);
        for (auto &subscriber : subscribers)
            subscriber->follow(probe);
        const auto until = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            guard.tick();
            if (!sims.burst(0, probe, 1000, 1)) {
                fail("the simulator does not answer");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::all_of(subscribers.begin(), subscribers.end(), [](auto &s) { return s->count() > 0; }))
                return true;
            if (Clock::now() >= until
                || std::any_of(subscribers.begin(), subscribers.end(), [](auto &s) { return s->ended(); })) {
                fail("the subscriptions did not start");
                return false;
            }
        }
    };
    for (int wanted : subscriberCounts) {
        for (int rate : rates) {
            for (bool withCommand : {false, true}) {
                if (!subscribe(size_t(wanted)))
                    return 1;
                guard.tick();
                const std::string tag = "row" + std::to_string(row++);
                for (auto &subscriber : subscribers)
                    subscriber->follow(tag);
                std::thread command;
                std::atomic<bool> commandDone{!withCommand};
                if (withCommand) {
                    const long before = sims.commands(0);
                    command = std::thread([&] {
                        if (commands.send(longCommand, longCommandMs * 3).value_or("") != ":")
                            commandsFailed = true;
                        guard.tick();
                        commandDone = true;
                    });
                    // The command waits on the controller before the first message goes.
                    if (before < 0 || !sims.waitForCommands(0, before, std::chrono::seconds(5)))
                        commandsFailed = true;
                }
                const auto start = Clock::now();
                const auto burst = sims.burst(0, tag, rate, std::max(1LL, (long long)(rate * seconds)));
                // What was sent arrives, or nothing more does for a while.
                const long long sent = burst ? burst->sent : 0;
                const auto drainEnd = Clock::now() + std::chrono::seconds(5) + std::chrono::milliseconds(sent / 10);
                while (Clock::now() < drainEnd) {
                    // Only the command's end is left to the guard.
                    guard.tick();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    bool done = commandDone;
                    for (auto &subscriber : subscribers) {
                        const bool all = (long long)(subscriber->count()) >= sent;
                        const bool still = Clock::now() - std::max(subscriber->lastArrival(), start) < quiet;
                        done = done && (all || !still);
                    }
                    if (done)
                        break;
                }
                if (command.joinable())
                    command.join();
                if (!burst)
                    return fail("the simulator did not finish a burst");
                if (commandsFailed)
                    return fail("the 1 s command failed");
                // A client that falls behind is cut off, and that is a
                // result of the row; any other end is not.
                std::vector<std::string> ends;
                for (auto &subscriber : subscribers) {
                    if (!subscriber->ended())
                        continue;
                    const grpc::Status status = subscriber->status();
                    if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED)
                        return fail("the server ended a subscription: " + describe(status));
                    ends.push_back(describe(status));
                }

                Tally total;
                double relayedPerSecond = 0;
                for (auto &subscriber : subscribers) {
                    const Tally t = tally(subscriber->numbers(), sent);
                    total.received += t.received;
                    total.lost += t.lost;
                    total.outOfOrder += t.outOfOrder;
                    const double span = std::chrono::duration<double>(subscriber->lastArrival() - start).count();
                    if (t.received > 0 && span > 0)
                        relayedPerSecond += t.received / span / double(subscribers.size());
                }
                const double sentPerSecond = burst->elapsedUs > 0 ? sent * 1e6 / double(burst->elapsedUs) : 0;
                const long long expected = sent * (long long)subscribers.size();
                std::printf("%8d %5zu %8s %9.0f %10.0f %9lld %6.1f%% %13lld %6zu%s\n", rate, subscribers.size(),
                            withCommand ? "1 s" : "none", sentPerSecond, relayedPerSecond, total.lost,
                            expected > 0 ? 100.0 * double(total.lost) / double(expected) : 0.0, total.outOfOrder,
                            ends.size(), burst->failed ? "  (simulator could not send some)" : "");
                std::sort(ends.begin(), ends.end());
                for (auto end = ends.begin(); end != ends.end();) {
                    const auto next = std::find_if(end, ends.end(), [&](const auto &e) { return e != *end; });
                    std::printf("%8s %td ended by the server: %s\n", "", next - end, end->c_str());
                    end = next;
                }
                std::fflush(stdout);
            }
        }
    }
    subscribers.clear();
    commands.close();
    server.stop();
    return 0;
}
