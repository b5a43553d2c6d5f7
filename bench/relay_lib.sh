# Shared by the relay benchmarks: the relay driver (bench/relay_driver.cpp)
# as the server that lib.sh runs, against the upstream base in
# RELAY_UPSTREAM, which the caller sets, along with repo, before sourcing
# this. RELAY_BIN names the driver (default: a release build in
# build-release/, built here).
if [ -z "${RELAY_BIN:-}" ] && [ "${IN_NETNS:-}" != 1 ]; then
    # bench/ is only part of the build with the tests.
    cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVER_TESTS=ON >/dev/null
    cmake --build "$repo/build-release" --target relay_driver >/dev/null
fi
SERVER_BIN=${RELAY_BIN:-$repo/build-release/bin/relay_driver}
export SERVER_BIN RELAY_UPSTREAM
# The client would take a proxy from the environment; this run has none.
unset http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY all_proxy ALL_PROXY
. "$repo/bench/lib.sh"
