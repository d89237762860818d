#include "core/slide_share.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "core/slide_seal.hpp"

#include <openssl/crypto.h>

namespace companion::slides {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view stop_request = "stop";

struct Answer {
    std::string phone;
    std::uint64_t asked = 0;
    bool allowed = false;
};

struct Phone {
    enum class Stage { committed, asking, sharing };

    Phone(KeyPair key_pair, std::array<std::uint8_t, 32> committed, std::uint64_t arrival)
        : keys(std::move(key_pair)), commit(committed), order(arrival) {}

    KeyPair keys;
    std::array<std::uint8_t, 32> commit;
    std::uint64_t order;  // when its agreement began, to make room for a new one
    Stage stage = Stage::committed;
    std::optional<Channel> channel;
    // While asking: our number for the question, the consent's, and when it counts as "Deny".
    std::uint64_t asked = 0;
    Consent::Question question = 0;
    Clock::time_point deadline;
    // While sharing: the last thing sent says no slide show runs.
    bool told_no_slideshow = false;
    // While sharing: the relay did not take the last picture; the latest one
    // goes again then (a phone would otherwise keep an old slide for as long
    // as the screen stays as it is).
    std::optional<Clock::time_point> resend_at;
};

}  // namespace

struct SlideShare::Worker : std::enable_shared_from_this<SlideShare::Worker> {
    Worker(CloudSession cloud_session, std::shared_ptr<ShareRelay> share_relay, std::shared_ptr<Consent> presenter,
           ScreenOpener opener, Options share_options)
        : session(std::move(cloud_session)),
          relay(std::move(share_relay)),
          consent(std::move(presenter)),
          open_screen(std::move(opener)),
          options(share_options) {}

    // ---- Called from other threads ----

