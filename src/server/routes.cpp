/*
 * Maps requests to handlers and makes the table's own redirect and 404 replies. addRoute fills
 * entries_ under lock_ until the first lookup freezes the table. findRoute first redirects an
 * unclean path to its clean form, then tries host-qualified patterns before plain ones through
 * matchRoute. When nothing matches, it falls back to a 404 handler built into the caller's
 * scratch.
 */
#include "server/routes.h"

#include <stdexcept>

#include "base/ascii.h"
#include "http/host_port.h"
#include "http/html.h"
#include "http/path.h"
#include "http/plain_error.h"
#include "http/status.h"
#include "http/target.h"

namespace server {

namespace {

bool hasSchemeOrHost(std::string_view t) {
    // A target starting with "//" or with a scheme such as "http:" is left as is; "a/b:c" counts
    // as relative because "/" ends the scheme scan.
    if (t.starts_with("//")) return true;
    size_t i = 0;
    if (t.empty() || !isAlpha(t[0])) return false;
    while (++i < t.size()) {
        char c = t[i];
        if (c == ':') return true;
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// Lexical cleaning that keeps a trailing "/".
std::string cleanKeepingSlash(std::string_view p) {
    std::string clean = http::cleanPath(p);
    // The trailing slash is put back unless the clean path is just "/", so a subtree path such as
    // "/a/" keeps it and "/" never becomes "//".
    if (p.ends_with('/') && clean != "/") clean.push_back('/');
    return clean;
}

std::string resolveTarget(std::string target, std::string_view requestPath) {
    if (hasSchemeOrHost(target)) return target;
    // A relative target is joined to the request path's directory, so "next" from "/dir/page"
    // becomes "/dir/next"; the query is split off so that cleaning leaves it alone.
    if (target.empty() || target[0] != '/') {
        std::string_view base = requestPath.empty() ? "/" : requestPath;
        target.insert(0, base.substr(0, base.rfind('/') + 1));
    }
    size_t q = target.find('?');
    std::string_view path = std::string_view(target).substr(0, q);
    std::string query = q == std::string::npos ? std::string() : target.substr(q);
    return cleanKeepingSlash(path) + query;
}

std::string locationValue(std::string_view t) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(t.size());
    for (unsigned char c : t) {
        // Bytes of 0x80 and above are percent-encoded in lowercase hex, so 0xC3 becomes "%c3".
        if (c < 0x80) {
            out.push_back(char(c));
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string_view hostWithoutPort(std::string_view host) {
    // "[::1]:80" gives "::1"; a bare "[::1]" has no port to remove.
    const http::HostPortText split = http::splitHostPort(host);
    return split.port ? http::withoutBrackets(split.host) : host;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
    if (path.empty()) return "/";
    if (path[0] != '/') return cleanKeepingSlash("/" + std::string(path));
    return cleanKeepingSlash(path);
}

asio::awaitable<void> redirectReply(http::ReplyWriter& w, const http::Request& req, std::string target, int status) {
    target = resolveTarget(std::move(target), req.url.path);
    w.replyHeader().set("Location", locationValue(target));
    w.sendStatus(status);
    // Only GET gets the short HTML body, with the target HTML-escaped inside it.
    if (req.method != "GET") co_return;
    std::string note = "<a href=\"";
    http::appendHtmlEscaped(note, target);
    note += "\">";
    note += http::statusText(status);
    note += "</a>.\n\n";
    (void)co_await w.writeBody(note);
}

http::Handler redirectHandler(std::string target, int status) {
    return [target = std::move(target), status](http::ReplyWriter& w, http::Request& r) {
        return redirectReply(w, r, target, status);
    };
}

RouteTable::Entry* RouteTable::entry(std::string_view pattern) {
    for (Entry& e : entries_)
        if (e.pattern == pattern) return &e;
    return nullptr;
}

void RouteTable::freeze() const {
    // Once the table is frozen, lookups skip the lock; the first lookup takes it, so a
    // registration under way finishes before the flag is set.
    if (frozen_.load(std::memory_order_acquire)) return;
    std::lock_guard guard(lock_);
    frozen_.store(true, std::memory_order_release);
}

void RouteTable::addRoute(const std::string& pattern, http::Handler handler) {
    std::lock_guard guard(lock_);
    if (frozen_.load(std::memory_order_relaxed)) throw std::logic_error("http: route added after lookups began");
    if (pattern.empty()) throw std::logic_error("http: invalid pattern " + pattern);
    if (!handler) throw std::logic_error("http: nil handler");
    Entry* e = entry(pattern);
    // Only an explicit duplicate is refused; an implicit redirect entry gives way to the explicit
    // route.
    if (e && e->explicitlyAdded) throw std::logic_error("http: multiple registrations for " + pattern);
    if (e) *e = Entry{pattern, true, std::move(handler)};
    else entries_.push_back(Entry{pattern, true, std::move(handler)});
    if (pattern[0] != '/') hostPatterns_ = true;
    // For "/a/", an entry "/a" redirects with 301 to "/a/" unless "/a" was added explicitly; for a
    // host pattern such as "h/a/", the redirect target is only the path "/a/".
    if (pattern.back() != '/') return;
    std::string shorter = pattern.substr(0, pattern.size() - 1);
    Entry* s = entry(shorter);
    if (s && s->explicitlyAdded) return;
    std::string target = http::escapePath(pattern.substr(pattern.find('/')));
    Entry implicit{shorter, false, redirectHandler(std::move(target), 301)};
    if (s) *s = std::move(implicit);
    else entries_.push_back(std::move(implicit));
}

const http::Handler* RouteTable::matchRoute(std::string_view path) const {
    freeze();
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
        // An exact pattern returns at once; otherwise the longest subtree pattern prefixing the
        // path wins, so "/a/b/c" picks "/a/b/" over "/a/".
        if (e.pattern == path) return &e.handler;
        if (e.pattern.back() == '/' && path.starts_with(e.pattern) &&
            (!best || e.pattern.size() > best->pattern.size()))
            best = &e;
    }
    return best ? &best->handler : nullptr;
}

const http::Handler& RouteTable::findRoute(const http::Request& req, http::Handler& scratch) const {
    std::string_view host = req.host;
    const std::string& path = req.url.path;
    if (req.method != "CONNECT") {
        host = hostWithoutPort(host);
        std::string clean = cleanRequestPath(path);
        // Outside CONNECT, a path that cleaning changes gets a 301 to the clean path, keeping the
        // scheme, authority and query.
        if (clean != path) {
            std::string target;
            if (req.url.absolute()) target = req.url.scheme + "://" + req.url.authority;
            http::appendEscapedPath(target, clean);
            target += req.url.query;
            scratch = redirectHandler(std::move(target), 301);
            return scratch;
        }
    }
    freeze();  // before reading hostPatterns_
    const http::Handler* h = nullptr;
    // Host-qualified patterns are tried on the host followed by the path before plain path
    // patterns are tried.
    if (hostPatterns_) h = matchRoute(std::string(host) + path);
    if (!h) h = matchRoute(path);
    if (h) return *h;
    scratch = [](http::ReplyWriter& w, http::Request&) { return http::plainError(w, "404 page not found", 404); };
    return scratch;
}

asio::awaitable<void> RouteTable::routeRequest(http::ReplyWriter& w, http::Request& req) const {
    if (req.target == "*") {
        if (req.atLeast(1, 1)) w.replyHeader().set("Connection", "close");
        w.sendStatus(400);
        co_return;
    }
    http::Handler scratch;
    // scratch stays in this frame until the awaited handler finishes, so the reference findRoute
    // returns into it stays valid.
    co_await findRoute(req, scratch)(w, req);
}

}  // namespace server
