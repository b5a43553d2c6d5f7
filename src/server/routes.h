// The route table: handlers by path pattern, and the replies the table makes
// itself (redirects to the clean path and to a subtree's own pattern).
//
// Routes are added before the listener opens and only looked up after, by
// every I/O thread. So the first lookup freezes the table: from then on
// lookups read it without a lock, and addRoute refuses with std::logic_error
// rather than change entries under readers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace server {

class RouteTable {
public:
    // A pattern ending in "/" names a subtree. Adding one also makes an
    // implicit entry that redirects the pattern without its "/" to it.
    // Refusals (empty pattern, no handler, a pattern added twice, a table
    // already looked up) throw std::logic_error: they are programming errors.
    void addRoute(const std::string& pattern, http::Handler handler);

    // The handler for a request; `scratch` holds a redirect made for this
    // request alone.
    const http::Handler& findRoute(const http::Request& req, http::Handler& scratch) const;
    // The handler of the best entry for `path`, or nullptr.
    const http::Handler* matchRoute(std::string_view path) const;

    asio::awaitable<void> routeRequest(http::ReplyWriter& w, http::Request& req) const;

private:
    struct Entry {
        std::string pattern;
        bool explicitlyAdded;
        http::Handler handler;
    };

    Entry* entry(std::string_view pattern);
    // Waits out a registration under way and refuses any later one.
    void freeze() const;

    mutable std::mutex lock_;  // guards the entries until frozen
    mutable std::atomic<bool> frozen_ = false;
    std::vector<Entry> entries_;
    bool hostPatterns_ = false;
};

std::string cleanRequestPath(std::string_view path);

asio::awaitable<void> redirectReply(http::ReplyWriter& w, const http::Request& req, std::string target, int status);

// A handler that always redirects to `target` with `status`.
http::Handler redirectHandler(std::string target, int status);

}  // namespace server
