#pragma once

#include <string>
#include <string_view>

namespace http {

// & < > " ' written as &amp; &lt; &gt; &#34; &#39;
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace http
