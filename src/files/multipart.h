// The layout of a multipart/byteranges body (RFC 7233 appendix A): the
// part headers, the closing boundary and the exact length of the whole
// body, worked out without reading the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "files/ranges.h"

namespace files {

// 60 lower-case hexadecimal digits from 30 bytes of getrandom(2).
Result<std::string> randomBoundary();

class MultipartLayout {
public:
    MultipartLayout(std::string boundary, std::string_view partType, int64_t fileSize);

    // "multipart/byteranges; boundary=..."
    std::string contentType() const;
    // Appends everything that comes before the bytes of part `index`.
    void appendPartHeader(std::string& out, size_t index, ByteRange range) const;
    // What follows the bytes of the last part.
    std::string closing() const;
    // The body's length in bytes, part data included.
    int64_t bodyLength(std::span<const ByteRange> ranges) const;

private:
    std::string boundary_;
    std::string partType_;
    int64_t fileSize_;
};

}  // namespace files
