// A reply writer that records what a handler does: the status, the header
// fields as they stood when the status was fixed, and the body bytes,
// including those copied from a file descriptor. It counts the body calls
// and can be told to fail them from a given one on.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "http/handler.h"
#include "http/status.h"

namespace files::testing {

struct Reply {
    int status = 0;
    http::HeaderMap fields;  // as sent with the status
    std::string body;

    std::string_view field(std::string_view name) const { return fields.get(name); }
    bool has(std::string_view name) const { return fields.has(name); }
};

class FakeWriter final : public http::ReplyWriter {
public:
    http::HeaderMap& replyHeader() override { return header_; }

    void sendStatus(int code) override {
        if (reply_.status != 0) return;
        reply_.status = code;
        reply_.fields = header_;
    }

    asio::awaitable<Result<size_t>> writeBody(std::string_view bytes) override {
        if (!accept(int64_t(bytes.size()))) co_return failure("write refused");
        reply_.body += bytes;
        co_return bytes.size();
    }

    asio::awaitable<Result<int64_t>> sendFile(const http::FileSource& file, int64_t offset, int64_t length) override {
        if (!accept(length)) co_return failure("write refused");
        int64_t copied = 0;
        char buf[4096];
        while (copied < length) {
            auto n = file.readAt(offset + copied, {buf, size_t(std::min<int64_t>(length - copied, sizeof buf))});
            if (!n || *n == 0) break;
            reply_.body.append(buf, *n);
            copied += int64_t(*n);
        }
        co_return copied;
    }

    // How many writeBody and sendFile calls the handler made.
    size_t calls() const { return calls_; }
    // Makes call `n` (counted from 1) and every later one fail.
    void failFrom(size_t n) { failFrom_ = n; }

    // The end of the reply: status 200 when none was fixed.
    Reply finish() {
        sendStatus(200);
        return reply_;
    }

private:
    // Refuses what the server would: body bytes where the status allows
    // none, and bytes past a declared Content-Length.
    bool accept(int64_t length) {
        sendStatus(200);
        if (++calls_ >= failFrom_) return false;
        if (!http::statusAllowsBody(reply_.status)) return false;
        if (!reply_.fields.has("Content-Length")) return true;
        return int64_t(reply_.body.size()) + length <= std::stoll(std::string(reply_.fields.get("Content-Length")));
    }

    http::HeaderMap header_;
    Reply reply_;
    size_t calls_ = 0;
    size_t failFrom_ = SIZE_MAX;
};

// Runs one request through `handler` on an io_context of its own.
inline Reply serve(const http::Handler& handler, http::Request request, FakeWriter& writer) {
    asio::io_context io;
    asio::co_spawn(io, handler(writer, request), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return writer.finish();
}

inline Reply serve(const http::Handler& handler, http::Request request) {
    FakeWriter writer;
    return serve(handler, std::move(request), writer);
}

}  // namespace files::testing
