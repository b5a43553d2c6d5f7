/*
 * Tests the Windows rules for finding and starting a program as plain string functions. They cover
 * parsing PATHEXT and the PATH search, which uses a fake file test that records each path it is
 * asked about. They also cover the quoting that builds a command line from arguments and the
 * building of a UTF-16 environment block.
 */
#include "os/windows_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using windows::FileStatus;

TEST(ExtensionList, FromPathext) {
    const struct {
        std::string_view pathext;
        std::vector<std::string> extensions;
    } cases[] = {
        {"", {".com", ".exe", ".bat", ".cmd"}},
        {".COM;.EXE", {".com", ".exe"}},
        {"EXE;;.Bat;", {".exe", ".bat"}},
        {";;;", {}},
        {".CMD;.com;.Cmd", {".cmd", ".com", ".cmd"}},
    };
    // An empty PATHEXT gives the four defaults. Otherwise entries are lower-cased and get a
    // leading dot, empty ones are dropped and duplicates kept, so ";;;" gives no extensions rather
    // than the defaults.
    for (const auto& c : cases) EXPECT_EQ(windows::extensionList(c.pathext), c.extensions) << c.pathext;
}

// A file system of a few paths; every path the lookup asks about is kept.
class FakeFiles {
public:
    FakeFiles(const std::vector<std::string>& files, const std::vector<std::string>& directories = {}) {
        for (const std::string& f : files) entries_[f] = false;
        for (const std::string& d : directories) entries_[d] = true;
    }

    // The returned test captures this, so the FakeFiles must outlive it. A path not in the map
    // reports not found with "cannot find" and the path; others report found with their directory
    // flag.
    windows::FileTest test() {
        return [this](const std::string& path) {
            asked.push_back(path);
            const auto found = entries_.find(path);
            if (found == entries_.end()) return FileStatus{false, false, "cannot find " + path};
            return FileStatus{true, found->second, ""};
        };
    }

    std::vector<std::string> asked;

private:
    std::map<std::string, bool> entries_;
};

struct LookCase {
    const char* name;
    FakeFiles files;
    std::string path;
    std::string pathext;
    std::string found;  // the resolved path, or the failure text
};

TEST(LookPath, FindsTheFirstFileInPathAndExtensionOrder) {
    // clang-format off
    LookCase cases[] = {
        {"com in an earlier directory wins",
         {{R"(C:\b\rundll32.exe)", R"(C:\a\rundll32.com)"}},
         R"(C:\a;C:\b)",
         "",
         R"(C:\a\rundll32.com)"},
        {"com before exe in one directory",
         {{R"(C:\a\rundll32.exe)", R"(C:\a\rundll32.com)"}},
         R"(C:\a)",
         "",
         R"(C:\a\rundll32.com)"},
        {"extension spelled as listed",
         {{R"(C:\a\rundll32.exe)"}},
         R"(C:\a)",
         ".EXE",
         R"(C:\a\rundll32.exe)"},
        {"directory passed over",
         {{R"(C:\a\rundll32.exe)"}, {R"(C:\a\rundll32.com)"}},
         R"(C:\a)",
         "",
         R"(C:\a\rundll32.exe)"},
        {"quoted entry holding a separator",
         {{R"(C:\x;y\rundll32.exe)"}},
         R"(C:\a;"C:\x;y";C:\b)",
         "",
         R"(C:\x;y\rundll32.exe)"},
        {"bare drive joined without a backslash", {{"D:rundll32.exe"}}, "D:", "", "D:rundll32.exe"},
        {"entry ending in a backslash", {{R"(C:\rundll32.exe)"}}, R"(C:\)", "", R"(C:\rundll32.exe)"},
        {"no extensions: only the bare name", {{R"(C:\a\rundll32)"}}, R"(C:\a)", ";;", R"(C:\a\rundll32)"},
        {"no extensions and no bare file",
         {{R"(C:\a\rundll32.exe)"}},
         R"(C:\a)",
         ";",
         R"(exec: "rundll32": executable file not found in %PATH%)"},
        {"empty PATH",
         {{R"(rundll32.exe)"}},
         "",
         "",
         R"(exec: "rundll32": executable file not found in %PATH%)"},
        {"empty entries name no directory",
         {{R"(rundll32.exe)", R"(\rundll32.exe)"}},
         R"(;;"";)",
         "",
         R"(exec: "rundll32": executable file not found in %PATH%)"},
    };
    // clang-format on
    for (LookCase& c : cases) {
        // In "directory passed over", C:\a\rundll32.com is skipped as a directory and the .exe is
        // taken. A quoted entry may hold a ';', and a bare drive or an entry ending in a backslash
        // gains no backslash. An empty PATH, or one of empty entries only, searches nothing, not
        // even the working directory.
        Result<std::string> found = windows::lookPath("rundll32", c.path, c.pathext, c.files.test());
        EXPECT_EQ(found.ok() ? *found : found.error().text, c.found) << c.name;
    }
}

TEST(LookPath, TriesInOrder) {
    FakeFiles files({R"(C:\b\rundll32.bat)"}, {R"(C:\a\rundll32.com)"});
    Result<std::string> found = windows::lookPath("rundll32", R"(C:\a;;C:\b)", ".com;.bat", files.test());
    ASSERT_TRUE(found.ok());
    const std::vector<std::string> expected = {R"(C:\a\rundll32.com)", R"(C:\a\rundll32.bat)", R"(C:\b\rundll32.com)",
                                               R"(C:\b\rundll32.bat)"};
    // Directories are tried outer and extensions inner, with the empty entry skipped. The .com
    // under C:\a is a directory, so the search goes on, and the bare name is never tried.
    EXPECT_EQ(files.asked, expected);
}

