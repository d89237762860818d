// Clients that hold the relay's connections without finishing a request, and
// hostile requests, all while a companion's poll is held open: the relay drops
// the slow ones by its timeouts and the waiting poll still gets its command.
#include "test_relay.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto give_up_after = 20s;

struct SlowCase {
    const char* name;
    bool handshake;       // start TLS at all
    std::string prefix;   // sent at once after the handshake
    char dribble;         // then sent one byte at a time; 0: nothing more
};

// One client that connects and then sends as little as it can. Its thread
// notes when the relay drops the connection (the socket reads its end or a
// write fails), and gives up after `give_up_after`.
class SlowClient {
public:
    SlowClient(std::uint16_t port, SlowCase c)
        : case_(std::move(c)), ctx_(net::ssl::context::tls_client), stream_(io_, ctx_) {
        stream_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        if (case_.handshake) {
            ctx_.set_verify_mode(net::ssl::verify_none);
            stream_.handshake(net::ssl::stream_base::client);
            if (!case_.prefix.empty()) net::write(stream_, net::buffer(case_.prefix));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClient() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    const SlowCase& slow_case() const { return case_; }
    // Waits for the client's thread to end; true when the relay dropped it.
    bool dropped() {
        if (thread_.joinable()) thread_.join();
        return dropped_;
    }

private:
    void run() {
        const auto end = std::chrono::steady_clock::now() + give_up_after;
        const int fd = stream_.next_layer().native_handle();
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (case_.dribble != 0) {
                boost::system::error_code ec;
                net::write(stream_, net::buffer(&case_.dribble, 1), ec);
                if (ec) {
                    dropped_ = true;
                    return;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                // The relay spoke first: it only ever does so to close the line.
                dropped_ = true;
                return;
            }
        }
    }

    SlowCase case_;
    net::io_context io_;
    net::ssl::context ctx_;
    net::ssl::stream<tcp::socket> stream_;
    std::atomic<bool> stop_{false};
    bool dropped_ = false;
    std::thread thread_;
};

TEST(HostileClients, SlowAndHostileRequestsAreDroppedWhileAHeldPollStillGetsItsCommand) {
    auto config = test_config(10'000);
    config.handshake_timeout = 1500ms;
    config.header_timeout = 1500ms;
    config.body_timeout = 1500ms;
    TestRelay relay(config);
    Client companion(relay);
    const auto s = create_session(companion);

    const std::vector<SlowCase> slow_cases{
        {"connects and never starts TLS", false, "", 0},
        {"starts TLS and sends nothing", true, "", 0},
        {"dribbles a header field", true, "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", 'a'},
        {"dribbles the request line", true, "GET /", 'a'},
        {"dribbles a body", true,
         "POST /api/relay/pair HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: 1000\r\n\r\n{\"code\":\"",
         'A'},
    };
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int copy = 0; copy < 4; ++copy) {
        for (const auto& c : slow_cases) slow.push_back(std::make_unique<SlowClient>(relay.port(), c));
    }

    // The companion's poll waits on the relay while the slow clients hang on.
    auto held = std::async(std::launch::async, [&] { return companion.get(s.poll_target(), s.companion_token); });

    struct Hostile {
        const char* name;
        http::verb method;
        std::string target;
        std::optional<std::string> body;
        std::string token;
        int status;
    };
    const std::string guessed_token(s.companion_token.size(), 'A');
    const std::vector<Hostile> hostile{
        {"guessed companion token", http::verb::get, s.poll_target(), std::nullopt, guessed_token, 401},
        {"guessed phone token", http::verb::post, s.command_target(), R"({"action":"next"})", guessed_token, 401},
        {"unknown session", http::verb::get, "/api/relay/poll?session=AAAAAAAAAAAAAAAAAAAAAA", std::nullopt,
         s.companion_token, 401},
        {"malformed command", http::verb::post, s.command_target(), R"({"action":["next"]})", s.phone_token, 400},
        {"guessed pairing code", http::verb::post, "/api/relay/pair", R"({"code":"QQQQQQ"})", "", 404},
        {"session id that is a path", http::verb::get, "/api/relay/poll?session=..%2F..%2Fetc%2Fpasswd", std::nullopt,
         s.companion_token, 401},
    };
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.name);
        Client client(relay);
        std::map<std::string, std::string> headers;
        if (!h.token.empty()) headers["Authorization"] = "Bearer " + h.token;
        EXPECT_EQ(client.request(h.method, h.target, h.body, headers).status, h.status);
    }
    {
        SCOPED_TRACE("oversized header");
        Client client(relay);
        EXPECT_EQ(client.raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'b') + "\r\n\r\n").status,
                  431);
    }
    // None of that reached the waiting poll.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

    Client phone(relay);
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"next"})", s.phone_token).status, 202);
    ASSERT_EQ(held.wait_for(give_up_after), std::future_status::ready);
    const auto answer = held.get();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json().at("command"), "next");

    for (auto& client : slow) {
        SCOPED_TRACE(client->slow_case().name);
        EXPECT_TRUE(client->dropped());
    }
    // The session is still served after all of it.
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"previous"})", s.phone_token).status, 202);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "previous");
}

}  // namespace
}  // namespace relay::testing
