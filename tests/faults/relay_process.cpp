/*
 * Spawns the relay with its standard error on a pipe and reads that pipe until the log names the
 * port the system picked. The constructor returns only then, so port() is usable at once. kill()
 * ends and reaps the child; the failed start and the destructor go through it too.
 */
#include "relay_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace vavezev::faults {

RelayProcess::RelayProcess(const std::string& program, const std::string& ca_dir,
                           const std::vector<std::string>& args, bool tls) {
    std::vector<std::string> argv_text{program, "--listen", "127.0.0.1:0"};
    if (tls) argv_text.insert(argv_text.end(), {"--tls-cert", ca_dir + "/server.pem", "--tls-key", ca_dir + "/server.key"});
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not change or go away before the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
    // standard error stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // With the parent's write end closed, read() returns 0 when the relay exits early, instead of
    // waiting out the deadline.
    err_ = pipe_fds[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    // "vavezev-relay: listening on https://127.0.0.1:PORT, public origin ..."
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string marker = tls ? "listening on https://127.0.0.1:" : "listening on http://127.0.0.1:";
    while (true) {
        const auto at = start_log_.find(marker);
        // A read may split the line, say "...:41" and then "873, public", so the port is parsed
        // only once the line's end is there. stoul stops at the comma.
        if (at != std::string::npos && start_log_.find('\n', at) != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoul(start_log_.substr(at + marker.size())));
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{err_, POLLIN, 0};
        char buffer[512];
        ssize_t n = 0;
        // The time left is checked first because poll() takes a negative timeout as waiting
        // forever.
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
            (n = ::read(err_, buffer, sizeof buffer)) <= 0) {
            kill();
            throw std::runtime_error("the relay did not start: " + start_log_);
        }
        start_log_.append(buffer, static_cast<std::size_t>(n));
    }
}

RelayProcess::~RelayProcess() {
    kill();
    if (err_ >= 0) ::close(err_);
}

void RelayProcess::kill() {
    // Makes repeated calls harmless, and keeps -1 from reaching ::kill, where it would address
    // every process the caller may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace vavezev::faults
