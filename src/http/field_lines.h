// Reading a head line by line: finding line ends in bytes that arrive in
// pieces, and the header field lines of RFC 7230 with the choices both
// sides make (obs-fold joined with one blank, blanks before ":" dropped,
// names made canonical, a line with an empty name skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

// Finds the end of the next line in input that grows between calls. The
// bytes already searched are not searched again, so a line that trickles
// in costs time linear in its length.
class LineFinder {
public:
    // The line before the first LF of `in` (a CR before the LF removed),
    // and in `used` the bytes it took, LF included; nullopt when `in` holds
    // no LF yet. `in` must begin where the previous line ended.
    std::optional<std::string_view> next(std::string_view in, size_t& used);
    // Bytes searched so far in the line not yet ended.
    size_t pending() const { return scanned_; }

private:
    size_t scanned_ = 0;
};

// Collects field lines into a map. A line that begins with a blank or a
// tab continues the field before it.
class FieldReader {
public:
    void start() { pending_ = false; }
    // One line of the head, without its line end; false for a line that is
    // not a field (no ":").
    bool add(std::string_view line, HeaderMap& into);
    // The empty line ends the fields.
    void finish(HeaderMap& into);

private:
    bool pending_ = false;
    std::string name_;
    std::string value_;
};

// The first field name that is not a token, or value that holds a control
// byte (00-1F but tab, 7F).
enum class FieldFault { none, badName, badValue };
FieldFault checkFields(const HeaderMap& fields);

}  // namespace http
