// Which proxy, if any, carries a request: the proxy variables of the
// environment, read lazily and once, and the exclusion rules of NO_PROXY.
// Pure rules: nothing here dials or resolves.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/url.h"

namespace client {

// The three pairs of proxy variables. Each pair is read at most once for
// the life of the object, the first time it is needed, upper-case name
// first; the first value that is not empty is the pair's value. Safe to
// use from several threads: a first reading is done once, the others wait.
class ProxySettings {
public:
    // `getenv` gives a variable's value, "" when unset.
    explicit ProxySettings(std::function<std::string(const char* name)> getenv);

    const std::string& httpsProxy();  // HTTPS_PROXY, https_proxy
    const std::string& httpProxy();   // HTTP_PROXY, http_proxy
    const std::string& noProxy();     // NO_PROXY, no_proxy

private:
    struct Pair {
        const char* upper;
        const char* lower;
        std::once_flag read;
        std::string value;
    };
    const std::string& value(Pair& pair);

    std::function<std::string(const char*)> getenv_;
    Pair https_{"HTTPS_PROXY", "https_proxy"};
    Pair http_{"HTTP_PROXY", "http_proxy"};
    Pair no_{"NO_PROXY", "no_proxy"};
};

// The process environment's value of `name`, "" when unset.
std::string environmentValue(const char* name);

// The proxy for a request to `target` (an http or https URL) whose target
// address is `address` (targetAddress of `target`), nullopt for none.
// `requestMethod` is REQUEST_METHOD, read afresh by the caller: when
// it is set, a value of the HTTP proxy pair is refused, since in a CGI
// program HTTP_PROXY can come from a request's "Proxy" header.
// Failures: that refusal; "invalid proxy address %q: %v" for a value that
// does not read as a URL; "invalid proxy URL port %q".
Result<std::optional<Url>> chooseProxy(const Url& target, std::string_view address, ProxySettings& settings,
                                       std::string_view requestMethod);

// Whether `targetAddress` (host:port) is reached without a proxy: localhost
// and loopback literals always; every host for a NO_PROXY of "*";
// otherwise a host that an entry names: exactly, or as a domain ending at a
// label boundary (".example.com" and "example.com" both cover
// "a.example.com"; ".example.com" also covers "example.com"). Ports in
// entries are ignored; IPv6 literals compare without their brackets.
bool excludedFromProxy(std::string_view targetAddress, std::string_view noProxy);

// The address to dial for a proxy: host:port with the host IDNA-converted
// and the scheme's port (80, 443, 1080 for socks5) when none is given.
inline Result<std::string> proxyAddress(const Url& proxy) { return targetAddress(proxy); }

}  // namespace client
