// A presenter's taps through a running relay while someone floods it: the
// companion core creates a session and polls it (held polls) as the
// application does; a scripted phone on another loopback address sends
// "next" at random intervals; each tap's time runs from just before the
// phone's request to the companion's poll returning it. Meanwhile flood
// threads attack the same relay (the taps begin once the flood has gone
// through all its addresses once), and a second presenter tries to start a
// session in the middle of it.
//
//   flood_taps ORIGIN CA_PEM FLOOD SIZE TAPS
//     FLOOD quiet     no flood
//           guesses   wrong pairing codes, each from the next of SIZE forwarded
//                     addresses (X-Forwarded-For; the relay runs with --trust-proxy)
//           sessions  session creations, each from the next of SIZE forwarded addresses
//           sockets   SIZE connections from 127.0.0.9 that never send a byte
//           held      SIZE phone fetches held open at once by the sessions of 32
//                     forwarded addresses (one each), each made again as soon as
//                     the relay answers it
//
// Prints one JSON line. bench/floods runs every flood against a fresh relay.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/https_client.hpp"
#include "core/relay_client.hpp"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "flood_taps: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One kept-alive TLS connection from a loopback address of our choosing,
// made again whenever the relay closes it.
class Connection {
public:
    Connection(net::ssl::context& ctx, std::uint16_t port, std::string source)
        : ctx_(ctx), port_(port), source_(std::move(source)) {}

    // The status, or 0 when the request could not be made.
    int request(http::verb method, const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers = {}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (!stream_) open();
                http::request<http::string_body> req{method, target, 11};
                req.set(http::field::host, "localhost");
                for (const auto& [name, value] : headers) req.set(name, value);
                if (!body.empty()) {
                    req.set(http::field::content_type, "application/json");
                    req.body() = body;
                }
                req.prepare_payload();
                http::write(*stream_, req);
                http::response<http::string_body> res;
                http::read(*stream_, buffer_, res);
                last_body = res.body();
                if (!res.keep_alive()) stream_.reset();
                return static_cast<int>(res.result_int());
            } catch (const std::exception&) {
                stream_.reset();
            }
        }
        return 0;
    }
    std::string last_body;

private:
    void open() {
        buffer_.clear();
        stream_ = std::make_unique<net::ssl::stream<tcp::socket>>(io_, ctx_);
        auto& socket = stream_->next_layer();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(net::ip::make_address(source_), 0));
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        socket.set_option(tcp::no_delay(true));
        SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
        stream_->handshake(net::ssl::stream_base::client);
    }

    net::ssl::context& ctx_;
    std::uint16_t port_;
    std::string source_;
    net::io_context io_;
    std::unique_ptr<net::ssl::stream<tcp::socket>> stream_;
    boost::beast::flat_buffer buffer_;
};

