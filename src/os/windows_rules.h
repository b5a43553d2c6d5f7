// The rules by which a Windows launcher finds and starts a program, as pure
// functions for a Windows port: the extension list from PATHEXT, the
// program lookup on PATH, the command line built from an argument vector,
// and the child's environment block. Nothing here touches the system; the
// file test is handed in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace windows {

// From the value of PATHEXT ("" when unset): lower-cased (ASCII), split at
// ";", empty items dropped, a "." put before each item without one. Unset
// or empty gives ".com", ".exe", ".bat", ".cmd".
std::vector<std::string> extensionList(std::string_view pathext);

// What a file test learns of a path. `error` is the test's own text and
// matters only when the entry does not exist.
struct FileStatus {
    bool exists = false;
    bool isDirectory = false;
    std::string error;
};
using FileTest = std::function<FileStatus(const std::string& path)>;

// Finds `name` with the values of PATH and PATHEXT ("" when unset). A name
// holding ":", "\" or "/" is tried by itself; any other is tried in each
// PATH entry in turn (split at ";" outside double quotes, quotes removed,
// empty entries skipped, working directory only when named). A try
// succeeds on an existing entry that is not a directory. With extensions,
// a name that has one is tried unchanged first, then with each extension
// appended in list order. The resolved path has the extension as listed.
// Failures: exec: "NAME": executable file not found in %PATH%
//           exec: "C:\\NAME": file does not exist   (or the file test's text
//                                                    when the list is empty)
Result<std::string> lookPath(std::string_view name, std::string_view path, std::string_view pathext,
                             const FileTest& test);

// Each argument written so that the child's argument splitting gives it
// back, joined with single blanks: "" for an empty argument; double quotes
// around one holding a blank or a tab; \" for a quote, with the run of
// backslashes before it doubled; a quoted argument's trailing backslashes
// doubled.
std::string commandLine(const std::vector<std::string>& argv);

// The environment block for the child, from "NAME=value" entries (UTF-8)
// in the system's order. Names (the text before the first "=", compared
// without regard to ASCII case) occur once: a later entry replaces an
// earlier one at the earlier one's position. An entry without "=" is kept
// as it is. UTF-16, one zero unit after each entry and one more at the
// end; an empty environment gives two zero units.
std::u16string environmentBlock(const std::vector<std::string>& entries);

}  // namespace windows
