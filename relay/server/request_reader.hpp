// A connection's requests, read one at a time: the bytes read so far (a
// pipelined request may follow the current one) and the parser. Like the
// transport's calls, a step never blocks: it takes what the connection holds
// and, when that is not a whole request yet, says what to wait for.
#pragma once

#include "logic/handler.hpp"
#include "server/transport.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <optional>

namespace relay {

class RequestReader {
public:
    // `header_limit` covers the request line and the header fields; a
    // request that takes_frame_body() may carry `frame_body_limit` bytes,
    // any other `body_limit`.
    RequestReader(std::size_t header_limit, std::size_t body_limit, std::size_t frame_body_limit = 0);

    // Starts on the next request; bytes read ahead are kept for it.
    void next();
    // Reads and parses until the request is whole (Want::nothing, `ec` clear)
    // or cannot be read (Want::nothing, `ec` set: http::error::end_of_stream
    // when the client closed between requests; http::error::bad_transfer_encoding
    // for any transfer coding but a lone "chunked"; a parse error, a limit, or what
    // the connection reported otherwise), or until the connection has to wait.
    Transport::Want step(Transport& connection, boost::system::error_code& ec);

    bool header_done() const { return parser_->is_header_done(); }
    const Request& request() const { return parser_->get(); }
    // Whether bytes of a following request were read ahead.
    bool holds_bytes() const { return buffer_.size() > 0; }

private:
    std::size_t header_limit_;
    std::size_t body_limit_;
    std::size_t frame_body_limit_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool framing_checked_ = false;
};

}  // namespace relay
