// A Responder that keeps what it was answered, for tests.
#pragma once

#include "shell/shell.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace shell::testing {

// Counts every answer but keeps only the first, so a test can spot a second one and still read the
// original. Both kinds of answer go through record() under the mutex, which lets another thread
// answer while the test reads.
class RecordingReply final : public Responder {
public:
    void resolve(std::string json_value) override { record(std::move(json_value), true); }
    void reject(std::string text) override { record(std::move(text), false); }

    int answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::optional<std::string> value() const {
        std::lock_guard lock(mutex_);
        return ok_ ? text_ : std::nullopt;
    }
    std::optional<std::string> error() const {
        std::lock_guard lock(mutex_);
        // Before any answer `ok_` is false and `text_` is empty, so this returns nothing then too.
        return ok_ ? std::nullopt : text_;
    }

private:
    void record(std::string text, bool ok) {
        std::lock_guard lock(mutex_);
        ++answers_;
        if (answers_ == 1) {
            text_ = std::move(text);
            ok_ = ok;
        }
    }
    mutable std::mutex mutex_;
    int answers_ = 0;
    std::optional<std::string> text_;
    bool ok_ = false;
};

}  // namespace shell::testing
