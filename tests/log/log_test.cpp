/*
 * Tests the logger. lineForm and printForm join values into message text, formatHeader writes the
 * timestamp prefix, localTime converts a time point using the zone in TZ, and assembleLine joins
 * header and message. Further tests point standard error at a file to check what logLine,
 * logMessage, fatalPrint and fatalLine actually write. The fatal ones run in a forked child that
 * must exit with code 1.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono;

const Error listenError{"listen tcp :9999: bind: address already in use"};
const Error endsInLineFeed{"fork/exec /usr/bin/xdg-open: text\n"};
const Error other{"second"};

struct FormCase {
    const char* name;
    std::vector<LogValue> values;
    std::string line;
    std::string print;
};

// lineForm puts a space between every pair of values and always ends with a line feed, even after
// one already there. printForm adds a space only between two adjacent errors and adds no line
// feed. So a text ending in a blank, followed by an error, gets two spaces in line form and one in
// print form.
TEST(Forms, JoinValues) {
    const FormCase cases[] = {
        {"one text", {"打开浏览器"}, "打开浏览器\n", "打开浏览器"},
        {"text ending in a blank, then an error",
         {"ListenAndServe: ", listenError},
         "ListenAndServe:  listen tcp :9999: bind: address already in use\n",
         "ListenAndServe: listen tcp :9999: bind: address already in use"},
        {"two texts", {"a", "b"}, "a b\n", "ab"},
        {"two errors", {listenError, other}, listenError.text + " second\n", listenError.text + " second"},
        {"error, text, error", {other, "x", other}, "second x second\n", "secondxsecond"},
        {"error ending in a line feed", {endsInLineFeed}, endsInLineFeed.text + "\n", endsInLineFeed.text},
        {"empty text", {""}, "\n", ""},
    };
    for (const FormCase& c : cases) {
        EXPECT_EQ(lineForm(c.values), c.line) << c.name;
        EXPECT_EQ(printForm(c.values), c.print) << c.name;
    }
}

// std::tm counts years from 1900 and months from 0, so brokenDown(2024, 1, ...) stores 124 and 0.
std::tm brokenDown(int year, int month, int day, int hour, int minute, int second) {
    std::tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Every field is zero-padded, the year to at least four digits; a longer year is written whole.
TEST(Header, FieldsAreZeroPadded) {
    const struct {
        std::tm time;
        const char* header;
    } cases[] = {
        {brokenDown(2024, 1, 2, 3, 4, 5), "2024/01/02 03:04:05 "},
        {brokenDown(2024, 12, 31, 0, 0, 0), "2024/12/31 00:00:00 "},
        {brokenDown(2024, 7, 9, 13, 0, 0), "2024/07/09 13:00:00 "},
        {brokenDown(2024, 10, 10, 23, 59, 59), "2024/10/10 23:59:59 "},
        {brokenDown(999, 3, 4, 9, 5, 7), "0999/03/04 09:05:07 "},
        {brokenDown(12345, 6, 7, 8, 9, 10), "12345/06/07 08:09:10 "},
    };
    for (const auto& c : cases) EXPECT_EQ(formatHeader(c.time), c.header);
    EXPECT_EQ(formatHeader(brokenDown(2024, 1, 2, 3, 4, 5)).size(), 20u);
}

// Sets the zone the C library reads; restored afterwards.
class Zone : public ::testing::Test {
protected:
    // Remembers any TZ set before the test, so TearDown can restore it or unset it if there was
    // none.
    Zone() {
        if (const char* zone = std::getenv("TZ")) saved_ = zone;
    }
    void use(const char* zone) {
        // tzset makes the C library reread TZ right away.
        setenv("TZ", zone, 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Time is floored to the second, not truncated toward zero. So 1 ms before 1970 must show 23:59:59
// of the previous day, not midnight.
TEST_F(Zone, SecondsAreTruncatedNeverRounded) {
    use("UTC0");
    const auto morning = sys_days{1970y / 1 / 1} + 9h + 5min + 7s + 999ms;
    EXPECT_EQ(formatHeader(localTime(morning)), "1970/01/01 09:05:07 ");
    // Before 1970 truncation must still go down, not toward zero.
    EXPECT_EQ(formatHeader(localTime(sys_days{1970y / 1 / 1} - 1ms)), "1969/12/31 23:59:59 ");
}

// In POSIX TZ form "XST-8" is eight hours ahead of UTC. So 16:30 UTC on the year's last day
// becomes 00:30 of the next day, in the next year.
TEST_F(Zone, HeaderIsInTheLocalZone) {
    use("XST-8");
    EXPECT_EQ(formatHeader(localTime(sys_days{2024y / 12 / 31} + 16h + 30min)), "2025/01/01 00:30:00 ");
}

// Unlike lineForm, assembleLine adds a line feed only when the message does not already end in
// one. An empty message still gets one.
TEST(Line, LineFeedOnlyWhenMissing) {
    const std::tm time = brokenDown(2024, 1, 2, 3, 4, 5);
    const std::string header = "2024/01/02 03:04:05 ";
    const struct {
        std::string_view message;
        std::string line;
    } cases[] = {
        {"", header + "\n"},
        {"启动web服务器", header + "启动web服务器\n"},
        {"ends in one\n", header + "ends in one\n"},
        {"two\nlines", header + "two\nlines\n"},
        {"empty line after\n\n", header + "empty line after\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(assembleLine(time, c.message), c.line) << c.message;
}

// Standard error pointed at a file for the life of the object.
class StderrToFile {
public:
    // dup keeps the original standard error so the destructor can put it back. After dup2 the file
    // is reachable through descriptor 2, so its own descriptor is closed.
    explicit StderrToFile(const std::string& path) : saved_(dup(STDERR_FILENO)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// The process id in the name keeps runs in different processes from sharing a file.
std::string temporaryPath(const char* name) { return ::testing::TempDir() + name + std::to_string(getpid()); }

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Matches the 20-byte header while letting its clock digits vary from run to run.
const char headerPattern[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(Logger, WritesWholeLinesToStandardError) {
    const std::string path = temporaryPath("log_lines");
    {
        StderrToFile redirect(path);
        logLine({"打开浏览器"});
        logLine({"ListenAndServe: ", listenError});
        logMessage("");
    }
    const std::string written = contentsOf(path);
    std::remove(path.c_str());
    const std::regex expected(std::string(headerPattern) + "打开浏览器\n" + headerPattern +
                              "ListenAndServe:  listen tcp :9999: bind: address already in use\n" + headerPattern +
                              "\n");
    EXPECT_TRUE(std::regex_match(written, expected)) << written;
    // The header is 20 bytes and the five three-byte characters add 15, so the first line feed
    // sits at offset 35.
    EXPECT_EQ(written.find('\n'), 35u);  // a 36-byte first line
}

// The process's last line, written to a file by a forked child that then
// ends; the parent reads the file.
class Fatal : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }
    // The path is set in the parent before EXPECT_EXIT forks. The child therefore writes the same
    // file that the parent then reads and TearDown removes.
    std::string path = temporaryPath("fatal_line");
};

TEST_F(Fatal, PrintAddsNoSecondLineFeed) {
    EXPECT_EXIT(
        {
            StderrToFile redirect(path);
            fatalPrint({endsInLineFeed});
        },
        ::testing::ExitedWithCode(1), "");
    // fatalPrint leaves the message's own line feed as the last byte written.
    EXPECT_TRUE(std::regex_match(contentsOf(path), std::regex(headerPattern + endsInLineFeed.text)));
}

TEST_F(Fatal, LineEndingInLineFeedIsFollowedByAnEmptyLine) {
    EXPECT_EXIT(
        {
            StderrToFile redirect(path);
            fatalLine({"ListenAndServe: ", endsInLineFeed});
        },
        ::testing::ExitedWithCode(1), "");
    // fatalLine always adds a line feed, so a message that already ends in one is followed by an
    // empty line.
    EXPECT_TRUE(std::regex_match(contentsOf(path),
                                 std::regex(headerPattern + ("ListenAndServe:  " + endsInLineFeed.text) + "\n")));
}

}  // namespace
