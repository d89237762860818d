#include "server/request_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstdint>

namespace relay {
namespace {

// A body's framing that every reader along the way agrees on: a length, or
// chunks alone. Any other transfer coding (one that is not known, a list, or
// one beside a length) could be framed differently by a proxy in front, and
// what one of them takes for a body the other would read as a request.
bool plain_framing(const Request& req) {
    const auto codings = req.count(http::field::transfer_encoding);
    if (codings == 0) return true;
    if (codings > 1 || req.count(http::field::content_length) > 0) return false;
    const auto field = req[http::field::transfer_encoding];
    std::string_view value(field.data(), field.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return boost::beast::iequals(boost::beast::string_view(value.data(), value.size()), "chunked");
}

}  // namespace

RequestReader::RequestReader(std::size_t header_limit, std::size_t body_limit, std::size_t frame_body_limit)
    : header_limit_(header_limit),
      body_limit_(body_limit),
      frame_body_limit_(std::max(body_limit, frame_body_limit)),
      buffer_(header_limit + body_limit) {}

void RequestReader::next() {
    // Room for a frame is not kept for the requests after it.
    if (buffer_.size() <= header_limit_ + body_limit_) {
        if (buffer_.capacity() > header_limit_ + body_limit_) buffer_.shrink_to_fit();
        buffer_.max_size(header_limit_ + body_limit_);
    }
    auto& parser = parser_.emplace();
    parser.header_limit(static_cast<std::uint32_t>(header_limit_));
    // The larger limit until the request line is known (the parser checks a
    // declared length as it reads the header); set for the request below.
    parser.body_limit(frame_body_limit_);
    // Stops after the header, so that its framing is checked before any body is read.
    parser.eager(false);
    framing_checked_ = false;
}

Transport::Want RequestReader::step(Transport& connection, boost::system::error_code& ec) {
    auto& parser = *parser_;
    for (;;) {
        if (buffer_.size() > 0) {
            const auto used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
            } else if (!ec && parser.is_header_done() && !framing_checked_) {
                if (!plain_framing(parser.get())) {
                    ec = http::error::bad_transfer_encoding;
                    return Transport::Want::nothing;
                }
                framing_checked_ = true;
                if (frame_body_limit_ > body_limit_ && takes_frame_body(parser.get())) {
                    buffer_.max_size(header_limit_ + frame_body_limit_);
                } else {
                    parser.body_limit(body_limit_);
                    if (const auto length = parser.content_length(); length && *length > body_limit_) {
                        ec = http::error::body_limit;
                        return Transport::Want::nothing;
                    }
                }
                parser.eager(true);
                if (parser.is_done()) return Transport::Want::nothing;
                continue;
            } else if (ec || parser.is_done()) {
                return Transport::Want::nothing;
            } else if (used > 0) {
                continue;
            }
        }
        const std::size_t limit = buffer_.max_size() - buffer_.size();
        if (limit == 0) {
            ec = http::error::buffer_overflow;
            return Transport::Want::nothing;
        }
        const std::size_t room = std::min(std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()), limit);
        const auto space = buffer_.prepare(room);
        std::size_t got = 0;
        const auto want = connection.read(static_cast<char*>(space.data()), space.size(), got, ec);
        if (want != Transport::Want::nothing) return want;
        if (ec == boost::asio::error::eof) {
            // A request cut short is malformed; none at all is the usual end.
            if (parser.got_some()) {
                ec = {};
                parser.put_eof(ec);
                if (!ec) ec = http::error::partial_message;
            } else {
                ec = http::error::end_of_stream;
            }
            return Transport::Want::nothing;
        }
        if (ec) return Transport::Want::nothing;
        buffer_.commit(got);
    }
}

}  // namespace relay
