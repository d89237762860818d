// The presenter's consent as desktop notifications (the freedesktop
// notification service on the session bus): "Allow"/"Deny" for a phone that
// asks to see the slide show, and while sharing a resident notification with
// "Stop sharing".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/slide_share.hpp"

namespace companion::slides {

// 'Phone "blue otter" asks to see your slide show'
std::string question_text(std::string_view words);
// 'Sharing your slide show with phone "blue otter"' (or with phones "a" and "b").
std::string sharing_text(const std::vector<std::string>& words);

class ConsentNotification final : public Consent {
public:
    // Talks to the notification service on the bus at `bus_address` (empty:
    // the session bus) from a thread of its own. A question that is not
    // answered within `answer_time` is closed and answered "Deny"; so is one
    // that cannot be shown.
    explicit ConsentNotification(std::string bus_address = {},
                                 std::chrono::milliseconds answer_time = std::chrono::seconds(60));
    ~ConsentNotification() override;
    ConsentNotification(const ConsentNotification&) = delete;
    ConsentNotification& operator=(const ConsentNotification&) = delete;

    Question ask(std::string words, std::function<void(bool allowed)> answer) override;
    void withdraw(Question question) override;
    void show_sharing(std::vector<std::string> words, std::function<void()> stop) override;
    void hide_sharing() override;

    struct Thread;

private:
    std::unique_ptr<Thread> thread_;
};

}  // namespace companion::slides
