// The process's one line logger: every line on standard error is the local
// date and time, a blank, the message and a line feed (unless the message
// ends in one). Lines never interleave: each is assembled and written
// under the logger's lock, in one write.
#pragma once

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// A value handed to logLine, fatalPrint or fatalLine: a text, or an error
// standing for its own text. It refers to the caller's string.
struct LogValue {
    std::string_view text;
    bool isText;

    LogValue(const char* t) : text(t), isText(true) {}
    LogValue(std::string_view t) : text(t), isText(true) {}
    LogValue(const std::string& t) : text(t), isText(true) {}
    LogValue(const Error& e) : text(e.text), isText(false) {}
};

// Decides console or plain mode (whether standard error is a terminal) and
// reads the local time zone, both once for the life of the process. The
// first line logged does it if this was not called.
void initLogger();

void logMessage(std::string_view message);
// The values in line form.
void logLine(std::initializer_list<LogValue> values);
// The values in print form, then the process ends with status 1.
[[noreturn]] void fatalPrint(std::initializer_list<LogValue> values);
// The values in line form, then the process ends with status 1.
[[noreturn]] void fatalLine(std::initializer_list<LogValue> values);

// Line form: the texts with one blank between every two, even after a text
// ending in a blank, then a line feed.
std::string lineForm(std::span<const LogValue> values);
// Print form: the texts with a blank only between two neighbours of which
// neither is a text; no line feed.
std::string printForm(std::span<const LogValue> values);

// The time in the local zone, truncated to the whole second.
std::tm localTime(std::chrono::system_clock::time_point time);
// "2024/01/02 03:04:05 ": 20 characters, more only for years after 9999.
std::string formatHeader(const std::tm& local);
// The header, the message, and a line feed unless the message ends in one.
std::string assembleLine(const std::tm& local, std::string_view message);
