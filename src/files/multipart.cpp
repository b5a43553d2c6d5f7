/*
 * Lays out a multipart/byteranges body around a random boundary. Each part header opens with the
 * boundary and names its range and type, and a closing boundary ends the body. bodyLength builds
 * every part header once to count the exact bytes, so the total is known before any file data is
 * read.
 */
#include "files/multipart.h"

#include <sys/random.h>

#include <cerrno>

#include "os/system_message.h"

namespace files {

Result<std::string> randomBoundary() {
    unsigned char bytes[30];
    size_t got = 0;
    // getrandom may fill fewer bytes than asked or fail with EINTR, so the loop retries until all
    // 30 bytes are filled; any other error fails.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("getrandom: " + systemMessage(errno));
        got += size_t(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string boundary;
    boundary.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        boundary.push_back(hex[b >> 4]);
        boundary.push_back(hex[b & 0xf]);
    }
    return boundary;
}

MultipartLayout::MultipartLayout(std::string boundary, std::string_view partType, int64_t fileSize)
    : boundary_(std::move(boundary)), partType_(partType), fileSize_(fileSize) {}

std::string MultipartLayout::contentType() const { return "multipart/byteranges; boundary=" + boundary_; }

void MultipartLayout::appendPartHeader(std::string& out, size_t index, ByteRange range) const {
    // The first part starts the body directly; each later part needs the CRLF that ends the
    // previous part's data before its delimiter.
    out += index == 0 ? "--" : "\r\n--";
    out += boundary_;
    out += "\r\nContent-Range: ";
    out += files::contentRange(range, fileSize_);
    out += "\r\nContent-Type: ";
    out += partType_;
    out += "\r\n\r\n";
}

std::string MultipartLayout::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

int64_t MultipartLayout::bodyLength(std::span<const ByteRange> ranges) const {
    // For one 10-byte range the length is the closing, plus the first part header, plus 10.
    int64_t length = int64_t(closing().size());
    std::string header;
    for (size_t i = 0; i < ranges.size(); ++i) {
        header.clear();
        appendPartHeader(header, i, ranges[i]);
        length += int64_t(header.size()) + ranges[i].length;
    }
    return length;
}

}  // namespace files
