/*
 * Builds the two functions through which sessions share slides: one opens the screen of the
 * current display, the other makes a SlideShare for each session. Each share gets a relay client
 * of its own, while the consent notifications, the screen opener and the tooltip counter serve all
 * of them. The client and the notifications are made at first use, so a session that never shares
 * needs neither. Each share reports its changes to the counter, which touches the tray only when
 * the first share starts or the last one stops.
 */
#include "app/sharing.hpp"

#include "app/tray.hpp"
#include "core/consent_notification.hpp"
#include "core/https_client.hpp"
#include "core/keyboard_portal.hpp"
#include "core/relay_origin.hpp"
#include "core/screen_pipewire.hpp"

#include <condition_variable>
#include <optional>

namespace companion::app {
namespace {

// A session that never shares makes no client: the first request does.
class FirstUseRelay final : public ShareRelay {
public:
    std::expected<std::vector<ShareMessage>, std::string> take_share_inbox(const CloudSession& session) override {
        return client().take_share_inbox(session);
    }
    std::expected<std::uint64_t, std::string> put_slot_message(const CloudSession& session, std::string_view phone,
                                                               std::span<const std::uint8_t> message) override {
        return client().put_slot_message(session, phone, message);
    }

private:
    // Only the share's worker calls it.
    HttpsRelayClient& client() {
        // No lock guards this check, so a call from a second thread could replace a client that is
        // in use.
        if (!client_) {
            client_ = std::make_unique<HttpsRelayClient>(std::string(relay_origin), std::make_unique<HttpsClient>());
        }
        return *client_;
    }
    std::unique_ptr<HttpsRelayClient> client_;
};

// The notifications' thread and bus connection start with the first question.
class FirstUseConsent final : public slides::Consent {
public:
    Question ask(std::string words, std::function<void(bool)> answer) override {
        return notifications().ask(std::move(words), std::move(answer));
    }
    void withdraw(Question question) override { notifications().withdraw(question); }
    void show_sharing(std::vector<std::string> words, std::function<void()> stop) override {
        notifications().show_sharing(std::move(words), std::move(stop));
    }
    void hide_sharing() override { notifications().hide_sharing(); }

private:
    slides::ConsentNotification& notifications() {
        // Shares of several sessions may come here at once: one thread builds the object and the
        // others wait for it. If the constructor throws, the flag stays unset and the next call
        // tries again.
        std::call_once(made_, [this] { notifications_ = std::make_unique<slides::ConsentNotification>(); });
        return *notifications_;
    }
    std::once_flag made_;
    std::unique_ptr<slides::ConsentNotification> notifications_;
};

// The portal's answer for the screen. It may come after the opener has
// stopped waiting (a dialog answered late), so the callback owns it too.
struct PortalScreenAnswer {
    std::mutex mutex;
    std::condition_variable came;
    // The optional is empty until the portal answers; the expected inside then holds the stream or
    // the error text.
    std::optional<std::expected<keyboard::ScreenStream, std::string>> stream;
};

slides::ScreenOpener portal_screen(std::shared_ptr<keyboard::PortalBackend> portal,
                                   std::chrono::milliseconds answer_time) {
    return [portal = std::move(portal), answer_time]() -> std::expected<std::unique_ptr<ScreenSource>, std::string> {
        auto answer = std::make_shared<PortalScreenAnswer>();
        portal->share_screen([answer](std::expected<keyboard::ScreenStream, std::string> stream) {
            std::lock_guard lock(answer->mutex);
            answer->stream.emplace(std::move(stream));
            answer->came.notify_all();
        });
        // Locked only after share_screen has returned, so a portal that answers within that call
        // can take the mutex itself. The predicate then finds the answer and the wait ends at
        // once.
        std::unique_lock lock(answer->mutex);
        if (!answer->came.wait_for(lock, answer_time, [&] { return answer->stream.has_value(); })) {
            return std::unexpected(std::string("The screen was not shared in time"));
        }
        if (!*answer->stream) return std::unexpected(answer->stream->error());
        return open_pipewire_screen(std::move(**answer->stream));
    };
}

}  // namespace

slides::ScreenOpener screen_opener(shell::DisplayKind display, std::shared_ptr<keyboard::Backend> keyboard,
                                   std::chrono::milliseconds answer_time) {
    if (display == shell::DisplayKind::x11) return [] { return open_x11_screen(); };
    if (auto portal = std::dynamic_pointer_cast<keyboard::PortalBackend>(std::move(keyboard))) {
        return portal_screen(std::move(portal), answer_time);
    }
    // An empty function rather than one that fails, so a caller can tell beforehand that there is
    // no screen to open.
    return {};
}

void SharingTooltip::changed(bool sharing) {
    // Held across the tray call too, so that two sessions changing at once set the tooltip in the
    // order of their counts.
    std::lock_guard lock(mutex_);
    const bool was = sharing_ > 0;
    // Each true needs one later false, or the count drifts. With two sessions sharing, one that
    // stops takes it from 2 to 1, and the tooltip stays.
    sharing_ += sharing ? 1 : -1;
    const bool now = sharing_ > 0;
    if (was != now) app_.set_tray_tooltip(std::string(now ? sharing_tooltip : tray_tooltip));
}

ShareMaker share_maker(std::shared_ptr<SharingTooltip> tooltip, slides::ScreenOpener open_screen) {
    // One consent for every session: questions of an old session and a new
    // one show side by side.
    auto consent = std::make_shared<FirstUseConsent>();
    return [tooltip = std::move(tooltip), open_screen = std::move(open_screen),
            consent](const CloudSession& session) -> std::shared_ptr<SessionShare> {
        auto share = slides::SlideShare::start(session, std::make_shared<FirstUseRelay>(), consent, open_screen);
        share->on_sharing_change([tooltip](bool sharing) { tooltip->changed(sharing); });
        return share;
    };
}

}  // namespace companion::app
