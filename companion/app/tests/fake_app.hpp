// A shell::App for tests of the application layer: records events, windows'
// show/focus requests, the tray item and exit requests; runs tasks on demand.
#pragma once

#include "core/runtime.hpp"
#include "core/session.hpp"
#include "shell/shell.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace companion::app::testing {

// Thrown by FakeApp::exit in place of ending the process, so that a test can catch it and read the
// code. It does not derive from std::exception, so a handler for that type lets it through.
struct ExitRequested {
    int code;
};

// Runs nothing by itself: spawn queues the task, and run_all runs the queue on the calling thread.
// Time stands still, as sleep_for returns at once and now_ms stays 0, so code that loops until a
// deadline passes would not end. The queue has no lock and belongs to one thread.
class QueuedRuntime final : public Runtime {
public:
    void spawn(std::function<void()> task) override {
        // The same error that std::thread gives when the system cannot start another thread.
        if (refuse_tasks) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        tasks.push_back(std::move(task));
    }
    void sleep_for(std::chrono::milliseconds) override {}
    std::uint64_t now_ms() override { return 0; }
    void run_all() {
        while (!tasks.empty()) {
            // Taken off the queue before it runs, because a task may spawn another; the loop then
            // runs that one as well.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::deque<std::function<void()>> tasks;
    bool refuse_tasks = false;
};

class RecordingEmitter final : public shell::Emitter {
public:
    void emit(std::string_view event, std::string json_payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(json_payload));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

class RecordingWindow final : public shell::Window {
public:
    // The log is borrowed and must outlive the window. Windows that share one log keep the order
    // of calls between them.
    explicit RecordingWindow(std::string label, std::vector<std::string>& log) : label_(std::move(label)), log_(log) {}
    std::string_view label() const override { return label_; }
    bool show() override {
        log_.push_back(label_ + ":show");
        return true;
    }
    bool focus() override {
        log_.push_back(label_ + ":focus");
        return false;  // a refused request changes nothing for the caller
    }

private:
    std::string label_;
    std::vector<std::string>& log_;
};

class FakeApp final : public shell::App {
public:
    const shell::StateRegistry& state() const override { return registry; }
    std::shared_ptr<shell::Emitter> emitter() override { return events; }
    shell::Window* window(std::string_view label) override {
        for (auto& window : windows) {
            // The pointer leads into the vector, so adding a window afterwards may leave it
            // dangling.
            if (window.label() == label) return &window;
        }
        return nullptr;
    }
    std::expected<void, std::string> add_tray(shell::TrayItem item) override {
        if (tray_error) return std::unexpected(*tray_error);
        tray = std::move(item);
        return {};
    }
    void set_tray_tooltip(std::string text) override {
        std::lock_guard lock(tooltip_mutex);
        tooltips.push_back(std::move(text));
    }
    [[noreturn]] void exit(int code) override { throw ExitRequested{code}; }

    shell::StateRegistry registry;
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    std::shared_ptr<QueuedRuntime> tasks = std::make_shared<QueuedRuntime>();
    std::vector<std::string> window_log;
    std::vector<RecordingWindow> windows;
    std::optional<shell::TrayItem> tray;
    std::optional<std::string> tray_error;
    std::mutex tooltip_mutex;
    std::vector<std::string> tooltips;  // every later tooltip, in order
};

}  // namespace companion::app::testing
