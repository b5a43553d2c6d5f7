/*
 * Checks that alertDescription spells known TLS alert codes out in words and writes any other code
 * as "alert(N)" with its decimal number, here for 1, 52 and 255.
 */
#include "tls/alert.h"

#include <gtest/gtest.h>

namespace tls {
namespace {

TEST(AlertDescription, NamesSpelledOutAndUnknownCodes) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "close notify"},
        {20, "bad record MAC"},
        {40, "handshake failure"},
        {42, "bad certificate"},
        {45, "certificate expired"},
        {48, "unknown certificate authority"},
        {50, "error decoding message"},
        {51, "error decrypting message"},
        {70, "protocol version not supported"},
        {90, "user canceled"},
        {100, "no renegotiation"},
        {120, "no application protocol"},
        {1, "alert(1)"},
        {52, "alert(52)"},
        {255, "alert(255)"},
    };
    // Each code is narrowed to the alert's byte, and the code is printed on failure.
    for (const auto& r : rows) EXPECT_EQ(alertDescription(uint8_t(r.code)), r.text) << r.code;
}

}  // namespace
}  // namespace tls
