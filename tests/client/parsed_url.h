// A URL the test means to be readable: a failure to read it fails the test
// and gives an empty URL.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "client/url.h"

namespace client {

inline Url parsed(std::string_view text) {
    Result<Url> u = parseUrl(text);
    EXPECT_TRUE(u.ok()) << u.error().text;
    return u.ok() ? *u : Url{};
}

}  // namespace client
