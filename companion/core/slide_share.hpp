// Sharing the slide show with the phones of one relay session: the share
// inbox taken when a poll says it holds something, the key agreement with
// each phone, the presenter's consent, and the sealed frames and states put
// into each phone's slot.
//
// Everything that waits (relay requests, the screen source's start and stop)
// runs on the share's own worker, so that neither the poll loop nor the
// screen source's thread is ever held up by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/relay_client.hpp"
#include "core/relay_records.hpp"
#include "core/screen_source.hpp"
#include "core/session.hpp"

namespace companion::slides {

// The presenter's say on the computer.
class Consent {
public:
    using Question = std::uint64_t;
    virtual ~Consent() = default;
    // Asks whether the phone showing `words` may see the slide show. `answer`
    // is called at most once, from any thread: true to allow, false to deny
    // (also when the question cannot be asked or goes unanswered). Never
    // called from inside ask().
    virtual Question ask(std::string words, std::function<void(bool allowed)> answer) = 0;
    // Takes the question back; its answer, if one still comes, is ignored.
    virtual void withdraw(Question question) = 0;
    // Shows, for as long as sharing lasts, with which phones the slide show is
    // shared; `stop` is called (from any thread) when the presenter stops it.
    // A later call replaces the earlier one.
    virtual void show_sharing(std::vector<std::string> words, std::function<void()> stop) = 0;
    virtual void hide_sharing() = 0;
};

// Opens the screen source when sharing starts (one for all phones); nothing
// where no source can be had.
using ScreenOpener = std::function<std::expected<std::unique_ptr<ScreenSource>, std::string>()>;

// The states sent to a phone.
inline constexpr std::string_view sharing_state = "sharing";
inline constexpr std::string_view no_slideshow_state = "no-slideshow";
inline constexpr std::string_view stopped_state = "stopped";
inline constexpr std::string_view denied_state = "denied";

// How long the presenter has to answer a phone's question.
inline constexpr std::chrono::milliseconds default_answer_time{60'000};

class SlideShare final : public SessionShare {
public:
    // One frame on its way to a phone, on the wall clock: the picture's own
    // times, then sealing it and putting it into the phone's slot.
    struct FrameSent {
        std::string phone;
        SlideTiming picture;
        SlideTiming::Time seal_started;
        SlideTiming::Time sealed;
        SlideTiming::Time uploaded;
        std::size_t bytes = 0;  // sealed
        bool stored = false;    // the relay took it
    };

    struct Options {
        // An unanswered question counts as "Deny" after this long.
        std::chrono::milliseconds answer_time = default_answer_time;
        // Phones in the middle of an agreement or sharing at once; the relay
        // keeps this many slots per session.
        std::size_t max_phones = 4;
        // A picture the relay did not take goes again after this long,
        // unless a newer one has gone meanwhile.
        std::chrono::milliseconds resend_after{1000};
        // Called on the worker after each frame put into a phone's slot
        // (the benchmarks' view of where a frame's time goes).
        std::function<void(const FrameSent&)> frame_sent{};
    };

    // `open_screen` empty: this desktop cannot share its screen. Each phone
    // that completes the agreement is then told "stopped" at once, and the
    // presenter is not asked.
    static std::shared_ptr<SlideShare> start(CloudSession session, std::shared_ptr<ShareRelay> relay,
                                             std::shared_ptr<Consent> consent, ScreenOpener open_screen,
                                             Options options);
    static std::shared_ptr<SlideShare> start(CloudSession session, std::shared_ptr<ShareRelay> relay,
                                             std::shared_ptr<Consent> consent, ScreenOpener open_screen) {
        return start(std::move(session), std::move(relay), std::move(consent), std::move(open_screen), Options{});
    }

    ~SlideShare() override;
    SlideShare(const SlideShare&) = delete;
    SlideShare& operator=(const SlideShare&) = delete;

    // A poll said that the share inbox holds messages. Returns at once.
    void inbox_waiting() override;
    // A key stroke has gone out: the slide is about to change.
    void key_sent() override;
    // The presenter stopped sharing on the computer: every sharing phone is
    // told "stopped". Returns at once.
    void stop_sharing();
    // The session has ended: sharing stops, and the worker ends after telling
    // the sharing phones. Returns at once; later calls do nothing.
    void end() override;
    // end(), then waits up to `limit` until the worker has done all it will
    // do (at once when it never started); false at the limit.
    bool wait_ended(std::chrono::milliseconds limit);
    // True while at least one phone sees the slide show.
    bool sharing() const;
    // Called (on the worker) whenever sharing() changes.
    void on_sharing_change(std::function<void(bool sharing)> listener);

    struct Worker;

private:
    explicit SlideShare(std::shared_ptr<Worker> worker);
    std::shared_ptr<Worker> worker_;
};

}  // namespace companion::slides
