// A TLS client connection as a Stream: the engine (engine.h) over another
// stream, TCP or a proxy's tunnel, and the driver that runs its handshake
// against a time limit. The server's chain is verified against the
// system's trust store.
//
// One read and one write may be under way at once, as on any Stream, but
// only one of them writes to the stream beneath at a time: what the engine
// has to send (a write's records, the alert a failing read sends) is
// appended to its output, and whoever holds the stream beneath sends all of
// it before letting go. Bytes from the server are read straight into the
// record layer's buffer. close() and shutdownSend() act on the stream
// beneath at once, without close_notify, since they cannot wait for a
// write.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/stream.h"
#include "tls/engine.h"

namespace tls {

class TlsStream final : public net::Stream {
public:
    TlsStream(std::unique_ptr<net::Stream> inner, std::string serverName, std::vector<std::string> protocols);

    // Writes and reads until the handshake is done or has failed.
    asio::awaitable<Result<void>> handshake();
    // "h2", "http/1.1" or empty, as engine.h tells.
    const std::string& protocol() const { return engine_.protocol(); }

    asio::any_io_executor executor() override { return inner_->executor(); }
    asio::awaitable<Result<size_t>> readSome(std::span<char> into) override;
    // The buffers go out in records of up to 2^14 bytes, however they are cut.
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override;
    // Bytes on the wire, records and alerts included.
    uint64_t bytesSent() const override { return inner_->bytesSent(); }
    // Also while only part of a record has come: a connection lying idle
    // is not to be used once its server has said anything.
    asio::awaitable<void> waitReadable() override;
    void onReadable(std::function<void()> then) override;
    bool readable() override { return holdsReadable() || inner_->readable(); }
    // The data of whole records among what has come.
    size_t readArrived(std::span<char> into) override;
    void cancel() override { inner_->cancel(); }
    void shutdownSend() override { inner_->shutdownSend(); }
    void close() override { inner_->close(); }

private:
    // Whether this layer alone can be read: what is beneath is the stream
    // beneath's to tell, which a wait there does without a look of its own.
    bool holdsReadable() { return readyNow() || engine_.holdsInput(); }
    // The engine's next event, with the plaintext of a data event kept.
    ClientEngine::Event advance();
    // Whether a read would complete without reading the stream beneath:
    // records that came with earlier reads may hold data, the end or a
    // failure already.
    bool readyNow();
    size_t takePlain(std::span<char> into);
    asio::awaitable<Result<void>> flush();

    std::unique_ptr<net::Stream> inner_;
    ClientEngine engine_;
    std::span<const uint8_t> plain_;  // decrypted and not yet read
    bool writing_ = false;            // a flush holds the stream beneath
};

// Secures `stream` to `serverName` with a handshake that must end within
// `limit`, else "tls: handshake timed out". On any failure the stream is
// closed.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTls(std::unique_ptr<net::Stream> stream,
                                                               std::string serverName,
                                                               std::vector<std::string> protocols,
                                                               std::chrono::steady_clock::duration limit);

}  // namespace tls
