// What a request handler sees: the request, and the reply writer through
// which it answers.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/file_source.h"
#include "http/headers.h"
#include "http/request.h"

namespace http {

class ReplyWriter {
public:
    // The reply's fields; changes after the status is fixed are not sent.
    virtual HeaderMap& replyHeader() = 0;
    // Fixes the status; the fields as they stand now are the ones sent.
    virtual void sendStatus(int code) = 0;
    // Fixes status 200 when none is fixed yet, then writes body bytes.
    virtual asio::awaitable<Result<size_t>> writeBody(std::string_view bytes) = 0;
    // Like writeBody with `length` bytes of `file` from `offset`. The result
    // is the number of bytes actually sent, fewer when the file ended early.
    // The bytes go out straight from the file when the reply and the
    // connection allow it.
    virtual asio::awaitable<Result<int64_t>> sendFile(const FileSource& file, int64_t offset, int64_t length) = 0;

protected:
    ~ReplyWriter() = default;
};

using Handler = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;

}  // namespace http
