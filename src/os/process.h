#pragma once

#include <string_view>

// Process-wide set-up, called first in main before any thread starts:
// - SIGINT and SIGQUIT end the process at once with status 2 and no line;
// - SIGPIPE is ignored, so a peer that went away is a failed write;
// - SIGHUP and SIGTERM keep the disposition the process was started with;
// - exhausted memory writes one diagnostic line to standard error and ends
//   the process with status 2;
// - descriptors 0-2 that are not open are pointed at /dev/null, so that no
//   socket or file opened later takes their number and receives log lines;
// - the soft limit on open descriptors is raised to the hard limit.
void initProcess();

// Exhausted memory: one diagnostic line on standard error, then the end of
// the process with status 2. The new-handler calls it; so does code that
// learns of memory running short another way (a library's own allocation,
// a std::bad_alloc caught).
[[noreturn]] void exitOutOfMemory();

// Writes `line` (ending in a line feed) to standard error and ends the process
// with status 2 at once, without unwinding; safe where memory has run out.
[[noreturn]] void endWithDiagnostic(std::string_view line);
