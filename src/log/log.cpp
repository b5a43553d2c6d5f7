#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "log/stderr_writer.h"

namespace {

class Logger {
public:
    Logger() : writer_(STDERR_FILENO, isatty(STDERR_FILENO) ? StderrWriter::Mode::console : StderrWriter::Mode::plain) {
        tzset();
    }

    void write(std::chrono::system_clock::time_point time, std::string_view message) {
        std::lock_guard hold(lock_);
        // A line that cannot be written is lost; the caller goes on.
        [[maybe_unused]] const Result<std::size_t> written = writer_.write(assembleLine(localTime(time), message));
    }

private:
    std::mutex lock_;
    StderrWriter writer_;
};

// Never destroyed, so that a line logged while the process ends still
// finds its logger.
Logger& logger() {
    static Logger* const instance = new Logger;
    return *instance;
}

}  // namespace

void initLogger() { logger(); }

void logMessage(std::string_view message) {
    Logger& destination = logger();
    // Read before waiting for the lock, so a line may carry an earlier
    // second than the one above it.
    const auto now = std::chrono::system_clock::now();
    destination.write(now, message);
}

void logLine(std::initializer_list<LogValue> values) { logMessage(lineForm({values.begin(), values.size()})); }

// _exit: no destructors, exit handlers or buffered output run.
void fatalPrint(std::initializer_list<LogValue> values) {
    logMessage(printForm({values.begin(), values.size()}));
    _exit(1);
}

void fatalLine(std::initializer_list<LogValue> values) {
    logMessage(lineForm({values.begin(), values.size()}));
    _exit(1);
}

std::string lineForm(std::span<const LogValue> values) {
    std::string message;
    for (const LogValue& value : values) {
        if (&value != values.data()) message.push_back(' ');
        message += value.text;
    }
    message.push_back('\n');
    return message;
}

std::string printForm(std::span<const LogValue> values) {
    std::string message;
    const LogValue* previous = nullptr;
    for (const LogValue& value : values) {
        if (previous != nullptr && !previous->isText && !value.isText) message.push_back(' ');
        message += value.text;
        previous = &value;
    }
    return message;
}

std::tm localTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    std::tm local = {};
    localtime_r(&seconds, &local);
    return local;
}

std::string formatHeader(const std::tm& local) {
    char header[96];
    const int size = std::snprintf(header, sizeof header, "%04lld/%02d/%02d %02d:%02d:%02d ",
                                   static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(header, static_cast<std::size_t>(size));
}

std::string assembleLine(const std::tm& local, std::string_view message) {
    std::string line = formatHeader(local);
    line += message;
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}
