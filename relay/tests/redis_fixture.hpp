// A real redis-server for a test: started on a free loopback port with a
// folder of its own (nothing saved to disk), stopped, stalled, killed and
// started again on the same port at the test's will, and asked directly
// (through a blocking connection of its own) what it holds.
#pragma once

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace relay::testing {

// A loopback port that nothing listens on right now.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

struct RedisLogin {
    std::string user;      // an extra ACL user with every right
    std::string password;  // that user's password, or the default user's without one
    bool persist = false;  // every write in an append-only file, so that a restart keeps it
    // A settings file read first (such as the deployment's own), under the
    // test's port, folder, log and login.
    std::filesystem::path config;
};

// The name the test's sentinels know their primary by.
inline constexpr std::string_view sentinel_primary_name = "vz-primary";

// What a server is among others: a replica of the server on `replica_of`,
// or a sentinel watching the primary on `sentinel_of` (quicker than the
// deployment's: a primary is judged down after half a second).
struct RedisRole {
    std::uint16_t replica_of = 0;
    std::uint16_t sentinel_of = 0;
};

class RedisServer {
public:
    explicit RedisServer(RedisLogin login = {}, RedisRole role = {}) : login_(std::move(login)), role_(role) {
        char pattern[] = "/tmp/relay-redis-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for redis-server");
        dir_ = pattern;
        // Another program may take the free port first; then try another.
        for (int attempt = 0;; ++attempt) {
            port_ = free_port();
            if (start_once()) break;
            if (attempt == 4) throw std::runtime_error("redis-server did not start: " + log_tail());
        }
    }
    ~RedisServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    // redis://[user:password@]127.0.0.1:port/db
    std::string url(unsigned db = 0) const {
        std::string credentials;
        if (!login_.password.empty()) credentials = login_.user + ":" + login_.password + "@";
        return "redis://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
    }
    bool running() const { return pid_ > 0; }

    // Starts it again on the same port after stop() or kill().
    void start() {
        if (pid_ > 0) return;
        if (!start_once()) throw std::runtime_error("redis-server did not start again: " + log_tail());
    }
    void stop() { end(SIGTERM); }
    void kill() { end(SIGKILL); }
    // Stalls it: connections stay open, nothing is answered.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // A command on a connection of the test's own, on database `db`; the
    // reply as text: a string, status or error as is, an integer in decimal,
    // nil as "(nil)", an array as its items joined by newlines.
    std::string command(std::initializer_list<std::string_view> args, unsigned db = 0) const {
        auto c = connect();
        if (!c) throw std::runtime_error("cannot reach redis-server");
        if (db != 0) run(c.get(), {"SELECT", std::to_string(db)});
        return run(c.get(), args);
    }

    // Whether `replicas` replicas are online (past their first transfer and
    // its first acknowledgement) and have a write made now, within
    // `timeout_ms` (the write and WAIT on one connection: WAIT counts the
    // replicas that have that connection's writes).
    bool replicated_to(int replicas, int timeout_ms = 200) const {
        auto c = connect();
        if (!c) return false;
        const auto info = run(c.get(), {"INFO", "replication"});
        int online = 0;
        for (std::size_t at = info.find("state=online"); at != std::string::npos; at = info.find("state=online", at + 1)) {
            ++online;
        }
        if (online < replicas) return false;
        run(c.get(), {"SET", "vz:test", "1"});
        return run(c.get(), {"WAIT", std::to_string(replicas), std::to_string(timeout_ms)}) == std::to_string(replicas);
    }

private:
    struct ContextFree {
        void operator()(redisContext* c) const { redisFree(c); }
    };
    using Context = std::unique_ptr<redisContext, ContextFree>;

    Context connect() const {
        const timeval timeout{0, 200'000};
        Context c(redisConnectWithTimeout("127.0.0.1", port_, timeout));
        if (!c || c->err != 0) return nullptr;
        redisSetTimeout(c.get(), timeval{5, 0});
        if (!login_.password.empty()) {
            if (login_.user.empty()) run(c.get(), {"AUTH", login_.password});
            else run(c.get(), {"AUTH", login_.user, login_.password});
        }
        return c;
    }

    static std::string text(const redisReply* r) {
        switch (r->type) {
        case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
        case REDIS_REPLY_NIL: return "(nil)";
        case REDIS_REPLY_ARRAY: {
            std::string out;
            for (std::size_t i = 0; i < r->elements; ++i) out += (i ? "\n" : "") + text(r->element[i]);
            return out;
        }
        default: return std::string(r->str, r->len);
        }
    }

    static std::string run(redisContext* c, std::initializer_list<std::string_view> args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> len;
        for (auto a : args) {
            argv.push_back(a.data());
            len.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data()));
        if (r == nullptr) throw std::runtime_error(std::string("redis-server did not answer: ") + c->errstr);
        std::string out = text(r);
        freeReplyObject(r);
        return out;
    }

    // A copy of the settings file in which the password of the login's user
    // is the test's (a user can be declared only once).
    std::filesystem::path settings_with_password() const {
        std::ifstream in(login_.config);
        if (!in) throw std::runtime_error("cannot read " + login_.config.string());
        const auto copy = dir_ / "redis.conf";
        std::ofstream out(copy);
        const std::string declaration = "user " + login_.user + " ";
        for (std::string line; std::getline(in, line);) {
            if (!login_.user.empty() && line.starts_with(declaration)) {
                std::string rewritten;
                std::size_t start = 0;
                while (start <= line.size()) {
                    auto end = line.find(' ', start);
                    if (end == std::string::npos) end = line.size();
                    const auto word = line.substr(start, end - start);
                    rewritten += (rewritten.empty() ? "" : " ") + (word.starts_with('>') ? ">" + login_.password : word);
                    start = end + 1;
                }
                line = rewritten;
            }
            out << line << '\n';
        }
        return copy;
    }

    // A sentinel's settings, written at its first start; it rewrites them
    // with what it learns, and reads them back when started again.
    std::vector<std::string> sentinel_args() const {
        const auto settings = dir_ / "sentinel.conf";
        if (!std::filesystem::exists(settings)) {
            const std::string name(sentinel_primary_name);
            std::ofstream out(settings);
            out << "sentinel monitor " << name << " 127.0.0.1 " << role_.sentinel_of << " 2\n"
                << "sentinel down-after-milliseconds " << name << " 500\n"
                << "sentinel failover-timeout " << name << " 5000\n";
        }
        return {"redis-server", settings.string(), "--sentinel", "--port", std::to_string(port_), "--bind",
                "127.0.0.1", "--dir", dir_.string(), "--logfile", (dir_ / "redis.log").string(), "--daemonize", "no"};
    }

    bool start_once() {
        if (role_.sentinel_of != 0) return launch(sentinel_args());
        std::vector<std::string> args{"redis-server"};
        if (!login_.config.empty()) args.push_back(login_.config.string());
        args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1",
                                      "--dir", dir_.string(), "--save", "", "--appendonly",
                                      login_.persist ? "yes" : "no", "--appendfsync", "always",
                                      "--logfile", (dir_ / "redis.log").string(), "--daemonize", "no"});
        if (!login_.config.empty()) {
            // The settings' own user and rights; only its password is the test's.
            args[1] = settings_with_password().string();
        } else if (!login_.password.empty()) {
            if (login_.user.empty()) {
                args.insert(args.end(), {"--requirepass", login_.password});
            } else {
                args.insert(args.end(), {"--user", login_.user, "on", ">" + login_.password, "~*", "&*", "+@all"});
            }
        }
        if (role_.replica_of != 0) args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(role_.replica_of)});
        // A replica (of this server, once it is one) is sent the data at once,
        // not after the 5 s that let several replicas share one transfer.
        args.insert(args.end(), {"--repl-diskless-sync-delay", "0"});
        return launch(std::move(args));
    }

    bool launch(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A child of our own that dies with the test program, however that
        // ends, and writes only to its log file.
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("cannot start redis-server");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execvp("redis-server", argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;  // it ended: most likely the port was taken
            }
            if (auto c = connect()) {
                try {
                    if (run(c.get(), {"PING"}) == "PONG") return true;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        end(SIGKILL);
        return false;
    }

    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

public:
    // What redis-server has logged, in all its runs.
    std::string log() const {
        std::ifstream in(dir_ / "redis.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string log_tail() const {
        std::ifstream in(dir_ / "redis.log");
        std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

    RedisLogin login_;
    RedisRole role_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace relay::testing
