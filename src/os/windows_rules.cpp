/*
 * Applies the Windows rules for finding a program on %PATH% and for passing it arguments and an
 * environment, without touching the file system itself: lookPath asks the caller's FileTest about
 * each candidate. Candidates are built by pathEntries and joinEntry, and tryCandidate tries each
 * one bare or with every PATHEXT extension. commandLine and environmentBlock build the strings a
 * process is started with.
 */
#include "os/windows_rules.h"

#include <algorithm>

#include "base/ascii.h"
#include "os/quote.h"
#include "os/utf8.h"

namespace windows {

namespace {

constexpr std::string_view separators = ":\\/";

Error execFailure(std::string_view name, std::string_view cause) {
    return failure("exec: " + quoteString(name) + ": " + std::string(cause));
}

// Split at ";" outside double quotes; each quote switches in and out.
std::vector<std::string> pathEntries(std::string_view path) {
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false;
    for (const char c : path) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!entry.empty()) entries.push_back(std::move(entry));
            entry.clear();
        } else {
            entry.push_back(c);
        }
    }
    if (!entry.empty()) entries.push_back(std::move(entry));
    return entries;
}

// A bare drive ("C:") means that drive's current directory, so no
// backslash goes between; neither does one after an entry ending in one.
std::string joinEntry(std::string entry, std::string_view name) {
    // entry is never empty here because pathEntries drops empty entries. "C:" and "git" give
    // "C:git", while "C:\bin" gives "C:\bin\git".
    const bool bareDrive = entry.size() == 2 && entry[1] == ':' && isAlpha(entry[0]);
    if (!bareDrive && entry.back() != '\\' && entry.back() != '/') entry.push_back('\\');
    return entry + std::string(name);
}

bool hasExtension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t separator = path.find_last_of(separators);
    // Only a dot after the last separator counts, so "a.d\tool" has no extension.
    return dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator);
}

Result<void> tryFile(const std::string& path, const FileTest& test) {
    const FileStatus status = test(path);
    if (!status.exists) return failure(status.error);
    if (status.isDirectory) return failure("is a directory");
    return {};
}

Result<std::string> tryCandidate(const std::string& candidate, const std::vector<std::string>& extensions,
                                 const FileTest& test) {
    // Reached only when PATHEXT holds nothing but separators; the test's own error text is then
    // passed on.
    if (extensions.empty()) {
        Result<void> tried = tryFile(candidate, test);
        if (!tried) return tried.error();
        return candidate;
    }
    // A name that already has an extension is tried as it is first, and then still with each
    // extension appended.
    if (hasExtension(candidate) && tryFile(candidate, test)) return candidate;
    for (const std::string& extension : extensions) {
        std::string withExtension = candidate + extension;
        if (tryFile(withExtension, test)) return withExtension;
    }
    // The individual failures are dropped; only this generic text is returned.
    return failure("file does not exist");
}

// Bytes that are not valid UTF-8 become U+FFFD.
void appendAsUtf16(std::u16string& out, std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decodeUtf8(text);
        const bool valid = step.kind == Utf8Step::complete;
        appendUtf16(out, valid ? step.codePoint : replacementCharacter);
        text.remove_prefix(valid ? step.length : 1);
    }
}

void appendArgument(std::string& out, std::string_view argument) {
    if (argument.empty()) {
        out += "\"\"";
        return;
    }
    // Only spaces and tabs cause quoting; quotes inside the argument are escaped either way.
    const bool quoted = argument.find_first_of(" \t") != std::string_view::npos;
    if (quoted) out.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : argument) {
        // Backslashes before a quote are doubled, and one more escapes the quote itself: a\"b
        // becomes a\\\"b.
        if (c == '"') out.append(backslashes + 1, '\\');
        backslashes = c == '\\' ? backslashes + 1 : 0;
        out.push_back(c);
    }
    if (quoted) {
        out.append(backslashes, '\\');
        out.push_back('"');
    }
}

}  // namespace

std::vector<std::string> extensionList(std::string_view pathext) {
    if (pathext.empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> extensions;
    std::size_t start = 0;
    // The loop runs while start <= size so that the piece after the last ';' is read too;
    // "EXE;.Bat;" gives .exe and .bat.
    while (start <= pathext.size()) {
        const std::size_t end = std::min(pathext.find(';', start), pathext.size());
        std::string item;
        for (const char c : pathext.substr(start, end - start)) item.push_back(asciiLower(c));
        if (!item.empty()) extensions.push_back(item[0] == '.' ? item : "." + item);
        start = end + 1;
    }
    return extensions;
}

Result<std::string> lookPath(std::string_view name, std::string_view path, std::string_view pathext,
                             const FileTest& test) {
    const std::vector<std::string> extensions = extensionList(pathext);
    if (name.find_first_of(separators) != std::string_view::npos) {
        Result<std::string> found = tryCandidate(std::string(name), extensions, test);
        if (!found) return execFailure(name, found.error().text);
        return found;
    }
    for (const std::string& entry : pathEntries(path)) {
        Result<std::string> found = tryCandidate(joinEntry(entry, name), extensions, test);
        if (found) return found;
    }
    // Only the entries of `path` are searched, and each candidate's failure is dropped.
    return execFailure(name, "executable file not found in %PATH%");
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) {
        if (!line.empty()) line.push_back(' ');
        appendArgument(line, argument);
    }
    return line;
}

std::u16string environmentBlock(const std::vector<std::string>& entries) {
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string_view> kept;
    // A later entry whose name matches an earlier one, ignoring case, replaces it in the earlier
    // one's position; entries without '=' are never merged.
    for (const std::string_view entry : entries) {
        auto same = kept.end();
        if (entry.find('=') != std::string_view::npos) {
            same = std::ranges::find_if(kept, [&](std::string_view k) {
                return k.find('=') != std::string_view::npos && equalsIgnoringCase(nameOf(k), nameOf(entry));
            });
        }
        if (same != kept.end()) {
            *same = entry;
        } else {
            kept.push_back(entry);
        }
    }
    std::u16string block;
    for (const std::string_view entry : kept) {
        appendAsUtf16(block, entry);
        block.push_back(u'\0');
    }
    // Each entry ends in a NUL and the block ends in one more, so an empty list still yields two
    // NULs; Path=a, X=1, PATH=b gives PATH=b, X=1.
    if (kept.empty()) block.push_back(u'\0');
    block.push_back(u'\0');
    return block;
}

}  // namespace windows
