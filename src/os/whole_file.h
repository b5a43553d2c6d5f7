#pragma once

#include <optional>
#include <string>

// The contents of a small file (a configuration file, a file under /proc or
// /sys), read to its end; none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);