    void post(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            change();
        }
        wake.notify_one();
    }

    void on_shot(ScreenShot shot) {
        post([&] { pending_shot = std::move(shot); });
    }

    // Never waits for the source to start or stop: the poll loop calls it.
    void key_sent() {
        std::shared_ptr<ScreenSource> running;
        {
            std::lock_guard lock(source_mutex);
            running = source;
        }
        if (running) running->key_sent();
    }

    // ---- The worker ----

    void run() {
        for (;;) {
            bool take_inbox = false;
            bool stop_requested = false;
            bool finish = false;
            std::deque<Answer> answered;
            std::optional<ScreenShot> shot;
            {
                std::unique_lock lock(mutex);
                const auto ready = [&] {
                    return ended || inbox || stop || !answers.empty() || pending_shot.has_value();
                };
                if (const auto deadline = next_deadline()) {
                    wake.wait_until(lock, *deadline, ready);
                } else {
                    wake.wait(lock, ready);
                }
                finish = ended;
                take_inbox = std::exchange(inbox, false);
                stop_requested = std::exchange(stop, false);
                answered.swap(answers);
                shot = std::exchange(pending_shot, std::nullopt);
            }
            if (finish) {
                end_all();
                // The thread is detached: OpenSSL's state for it goes now,
                // not whenever the thread is torn down (maybe after the
                // process has begun to exit).
                OPENSSL_thread_stop();
                {
                    std::lock_guard lock(mutex);
                    finished = true;
                }
                wake.notify_all();
                return;
            }
            if (stop_requested) stop_every_sharing_phone();
            for (const auto& answer : answered) on_answer(answer);
            deny_unanswered();
            if (take_inbox) read_inbox();
            if (shot) deliver(std::move(*shot));
            resend_due();
        }
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> nearest;
        for (const auto& [id, phone] : phones) {
            if (phone.stage == Phone::Stage::asking && (!nearest || phone.deadline < *nearest)) {
                nearest = phone.deadline;
            }
            if (phone.stage == Phone::Stage::sharing && phone.resend_at && (!nearest || *phone.resend_at < *nearest)) {
                nearest = *phone.resend_at;
            }
        }
        return nearest;
    }

    void put(const std::string& id, std::span<const std::uint8_t> message) {
        // A state that does not arrive is not sent again: the next message
        // replaces it, and a phone that missed its key message starts over.
        // (A picture is: see resend_due().)
        static_cast<void>(relay->put_slot_message(session, id, message));
    }

    void put_state(const std::string& id, Phone& phone, std::string_view state) {
        if (phone.channel) put(id, phone.channel->seal_state(state));
    }

    void read_inbox() {
        auto messages = relay->take_share_inbox(session);
        if (!messages) return;
        for (auto& message : *messages) {
            auto bytes = from_base64url(message.value);
            if (!bytes) continue;
            switch (message.kind) {
            case ShareMessage::Kind::commit: on_commit(message.phone, *bytes); break;
            case ShareMessage::Kind::offer: on_offer(message.phone, *bytes); break;
            case ShareMessage::Kind::sealed: on_sealed(message.phone, *bytes); break;
            }
        }
    }

    // A phone begins an agreement, or begins it again: whatever it had goes.
    void on_commit(const std::string& id, const Bytes& commit) {
        std::array<std::uint8_t, 32> committed{};
        if (commit.size() != committed.size()) return;
        std::copy(commit.begin(), commit.end(), committed.begin());
        if (phones.contains(id)) {
            forget(id);
        } else if (phones.size() >= options.max_phones && !make_room()) {
            return;
        }
        auto keys = KeyPair::make();
        if (!keys) return;
        const Bytes message = key_message(keys->point());
        phones.insert_or_assign(id, Phone(std::move(*keys), committed, ++arrivals));
        put(id, message);
    }

    // Drops the oldest phone that is still in its agreement; none to drop
    // when every place is taken by a question or a phone that shares.
    bool make_room() {
        auto oldest = phones.end();
        for (auto it = phones.begin(); it != phones.end(); ++it) {
            if (it->second.stage == Phone::Stage::committed &&
                (oldest == phones.end() || it->second.order < oldest->second.order)) {
                oldest = it;
            }
        }
        if (oldest == phones.end()) return false;
        phones.erase(oldest);
        return true;
    }

    void on_offer(const std::string& id, const Bytes& point) {
        auto found = phones.find(id);
        if (found == phones.end() || found->second.stage != Phone::Stage::committed) return;
        Phone& phone = found->second;
        auto channel = Channel::agree(phone.keys, point, phone.commit, session.sessionId, id);
        if (!channel) {
            // A point that does not match its commitment ends the exchange.
            phones.erase(found);
            return;
        }
        phone.channel.emplace(std::move(*channel));
        if (!open_screen) {
            put_state(id, phone, stopped_state);
            phones.erase(found);
            return;
        }
        phone.stage = Phone::Stage::asking;
        phone.asked = ++questions;
        phone.deadline = Clock::now() + options.answer_time;
        std::weak_ptr<Worker> self = weak_from_this();
        phone.question = consent->ask(phone.channel->fingerprint(), [self, id, asked = phone.asked](bool allowed) {
            if (auto worker = self.lock()) {
                worker->post([&] { worker->answers.push_back(Answer{id, asked, allowed}); });
            }
        });
    }

    void on_sealed(const std::string& id, const Bytes& sealed) {
        auto found = phones.find(id);
        if (found == phones.end() || !found->second.channel) return;
        // A message that does not open (forged, replayed, reordered) asks for nothing.
        auto state = found->second.channel->open_phone_state(sealed);
        if (!state || *state != stop_request) return;
        put_state(id, found->second, stopped_state);
        forget(id);
    }

    void on_answer(const Answer& answer) {
        auto found = phones.find(answer.phone);
        if (found == phones.end() || found->second.stage != Phone::Stage::asking || found->second.asked != answer.asked) {
            return;
        }
        if (answer.allowed) {
            allow(found->first, found->second);
        } else {
            put_state(found->first, found->second, denied_state);
            phones.erase(found);
        }
    }

    void deny_unanswered() {
        const auto now = Clock::now();
        for (auto it = phones.begin(); it != phones.end();) {
            if (it->second.stage == Phone::Stage::asking && it->second.deadline <= now) {
                consent->withdraw(it->second.question);
                put_state(it->first, it->second, denied_state);
                it = phones.erase(it);
            } else {
                ++it;
            }
        }
    }

    void allow(const std::string& id, Phone& phone) {
        if (!start_source()) {
            put_state(id, phone, stopped_state);
            const std::string gone = id;  // `id` is the map's own key
            phones.erase(gone);
            return;
        }
        phone.stage = Phone::Stage::sharing;
        put_state(id, phone, sharing_state);
        // A phone that joins others sees the slide they see now.
        if (last_shot) send(id, phone, *last_shot);
        sharing_changed();
    }

    bool start_source() {
        {
            std::lock_guard lock(source_mutex);
            if (source) return true;
        }
        // Only this thread starts and stops sources.
        auto opened = open_screen();
        if (!opened || !*opened) return false;
        std::shared_ptr<ScreenSource> started(std::move(*opened));
        std::weak_ptr<Worker> self = weak_from_this();
        auto running = started->start([self](ScreenShot shot) {
            if (auto worker = self.lock()) worker->on_shot(std::move(shot));
        });
        if (!running) return false;
        std::lock_guard lock(source_mutex);
        source = std::move(started);
        return true;
    }

    void stop_source() {
        std::shared_ptr<ScreenSource> stopping;
        {
            std::lock_guard lock(source_mutex);
            stopping = std::exchange(source, nullptr);
        }
        if (stopping) stopping->stop();
        // Shots taken before the source stopped are of no use to anyone now.
        std::lock_guard lock(mutex);
        pending_shot.reset();
        last_shot.reset();
    }

    void deliver(ScreenShot shot) {
        for (auto& [id, phone] : phones) {
            if (phone.stage == Phone::Stage::sharing) send(id, phone, shot);
        }
        last_shot = std::move(shot);
    }

    void send(const std::string& id, Phone& phone, const ScreenShot& shot) {
        if (const auto* slide = std::get_if<Slide>(&shot)) {
            const auto seal_started = std::chrono::system_clock::now();
            const auto sealed = phone.channel->seal_frame(slide->jpeg);
            const auto sealed_at = std::chrono::system_clock::now();
            const bool stored = relay->put_slot_message(session, id, sealed).has_value();
            if (stored) {
                phone.resend_at.reset();
            } else {
                phone.resend_at = Clock::now() + options.resend_after;
            }
            if (options.frame_sent) {
                options.frame_sent({id, slide->timing, seal_started, sealed_at, std::chrono::system_clock::now(),
                                    sealed.size(), stored});
            }
            phone.told_no_slideshow = false;
        } else {
            phone.resend_at.reset();
            if (!phone.told_no_slideshow) {
                put_state(id, phone, no_slideshow_state);
                phone.told_no_slideshow = true;
            }
        }
    }

    // Sends the latest picture again to each sharing phone whose last one
    // the relay did not take.
    void resend_due() {
        const auto now = Clock::now();
        for (auto& [id, phone] : phones) {
            if (phone.stage != Phone::Stage::sharing || !phone.resend_at || *phone.resend_at > now) continue;
            phone.resend_at.reset();
            if (last_shot) send(id, phone, *last_shot);
        }
    }

    // Lets go of a phone without telling it anything.
    void forget(const std::string& id) {
        auto found = phones.find(id);
        if (found == phones.end()) return;
        const bool was_sharing = found->second.stage == Phone::Stage::sharing;
        if (found->second.stage == Phone::Stage::asking) consent->withdraw(found->second.question);
        phones.erase(found);
        if (was_sharing) sharing_changed();
    }

    void stop_every_sharing_phone() {
        bool any = false;
        for (auto it = phones.begin(); it != phones.end();) {
            if (it->second.stage == Phone::Stage::sharing) {
                put_state(it->first, it->second, stopped_state);
                it = phones.erase(it);
                any = true;
            } else {
                ++it;
            }
        }
        if (any) sharing_changed();
    }

    void end_all() {
        for (auto& [id, phone] : phones) {
            if (phone.stage == Phone::Stage::asking) consent->withdraw(phone.question);
        }
        stop_every_sharing_phone();
        phones.clear();
    }

    // After a phone started or stopped sharing.
    void sharing_changed() {
        std::vector<std::string> words;
        for (const auto& [id, phone] : phones) {
            if (phone.stage == Phone::Stage::sharing) words.push_back(phone.channel->fingerprint());
        }
        const bool now_sharing = !words.empty();
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            changed = is_sharing != now_sharing;
            is_sharing = now_sharing;
        }
        if (now_sharing) {
            std::weak_ptr<Worker> self = weak_from_this();
            consent->show_sharing(std::move(words), [self] {
                if (auto worker = self.lock()) worker->post([&] { worker->stop = true; });
            });
        } else {
            stop_source();
            consent->hide_sharing();
        }
        if (!changed) return;
        std::lock_guard lock(listener_mutex);
        if (listener) listener(now_sharing);
    }

    const CloudSession session;
    const std::shared_ptr<ShareRelay> relay;
    const std::shared_ptr<Consent> consent;
    const ScreenOpener open_screen;
    const Options options;

    // Shared with the other threads.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    bool finished = false;        // the thread has done all it will do
    bool thread_started = false;
    bool inbox = false;
    bool stop = false;
    std::deque<Answer> answers;
    std::optional<ScreenShot> pending_shot;  // the newest only
    bool is_sharing = false;
    std::mutex listener_mutex;
    std::function<void(bool)> listener;
    // The running source, if any; key strokes reach it from the poll loop.
    // ScreenSource::key_sent may be called while the source stops.
    std::mutex source_mutex;
    std::shared_ptr<ScreenSource> source;

    std::once_flag started;

    // The worker's own.
    std::map<std::string, Phone> phones;
    std::optional<ScreenShot> last_shot;
    std::uint64_t arrivals = 0;
    std::uint64_t questions = 0;
};

