// The relay under load: the program's /api/ relay fetches from its one
// fixed upstream host, so this starts the same server with the same relay
// steps (upstreamGet, readAll, one writeBody, 502 on failure) against the
// base in RELAY_UPSTREAM instead, a local upstream such as
// http://127.0.0.1:8081 or https://127.0.0.1:8081. No browser is opened.
#include <cstdlib>
#include <string>

#include "client/upstream.h"
#include "http/plain_error.h"
#include "http/target.h"
#include "log/log.h"
#include "os/process.h"
#include "server/routes.h"
#include "server/server.h"

namespace {

std::string upstreamBase;

// The body of one upstream GET, read whole.
asio::awaitable<Result<client::BodyBuffer>> fetch(const std::string& url) {
    Result<client::Response> resp = co_await client::upstreamGet(url);
    if (!resp) co_return resp.error();
    Result<client::BodyBuffer> body = co_await resp->readAll();
    co_return body;
}

// A failure is logged and answered 502, as the program does.
asio::awaitable<void> relay(http::ReplyWriter& w, http::Request& r) {
    Result<client::BodyBuffer> body = co_await fetch(upstreamBase + http::requestURI(r.url));
    if (!body) {
        logLine({body.error()});
        co_await http::plainError(w, "502 Bad Gateway", 502);
        co_return;
    }
    (void)co_await w.writeBody(*body);
}

}  // namespace

int main() {
    initProcess();
    initLogger();
    const char* base = std::getenv("RELAY_UPSTREAM");
    if (base == nullptr) fatalLine({"RELAY_UPSTREAM is not set"});
    upstreamBase = base;
    static server::RouteTable routes;
    routes.addRoute("/api/", relay);
    Error failed = server::runServer(":9999", routes);
    fatalLine({"ListenAndServe: ", failed});
}
