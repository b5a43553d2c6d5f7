// The little Unicode the content-type table needs: UTF-8 and UTF-16
// conversion, the simple lower-case mapping and the white space class.
//
// The lower-case mapping is the C library's, over all of Unicode; code points
// without a lower-case form map to themselves. The white space class is the
// whole of the Unicode White_Space property. Bytes that are not valid UTF-8
// are never white space and are kept unchanged by lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace mime {

char32_t simpleLower(char32_t c);
bool isUnicodeSpace(char32_t c);

bool isAscii(std::string_view s);
// Lower-cases every code point by the simple mapping above.
std::string toLowerUnicode(std::string_view s);
// Removes white space code points at the start, or at both ends.
std::string_view skipUnicodeSpace(std::string_view s);
std::string_view trimUnicodeSpace(std::string_view s);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace mime
