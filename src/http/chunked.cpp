#include "server/chunked.h"

namespace server {

namespace {

// A size line or trailer line longer than this is refused rather than
// buffered without end.
constexpr size_t maxLine = 4096;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::readLine(std::string_view in, size_t& used,
                                                std::string_view& line) {
    size_t lf = in.find('\n');
    if (lf == std::string_view::npos) {
        if (in.size() > maxLine) { state_ = State::failed; return Status::failed; }
        return Status::needMore;
    }
    if (lf > maxLine) { state_ = State::failed; return Status::failed; }
    line = in.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    used += lf + 1;
    return Status::data;
}

bool ChunkedDecoder::parseSize(std::string_view line) {
    size_t semi = line.find(';');
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 16) return false;
    uint64_t n = 0;
    for (char c : line) {
        int v = hexValue(c);
        if (v < 0) return false;
        n = n << 4 | uint64_t(v);
    }
    remaining_ = n;
    return true;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& used,
                                            std::string_view& payload) {
    used = 0;
    for (;;) {
        std::string_view rest = in.substr(used);
        std::string_view line;
        switch (state_) {
        case State::sizeLine: {
            Status s = readLine(rest, used, line);
            if (s != Status::data) return s;
            if (!parseSize(line)) { state_ = State::failed; return Status::failed; }
            state_ = remaining_ == 0 ? State::trailer : State::data;
            break;
        }
        case State::data: {
            if (rest.empty()) return Status::needMore;
            size_t n = rest.size() < remaining_ ? rest.size() : size_t(remaining_);
            payload = rest.substr(0, n);
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::dataEnd;
            return Status::data;
        }
        case State::dataEnd:
            if (rest.size() < 2) return Status::needMore;
            if (rest[0] != '\r' || rest[1] != '\n') { state_ = State::failed; return Status::failed; }
            used += 2;
            state_ = State::sizeLine;
            break;
        case State::trailer: {
            Status s = readLine(rest, used, line);
            if (s != Status::data) return s;
            if (line.empty()) { state_ = State::done; return Status::done; }
            break;
        }
        case State::done: return Status::done;
        case State::failed: return Status::failed;
        }
    }
}

}  // namespace server
