/*
 * Tests StderrWriter on a temporary file. In console mode, bad UTF-8 becomes U+FFFD and an
 * incomplete sequence is held until the next write, while plain mode passes bytes through
 * unchanged. A failed write is reported in either mode.
 */
#include "log/stderr_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A writer on an anonymous temporary file, read back whole.
class Writer : public ::testing::Test {
protected:
    void TearDown() override { std::fclose(file_); }
    // pread reads from offset 0 without moving the file position, so it sees everything written so
    // far, up to 4096 bytes.
    std::string written() {
        std::string out(4096, '\0');
        out.resize(static_cast<std::size_t>(pread(fd_, out.data(), out.size(), 0)));
        return out;
    }
    std::size_t taken(StderrWriter& writer, std::string_view bytes) {
        Result<std::size_t> result = writer.write(bytes);
        EXPECT_TRUE(result.ok());
        return result.ok() ? *result : 0;
    }

    std::FILE* file_ = std::tmpfile();
    int fd_ = fileno(file_);
};

TEST_F(Writer, ConsoleShowsBadBytesAsReplacementCharacters) {
    StderrWriter writer(fd_, StderrWriter::Mode::console);
    // The count is the 7 input bytes accepted, not the larger number of bytes written out.
    EXPECT_EQ(taken(writer,
                    "A\x80"
                    "B\xE6\x89"
                    "C\n"),
              7u);
    EXPECT_EQ(written(), "A\uFFFDB\uFFFD\uFFFDC\n");
}

TEST_F(Writer, ConsoleKeepsASequenceSplitBetweenWrites) {
    StderrWriter writer(fd_, StderrWriter::Mode::console);
    // All three bytes count as taken although only "x" has reached the file; the held pair goes
    // out with the next write.
    EXPECT_EQ(taken(writer, "x\xE6\x89"), 3u);
    EXPECT_EQ(written(), "x");
    EXPECT_EQ(taken(writer, "\x93\n"), 2u);
    EXPECT_EQ(written(), "x打\n");
}

TEST_F(Writer, PlainWritesBytesUnchanged) {
    StderrWriter writer(fd_, StderrWriter::Mode::plain);
    EXPECT_EQ(taken(writer,
                    "A\x80"
                    "B\xE6\x89"),
              5u);
    EXPECT_EQ(taken(writer, "\x93\n"), 2u);
    EXPECT_EQ(written(),
              "A\x80"
              "B打\n");
}

TEST(WriterFailure, ReportedInEitherMode) {
    for (const auto mode : {StderrWriter::Mode::console, StderrWriter::Mode::plain}) {
        StderrWriter writer(-1, mode);
        Result<std::size_t> result = writer.write("line\n");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, "write: bad file descriptor");
    }
}

}  // namespace
