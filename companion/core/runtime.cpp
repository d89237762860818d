/*
 * Runs each task on a new thread of its own; the object itself holds no state.
 */
#include "core/runtime.hpp"

#include <thread>

namespace companion {
namespace {

class ThreadRuntime final : public Runtime {
public:
    // An exception that escapes `task` terminates the whole program.
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }

    void sleep_for(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }

    std::uint64_t now_ms() override {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        // Cast unchecked, -1 would become 18446744073709551615, a time far ahead.
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
};

}  // namespace

std::shared_ptr<Runtime> thread_runtime() {
    return std::make_shared<ThreadRuntime>();
}

}  // namespace companion
