// A stand-in for getaddrinfo that counts its calls per name and holds each
// one until the test opens the gate; then every name has `answer`.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "net/resolver.h"

class GatedLookup {
public:
    explicit GatedLookup(net::Addresses answer) : answer_(std::move(answer)) {}

    net::LookupFunction function() {
        return [this](const std::string& host) -> Result<net::Addresses> {
            std::unique_lock lock(mutex_);
            ++calls_[host];
            opened_.wait(lock, [this] { return open_; });
            return answer_;
        };
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

    int calls(const std::string& host) {
        std::lock_guard lock(mutex_);
        return calls_[host];
    }

private:
    net::Addresses answer_;
    std::mutex mutex_;
    std::condition_variable opened_;
    std::map<std::string, int> calls_;
    bool open_ = false;
};

// The resolver's threads are joined when it goes, so the gate opens first.
struct GatedResolver {
    explicit GatedResolver(net::Addresses answer = {}) : lookup(std::move(answer)) {}
    ~GatedResolver() { lookup.open(); }

    GatedLookup lookup;
    net::Resolver resolver{lookup.function()};
};
