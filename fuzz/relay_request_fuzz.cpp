// The relay's request handling on arbitrary bytes: the bytes are read as the
// server reads them (same limits), and each request that reads whole goes to
// the handler, against a fresh store holding one live session. Placeholders
// let the fuzzer reach the authorised paths: "{S}" becomes the session's id,
// "{C}" the companion's token, "{P}" the phone's token and "{K}" its code.
// Up to four requests run in turn on the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <nlohmann/json.hpp>

#include "logic/handler.hpp"
#include "logic/store.hpp"

namespace {

namespace http = boost::beast::http;

constexpr std::uint64_t now = 1'700'000'000'000;
constexpr std::string_view separator = "\n~~\n";

void check(bool condition) {
    if (!condition) std::abort();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

void check_response(const relay::Response& res, const relay::NewSession& session) {
    const auto status = res.result_int();
    check(status >= 200 && status <= 599);
    const auto type = res[http::field::content_type];
    if (std::string_view(type.data(), type.size()) == "application/json") {
        check(nlohmann::json::accept(res.body()));
    }
    // No request but the one that created it ever gets the companion's token back.
    check(res.body().find(session.companion_token) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::StoreLimits limits;
    limits.max_sessions = 4;
    relay::Store store(limits);
    const auto session = store.create("192.0.2.1", now);
    check(session.has_value());
    relay::MemorySlides slides(store, relay::SlideLimits{});
    relay::MemorySessions sessions(store, &slides);
    relay::Handler handler(sessions, slides, {"https://relay.test", 20000});

    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < 4 && !input.empty(); ++n) {
        const auto end = input.find(separator);
        std::string bytes(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + separator.size());
        replace_all(bytes, "{S}", session->id);
        replace_all(bytes, "{C}", session->companion_token);
        replace_all(bytes, "{P}", session->phone_token);
        replace_all(bytes, "{K}", session->code);

        http::request_parser<http::string_body> parser;
        parser.header_limit(8 * 1024);
        parser.body_limit(1024);
        parser.eager(true);
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(bytes), ec);
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        if (ec || !parser.is_done()) continue;

        auto reply = handler.handle(parser.get(), {"192.0.2.7", now + static_cast<std::uint64_t>(n)});
        if (reply.hold) {
            check(reply.hold->wait_ms <= 20000);
            check_response(handler.finish_poll(*reply.hold, false, now + 1000).response, *session);
        } else {
            check_response(reply.response, *session);
        }
        if (reply.log) {
            check(reply.log->find(session->companion_token) == std::string::npos &&
                  reply.log->find(session->phone_token) == std::string::npos);
        }
    }
    return 0;
}
