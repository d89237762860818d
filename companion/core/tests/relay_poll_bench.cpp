// Times poll requests against the loopback TLS test server: on the session's
// one connection, and with a new client (a new connection) for each poll.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "core/relay_client.hpp"
#include "support/tls_test_server.hpp"

namespace {

// Measures how long a poll takes over a reused connection and over a new one. main starts a
// loopback server and builds clients with the test root certificate; run then queues a reply, gets
// a client, times the poll and keeps the microseconds, once for each requested poll. report sorts
// these times and prints percentiles. A failed poll inside run ends the program with status 1.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void report(const char* name, std::vector<double>& micros) {
    std::ranges::sort(micros);
    // The index is rounded down: with 300 values at(0.5) reads index 149 and at(0.99) index 296.
    // The vector must not be empty; main refuses counts below 1.
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("%s: %zu polls, median %.0f us, p90 %.0f us, p99 %.0f us\n", name, micros.size(), at(0.5), at(0.9),
                at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    using companion::testing::ScriptedReply;
    const int polls = argc > 1 ? std::atoi(argv[1]) : 300;
    if (polls <= 0) {
        std::fprintf(stderr, "usage: %s [polls]\n", argv[0]);
        return 2;
    }
    const std::string dir = COMPANION_TEST_CA_DIR;
    companion::testing::TlsTestServer server(dir + "/server.pem", dir + "/server.key");
    const std::string roots = read_file(dir + "/ca.pem");
    const companion::CloudSession session{"bench", "CODE", "token", 1, "u"};

    const auto run = [&](const char* name, const std::function<companion::HttpsRelayClient*()>& client_for_poll) {
        std::vector<double> micros;
        for (int i = 0; i < polls; ++i) {
            // Queued before the clock starts, so that only the poll itself is timed.
            server.enqueue(ScriptedReply::http(200, R"({"command":null,"expiresAt":1})"));
            auto* client = client_for_poll();
            const auto start = std::chrono::steady_clock::now();
            const auto reply = client->poll(session);
            const auto end = std::chrono::steady_clock::now();
            if (!reply) {
                std::fprintf(stderr, "poll failed: %s\n", reply.error().c_str());
                std::exit(1);
            }
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        report(name, micros);
    };

    companion::HttpsRelayClient shared(server.origin(), std::make_unique<companion::HttpsClient>(roots));
    static_cast<void>(shared.poll(session));  // opens the connection
    run("one connection", [&] { return &shared; });
    std::unique_ptr<companion::HttpsRelayClient> fresh;
    run("new connection per poll", [&] {
        // The client is made, and the previous one destroyed, before the clock starts. It connects
        // during its poll, so the connection set-up is part of the measured time.
        fresh = std::make_unique<companion::HttpsRelayClient>(server.origin(),
                                                              std::make_unique<companion::HttpsClient>(roots));
        return fresh.get();
    });
    std::printf("connections accepted: %d\n", server.connections());
    return 0;
}
