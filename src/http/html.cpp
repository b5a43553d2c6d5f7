/*
 * Appends text to out with the five characters that are special in HTML replaced by entities,
 * quotes of both kinds included.
 */
#include "http/html.h"

namespace http {

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
}

}  // namespace http
