// Detection over any bytes: always a type, and only the first 512 bytes count.
#include <cstdint>
#include <string_view>

#include "mime/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view type = mime::sniffContentType(input);
    if (type.empty() || type != mime::sniffContentType(input.substr(0, 512))) __builtin_trap();
    return 0;
}
