/*
 * Relays TCP bytes between clients and an upstream port with blocking sockets and plain threads.
 * An acceptor thread hands connections to pump threads, and each pump closes its own sockets;
 * cutting a connection only shuts them down, which wakes the pump. mutex_ guards the wake pipe and
 * the collections of open sockets and pumps, while atomics steer running threads without it.
 * Threads are joined with mutex_ released, since they may need it to finish.
 */
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace vavezev::faults {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Ports from 10000 up to the start of the local port range, or an empty range
// when that range starts too low to leave any.
std::pair<int, int> free_listening_range() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    // A range starting at 32768 gives {10000, 32767}. {0, 0} makes the constructor skip its random
    // draws.
    if (!(file >> low >> high) || low <= 10001) return {0, 0};
    return {10000, low - 1};
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        // send() may take only a part: if it accepts 10000 of 16384 bytes, the next round sends
        // the other 6384.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    // A port below the range the system hands out to outgoing connections:
    // while the proxy is down, no connection of another program can take its
    // port as its own local port, so coming up again cannot fail. Another
    // listener may hold a port tried here; the next one is tried then.
    const auto [first, last] = free_listening_range();
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; first < last && attempt < 200; ++attempt) {
        if (listen_on(static_cast<std::uint16_t>(std::uniform_int_distribution<int>(first, last)(random)))) return;
    }
    // Reached when the range is empty or 200 draws were all taken; port 0 lets the system choose.
    if (!listen_on(0)) fail("bind");
}

FaultProxy::~FaultProxy() {
    // Must come first: it ends the acceptor, so no pump can be added after the swap, and it wakes
    // the pumps, whose poll has no timeout, so the joins below return.
    go_down();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
}

bool FaultProxy::listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    // Lets come_up() bind the same port while cut connections still linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto address = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) return false;
        errno = error;
        fail("bind");
    }
    // For port 0 only the system knows the number chosen; come_up() needs it to bind the same one
    // again.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        fail("pipe");
    }
    std::lock_guard lock(mutex_);
    listener_ = fd;
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    acceptor_ = std::thread([this, fd, w = wake[0]] { accept_loop(fd, w); });
    return true;
}

void FaultProxy::accept_loop(int listener, int wake) {
    for (;;) {
        std::array<pollfd, 2> fds{{{listener, POLLIN, 0}, {wake, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so a stop wins over a connection that is waiting to be
        // accepted.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        int upstream = -1;
        // Decided once per connection: one accepted while frozen stays without an upstream even
        // after thaw().
        if (!frozen_) {
            upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto address = loopback(upstream_port_);
            if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(upstream);
                upstream = -1;
            }
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            const int one = 1;
            ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::lock_guard lock(mutex_);
        open_.insert(client);
        if (upstream >= 0) open_.insert(upstream);
        pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
}

// Copies bytes both ways until either side closes or the line is cut. A
// connection accepted while frozen has no upstream and swallows what it reads.
void FaultProxy::pump(int client, int upstream) {
    std::array<char, 16 * 1024> buffer;
    for (bool open = true; open;) {
        std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {upstream, POLLIN, 0}}};
        // Without an upstream only the client's entry is polled; index 0 is the client, 1 the
        // upstream.
        const nfds_t count = upstream >= 0 ? 2 : 1;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count && open; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                open = false;
                break;
            }
            // The flag is read for each chunk, so freezing also affects running connections. Bytes
            // read meanwhile are dropped, not kept for thaw().
            if (frozen_ || upstream < 0) continue;
            const int to = i == 0 ? upstream : client;
            open = write_all(to, buffer.data(), static_cast<std::size_t>(n));
        }
    }
    close_tracked(client);
    if (upstream >= 0) close_tracked(upstream);
}

void FaultProxy::close_tracked(int fd) {
    // Erasing and closing under one lock keeps go_down() from shutting down a descriptor number
    // that the system has already given to another socket.
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
}

void FaultProxy::stop_listening() {
    std::thread acceptor;
    {
        std::lock_guard lock(mutex_);
        // Already down: this makes a second go_down(), or the destructor after one, harmless.
        if (listener_ < 0) return;
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
        acceptor.swap(acceptor_);
    }
    // Joined without the lock, because the acceptor may be waiting for it to register a last
    // connection. Only then are the descriptors it polls closed.
    acceptor.join();
    std::lock_guard lock(mutex_);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listener_ = wake_[0] = wake_[1] = -1;
}

void FaultProxy::go_down() {
    // With the acceptor gone, open_ can no longer grow, so the loop below misses no connection.
    stop_listening();
    std::lock_guard lock(mutex_);
    // Pumps wake up, see the end of their streams, and close their sockets.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void FaultProxy::come_up() {
    // Needs go_down() first: while the proxy still listens, its own socket holds the port and this
    // throws.
    if (!listen_on(port_)) fail("bind again");
}

void FaultProxy::freeze() {
    frozen_ = true;
}

void FaultProxy::thaw() {
    frozen_ = false;
}

void FaultProxy::set_upstream(std::uint16_t upstream_port) {
    upstream_port_ = upstream_port;
}

}  // namespace vavezev::faults