TEST(LookPath, NameWithExtensionIsTriedUnchangedFirst) {
    FakeFiles files({R"(C:\a\tool.v2.exe)"});
    EXPECT_EQ(*windows::lookPath("tool.v2", R"(C:\a)", ".exe", files.test()), R"(C:\a\tool.v2.exe)");
    const std::vector<std::string> expected = {R"(C:\a\tool.v2)", R"(C:\a\tool.v2.exe)"};
    // tool.v2 already has an extension, so it is tried unchanged before the PATHEXT suffixes.
    EXPECT_EQ(files.asked, expected);
}

TEST(LookPath, NameWithSeparatorIsNotSearched) {
    const struct {
        const char* name;
        std::string pathext;
        std::string found;
        std::vector<std::string> asked;
    } cases[] = {
        {R"(C:\w\rundll32.exe)", "", R"(C:\w\rundll32.exe)", {R"(C:\w\rundll32.exe)"}},
        {R"(C:\w\rundll32)", "", R"(C:\w\rundll32.exe)", {R"(C:\w\rundll32.com)", R"(C:\w\rundll32.exe)"}},
        {R"(.\rundll32)",
         "",
         R"(exec: ".\\rundll32": file does not exist)",
         {R"(.\rundll32.com)", R"(.\rundll32.exe)", R"(.\rundll32.bat)", R"(.\rundll32.cmd)"}},
        {R"(C:\w\rundll32.exe\)",
         ";",
         R"(exec: "C:\\w\\rundll32.exe\\": cannot find C:\w\rundll32.exe\)",
         {R"(C:\w\rundll32.exe\)"}},
        {"C:rundll32", ";", R"(exec: "C:rundll32": is a directory)", {"C:rundll32"}},
    };
    for (const auto& c : cases) {
        FakeFiles files({R"(C:\w\rundll32.exe)"}, {"C:rundll32"});
        // A name holding a separator, including the drive-relative C:rundll32, is looked up only
        // as given. With no extension the default suffixes are tried in order. A failure quotes
        // the name with doubled backslashes, and a missing path reports the file test's own text.
        Result<std::string> found = windows::lookPath(c.name, R"(C:\w)", c.pathext, files.test());
        EXPECT_EQ(found.ok() ? *found : found.error().text, c.found) << c.name;
        EXPECT_EQ(files.asked, c.asked) << c.name;
    }
}

TEST(CommandLine, QuotesOnlyWhereNeeded) {
    const struct {
        std::vector<std::string> argv;
        std::string line;
    } cases[] = {
        {{"rundll32", "url.dll,FileProtocolHandler", "http://127.0.0.1:9999"},
         "rundll32 url.dll,FileProtocolHandler http://127.0.0.1:9999"},
        {{"a", ""}, R"(a "")"},
        {{"", "b"}, R"("" b)"},
        {{"with blank"}, R"("with blank")"},
        {{"with\ttab"}, "\"with\ttab\""},
        {{"line\nfeed\r"}, "line\nfeed\r"},
        {{R"(say"hi)"}, R"(say\"hi)"},
        {{R"(a\"b)"}, R"(a\\\"b)"},
        {{R"(a\\"b c)"}, R"("a\\\\\"b c")"},
        {{R"(C:\dir\)"}, R"(C:\dir\)"},
        {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},
        {{R"(C:\my dir\\)"}, R"("C:\my dir\\\\")"},
        {{R"(x\y z)"}, R"("x\y z")"},
        {{}, ""},
    };
    // Arguments are quoted only when empty or holding a blank or tab, and line ends stay bare.
    // Before a quote, backslashes are doubled and one more escapes the quote, so a\"b gets three
    // backslashes. Trailing backslashes are doubled only inside quotes.
    for (const auto& c : cases) EXPECT_EQ(windows::commandLine(c.argv), c.line);
}

// Names compare without case: a later entry replaces the earlier one at the earlier's place, in
// its own spelling. Entries without = are all kept. Names starting with = count as the empty name,
// so =ExitCode=0 ends up first. Each entry ends in a zero and the block in one more, and an
// invalid byte becomes U+FFFD.
TEST(EnvironmentBlock, OneEntryPerNameInUtf16) {
    using namespace std::string_literals;
    // clang-format off
    const struct {
        const char* name;
        std::vector<std::string> entries;
        std::u16string block;
    } cases[] = {
        {"empty", {}, u"\0\0"s},
        {"one", {"A=1"}, u"A=1\0\0"s},
        {"later replaces earlier at its position", {"Path=a", "X=1", "PATH=b", "x=2"}, u"PATH=b\0x=2\0\0"s},
        {"entries without = kept", {"noequals", "B=1", "noequals"}, u"noequals\0B=1\0noequals\0\0"s},
        {"= entries share the empty name",
         {"=C:=C:\\w", "A=1", "=D:=D:\\", "=ExitCode=0"},
         u"=ExitCode=0\0A=1\0\0"s},
        {"utf-16 with a surrogate pair", {"名=\xF0\x9F\x98\x80"}, u"名=\xD83D\xDE00\0\0"s},
        {"invalid byte", {"A=\xff"}, u"A=\xFFFD\0\0"s},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(windows::environmentBlock(c.entries), c.block) << c.name;
}

}  // namespace
