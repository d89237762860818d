/*
 * Starts a dbus-daemon with a generated configuration in a temporary folder and learns its address
 * from what it prints. The constructor writes the configuration, spawns the daemon with its
 * standard output on a pipe, and reads that pipe up to the first newline. stop() ends and reaps
 * the process, then removes the folder; the destructor and the failed wait for an address both use
 * it.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace companion::testing {
namespace {

constexpr int start_deadline_ms = 10000;

// A session bus that anyone on it may use fully, and that starts no
// service by itself: whatever owns a name was started by the test.
std::string config(const std::string& directory) {
    // Listening on a directory lets the daemon choose the socket's name inside it, so the address
    // is not known until the daemon prints it.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + directory + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateBus::PrivateBus() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/vavezev-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make the bus's folder");
    directory_ = pattern;
    const std::string config_file = directory_ + "/bus.conf";
    std::ofstream(config_file) << config(directory_);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order they are added: the pipe must become standard
    // output before its original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Its notes (it cannot raise its file limit without privileges) are noise here.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const std::string config_arg = "--config-file=" + config_file;
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end, a daemon that died early would never give end of
    // file, and the read loop would wait out its deadline.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start dbus-daemon");
    }
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    // The address may arrive in pieces, so reading goes on until a newline. The deadline applies
    // to each poll, not to the whole loop.
    while (line.find('\n') == std::string::npos && poll(&ready, 1, start_deadline_ms) > 0) {
        char buffer[256];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos) {
        // A constructor that throws gets no destructor call, so the daemon and folder are cleaned
        // up here.
        stop();
        throw std::runtime_error("dbus-daemon gave no address");
    }
    address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the daemon before its folder is removed; a wait interrupted by a signal is tried
        // again.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

}  // namespace companion::testing
