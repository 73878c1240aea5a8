/*
 * Counts calls in flight for a stop to wait on. The factory gives each call a Counted interceptor
 * unless its method is left out. Counted adds one to the shared Count when made and takes one off
 * when deleted. waitUntilNone sleeps on the Count's condition variable until the count is zero.
 * The Count is shared, so a factory that outlives CallsUnderWay still works.
 */
#include "callsunderway.h"

// One per call: made as the call starts, deleted with its context once the
// call is done.
class CallsUnderWay::Counted : public grpc::experimental::Interceptor
{
public:
    explicit Counted(std::shared_ptr<Count> count)
        : m_count(std::move(count))
    {
        std::lock_guard<std::mutex> lock(m_count->mutex);
        ++m_count->calls;
    }

    ~Counted() override
    {
        std::lock_guard<std::mutex> lock(m_count->mutex);
        // Only the drop to zero wakes waiters.
        if (--m_count->calls == 0)
            m_count->none.notify_all();
    }

    // Every batch passes through unchanged; only the interceptor's lifetime is counted.
    void Intercept(grpc::experimental::InterceptorBatchMethods *methods) override { methods->Proceed(); }

private:
    const std::shared_ptr<Count> m_count;
};

class CallsUnderWay::Factory : public grpc::experimental::ServerInterceptorFactoryInterface
{
public:
    Factory(std::shared_ptr<Count> count, std::set<std::string> leftOut)
        : m_count(std::move(count))
        , m_leftOut(std::move(leftOut))
    {
    }

    grpc::experimental::Interceptor *CreateServerInterceptor(grpc::experimental::ServerRpcInfo *info) override
    {
        // A call whose method name is null is still counted.
        if (info->method() && m_leftOut.count(info->method()) != 0)
            return nullptr;
        return new Counted(m_count);
    }

private:
    const std::shared_ptr<Count> m_count;
    const std::set<std::string> m_leftOut;
};

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
CallsUnderWay::counter(std::set<std::string> leftOut)
{
    return std::make_unique<Factory>(m_count, std::move(leftOut));
}

bool CallsUnderWay::waitUntilNone(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_count->mutex);
    // The predicate is checked under the lock, so a count already zero returns at once. It returns
    // false when the deadline passes with calls left.
    return m_count->none.wait_until(lock, deadline, [this] { return m_count->calls == 0; });
}
