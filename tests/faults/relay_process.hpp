// The relay program itself, started as a child process on a loopback port of
// its own, so that a test can kill it the hard way and start it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vavezev::faults {

class RelayProcess {
public:
    // Runs the relay with `args` added to a TLS listener on 127.0.0.1, port 0
    // (plain HTTP without `tls`, as behind a reverse proxy), and waits for the
    // line that names its port. Throws when it does not start.
    RelayProcess(const std::string& program, const std::string& ca_dir, const std::vector<std::string>& args,
                 bool tls = true);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // What the relay wrote to its standard error up to its "listening" line.
    const std::string& start_log() const { return start_log_; }

    // SIGKILL: no clean-up of any kind, as when a machine's supervisor kills it.
    void kill();

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::uint16_t port_ = 0;
    std::string start_log_;
};

}  // namespace vavezev::faults
