// A PipeWire of the test's own: the daemon and its session manager
// (WirePlumber) started for the test in a runtime folder of its own, on a
// message bus of its own, ended when the object goes.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "support/private_bus.hpp"

namespace companion::testing {

class PrivatePipeWire {
public:
    // Starts both and waits (with a deadline) for the daemon's socket;
    // throws when it does not come.
    PrivatePipeWire();
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // A new connection to the daemon (a connected socket, owned by the caller).
    int connect() const;

private:
    pid_t spawn(const char* program) const;
    void stop();

    PrivateBus bus_;
    std::string directory_;
    std::vector<pid_t> pids_;
};

}  // namespace companion::testing
