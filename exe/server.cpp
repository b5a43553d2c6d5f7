// The program: serves ./static at the root of http://127.0.0.1:9999 and
// relays /api/ to the upstream HTTPS host.
#include <string>
#include <string_view>

#include "files/file_service.h"
#include "http/plain_error.h"
#include "log/log.h"
#include "os/launch.h"
#include "os/process.h"
#include "server/routes.h"
#include "server/server.h"

namespace {

constexpr std::string_view localAddress = "http://127.0.0.1:9999";
constexpr std::string_view listenAddress = ":9999";
// The upstream base that relayed requests go to; the host is set at build time.
[[maybe_unused]] constexpr std::string_view upstreamBase = "https://" UPSTREAM_HOST;

void openbrowser(std::string_view url) {
    Result<void> started = startProcess("xdg-open", {"xdg-open", std::string(url)});
    if (!started) fatalPrint({started.error()});
}

// The upstream client is not part of the program yet, so every relay fails
// the way a failed upstream request does.
asio::awaitable<void> relayAPI(http::ReplyWriter& w, http::Request&) {
    co_await http::plainError(w, "502 Bad Gateway", 502);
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
