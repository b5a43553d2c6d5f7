// A header field as HTTP/2 carries it: a lower-case name, pseudo-header
// fields (":method", ":status") included, and a value.
#pragma once

#include <string>

namespace h2 {

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

}  // namespace h2
