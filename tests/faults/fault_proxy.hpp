// A TCP forwarder on loopback that stands between the companion and a relay
// and can break the line the way networks and servers break: the relay gone
// (connections cut, new ones refused), the relay hung (connections accepted,
// nothing answered), or another server behind the same address.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vavezev::faults {

class FaultProxy {
public:
    // Listens on 127.0.0.1 on a free port and forwards
    // every connection to 127.0.0.1:`upstream_port`.
    explicit FaultProxy(std::uint16_t upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::uint16_t port() const { return port_; }

    // Cuts every open connection and stops listening: connecting is refused.
    void go_down();
    // Listens again on the same port.
    void come_up();
    // Keeps accepting and reading, but forwards nothing in either direction.
    void freeze();
    void thaw();
    // Connections made from now on go to another server.
    void set_upstream(std::uint16_t upstream_port);

    int accepted() const { return accepted_.load(); }

private:
    // False when the port is taken.
    bool listen_on(std::uint16_t port);
    void accept_loop(int listener, int wake);
    void pump(int client, int upstream);
    void stop_listening();
    void track(int fd);
    void close_tracked(int fd);

    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> upstream_port_;
    std::atomic<bool> frozen_{false};
    std::atomic<int> accepted_{0};

    std::mutex mutex_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::set<int> open_;
    std::vector<std::thread> pumps_;
};

}  // namespace vavezev::faults
