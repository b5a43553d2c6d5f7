// Failures are values that carry the exact text the user will see.
// A small stand-in for std::expected, which clang 14 (the fuzz build's
// compiler) cannot compile from libstdc++ 12.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

// The failure side of every Result; it is built through failure().
struct Error {
    std::string text;
};

inline Error failure(std::string text) { return Error{std::move(text)}; }

// Holds either a value (variant index 0) or an Error (index 1). value() asserts that the value
// side is present and error() asserts the opposite, so callers test ok() first.
template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function returning Result can return a plain value or
    // an Error directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { assert(ok()); return std::get<0>(v_); }
    const T& value() const { assert(ok()); return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() { assert(!ok()); return std::get<1>(v_); }
    const Error& error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // Default construction means success; only the Error constructor sets failed_.
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    Error& error() { assert(failed_); return error_; }
    const Error& error() const { assert(failed_); return error_; }

private:
    Error error_;
    bool failed_ = false;
};
