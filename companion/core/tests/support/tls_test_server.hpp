// A scriptable HTTPS/1.1 server on loopback for tests: it answers each request
// with the next queued reply, records every request it got, and counts the
// connections it accepted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace companion::testing {

struct RecordedRequest {
    std::string request_line;
    // Field names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
    std::string raw;           // bytes written as they are
    bool close_after = false;  // close the connection after writing
    bool silent = false;       // write nothing and hold the connection until the server stops
    std::uint64_t filler = 0;  // after `raw`, this many more body bytes, for as long as the client takes them

    // A head announcing `announced` body bytes, which then stream until the
    // client stops reading them.
    static ScriptedReply endless_body(int status, std::uint64_t announced);

    // A complete response with a Content-Length.
    static ScriptedReply http(int status, std::string body, std::string reason = "Reason");
    // A head announcing `announced` body bytes, then only `body`, then a close.
    static ScriptedReply broken_body(std::string body, std::size_t announced);
    static ScriptedReply no_answer();
};

class TlsTestServer {
public:
    // Serves on 127.0.0.1 with a port chosen by the system.
    TlsTestServer(const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;

    // Requests for which nothing is queued get a 500 reply.
    void enqueue(ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;
    int connections() const;
    // Filler body bytes written so far.
    std::uint64_t filler_written() const;
    // Connections whose TLS handshake failed.
    int failed_handshakes() const;

private:
    void accept_loop();
    void serve(int socket, int connection);

    struct Context;
    std::unique_ptr<Context> context_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ScriptedReply> replies_;
    std::vector<RecordedRequest> requests_;
    int connections_ = 0;
    std::uint64_t filler_written_ = 0;
    int failed_handshakes_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens: bound without listening for as
// long as this lives, so connections to it are refused and no other program
// can take it meanwhile.
class UnusedPort {
public:
    UnusedPort();
    ~UnusedPort();
    UnusedPort(const UnusedPort&) = delete;
    UnusedPort& operator=(const UnusedPort&) = delete;
    std::uint16_t number() const { return number_; }

private:
    int socket_ = -1;
    std::uint16_t number_ = 0;
};

}  // namespace companion::testing
