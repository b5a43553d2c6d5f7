#include "client/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "os/quote.h"

namespace client {

Result<std::string> idnaToAscii(std::string_view host) {
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(host);
    const std::string input(host);  // libidn2 wants a terminated string
    char* converted = nullptr;
    // Non-transitional UTS #46 processing maps upper case and keeps "ß"
    // and the joiners as IDNA 2008 has them.
    const int rc = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&std::free)> owned(converted, &std::free);
    if (rc != IDN2_OK)
        return failure("idna: cannot convert host name " + quoteString(host) + " to ASCII: " + idn2_strerror(rc));
    return std::string(converted);
}

}  // namespace client
