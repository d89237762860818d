/*
 * Runs pipewire and then wireplumber in a temporary runtime folder and hands out raw socket
 * connections to the daemon. The constructor keeps trying connect() until the socket answers, and
 * starts the session manager after that. Both programs get an environment that points at this
 * folder and at the private bus, which as a member is up before they start and is stopped after
 * them.
 */
#include "support/private_pipewire.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace companion::testing {
namespace {

constexpr auto start_deadline = std::chrono::seconds(10);

}  // namespace

PrivatePipeWire::PrivatePipeWire() {
    char pattern[] = "/tmp/vavezev-pipewire-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make PipeWire's folder");
    directory_ = pattern;
    pids_.push_back(spawn("pipewire"));
    const std::string socket = directory_ + "/pipewire-0";
    const auto end = std::chrono::steady_clock::now() + start_deadline;
    int fd = -1;
    // The socket is there once the daemon listens on it.
    while ((fd = connect()) < 0 && std::chrono::steady_clock::now() < end) {
        // A failed connect returns at once, so this pause keeps the loop from spinning until the
        // daemon is ready or ten seconds have passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) {
        stop();
        throw std::runtime_error("pipewire did not start");
    }
    // This connection was just a probe; callers get their own from connect().
    close(fd);
    pids_.push_back(spawn("wireplumber"));
}

PrivatePipeWire::~PrivatePipeWire() { stop(); }

int PrivatePipeWire::connect() const {
    const std::string path = directory_ + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path, so a path of exactly that size
    // is refused too.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

pid_t PrivatePipeWire::spawn(const char* program) const {
    // The user's own session (its bus, runtime folder and settings) stays untouched.
    std::vector<std::string> settings{"XDG_RUNTIME_DIR=" + directory_,
                                      "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                      "XDG_CONFIG_HOME=" + directory_ + "/config",
                                      "XDG_STATE_HOME=" + directory_ + "/state",
                                      "HOME=" + directory_};
    // The entries point into settings and environ, and the list is complete before the fork,
    // leaving the child little to do before it runs the program.
    std::vector<char*> env;
    for (auto& setting : settings) env.push_back(setting.data());
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Takes the text before the equals sign, so HOME=/x is compared as HOME. Replaced
        // variables are left out to avoid duplicates, and PIPEWIRE_REMOTE is dropped with no
        // replacement so it cannot name another daemon.
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        if (name != "XDG_RUNTIME_DIR" && name != "DBUS_SESSION_BUS_ADDRESS" && name != "XDG_CONFIG_HOME" &&
            name != "XDG_STATE_HOME" && name != "HOME" && name != "PIPEWIRE_REMOTE") {
            env.push_back(*entry);
        }
    }
    env.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start ") + program);
    if (pid == 0) {
        // Ended with the test, also when the test is killed before it can
        // end them.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, its death signal would never come; a changed
        // parent id reveals that. The signal is tied to the forking thread, so construct this
        // object on a thread that outlives it.
        if (getppid() != parent) _exit(127);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execvpe(program, argv.data(), env.data());
        // Reached when the program could not be run. The parent is not told directly; for pipewire
        // it shows as the socket deadline running out.
        _exit(127);
    }
    return pid;
}

void PrivatePipeWire::stop() {
    // Goes in reverse order of starting, so the session manager ends before the daemon it is
    // connected to.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        kill(*pid, SIGTERM);
        int status = 0;
        while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pids_.clear();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

}  // namespace companion::testing
