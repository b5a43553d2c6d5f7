/*
 * Cleans a slash-separated path lexically in one pass, copying each segment into out and cutting
 * it back again on "..", with a floor marking how far back ".." may cut.
 */
#include "http/path.h"

namespace http {

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::string out;
    out.reserve(p.size());
    if (rooted) out.push_back('/');
    // `floor` is where ".." may no longer remove anything: after the root,
    // or after leading ".." segments of a relative path.
    size_t floor = out.size();
    size_t i = rooted ? 1 : 0;
    while (i < p.size()) {
        size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(i, end - i);
        i = end + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (out.size() > floor) {
                size_t cut = out.rfind('/', out.size() - 1);
                // For "a/b/..", rfind finds 1 and out becomes "a"; for "a/..", no slash is found,
                // so out falls back to floor and is emptied, which later gives ".".
                cut = (cut == std::string::npos || cut < floor) ? floor : cut;
                out.resize(cut);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                // For "../a/..", out is ".." with floor 2 after the first segment, so the last
                // ".." removes "/a" but never the kept "..".
                floor = out.size();
            }
            continue;
        }
        // A rooted out already starts with "/", so no separator follows the root.
        if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
        out += seg;
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace http
