/*
 * Cuts blocks out of a sample nginx configuration, adapts their server lines, and runs nginx on a
 * configuration built around such text. The sample functions work on text alone; their results can
 * go into the http block that the constructor takes. The constructor writes the file, spawns nginx
 * and returns once the port accepts a connection, so a finished object has a running child. The
 * destructor stops that child before it removes the folder.
 */
#include "nginx_process.hpp"

#include "redis_fixture.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern char** environ;

namespace vavezev::faults {
namespace {

// A file that cannot be opened reads as an empty string; for a sample, block() then throws because
// it finds no head.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The block that starts at `head` ("upstream vavezev_relays {"), braces balanced.
std::string block(const std::string& text, const std::string& head) {
    const auto start = text.find(head);
    if (start == std::string::npos) throw std::runtime_error("no '" + head + "' in the nginx sample");
    int depth = 0;
    // The search meets the brace inside `head` first, so depth goes to 1 there; for "a { b { } }"
    // it runs 1, 2, 1, 0 and the text ends at the last brace. Braces in comments count too.
    for (auto i = text.find('{', start); i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) return text.substr(start, i + 1 - start);
    }
    throw std::runtime_error("unbalanced '" + head + "' in the nginx sample");
}

}  // namespace

std::string sample_upstream(const std::filesystem::path& sample, const std::string& servers) {
    auto upstream = block(read(sample), "upstream vavezev_relays {");
    // Takes out each server line with the line break before it and keeps other directives. "{\n
    // server a:1;\n  keepalive 8;\n}" with "server b:2;" becomes "{\nserver b:2;\n  keepalive
    // 8;\n}".
    upstream = std::regex_replace(upstream, std::regex(R"(\n\s*server [^;]*;)"), "");
    upstream.insert(upstream.find('{') + 1, "\n" + servers);
    return upstream;
}

std::string sample_upstream_on(const std::filesystem::path& sample, const std::vector<std::uint16_t>& ports) {
    const auto upstream = block(read(sample), "upstream vavezev_relays {");
    const std::regex server(R"((\n\s*server [^:;\s]+:)(\d+))");
    std::string out;
    std::size_t next = 0;
    auto rest = upstream.cbegin();
    for (std::sregex_iterator it(upstream.begin(), upstream.end(), server), end; it != end; ++it, ++next) {
        if (next == ports.size()) throw std::runtime_error("the nginx sample has more servers than ports given");
        out.append(rest, (*it)[2].first);
        out += std::to_string(ports[next]);
        rest = (*it)[2].second;
    }
    if (next != ports.size()) throw std::runtime_error("the nginx sample has fewer servers than ports given");
    out.append(rest, upstream.cend());
    return out;
}

std::string sample_location(const std::filesystem::path& sample) { return block(read(sample), "location / {"); }

NginxProcess::NginxProcess(const std::string& http_block, std::uint16_t port) {
    char pattern[] = "/tmp/relay-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for nginx");
    dir_ = pattern;
    // nginx's workers may run as another user; they only need to pass through.
    std::filesystem::permissions(dir_, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    // A port found free can be taken before nginx binds it, so up to five are tried. A port the
    // caller fixed gets one attempt.
    for (int attempt = 0; attempt < (port != 0 ? 1 : 5); ++attempt) {
        port_ = port != 0 ? port : relay::testing::free_port();
        std::string http = http_block;
        for (auto at = http.find("@PORT@"); at != std::string::npos; at = http.find("@PORT@")) {
            http.replace(at, 6, std::to_string(port_));
        }
        const auto d = dir_.string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before nginx reads it. "daemon off" keeps nginx the direct child, so pid_
        // stays valid for waitpid and signals.
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
            << "events { worker_connections 512; }\n"
            << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
            << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n" << http << "\n}\n";
        std::vector<std::string> args{"nginx", "-p", d, "-c", d + "/nginx.conf"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot run nginx (is it installed?)");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Returns 0 while nginx runs. Once it is reaped, pid_ is cleared so that no signal
            // goes to a number the system may reuse.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // ended: a bad configuration, or the port was taken
            }
            if (accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running after ten seconds without accepting: it is ended before the next attempt
        // rewrites its configuration.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    throw std::runtime_error("nginx did not start: " + error_log());
}

NginxProcess::~NginxProcess() {
    if (pid_ > 0) {
        // Fast shutdown: open connections are closed at once.
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string NginxProcess::error_log() const { return read(dir_ / "error.log"); }

}  // namespace vavezev::faults
