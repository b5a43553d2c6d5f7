/*
 * Checks that systemMessage's text for an errno value starts in lower case.
 */
#include "os/system_message.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SystemMessage, FirstLetterInLowerCase) {
    EXPECT_EQ(systemMessage(EADDRINUSE), "address already in use");
    EXPECT_EQ(systemMessage(ENOENT), "no such file or directory");
    EXPECT_EQ(systemMessage(ECONNREFUSED), "connection refused");
}

}  // namespace
