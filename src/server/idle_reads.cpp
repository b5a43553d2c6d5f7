#include "server/idle_reads.h"

#include <malloc.h>

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <chrono>

namespace server {

namespace {

constexpr auto sweepPeriod = std::chrono::seconds(1);

}  // namespace

IdleReads& IdleReads::of(const asio::any_io_executor& executor) {
    return asio::use_service<IdleReads>(asio::query(executor, asio::execution::context));
}

void IdleReads::add(Waiter& w, const asio::any_io_executor& executor) {
    w.index_ = waiting_.size();
    w.addedAfter_ = sweeps_;
    w.swept_ = false;
    waiting_.push_back(&w);
    if (armed_) return;
    if (!timer_) timer_.emplace(executor);
    arm();
}

void IdleReads::arm() {
    armed_ = true;
    timer_->expires_after(sweepPeriod);
    timer_->async_wait([this](std::error_code ec) {
        if (!ec) sweep();
    });
}

void IdleReads::remove(Waiter& w) {
    if (w.index_ >= waiting_.size() || waiting_[w.index_] != &w) return;
    Waiter* last = waiting_.back();
    waiting_[w.index_] = last;
    last->index_ = w.index_;
    waiting_.pop_back();
    w.index_ = Waiter::absent;
}

// A read cancelled here leaves the list only when its connection resumes.
// The memory that the swept connections give back as they resume goes
// back to the system after they all have: their cancelled reads complete
// before what is posted after them.
void IdleReads::sweep() {
    armed_ = false;
    const uint64_t done = sweeps_++;
    bool cancelled = false;
    for (Waiter* w : waiting_) {
        if (w->swept_ || w->addedAfter_ == done) continue;
        w->swept_ = true;
        w->cancelIdleRead();
        cancelled = true;
    }
    if (cancelled) asio::post(timer_->get_executor(), [] { ::malloc_trim(0); });
    if (!waiting_.empty()) arm();
}

void IdleReads::shutdown() {
    timer_.reset();
    waiting_.clear();
}

}  // namespace server
