// A relay running in this process on a loopback port of its own, and a small
// blocking HTTP/1.1 client (TLS or plain) to talk to it through real sockets.
#pragma once

#include "redis_fixture.hpp"
#include "program.hpp"
#include "server/tls_context.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace relay::testing {

namespace beast = boost::beast;

// Made by the test CA fixture (see CMakeLists.txt).
inline std::string test_ca_dir() { return RELAY_TEST_CA_DIR; }

// Polls answer at once unless a test asks for them to be held.
inline RelayConfig test_config(std::uint64_t hold_ms = 0) {
    RelayConfig c;
    c.handler.hold_ms = hold_ms;
    c.handler.status_hold_ms = hold_ms;
    return c;
}

// With RELAY_TEST_REDIS=1 in the environment, every test relay keeps its
// sessions in one redis-server that the test program starts, each relay on
// an emptied database of its own (16 in turn), with one shared key file.
class SharedRedis {
public:
    static bool wanted() {
        const char* v = std::getenv("RELAY_TEST_REDIS");
        return v != nullptr && std::string_view(v) == "1";
    }
    static void use(RelayConfig& config) {
        static SharedRedis shared;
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
        std::filesystem::remove_all(dir_, ec);
    }
    RedisServer redis_;
    std::filesystem::path dir_;
    unsigned next_ = 0;
};

