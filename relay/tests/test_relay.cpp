/*
 * Runs a relay Server on a background thread inside the test process and talks to it through
 * blocking sockets. The TestRelay constructor picks a Redis database if the environment asks for
 * one, loads the TLS files, opens the store, binds a port and only then starts the thread; stop()
 * ends the run and may be called again. A Client wraps one connection, and its request helpers
 * funnel through raw(), which writes bytes and parses one response. Bytes that arrive beyond a
 * response stay in the connection's buffer, which answered() also fills, so the next read picks
 * them up.
 */
#include "test_relay.hpp"

#include "redis_fixture.hpp"
#include "server/tls_context.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <stdlib.h>

namespace relay::testing {
namespace {

class SharedRedis {
public:
    static void use(RelayConfig& config) {
        // Built on the first call and kept until the program exits, so a run that does not ask for
        // Redis pays nothing for it.
        static SharedRedis shared;
        // The counter wraps over databases 0 to 15: the 17th relay gets database 0 again, and the
        // flush below empties what the first one left there.
        const unsigned db = shared.next_++ % 16;
        shared.redis_.command({"FLUSHDB"}, db);
        config.redis = redis::parse_url(shared.redis_.url(db)).value();
        config.key_file = shared.dir_ / "key";
    }

private:
    SharedRedis() {
        char pattern[] = "/tmp/relay-test-key-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for the key");
        dir_ = pattern;
    }
    ~SharedRedis() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(dir_, ec);
    }
    RedisServer redis_;
    std::filesystem::path dir_;
    unsigned next_ = 0;
};

std::map<std::string, std::string> bearer(const std::string& token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
}

}  // namespace

bool shared_redis_wanted() {
    const char* v = std::getenv("RELAY_TEST_REDIS");
    return v != nullptr && std::string_view(v) == "1";
}

TestRelay::TestRelay(RelayConfig config, bool tls) : config_(std::move(config)), tls_(tls) {
    // A config that already names a Redis keeps its own, whatever the environment says.
    if (!config_.redis && shared_redis_wanted()) SharedRedis::use(config_);
    std::shared_ptr<net::ssl::context> ctx;
    if (tls) {
        auto made = make_tls_context(test_ca_dir() + "/server.pem", test_ca_dir() + "/server.key");
        if (!made) throw std::runtime_error(made.error());
        ctx = *made;
    }
    server_ = std::make_unique<Server>(config_, sessions_for(config_), ctx, log_);
    if (const auto opened = server_->open_store(); !opened) throw std::runtime_error(opened.error());
    // Port 0 lets the system pick a free port; the real one is read back from the result.
    const auto bound = server_->listen("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error());
    port_ = bound->port();
    // The origin contains the port, so it can be set only after the bind. Doing it before the
    // thread starts means nothing else is using the server yet.
    server_->set_public_origin(origin());
    thread_ = std::thread([this] { server_->run(); });
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() {
    // After the first join the thread is no longer joinable, so log() followed by the destructor
    // stops the server just once.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

struct Client::Connection {
    Connection(std::uint16_t port, bool tls) : tls_(tls), ctx_(net::ssl::context::tls_client) {
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        if (tls_) {
            ctx_.load_verify_file(test_ca_dir() + "/ca.pem");
            ctx_.set_verify_mode(net::ssl::verify_peer);
            tls_stream_ = std::make_unique<net::ssl::stream<tcp::socket>>(io_, ctx_);
            // This sends the name to the server; the next call makes certificate verification
            // check it.
            SSL_set_tlsext_host_name(tls_stream_->native_handle(), "localhost");
            SSL_set1_host(tls_stream_->native_handle(), "localhost");
            tls_stream_->next_layer().connect(endpoint);
            tls_stream_->handshake(net::ssl::stream_base::client);
        } else {
            socket_ = std::make_unique<tcp::socket>(io_);
            socket_->connect(endpoint);
        }
    }

    template <class Stream>
    TestResponse read(Stream& stream) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        // A response to HEAD may announce a length but carries no body. Without the skip the
        // parser would wait for bytes that do not come.
        parser.skip(head_);
        http::read(stream, buffer_, parser);
        const auto& res = parser.get();
        TestResponse out;
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
        out.keep_alive = res.keep_alive();
        for (const auto& field : res) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A field that occurs twice keeps its last value.
            out.headers[name] = std::string(field.value());
        }
        return out;
    }

    bool tls_;
    bool head_ = false;
    net::io_context io_;
    net::ssl::context ctx_;
    std::unique_ptr<net::ssl::stream<tcp::socket>> tls_stream_;
    std::unique_ptr<tcp::socket> socket_;
    beast::flat_buffer buffer_;
};

Client::Client(const TestRelay& relay) : Client(relay.port(), relay.tls()) {}

Client::Client(std::uint16_t port, bool tls) : c_(std::make_unique<Connection>(port, tls)) {}

Client::~Client() = default;

TestResponse Client::request(http::verb method, const std::string& target, std::optional<std::string> body,
                             const std::map<std::string, std::string>& headers) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) req.set(name, value);
    if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = *body;
    }
    req.prepare_payload();
    std::ostringstream wire;
    wire << req;
    // Set before raw(), because read() looks at it when it builds the parser.
    c_->head_ = method == http::verb::head;
    auto res = raw(wire.str());
    c_->head_ = false;
    return res;
}

TestResponse Client::get(const std::string& target, const std::string& token) {
    return request(http::verb::get, target, std::nullopt, bearer(token));
}

TestResponse Client::post(const std::string& target, const std::string& body, const std::string& token) {
    return request(http::verb::post, target, body, bearer(token));
}

void Client::send(const std::string& bytes) {
    if (c_->tls_) {
        net::write(*c_->tls_stream_, net::buffer(bytes));
    } else {
        net::write(*c_->socket_, net::buffer(bytes));
    }
}

TestResponse Client::raw(const std::string& bytes) {
    send(bytes);
    return response();
}

TestResponse Client::response() { return c_->tls_ ? c_->read(*c_->tls_stream_) : c_->read(*c_->socket_); }

bool Client::answered() {
    auto& buffer = c_->buffer_;
    if (buffer.size() > 0) return true;
    auto& socket = c_->tls_ ? c_->tls_stream_->next_layer() : *c_->socket_;
    // Non-blocking, so that read_some returns would_block when nothing is there. Blocking mode is
    // restored below for the other calls.
    socket.non_blocking(true);
    boost::system::error_code ec;
    const auto got = c_->tls_ ? c_->tls_stream_->read_some(buffer.prepare(4096), ec)
                              : c_->socket_->read_some(buffer.prepare(4096), ec);
    buffer.commit(got);
    socket.non_blocking(false);
    // An error other than would_block means the connection has ended, which counts as an answer
    // too.
    return buffer.size() > 0 || (ec && ec != net::error::would_block);
}

bool Client::closed_by_server() {
    char byte;
    boost::system::error_code ec;
    if (c_->tls_) {
        c_->tls_stream_->read_some(net::buffer(&byte, 1), ec);
    } else {
        c_->socket_->read_some(net::buffer(&byte, 1), ec);
    }
    // The end shows up as eof after an orderly close, as stream_truncated when TCP ends without
    // the TLS closing message, or as a reset. A byte that arrives instead gives false.
    return ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset;
}

}  // namespace relay::testing
