// A relay running in this process on a loopback port of its own, and a small
// blocking HTTP/1.1 client (TLS or plain) to talk to it through real sockets.
// Built once, in the test support library (test_relay.cpp): each test file
// that includes this needs none of the TLS and HTTP templates behind it.
#pragma once

#include "program.hpp"
#include "test_ca_dir.hpp"

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace relay::testing {

namespace beast = boost::beast;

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
bool shared_redis_wanted();

class TestRelay {
public:
    explicit TestRelay(RelayConfig config, bool tls = true);
    ~TestRelay();

    void stop();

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
    explicit Client(const TestRelay& relay);
    // A relay on 127.0.0.1:`port`, in this process or not.
    Client(std::uint16_t port, bool tls);
    ~Client();

    TestResponse request(boost::beast::http::verb method, const std::string& target,
                         std::optional<std::string> body = {}, const std::map<std::string, std::string>& headers = {});
    TestResponse get(const std::string& target, const std::string& token = {});
    TestResponse post(const std::string& target, const std::string& body, const std::string& token = {});

    // Sends bytes as they are without waiting for an answer.
    void send(const std::string& bytes);
    // Sends bytes as they are and reads one response.
    TestResponse raw(const std::string& bytes);
    // Reads one response to what send() sent.
    TestResponse response();
    // Whether bytes of an answer have arrived (or the server closed), without
    // waiting. Over TLS the server may send more than answers (session
    // tickets): what counts is what TLS hands on.
    bool answered();
    // Whether the server has closed the connection (reads end of stream).
    bool closed_by_server();

private:
    struct Connection;
    std::unique_ptr<Connection> c_;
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
