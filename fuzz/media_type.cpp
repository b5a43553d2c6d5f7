// The media type parser, its rebuilt form, and adding an entry: the first
// line is the extension, the rest the text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/extension_table.h"
#include "mime/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (Result<mime::MediaType> parsed = mime::parseMediaType(input)) {
        // A rebuilt form parses back to the same type, unless a decoded value
        // brought in a line break, which no quoted string may hold.
        std::string rebuilt = mime::formatMediaType(*parsed);
        Result<mime::MediaType> again = mime::parseMediaType(rebuilt);
        if (!rebuilt.empty() && rebuilt.find_first_of("\r\n") == std::string::npos && (!again || *again != *parsed))
            __builtin_trap();
    }
    size_t lineEnd = std::min(input.find('\n'), input.size());
    mime::ExtensionTable table;
    table.add(input.substr(0, lineEnd), input.substr(lineEnd));
    (void)table.lookup(input.substr(0, lineEnd));
    return 0;
}
