/*
 * Splits a head into lines and lines into fields. LineFinder remembers how far it has searched the
 * unfinished line, so each call resumes there instead of rescanning. FieldReader keeps one field
 * pending in its own strings, so continuation lines can be joined to it, and hands it to the map
 * only when a non-continuation line or finish arrives. checkFields then inspects the finished map.
 */
#include "http/field_lines.h"

#include <algorithm>

#include "http/lex.h"

namespace http {

std::optional<std::string_view> LineFinder::next(std::string_view in, size_t& used) {
    // The min keeps the start inside `in` should it be shorter than what was searched before.
    const size_t lf = in.find('\n', std::min(scanned_, in.size()));
    if (lf == std::string_view::npos) {
        scanned_ = in.size();
        return std::nullopt;
    }
    // The next line starts after this LF, so its search starts from zero.
    scanned_ = 0;
    used = lf + 1;
    std::string_view line = in.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool FieldReader::add(std::string_view raw, HeaderMap& into) {
    const std::string_view line = trimBlanks(raw);
    // Continuation only while a field is pending; the trimmed text joins with one blank, e.g. "a"
    // then "  b" gives "a b".
    if (pending_ && !raw.empty() && isBlank(raw.front())) {
        value_ += ' ';
        value_ += line;
        return true;
    }
    // Any other line flushes the pending field first, even one that then returns false for lacking
    // a colon.
    finish(into);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Reported as a field line, but nothing becomes pending.
    if (name.empty()) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    name_.assign(name);
    value_.assign(value);
    pending_ = true;
    return true;
}

void FieldReader::finish(HeaderMap& into) {
    if (!pending_) return;
    into.add(name_, value_);
    pending_ = false;
}

FieldFault checkFields(const HeaderMap& fields) {
    // Control bytes are 00-1F except tab, plus 7F.
    auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    for (const HeaderMap::Field f : fields.fields()) {
        if (!isToken(f.name)) return FieldFault::badName;
        if (std::any_of(f.value.begin(), f.value.end(), control)) return FieldFault::badValue;
    }
    return FieldFault::none;
}

}  // namespace http