std::string forwarded_address(std::uint64_t i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

struct FloodStats {
    std::atomic<std::uint64_t> sent{0};  // requests made, or sockets opened
    std::mutex mutex;
    std::map<std::string, std::uint64_t> statuses;  // HTTP status ("0": no answer), or how sockets fared
};

// Until `stop`: `size` connections from 127.0.0.8 each holding a phone's
// fetch of a slide of one of 32 sessions (one per forwarded address, as
// behind a proxy); a fetch the relay answers, or a connection it closes or
// refuses, is made again at once.
void hold_fetches(std::uint64_t size, std::uint16_t port, net::ssl::context& ctx, std::atomic<bool>& stop,
                  FloodStats& stats) {
    Connection maker(ctx, port, "127.0.0.8");
    std::vector<std::pair<std::string, std::string>> sessions;  // id, phone token
    for (std::uint64_t a = 0; a < 32; ++a) {
        if (maker.request(http::verb::post, "/api/relay/sessions", "{}", {{"X-Forwarded-For", forwarded_address(a)}}) !=
            201) {
            continue;
        }
        const auto made = nlohmann::json::parse(maker.last_body);
        const std::string remote = made.at("remoteUrl");
        sessions.emplace_back(made.at("sessionId"), remote.substr(remote.find('#') + 1));
    }
    if (sessions.empty()) die("the held flood made no session");
    net::io_context io;
    using Stream = net::ssl::stream<tcp::socket>;
    std::vector<std::unique_ptr<Stream>> held(size);
    std::map<std::string, std::uint64_t> mine;
    const auto open = [&](std::uint64_t i) {
        held[i].reset();
        auto stream = std::make_unique<Stream>(io, ctx);
        boost::system::error_code ec;
        auto& socket = stream->next_layer();
        socket.open(tcp::v4(), ec);
        if (!ec) socket.bind(tcp::endpoint(net::ip::make_address("127.0.0.8"), 0), ec);
        if (!ec) socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
        if (!ec) stream->handshake(net::ssl::stream_base::client, ec);
        const auto& [id, token] = sessions[i % sessions.size()];
        const std::string fetch = "GET /api/relay/frame?session=" + id + "&phone=p" + std::to_string(i % 3) +
                                  " HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: " +
                                  forwarded_address(i % sessions.size()) + "\r\nAuthorization: Bearer " + token +
                                  "\r\n\r\n";
        if (!ec) net::write(*stream, net::buffer(fetch), ec);
        ++stats.sent;
        if (ec) {
            ++mine["refused"];
            return;
        }
        held[i] = std::move(stream);
    };
    for (std::uint64_t i = 0; i < size && !stop; ++i) open(i);
    while (!stop) {
        for (std::uint64_t i = 0; i < size && !stop; ++i) {
            if (held[i]) {
                boost::system::error_code ec;
                if (held[i]->next_layer().available(ec) == 0 && !ec) continue;
                http::response<http::string_body> res;
                boost::beast::flat_buffer buffer;
                http::read(*held[i], buffer, res, ec);
                ++mine[ec ? "closed" : std::to_string(res.result_int())];
            }
            open(i);
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(stats.mutex);
    for (const auto& [status, n] : mine) stats.statuses[status] += n;
}

// Runs until `stop`: the attack of `kind`, in `threads` threads.
std::vector<std::thread> start_flood(const std::string& kind, std::uint64_t size, std::uint16_t port,
                                     net::ssl::context& ctx, std::atomic<bool>& stop, FloodStats& stats) {
    std::vector<std::thread> threads;
    if (kind == "quiet") return threads;
    if (kind == "sockets") {
        threads.emplace_back([size, port, &stop, &stats] {
            net::io_context io;
            std::vector<std::unique_ptr<tcp::socket>> sockets;
            std::uint64_t refused = 0;
            for (std::uint64_t i = 0; i < size && !stop; ++i) {
                auto s = std::make_unique<tcp::socket>(io);
                boost::system::error_code ec;
                s->open(tcp::v4(), ec);
                s->bind(tcp::endpoint(net::ip::make_address("127.0.0.9"), 0), ec);
                s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
                if (ec) ++refused;
                sockets.push_back(std::move(s));
                ++stats.sent;
            }
            // Connected ones are held, silent, until the end; the relay may close them.
            while (!stop) std::this_thread::sleep_for(50ms);
            std::lock_guard lock(stats.mutex);
            stats.statuses["not connected"] += refused;
            stats.statuses["connected"] += sockets.size() - refused;
        });
        return threads;
    }
    if (kind == "held") {
        threads.emplace_back([size, port, &ctx, &stop, &stats] { hold_fetches(size, port, ctx, stop, stats); });
        return threads;
    }
    const bool guesses = kind == "guesses";
    if (!guesses && kind != "sessions") die("unknown flood " + kind);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([=, &ctx, &stop, &stats] {
            Connection c(ctx, port, "127.0.0.8");
            std::map<int, std::uint64_t> mine;
            while (!stop) {
                const auto i = stats.sent++;
                const std::map<std::string, std::string> from{{"X-Forwarded-For", forwarded_address(i % size)}};
                const int status = guesses ? c.request(http::verb::post, "/api/relay/pair", R"({"code":"22222A"})", from)
                                           : c.request(http::verb::post, "/api/relay/sessions", "{}", from);
                ++mine[status];
            }
            std::lock_guard lock(stats.mutex);
            for (const auto& [status, n] : mine) stats.statuses[std::to_string(status)] += n;
        });
    }
    return threads;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) die("usage: flood_taps ORIGIN CA_PEM FLOOD SIZE TAPS");
    const std::string origin = argv[1];
    const std::string roots = read_file(argv[2]);
    const std::string kind = argv[3];
    const auto size = std::strtoull(argv[4], nullptr, 10);
    const int taps = std::atoi(argv[5]);
    const auto colon = origin.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::atoi(origin.c_str() + colon + 1));

    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(argv[2]);
    ctx.set_verify_mode(net::ssl::verify_peer);

    // The presenter's session, made before the flood.
    companion::HttpsRelayClient companion(origin, std::make_unique<companion::HttpsClient>(roots));
    const auto session = companion.create_session();
    if (!session) die("no session: " + session.error());
    const std::string phone_token = session->remoteUrl.substr(session->remoteUrl.find('#') + 1);

    std::mutex mutex;
    std::condition_variable picked;
    int taken = 0;
    Clock::time_point taken_at;
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        while (polling) {
            const auto polled = companion.poll(*session);
            if (polled && polled->command) {
                std::lock_guard lock(mutex);
                ++taken;
                taken_at = Clock::now();
                picked.notify_all();
            } else if (!polled) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });

    std::atomic<bool> stop{false};
    FloodStats stats;
    auto flood = start_flood(kind, size, port, ctx, stop, stats);
    // The taps begin once the flood has gone through all its addresses (or
    // opened all its sockets) once, or after a minute and a half.
    const auto flood_start = Clock::now();
    while (kind != "quiet" && stats.sent < size && Clock::now() - flood_start < 90s) std::this_thread::sleep_for(50ms);
    const double ramp_s = std::chrono::duration<double>(Clock::now() - flood_start).count();

    // A second presenter starts a session in the middle of the flood.
    companion::HttpsRelayClient latecomer(origin, std::make_unique<companion::HttpsClient>(roots));
    const auto late = latecomer.create_session();
    const std::string late_result = late ? "created" : late.error();

    Connection phone(ctx, port, "127.0.0.3");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_ms(20, 60);
    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < taps; ++i) {
        const auto start = Clock::now();
        const int status = phone.request(http::verb::post, "/api/relay/command?session=" + session->sessionId,
                                         R"({"action":"next"})", {{"Authorization", "Bearer " + phone_token}});
        std::unique_lock lock(mutex);
        const bool ok = status == 202 && picked.wait_for(lock, 10s, [&] { return taken > i; });
        if (ok) {
            latencies.push_back(std::chrono::duration<double, std::milli>(taken_at - start).count());
        } else {
            ++lost;
            taken = i + 1;  // the next tap waits for its own
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    }

    stop = true;
    for (auto& t : flood) t.join();
    // The poll ends at the next command or hold: send one to let it go.
    polling = false;
    phone.request(http::verb::post, "/api/relay/command?session=" + session->sessionId, R"({"action":"next"})",
                  {{"Authorization", "Bearer " + phone_token}});
    poller.join();

    std::string statuses;
    for (const auto& [status, n] : stats.statuses) {
        if (!statuses.empty()) statuses += ',';
        statuses += "\"" + status + "\":" + std::to_string(n);
    }
    std::printf("{\"flood\":\"%s\",\"size\":%llu,\"taps\":%zu,\"lost\":%d,\"p50_ms\":%.2f,\"p99_ms\":%.2f,"
                "\"max_ms\":%.2f,\"ramp_s\":%.1f,\"flood_statuses\":{%s},\"second_presenter\":\"%s\"}\n",
                kind.c_str(), static_cast<unsigned long long>(size), latencies.size(), lost,
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), ramp_s,
                statuses.c_str(), late_result.c_str());
    return 0;
}