std::shared_ptr<SlideShare> SlideShare::start(CloudSession session, std::shared_ptr<ShareRelay> relay,
                                              std::shared_ptr<Consent> consent, ScreenOpener open_screen,
                                              Options options) {
    auto worker = std::make_shared<Worker>(std::move(session), std::move(relay), std::move(consent),
                                           std::move(open_screen), options);
    return std::shared_ptr<SlideShare>(new SlideShare(std::move(worker)));
}

SlideShare::SlideShare(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

SlideShare::~SlideShare() { end(); }

void SlideShare::inbox_waiting() {
    // A session that never shares has no thread: the first message starts it.
    // The thread owns the worker; it ends after end().
    std::call_once(worker_->started, [worker = worker_] {
        {
            std::lock_guard lock(worker->mutex);
            worker->thread_started = true;
        }
        std::thread([worker] { worker->run(); }).detach();
    });
    worker_->post([&] { worker_->inbox = true; });
}

void SlideShare::key_sent() { worker_->key_sent(); }

void SlideShare::stop_sharing() {
    worker_->post([&] { worker_->stop = true; });
}

void SlideShare::end() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->ended = true;
    }
    worker_->wake.notify_one();
}

bool SlideShare::wait_ended(std::chrono::milliseconds limit) {
    end();
    std::unique_lock lock(worker_->mutex);
    return worker_->wake.wait_for(lock, limit, [&] { return worker_->finished || !worker_->thread_started; });
}

bool SlideShare::sharing() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->is_sharing;
}

void SlideShare::on_sharing_change(std::function<void(bool sharing)> listener) {
    std::lock_guard lock(worker_->listener_mutex);
    worker_->listener = std::move(listener);
}

}  // namespace companion::slides