class TestRelay {
public:
    explicit TestRelay(RelayConfig config, bool tls = true) : config_(std::move(config)), tls_(tls) {
        if (!config_.redis && SharedRedis::wanted()) SharedRedis::use(config_);
        std::shared_ptr<net::ssl::context> ctx;
        if (tls) {
            auto made = make_tls_context(test_ca_dir() + "/server.pem", test_ca_dir() + "/server.key");
            if (!made) throw std::runtime_error(made.error());
            ctx = *made;
        }
        server_ = std::make_unique<Server>(config_, sessions_for(config_), ctx, log_);
        if (const auto opened = server_->open_store(); !opened) throw std::runtime_error(opened.error());
        const auto bound = server_->listen("127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error());
        port_ = bound->port();
        server_->set_public_origin(origin());
        thread_ = std::thread([this] { server_->run(); });
    }
    ~TestRelay() { stop(); }

    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    Server& server() { return *server_; }
    std::uint16_t port() const { return port_; }
    bool tls() const { return tls_; }
    std::string origin() const {
        return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
    }
    // The log, once stopped.
    std::string log() {
        stop();
        return log_.str();
    }

private:
    RelayConfig config_;
    bool tls_;
    std::ostringstream log_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct TestResponse {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    bool keep_alive = true;

    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One connection, kept alive across requests.
class Client {
public:
    explicit Client(const TestRelay& relay) : Client(relay.port(), relay.tls()) {}
    // A relay on 127.0.0.1:`port`, in this process or not.
    Client(std::uint16_t port, bool tls) : tls_(tls), ctx_(net::ssl::context::tls_client) {
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        if (tls_) {
            ctx_.load_verify_file(test_ca_dir() + "/ca.pem");
            ctx_.set_verify_mode(net::ssl::verify_peer);
            tls_stream_ = std::make_unique<net::ssl::stream<tcp::socket>>(io_, ctx_);
            SSL_set_tlsext_host_name(tls_stream_->native_handle(), "localhost");
            SSL_set1_host(tls_stream_->native_handle(), "localhost");
            tls_stream_->next_layer().connect(endpoint);
            tls_stream_->handshake(net::ssl::stream_base::client);
        } else {
            socket_ = std::make_unique<tcp::socket>(io_);
            socket_->connect(endpoint);
        }
    }

    TestResponse request(http::verb method, const std::string& target, std::optional<std::string> body = {},
                         const std::map<std::string, std::string>& headers = {}) {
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
        head_ = method == http::verb::head;
        auto res = raw(wire.str());
        head_ = false;
        return res;
    }

    TestResponse get(const std::string& target, const std::string& token = {}) {
        return request(http::verb::get, target, std::nullopt, bearer(token));
    }
    TestResponse post(const std::string& target, const std::string& body, const std::string& token = {}) {
        return request(http::verb::post, target, body, bearer(token));
    }

    // Sends bytes as they are without waiting for an answer.
    void send(const std::string& bytes) {
        if (tls_) {
            net::write(*tls_stream_, net::buffer(bytes));
        } else {
            net::write(*socket_, net::buffer(bytes));
        }
    }

    // Sends bytes as they are and reads one response.
    TestResponse raw(const std::string& bytes) {
        if (tls_) {
            net::write(*tls_stream_, net::buffer(bytes));
            return read(*tls_stream_);
        }
        net::write(*socket_, net::buffer(bytes));
        return read(*socket_);
    }

    // Reads one response to what send() sent.
    TestResponse response() { return tls_ ? read(*tls_stream_) : read(*socket_); }
    // Whether bytes of an answer have arrived (or the server closed), without
    // waiting. Over TLS the server may send more than answers (session
    // tickets): what counts is what TLS hands on.
    bool answered() {
        if (buffer_.size() > 0) return true;
        auto& socket = tls_ ? tls_stream_->next_layer() : *socket_;
        socket.non_blocking(true);
        boost::system::error_code ec;
        const auto got = tls_ ? tls_stream_->read_some(buffer_.prepare(4096), ec) : socket_->read_some(buffer_.prepare(4096), ec);
        buffer_.commit(got);
        socket.non_blocking(false);
        return buffer_.size() > 0 || (ec && ec != net::error::would_block);
    }

    // Whether the server has closed the connection (reads end of stream).
    bool closed_by_server() {
        char byte;
        boost::system::error_code ec;
        if (tls_) {
            tls_stream_->read_some(net::buffer(&byte, 1), ec);
        } else {
            socket_->read_some(net::buffer(&byte, 1), ec);
        }
        return ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset;
    }

private:
    static std::map<std::string, std::string> bearer(const std::string& token) {
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}};
    }

    template <class Stream>
    TestResponse read(Stream& stream) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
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

// A new session as the companion sees it, plus the phone's token from its URL.
struct TestSession {
    std::string id;
    std::string code;
    std::string companion_token;
    std::string phone_token;
    std::uint64_t expires_at = 0;
    std::string remote_url;

    std::string poll_target() const { return "/api/relay/poll?session=" + id; }
    std::string command_target() const { return "/api/relay/command?session=" + id; }
    std::string status_target() const { return "/api/relay/status?session=" + id; }
    std::string share_target(const std::string& phone) const {
        return "/api/relay/share?session=" + id + "&phone=" + phone;
    }
    std::string frame_target(const std::string& phone) const {
        return "/api/relay/frame?session=" + id + "&phone=" + phone;
    }
    // The companion's PUT of `bytes` into the slot of page `phone`, as sent.
    std::string frame_put(const std::string& phone, const std::string& bytes) const {
        return "PUT " + frame_target(phone) + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
               companion_token + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
    }
};

// A remote link's page address (before the "#") and its phone token (after it).
inline std::string page_of(const std::string& remote_url) { return remote_url.substr(0, remote_url.find('#')); }
inline std::string token_of(const std::string& remote_url) { return remote_url.substr(remote_url.find('#') + 1); }

inline TestSession create_session(Client& client) {
    const auto res = client.post("/api/relay/sessions", "{}");
    if (res.status / 100 != 2) throw std::runtime_error("session not created: " + std::to_string(res.status));
    const auto json = res.json();
    TestSession s;
    s.id = json.at("sessionId");
    s.code = json.at("code");
    s.companion_token = json.at("companionToken");
    s.expires_at = json.at("expiresAt");
    s.remote_url = json.at("remoteUrl");
    s.phone_token = s.remote_url.substr(s.remote_url.find('#') + 1);
    return s;
}

}  // namespace relay::testing
