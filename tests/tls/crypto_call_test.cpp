#include "tls/crypto_call.h"

#include <gtest/gtest.h>

#include <new>

namespace tls {
namespace {

// A libcrypto call that fails is our fault, told as a value; a null from an
// allocation is memory that ran out.
TEST(CryptoCall, FailureIsAValueOutOfMemoryIsNot) {
    const struct {
        int rc;
        bool ok;
    } rows[] = {{1, true}, {2, true}, {0, false}, {-1, false}, {-2, false}};
    for (const auto& r : rows) {
        const Result<void> outcome = checked(r.rc, "EVP_CipherUpdate");
        ASSERT_EQ(outcome.ok(), r.ok) << r.rc;
        if (r.ok) continue;
        EXPECT_EQ(outcome.error().text, "tls: EVP_CipherUpdate failed") << r.rc;
        EXPECT_EQ(outcome.error().kind, ErrorKind::internal) << r.rc;
    }
    int made = 0;
    EXPECT_EQ(allocated(&made), &made);
    EXPECT_THROW(allocated(static_cast<int*>(nullptr)), std::bad_alloc);
}

}  // namespace
}  // namespace tls
