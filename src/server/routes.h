// The route table: handlers by path pattern, and the replies the table makes
// itself (redirects to the clean path and to a subtree's own pattern).
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace server {

class RouteTable {
public:
    // A pattern ending in "/" names a subtree. Adding one also makes an
    // implicit entry that redirects the pattern without its "/" to it.
    // Refusals (empty pattern, no handler, a pattern added twice) throw
    // std::logic_error: they are programming errors.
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

    mutable std::shared_mutex lock_;
    std::vector<Entry> entries_;
    bool hostPatterns_ = false;
};

std::string cleanRequestPath(std::string_view path);

asio::awaitable<void> redirectReply(http::ReplyWriter& w, const http::Request& req,
                                    std::string target, int status);

// A handler that always redirects to `target` with `status`.
http::Handler redirectHandler(std::string target, int status);

}  // namespace server
