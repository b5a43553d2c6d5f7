// Failures are values that carry the exact text the user will see, who is
// to blame, and the protocol's own code where it has one (a TLS alert, a
// SOCKS5 reply, an HTTP/2 error code), named with its code space. Result is a small stand-in for std::expected, which
// clang 14 (the fuzz build's compiler) cannot compile from libstdc++ 12.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

enum class ErrorKind {
    local,     // this side failed: a system call, a resource, a refused write
    peer,      // the other side broke the protocol or went away
    internal,  // a fault of our own
};

// Whose numbers a failure's code is: the same number means different things
// in each.
enum class CodeSpace { none, tlsAlert, socksReply, http2 };

struct ProtocolCode {
    CodeSpace space = CodeSpace::none;
    uint32_t value = 0;
    bool operator==(const ProtocolCode&) const = default;
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::local;
    ProtocolCode code;  // the protocol's code for it; none when it has none
};

inline Error failure(std::string text) { return Error{std::move(text)}; }
inline Error peerFailure(std::string text, ProtocolCode code = {}) {
    return Error{std::move(text), ErrorKind::peer, code};
}
inline Error internalFailure(std::string text) { return Error{std::move(text), ErrorKind::internal}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Some frameworks (co_spawn) make a value before the real one arrives.
    Result() : v_(std::in_place_index<1>, internalFailure("no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const {
        assert(ok());
        return std::get<0>(v_);
    }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() {
        assert(!ok());
        return std::get<1>(v_);
    }
    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    Error& error() {
        assert(failed_);
        return error_;
    }
    const Error& error() const {
        assert(failed_);
        return error_;
    }

private:
    Error error_;
    bool failed_ = false;
};
