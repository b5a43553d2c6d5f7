/*
 * Drives one CONNECT exchange. The constructor builds the request and starts the reader for a
 * CONNECT answer. feed passes bytes to the reader only once the request has been written, then
 * judges the finished head with tunnelAnswer.
 */
#include "client/connect_tunnel.h"

#include "client/request_head.h"

namespace client {

ConnectTunnel::ConnectTunnel(std::string_view address, std::string_view proxyAuthorization, size_t headLimit)
    : output_(connectRequest(address, proxyAuthorization)), reader_(headLimit) {
    reader_.start("CONNECT");
}

ConnectTunnel::Status ConnectTunnel::feed(std::string_view in, bool atEnd, size_t& used) {
    used = 0;
    // A settled status is given again with nothing used.
    if (status_ != Status::needMore || !output_.empty()) return status_;
    const ResponseReader::Status read = reader_.feed(in, atEnd, head_, used);
    if (read == ResponseReader::Status::failed) {
        error_ = reader_.error();
        status_ = Status::failed;
    } else if (read == ResponseReader::Status::done) {
        const Result<void> open = tunnelAnswer(head_);
        if (!open) error_ = open.error();
        status_ = open ? Status::done : Status::failed;
    }
    return status_;
}

}  // namespace client
