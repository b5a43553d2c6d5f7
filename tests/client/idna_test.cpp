/*
 * Checks idnaToAscii against a table of host names and the exact ASCII forms they must become,
 * then checks that malformed names are refused, one of them with its full message.
 */
#include "client/idna.h"

#include <gtest/gtest.h>

namespace client {
namespace {

struct IdnaRow {
    std::string_view host;
    std::string_view ascii;
};

// clang-format off
const IdnaRow idnaRows[] = {
    {"Example.COM", "Example.COM"},  // ASCII is kept, case and all
    {"under_score.example", "under_score.example"},
    {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
    {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},
    {"stra\xC3\x9F" "e.de", "xn--strae-oqa.de"},  // non-transitional: "ß" stays
    {"b\xC3\xBC" "cher.example.", "xn--bcher-kva.example."},
};
// clang-format on

TEST(Idna, ConvertsNamesToAscii) {
    for (const IdnaRow& row : idnaRows) {
        // Tags any failure with the row's host, so a failing case in the loop can be told apart
        // from the others.
        SCOPED_TRACE(row.host);
        Result<std::string> ascii = idnaToAscii(row.host);
        ASSERT_TRUE(ascii.ok()) << ascii.error().text;
        EXPECT_EQ(*ascii, row.ascii);
    }
}

TEST(Idna, RefusedNamesSayWhy) {
    Result<std::string> bad = idnaToAscii("\xFF.example");
    ASSERT_FALSE(bad.ok());
    // The bad byte is shown escaped as \xff in the message, with the cause after the last colon.
    EXPECT_EQ(bad.error().text, "idna: cannot convert host name \"\\xff.example\" to ASCII: string encoding error");
    EXPECT_FALSE(idnaToAscii("\xC3\xBC-.example").ok());
}

}  // namespace
}  // namespace client
