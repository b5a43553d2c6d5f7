// The reads of one io_context's connections that wait for more of a
// request with nothing pending. A sweep every second cancels those that
// were waiting at the previous sweep already: their connections go on
// waiting without an input buffer, while a busy connection, whose next
// request comes soon, keeps its buffer and its plain read.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace server {

class IdleReads final : public asio::execution_context::service {
public:
    // A read that the sweep may cancel.
    class Waiter {
    public:
        // Whether the sweep cancelled the read since it was added.
        bool swept() const { return swept_; }

    protected:
        ~Waiter() = default;
        virtual void cancelIdleRead() = 0;

    private:
        friend class IdleReads;
        static constexpr size_t absent = SIZE_MAX;
        size_t index_ = absent;
        uint64_t addedAfter_ = 0;  // sweeps done when it was added
        bool swept_ = false;
    };

    static inline asio::execution_context::id id;

    explicit IdleReads(asio::execution_context& context) : service(context) {}
    // The one of the executor's context.
    static IdleReads& of(const asio::any_io_executor& executor);

    void add(Waiter& w, const asio::any_io_executor& executor);
    // Nothing when `w` is not there.
    void remove(Waiter& w);

private:
    void shutdown() override;
    void arm();
    void sweep();

    std::vector<Waiter*> waiting_;
    std::optional<asio::steady_timer> timer_;
    uint64_t sweeps_ = 0;
    bool armed_ = false;
};

}  // namespace server
