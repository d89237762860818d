// A message bus of the test's own: a dbus-daemon started for the test, with
// no service activation, ended when the object goes.
#pragma once

#include <string>

#include <sys/types.h>

namespace companion::testing {

class PrivateBus {
public:
    // Starts the daemon and waits (with a deadline) for its address; throws
    // when it does not start.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    void stop();

    std::string directory_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace companion::testing
