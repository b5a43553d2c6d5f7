// Starting a helper program (the desktop's URL opener) without waiting for
// it. The child gets /dev/null as standard input, output and error, the
// program's environment and working directory, and no other descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Finds `name` on the search path `path` by the POSIX rules: a name with
// "/" is taken as it is, otherwise the entries separated by ":" are tried
// in order and the first executable regular file wins. An empty entry
// names the working directory, as POSIX has it; an empty `path` as a whole
// names nothing. Failure: exec: "NAME": executable file not found in $PATH
Result<std::string> findExecutable(std::string_view name, std::string_view path);

// Looks `name` up on PATH and starts it with `argv` (argv[0] included).
// Succeeds once the child exists. The child is never waited for by the
// caller; a detached thread collects its exit so that no zombie stays.
Result<void> startProcess(std::string_view name, const std::vector<std::string>& argv);
