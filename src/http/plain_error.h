#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// The plain-text error reply: fields set earlier stay, the two below are
// replaced, then the status and the text with a line feed.
inline asio::awaitable<void> plainError(ReplyWriter& w, std::string_view text, int status) {
    HeaderMap& h = w.replyHeader();
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.sendStatus(status);
    std::string body(text);
    body.push_back('\n');
    (void)co_await w.writeBody(body);
}

}  // namespace http
