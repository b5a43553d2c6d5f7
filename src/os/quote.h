// A string as a double-quoted, escaped literal, as failure texts show names
// and paths: "exec: \"xdg-open\": executable file not found in $PATH".
#pragma once

#include <string>
#include <string_view>

// Backslash and double quote get a backslash; \a \b \f \n \r \t \v stand
// for their control bytes; other ASCII controls and every byte that is not
// part of valid UTF-8 become \xHH. Valid UTF-8 is kept as it is, except
// for code points that print nothing or move text around (C1 controls,
// line and paragraph separators, zero-width and direction marks, the byte
// order mark), which become \uHHHH.
std::string quoteString(std::string_view text);
