// The asynchronous runtime and the wall clock, behind one seam so that the
// poll loop runs in tests with simulated time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace companion {

class Runtime {
public:
    virtual ~Runtime() = default;
    // Starts a detached task; nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    virtual void sleep_for(std::chrono::milliseconds delay) = 0;
    // Whole milliseconds since the Unix epoch; 0 for a clock set before it.
    virtual std::uint64_t now_ms() = 0;
};

// Worker threads, real sleeps and the system clock.
std::shared_ptr<Runtime> thread_runtime();

}  // namespace companion
