// What a request handler sees: the request, and the reply writer through
// which it answers.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"
#include "os/result.h"

namespace http {

class ReplyWriter {
public:
    // The reply's fields; changes after the status is fixed are not sent.
    virtual HeaderMap& replyHeader() = 0;
    // Fixes the status; the fields as they stand now are the ones sent.
    virtual void sendStatus(int code) = 0;
    // Fixes status 200 when none is fixed yet, then writes body bytes.
    virtual asio::awaitable<Result<size_t>> writeBody(std::string_view bytes) = 0;
    // Like writeBody with `length` bytes read from `fd` at its current
    // position; the file's position moves on by what was copied. A regular
    // file goes out with sendfile(2) when the reply is not chunked.
    virtual asio::awaitable<Result<int64_t>> copyFile(int fd, int64_t length) = 0;

protected:
    ~ReplyWriter() = default;
};

using Handler = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;

}  // namespace http
