// The program: serves ./static at the root of http://127.0.0.1:9999 and
// relays /api/ to the upstream HTTPS host.
#include <string>
#include <string_view>

#include "client/upstream.h"
#include "files/file_service.h"
#include "http/plain_error.h"
#include "http/target.h"
#include "log/log.h"
#include "os/launch.h"
#include "os/process.h"
#include "server/routes.h"
#include "server/server.h"

namespace {

constexpr std::string_view localAddress = "http://127.0.0.1:9999";
constexpr std::string_view listenAddress = ":9999";
// The upstream base that relayed requests go to; the host is set at build time.
constexpr std::string_view upstreamBase = "https://" UPSTREAM_HOST;

void openbrowser(std::string_view url) {
    Result<void> started = startProcess("xdg-open", {"xdg-open", std::string(url)});
    if (!started) fatalPrint({started.error()});
}

// A failed upstream request is logged; the browser gets a 502 and the
// server goes on, so that no request can end the process.
asio::awaitable<void> badGateway(http::ReplyWriter& w, const Error& failed) {
    logLine({failed});
    co_await http::plainError(w, "502 Bad Gateway", 502);
}

asio::awaitable<void> relayAPI(http::ReplyWriter& w, http::Request& r) {
    const std::string url = std::string(upstreamBase) + http::requestURI(r.url);
    Result<client::Response> resp = co_await client::upstreamGet(url);
    if (!resp) {
        co_await badGateway(w, resp.error());
        co_return;
    }
    Result<client::BodyBuffer> body = co_await resp->readAll();
    if (!body) {
        co_await badGateway(w, body.error());
        co_return;
    }
    (void)co_await w.writeBody(*body);
}

void startServer() {
    static server::RouteTable routes;
    http::Handler files = files::fileService("static");
    routes.addRoute("/api/", relayAPI);
    routes.addRoute("/", std::move(files));
    Error failed = server::runServer(listenAddress, routes);
    fatalLine({"ListenAndServe: ", failed});
}

}  // namespace

int main() {
    initProcess();
    initLogger();
    logLine({"打开浏览器"});
    openbrowser(localAddress);
    logLine({"启动web服务器"});
    startServer();
}
