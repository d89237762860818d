// The sharing flow with phones that do the real agreement and sealing: the
// relay, the presenter's consent and the screen are recording fakes at their
// seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/slide_seal.hpp"
#include "core/slide_share.hpp"

namespace companion::slides {
namespace {

using namespace std::chrono_literals;
// Upper bound for the waits below, not a delay: a wait returns as soon as its condition holds, so
// only a failing test spends the full 20 seconds.
constexpr auto deadline = 20s;

// The fakes compare only the sessionId of what they are handed. TestPhone::agree puts the same id
// into the agreement, so both sides must work from this one session.
const CloudSession session{"session-1", "CODE", "token", 1, "https://r/x"};

// Waits on a condition of a guarded value, with the test's deadline.
class Waitable {
protected:
    // Runs `ready` with mutex_ held, so a condition must read the fields directly. Calling a
    // locking method such as count() from it would lock the same non-recursive mutex twice.
    // Returns false if the condition still does not hold at the deadline.
    template <typename Ready>
    bool wait(Ready ready) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, ready);
    }
    void changed() const { changed_.notify_all(); }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Stands between SlideShare and the test phones: batches left by the test go out through
// take_share_inbox, and what the share uploads stays in one growing list per phone. Both sides run
// on different threads, so each access to the fields goes through mutex_.
class FakeRelay final : public ShareRelay, Waitable {
public:
    // Hands out one batch per call, oldest first. An empty inbox is a success with no messages,
    // not an error, and still counts as a take.
    std::expected<std::vector<ShareMessage>, std::string> take_share_inbox(const CloudSession& taken) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(taken.sessionId, session.sessionId);
        ++takes_;
        changed();
        if (inbox_.empty()) return std::vector<ShareMessage>{};
        auto messages = std::move(inbox_.front());
        inbox_.pop_front();
        return messages;
    }
    std::expected<std::uint64_t, std::string> put_slot_message(const CloudSession& put, std::string_view phone,
                                                               std::span<const std::uint8_t> message) override {
        std::unique_lock lock(mutex_);
        EXPECT_EQ(put.sessionId, session.sessionId);
        // Counted before the failure check, so refused uploads are included. The resend test
        // relies on that to see the attempts while nothing reaches a slot.
        ++puts_;
        if (failing_) {
            changed();
            return std::unexpected(std::string("HTTP 503"));
        }
        // Stored and announced before the hold below, so a test can already read a message whose
        // upload has not returned yet. The wait releases the mutex, which keeps the other methods
        // usable meanwhile.
        slots_[std::string(phone)].emplace_back(message.begin(), message.end());
        changed();
        // A held upload: the test lets it finish.
        changed_.wait_for(lock, deadline, [&] { return !hold_; });
        return slots_[std::string(phone)].size();
    }

    // Leaves `messages` in the inbox and waits until the share takes them.
    void leave(std::vector<ShareMessage> messages, SlideShare& share) {
        std::size_t taken = 0;
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(messages));
            // Read under the same lock as the push, so only a take that happens after the push can
            // satisfy the wait. With 4 takes so far, the wait needs the fifth.
            taken = takes_ + 1;
        }
        // Called with the mutex released, because the take it prompts needs that mutex.
        share.inbox_waiting();
        // Returning means the batch was taken, not that it was acted on. A test that checks that
        // something did not happen has to call settle() first.
        ASSERT_TRUE(wait([&] { return takes_ >= taken && inbox_.empty(); }));
    }

    // The `index`th message put into `phone`'s slot, once it is there.
    std::optional<Bytes> message(const std::string& phone, std::size_t index) const {
        // `contains` comes first because at() throws for a phone that has no slot yet. The lock is
        // taken again after the wait, which is fine since slots only grow: an index once valid
        // stays valid.
        if (!wait([&] { return slots_.contains(phone) && slots_.at(phone).size() > index; })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return slots_.at(phone)[index];
    }
    // A snapshot without waiting; a phone that was never written to counts as 0.
    std::size_t count(const std::string& phone) const {
        std::lock_guard lock(mutex_);
        return slots_.contains(phone) ? slots_.at(phone).size() : 0;
    }
    std::size_t puts() const {
        std::lock_guard lock(mutex_);
        return puts_;
    }
    // Counts uploads for all phones together, key messages and states as well as frames.
    bool wait_for_puts(std::size_t count) const {
        return wait([&] { return puts_ >= count; });
    }
    void hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            hold_ = held;
        }
        // Wakes an upload blocked in put_slot_message, which then checks hold_ again.
        changed();
    }
    // Refuses every upload while set, as a relay that is away.
    void fail(bool failing) {
        // Nothing waits on this flag, so there is no notification: the next upload reads it.
        std::lock_guard lock(mutex_);
        failing_ = failing;
    }

private:
    std::deque<std::vector<ShareMessage>> inbox_;
    std::map<std::string, std::vector<Bytes>> slots_;
    std::size_t takes_ = 0;
    std::size_t puts_ = 0;
    bool hold_ = false;
    bool failing_ = false;
};

// Never answers by itself. It keeps each question with its callback, so a test decides when the
// answer comes, including after the question was withdrawn or replaced.
class FakeConsent final : public Consent, Waitable {
public:
    struct Asked {
        std::string words;
        std::function<void(bool)> answer;
        Question question;
    };

    Question ask(std::string words, std::function<void(bool)> answer) override {
        std::lock_guard lock(mutex_);
        // The number is raised before it is stored, so the first question gets 101 and the return
        // below gives the same value. Starting at 100 keeps these numbers apart from the indexes
        // that question() takes.
        asked_.push_back({std::move(words), std::move(answer), ++serial_});
        changed();
        return serial_;
    }
    void withdraw(Question question) override {
        std::lock_guard lock(mutex_);
        // The question also stays in asked_, so its callback can still be called late.
        withdrawn_.push_back(question);
        changed();
    }
    void show_sharing(std::vector<std::string> words, std::function<void()> stop) override {
        std::lock_guard lock(mutex_);
        // Replaces the whole list: each call is expected to carry the words of all phones sharing
        // at that moment.
        shown_ = std::move(words);
        stop_ = std::move(stop);
        changed();
    }
    void hide_sharing() override {
        std::lock_guard lock(mutex_);
        // No value means nothing is shown, which is what wait_shown(std::nullopt) looks for. It is
        // also the state before the first show_sharing, so that wait proves hiding only after
        // something was shown.
        shown_.reset();
        stop_ = nullptr;
        changed();
    }

    // The `index`th question, once asked.
    std::optional<Asked> question(std::size_t index) const {
        if (!wait([&] { return asked_.size() > index; })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return asked_[index];
    }
    std::size_t questions() const {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }
    bool wait_withdrawn(Question question) const {
        return wait([&] { return std::ranges::find(withdrawn_, question) != withdrawn_.end(); });
    }
    // Compares the whole list, order included: {a, b} does not match {b, a}.
    bool wait_shown(std::optional<std::vector<std::string>> words) const {
        return wait([&] { return shown_ == words; });
    }
    // The presenter's "Stop sharing".
    void press_stop() {
        std::function<void()> stop;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called outside it, since stopping can lead to
            // hide_sharing, which needs the same mutex and clears stop_.
            stop = stop_;
        }
        ASSERT_TRUE(stop);
        stop();
    }

private:
    std::vector<Asked> asked_;
    std::vector<Question> withdrawn_;
    std::optional<std::vector<std::string>> shown_;
    std::function<void()> stop_;
    Question serial_ = 100;
};

class FakeScreen final : public ScreenSource {
public:
    // Kept apart from the screen source because the share owns that source through a unique_ptr.
    // The test holds the log by shared_ptr and can read the counts after the source is gone.
    struct Log : Waitable {
        int starts = 0;
        int stops = 0;
        int keys = 0;
        std::function<void(ScreenShot)> shot;
        // Takes a pointer to one of the counters, as in read(&Log::starts), so that one method
        // reads each of them under the lock.
        int read(int Log::*field) const {
            std::lock_guard lock(mutex_);
            return this->*field;
        }
        bool wait_stops(int count) const {
            return wait([&] { return stops >= count; });
        }
        // The callback is set from start() until stop(), so its presence means the source is
        // running. Tests wait for this before emit(), which fails without a callback.
        bool wait_running() const {
            return wait([&] { return static_cast<bool>(shot); });
        }
        void emit(ScreenShot picture) {
            std::function<void(ScreenShot)> deliver;
            {
                std::lock_guard lock(mutex_);
                // Copied so that the callback runs without the mutex, which start(), stop() and
                // key_sent() need. It runs on the test's own thread, so emit() returns only when
                // the share's callback does.
                deliver = shot;
            }
            ASSERT_TRUE(deliver);
            deliver(std::move(picture));
        }
        // Gives FakeScreen the mutex and changed(), which Log inherits as protected members;
        // enclosing Log would not be enough.
        friend class FakeScreen;
    };

    explicit FakeScreen(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    std::expected<void, std::string> start(std::function<void(ScreenShot)> shot) override {
        std::lock_guard lock(log_->mutex_);
        ++log_->starts;
        log_->shot = std::move(shot);
        log_->changed();
        return {};
    }
    void stop() override {
        std::lock_guard lock(log_->mutex_);
        ++log_->stops;
        log_->shot = nullptr;
        log_->changed();
    }
    void key_sent() override {
        std::lock_guard lock(log_->mutex_);
        ++log_->keys;
    }

private:
    std::shared_ptr<Log> log_;
};

KeyPair make_pair() {
    auto pair = KeyPair::make();
    // Throws because an ASSERT macro cannot be used in a function that returns a value, and the
    // pair is needed while a TestPhone is being constructed.
    if (!pair) throw std::runtime_error(pair.error());
    return std::move(*pair);
}

// A phone page: its key pair, and its channel once the companion's key message is read.
struct TestPhone {
    explicit TestPhone(std::string phone_id) : id(std::move(phone_id)) {}

    // Sends only the commitment to the key; offer() reveals the key itself later. The companion
    // can then check that the phone did not change its key after seeing the companion's.
    ShareMessage commit() const {
        return {id, ShareMessage::Kind::commit, to_base64url(commitment(keys.point()))};
    }
    ShareMessage offer() const { return {id, ShareMessage::Kind::offer, to_base64url(keys.point())}; }
    ShareMessage sealed(const Bytes& bytes) const { return {id, ShareMessage::Kind::sealed, to_base64url(bytes)}; }

    // Reads the key message in the slot at `index` and agrees.
    ::testing::AssertionResult agree(const FakeRelay& relay, std::size_t index = 0) {
        auto message = relay.message(id, index);
        if (!message) return ::testing::AssertionFailure() << "no key message for " << id;
        // Session id and phone id go into the agreement along with the keys, so they must be the
        // ones the companion uses for this phone.
        auto agreed = PhoneChannel::agree(keys, *message, session.sessionId, id);
        if (!agreed) return ::testing::AssertionFailure() << agreed.error();
        // Replaces an earlier channel. Whatever a test still needs sealed with the old one must be
        // sealed before agreeing again.
        channel.emplace(std::move(*agreed));
        return ::testing::AssertionSuccess();
    }

    // The slot message at `index`, opened: "frame:<bytes>" or "state:<value>".
    std::string opened(const FakeRelay& relay, std::size_t index) {
        // Needs a successful agree() first, since the channel is used unchecked below. Failures
        // come back as text, so a comparison in a test prints the reason.
        auto message = relay.message(id, index);
        if (!message) return "nothing";
        auto open = channel->open(*message);
        if (!open) return "refused: " + open.error();
        if (open->kind == PhoneChannel::Opened::Kind::frame) {
            return "frame:" + std::string(open->image.begin(), open->image.end());
        }
        return "state:" + open->state;
    }

    std::string id;
    // Each TestPhone has keys of its own, so two of them with the same id act as a reloaded page
    // or as an impostor.
    KeyPair keys = make_pair();
    std::optional<PhoneChannel> channel;
};

// The text itself serves as the picture's bytes and is no real JPEG: slide("one") comes back from
// opened() as "frame:one".
Slide slide(std::string_view jpeg) { return Slide{Bytes(jpeg.begin(), jpeg.end()), 4, 3, {}}; }

// Starts a share on fresh fakes for each test, as gtest builds a new fixture every time. Tests
// that need other options or another opener end that share first and then start their own.
class SlideShareFlow : public ::testing::Test {
protected:
    void SetUp() override { share = start(); }
    void TearDown() override {
        // The worker's thread is detached: the test waits until it is done,
        // so that nothing of it is left running when the program ends.
        if (share) {
            // Some tests have already ended the share by now, so wait_ended must also return true
            // when called again.
            EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
        }
    }

    std::shared_ptr<SlideShare> start(SlideShare::Options options = {}) {
        // The opener captures copies of these pointers instead of `this`, so a share keeps logging
        // where it began even when a test puts a new log into `screen`.
        auto screen_log = screen;
        auto opens = opened;
        return SlideShare::start(session, relay, consent,
                                 [screen_log, opens]() -> std::expected<std::unique_ptr<ScreenSource>, std::string> {
                                     ++*opens;
                                     return std::make_unique<FakeScreen>(screen_log);
                                 },
                                 options);
    }

    // Commit, key message, offer: the presenter is asked (the `question`th question).
    ::testing::AssertionResult through_agreement(TestPhone& phone, std::size_t key_index = 0) {
        // The order matters: the offer may only follow the key message, so the phone agrees in
        // between. `key_index` is where that message lands, 0 in an unused slot.
        relay->leave({phone.commit()}, *share);
        if (auto agreed = phone.agree(*relay, key_index); !agreed) return agreed;
        // The question may not have been asked yet when this returns; consent->question() does the
        // waiting.
        relay->leave({phone.offer()}, *share);
        return ::testing::AssertionSuccess();
    }

    // Waits until everything left in the inbox so far has been acted on: a
    // new phone's key message comes after it.
    void settle() {
        // A new id for each call gives the probe an empty slot, so its key message is at index 0.
        TestPhone probe("probe-" + std::to_string(++probes));
        relay->leave({probe.commit()}, *share);
        ASSERT_TRUE(probe.agree(*relay));
    }

    int probes = 0;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
    std::shared_ptr<FakeScreen::Log> screen = std::make_shared<FakeScreen::Log>();
    // Counts calls of the opener, while Log::starts counts starts of the source it returned.
    std::shared_ptr<int> opened = std::make_shared<int>(0);
    std::shared_ptr<SlideShare> share;
};

TEST_F(SlideShareFlow, ThePresentersAnswerDecides) {
    struct Case {
        const char* name;
        std::optional<bool> answer;  // none: no answer in time
        std::vector<std::string> slot;
        bool shares;
    };
    const std::vector<Case> cases = {
        {"allow", true, {"state:sharing", "frame:picture one"}, true},
        {"deny", false, {"state:denied"}, false},
        {"no answer", std::nullopt, {"state:denied"}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        relay = std::make_shared<FakeRelay>();
        consent = std::make_shared<FakeConsent>();
        screen = std::make_shared<FakeScreen::Log>();
        EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
        // Without an answer, 50 ms lets the question run out quickly. Otherwise 600 s keeps a slow
        // machine from timing out before the test answers.
        share = start({.answer_time = test.answer ? 600s : 50ms});
        TestPhone phone("phone-a");
        ASSERT_TRUE(through_agreement(phone));
        auto asked = consent->question(0);
        ASSERT_TRUE(asked);
        // Both sides show the same words.
        EXPECT_EQ(asked->words, phone.channel->fingerprint());
        if (test.answer) {
            asked->answer(*test.answer);
        } else {
            EXPECT_TRUE(consent->wait_withdrawn(asked->question));
        }
        // Index 0 holds the key message, so the outcome of the question is at index 1.
        EXPECT_EQ(phone.opened(*relay, 1), test.slot[0]);
        if (test.shares) {
            ASSERT_TRUE(screen->wait_running());
            EXPECT_TRUE(consent->wait_shown(std::vector<std::string>{phone.channel->fingerprint()}));
            EXPECT_TRUE(share->sharing());
            screen->emit(slide("picture one"));
            EXPECT_EQ(phone.opened(*relay, 2), test.slot[1]);
        } else {
            // Nothing starts, and an answer that comes late changes nothing.
            asked->answer(true);
            // Ending the share first makes the checks below final: no work is left that could
            // still start the screen.
            EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
            EXPECT_EQ(screen->read(&FakeScreen::Log::starts), 0);
            EXPECT_FALSE(share->sharing());
        }
    }
}

TEST_F(SlideShareFlow, FramesAreSealedForTheSharingPhoneOnly) {
    TestPhone sharing("phone-a");
    TestPhone waiting("phone-b");
    ASSERT_TRUE(through_agreement(sharing));
    consent->question(0)->answer(true);
    ASSERT_TRUE(screen->wait_running());
    ASSERT_EQ(sharing.opened(*relay, 1), "state:sharing");
    // A second phone that is still being asked about gets nothing but its key message.
    ASSERT_TRUE(through_agreement(waiting));
    ASSERT_TRUE(consent->question(1));

    screen->emit(slide("one"));
    screen->emit(NoSlideShow{});
    screen->emit(NoSlideShow{});  // said once per change
    screen->emit(slide("two"));
    std::vector<std::string> seen;
    // Starts at 2, after the key message and "state:sharing", and reads until the last picture
    // arrives. The number of messages is open because the share may skip some.
    for (std::size_t index = 2; seen.empty() || seen.back() != "frame:two"; ++index) {
        seen.push_back(sharing.opened(*relay, index));
        ASSERT_NE(seen.back(), "nothing");
    }
    // Latest wins: pictures may be skipped, never reordered or repeated.
    const std::vector<std::string> all = {"frame:one", "state:no-slideshow", "frame:two"};
    auto next = all.begin();
    for (const auto& message : seen) {
        // The search resumes behind the last match. {"frame:one", "frame:two"} passes with a gap,
        // while a repeated or earlier message is no longer found and fails.
        next = std::find(next, all.end(), message);
        ASSERT_NE(next, all.end()) << message;
        ++next;
    }
    EXPECT_EQ(relay->count(waiting.id), 1U);

    // A key stroke reaches the running screen source.
    share->key_sent();
    // Read without waiting, so key_sent() has to reach the source before it returns.
    EXPECT_EQ(screen->read(&FakeScreen::Log::keys), 1);
}

TEST_F(SlideShareFlow, AWrongCommitmentEndsTheExchange) {
    TestPhone phone("phone-a");
    TestPhone impostor("phone-a");  // another key under the same phone id
    relay->leave({phone.commit()}, *share);
    ASSERT_TRUE(phone.agree(*relay));
    relay->leave({impostor.offer()}, *share);
    // The exchange is over: not even the right offer is taken now.
    relay->leave({phone.offer()}, *share);
    relay->leave({phone.sealed(phone.channel->seal_state("stop"))}, *share);
    // The checks below are for things that must not happen, so the messages above have to be
    // worked through first.
    settle();
    EXPECT_EQ(consent->questions(), 0U);
    EXPECT_EQ(relay->count(phone.id), 1U);
}

TEST_F(SlideShareFlow, OnlyASealedStopOfThePhoneStopsIt) {
    TestPhone phone("phone-a");
    TestPhone other("phone-b");
    ASSERT_TRUE(through_agreement(phone));
    consent->question(0)->answer(true);
    ASSERT_EQ(phone.opened(*relay, 1), "state:sharing");

    const Bytes stop = phone.channel->seal_state("stop");
    Bytes forged = stop;
    // One flipped bit is enough for the seal not to open.
    forged.back() ^= 0x01;
    // A stop sealed for another phone, with its own key.
    ASSERT_TRUE(through_agreement(other));
    relay->leave({phone.sealed(forged), phone.sealed(other.channel->seal_state("stop"))}, *share);
    screen->emit(slide("still here"));
    EXPECT_EQ(phone.opened(*relay, 2), "frame:still here");

    // The same bytes the forgery was made from: refusing the altered copy must not use up the real
    // one.
    relay->leave({phone.sealed(stop)}, *share);
    EXPECT_EQ(phone.opened(*relay, 3), "state:stopped");
    EXPECT_TRUE(screen->wait_stops(1));
    EXPECT_TRUE(consent->wait_shown(std::nullopt));
    EXPECT_FALSE(share->sharing());

    // Sharing anew: a stop older than a message already taken, and the last
    // channel's stop, are refused.
    relay->leave({phone.commit()}, *share);
    // The slot already holds the key message, "sharing", the frame and "stopped" at 0 to 3, so the
    // new key message is at 4. The next question is number 2, after one for each phone.
    ASSERT_TRUE(phone.agree(*relay, 4));
    relay->leave({phone.offer()}, *share);
    consent->question(2)->answer(true);
    EXPECT_EQ(phone.opened(*relay, 5), "state:sharing");
    const Bytes early_stop = phone.channel->seal_state("stop");
    const Bytes later = phone.channel->seal_state("go on");
    // `later` is sealed second but arrives first, which makes `early_stop` too old. `stop` belongs
    // to the channel before this agreement.
    relay->leave({phone.sealed(later), phone.sealed(early_stop), phone.sealed(stop)}, *share);
    ASSERT_TRUE(screen->wait_running());
    screen->emit(slide("again"));
    EXPECT_EQ(phone.opened(*relay, 6), "frame:again");
    EXPECT_TRUE(share->sharing());
}

TEST_F(SlideShareFlow, ThePresentersStopEndsSharingForEveryPhone) {
    TestPhone first("phone-a");
    TestPhone second("phone-b");
    ASSERT_TRUE(through_agreement(first));
    ASSERT_TRUE(through_agreement(second));
    consent->question(0)->answer(true);
    consent->question(1)->answer(true);
    ASSERT_EQ(first.opened(*relay, 1), "state:sharing");
    ASSERT_EQ(second.opened(*relay, 1), "state:sharing");
    EXPECT_TRUE(consent->wait_shown(std::vector<std::string>{first.channel->fingerprint(), second.channel->fingerprint()}));
    // One screen source for both.
    EXPECT_EQ(screen->read(&FakeScreen::Log::starts), 1);
    // Two allowed phones must share one opened source as well as one start.
    EXPECT_EQ(*opened, 1);
    screen->emit(slide("both"));
    EXPECT_EQ(first.opened(*relay, 2), "frame:both");
    EXPECT_EQ(second.opened(*relay, 2), "frame:both");

    consent->press_stop();
    EXPECT_EQ(first.opened(*relay, 3), "state:stopped");
    EXPECT_EQ(second.opened(*relay, 3), "state:stopped");
    EXPECT_TRUE(screen->wait_stops(1));
    EXPECT_TRUE(consent->wait_shown(std::nullopt));
}

TEST_F(SlideShareFlow, OnePhoneStoppingLeavesTheOtherSharing) {
    TestPhone first("phone-a");
    TestPhone second("phone-b");
    ASSERT_TRUE(through_agreement(first));
    ASSERT_TRUE(through_agreement(second));
    consent->question(0)->answer(true);
    consent->question(1)->answer(true);
    ASSERT_EQ(second.opened(*relay, 1), "state:sharing");
    relay->leave({first.sealed(first.channel->seal_state("stop"))}, *share);
    EXPECT_EQ(first.opened(*relay, 2), "state:stopped");
    // Waiting for the shorter list ensures that the first phone is out before the next picture is
    // emitted.
    EXPECT_TRUE(consent->wait_shown(std::vector<std::string>{second.channel->fingerprint()}));
    screen->emit(slide("only b"));
    EXPECT_EQ(second.opened(*relay, 2), "frame:only b");
    // Key message, "sharing" and "stopped": the picture meant for the second phone did not come
    // here.
    EXPECT_EQ(relay->count(first.id), 3U);
    EXPECT_EQ(screen->read(&FakeScreen::Log::stops), 0);
}

TEST_F(SlideShareFlow, ANewCommitRestartsThatPhone) {
    TestPhone phone("phone-a");
    ASSERT_TRUE(through_agreement(phone));
    const auto first_question = consent->question(0);
    // The page was loaded again while the presenter was being asked.
    TestPhone reloaded("phone-a");
    relay->leave({reloaded.commit()}, *share);
    EXPECT_TRUE(consent->wait_withdrawn(first_question->question));
    // The first page's key message is still at index 0, since a reload continues the same slot.
    ASSERT_TRUE(reloaded.agree(*relay, 1));
    first_question->answer(true);  // an answer to the old question counts for nothing
    relay->leave({reloaded.offer()}, *share);
    auto second_question = consent->question(1);
    ASSERT_TRUE(second_question);
    EXPECT_EQ(second_question->words, reloaded.channel->fingerprint());
    second_question->answer(true);
    EXPECT_EQ(reloaded.opened(*relay, 2), "state:sharing");

    // Again while sharing: sharing ends for the old page, without a word to it.
    TestPhone again("phone-a");
    relay->leave({again.commit()}, *share);
    // Index 3 directly follows two key messages and one "sharing". Had the old page been sent a
    // "stopped", that would be here and the agreement would fail.
    ASSERT_TRUE(again.agree(*relay, 3));
    EXPECT_TRUE(screen->wait_stops(1));
    EXPECT_TRUE(consent->wait_shown(std::nullopt));
}

TEST_F(SlideShareFlow, TheSessionsEndStopsSharing) {
    TestPhone phone("phone-a");
    TestPhone asking("phone-b");
    ASSERT_TRUE(through_agreement(phone));
    consent->question(0)->answer(true);
    ASSERT_EQ(phone.opened(*relay, 1), "state:sharing");
    ASSERT_TRUE(through_agreement(asking));
    const auto question = consent->question(1);
    // Ending the share plays the session's end. One phone is sharing and one is still being asked
    // about, so both states have to be wound up.
    EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
    EXPECT_EQ(phone.opened(*relay, 2), "state:stopped");
    EXPECT_TRUE(consent->wait_withdrawn(question->question));
    EXPECT_TRUE(screen->wait_stops(1));
    EXPECT_TRUE(consent->wait_shown(std::nullopt));
}

TEST_F(SlideShareFlow, UploadsKeepOnlyTheNewestFrameAndNeverHoldTheScreen) {
    TestPhone phone("phone-a");
    ASSERT_TRUE(through_agreement(phone));
    consent->question(0)->answer(true);
    ASSERT_EQ(phone.opened(*relay, 1), "state:sharing");
    relay->hold(true);
    screen->emit(slide("in flight"));
    // The third upload is the picture, after the key message and "sharing". From here on the
    // share's upload is blocked inside the relay.
    ASSERT_TRUE(relay->wait_for_puts(3));
    // The upload is held: every further picture returns at once, the newest replacing the others.
    for (int i = 0; i < 50; ++i) screen->emit(slide("skipped " + std::to_string(i)));
    screen->emit(slide("newest"));
    relay->hold(false);
    EXPECT_EQ(phone.opened(*relay, 2), "frame:in flight");
    EXPECT_EQ(phone.opened(*relay, 3), "frame:newest");
    EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
    EXPECT_TRUE(screen->wait_stops(1));
    // Key message, "sharing", "in flight" and "newest" make four; none of the 50 skipped pictures
    // was uploaded.
    EXPECT_EQ(relay->count(phone.id), 5U);  // and "stopped"
}

TEST_F(SlideShareFlow, EachFrameSentIsReportedWithWhereItsTimeWent) {
    // Shared with the callback, which keeps its own references and runs on the worker, hence the
    // mutex.
    auto reports = std::make_shared<std::vector<SlideShare::FrameSent>>();
    auto reported = std::make_shared<std::mutex>();
    ASSERT_TRUE(share->wait_ended(std::chrono::seconds(10)));
    share = start({.frame_sent = [reports, reported](const SlideShare::FrameSent& sent) {
        std::lock_guard lock(*reported);
        reports->push_back(sent);
    }});
    TestPhone phone("phone-a");
    ASSERT_TRUE(through_agreement(phone));
    consent->question(0)->answer(true);
    ASSERT_EQ(phone.opened(*relay, 1), "state:sharing");

    Slide picture = slide("a slide");
    const auto start_time = std::chrono::system_clock::now();
    // Made-up times, 3 and 7 ms after the start, so the checks can tell that the report carries
    // the picture's own times through.
    picture.timing = {start_time, start_time + 3ms, start_time + 7ms};
    screen->emit(picture);
    ASSERT_EQ(phone.opened(*relay, 2), "frame:a slide");
    // The report follows the upload on the worker.
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard lock(*reported);
        if (!reports->empty()) break;
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(*reported);
    // Exactly one report: the key message and "sharing" went through the relay too but are not
    // frames.
    ASSERT_EQ(reports->size(), 1U);
    const auto& sent = reports->front();
    EXPECT_EQ(sent.phone, phone.id);
    EXPECT_EQ(sent.picture.capture_started, picture.timing.capture_started);
    EXPECT_EQ(sent.picture.encoded, picture.timing.encoded);
    EXPECT_LE(sent.seal_started, sent.sealed);
    EXPECT_LE(sent.sealed, sent.uploaded);
    EXPECT_GT(sent.bytes, std::string_view("a slide").size());  // sealed: nonce and tag besides
    EXPECT_TRUE(sent.stored);
}

TEST_F(SlideShareFlow, APictureTheRelayDidNotTakeGoesAgainUntilItDoes) {
    ASSERT_TRUE(share->wait_ended(std::chrono::seconds(10)));
    share = start({.resend_after = 50ms});
    TestPhone phone("phone-a");
    ASSERT_TRUE(through_agreement(phone));
    consent->question(0)->answer(true);
    ASSERT_EQ(phone.opened(*relay, 1), "state:sharing");

    relay->fail(true);
    const auto before = relay->puts();
    screen->emit(slide("the slide"));
    // Tried, refused, and tried again while the relay is away.
    ASSERT_TRUE(relay->wait_for_puts(before + 3));
    relay->fail(false);
    // The screen stays as it is; the picture arrives all the same, once.
    EXPECT_EQ(phone.opened(*relay, 2), "frame:the slide");
    // Four resend periods, long enough for a needless repeat to show up in the count below.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay->count(phone.id), 3U);
}

TEST_F(SlideShareFlow, WithoutAScreenEveryAgreementEndsStoppedWithoutAsking) {
    EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
    // An empty opener means no screen can be shared. The agreement still runs to its end, so that
    // the phone has a channel on which to read "stopped".
    share = SlideShare::start(session, relay, consent, ScreenOpener{});
    TestPhone phone("phone-a");
    ASSERT_TRUE(through_agreement(phone));
    EXPECT_EQ(phone.opened(*relay, 1), "state:stopped");
    EXPECT_EQ(consent->questions(), 0U);
}

TEST_F(SlideShareFlow, AScreenThatCannotBeOpenedEndsSharingBeforeItBegins) {
    EXPECT_TRUE(share->wait_ended(std::chrono::seconds(10)));
    share = SlideShare::start(session, relay, consent, []() -> std::expected<std::unique_ptr<ScreenSource>, std::string> {
        return std::unexpected(std::string("no display"));
    });
    TestPhone phone("phone-a");
    ASSERT_TRUE(through_agreement(phone));
    consent->question(0)->answer(true);
    // "stopped" takes the place of "sharing": the phone is not told of sharing before the screen
    // has been opened.
    EXPECT_EQ(phone.opened(*relay, 1), "state:stopped");
    settle();
    EXPECT_FALSE(share->sharing());
    EXPECT_EQ(relay->count(phone.id), 2U);
}

TEST_F(SlideShareFlow, MalformedMessagesAreSkipped) {
    TestPhone phone("phone-a");
    // One batch with a commit that does not decode, one of 31 bytes, an offer and a sealed message
    // before any valid commit, and last a proper commit. The bad ones must not keep the good one
    // from being handled.
    relay->leave({{phone.id, ShareMessage::Kind::commit, "not base64url!"},
                  {phone.id, ShareMessage::Kind::commit, to_base64url(Bytes(31, 1))},
                  {phone.id, ShareMessage::Kind::offer, to_base64url(phone.keys.point())},
                  {phone.id, ShareMessage::Kind::sealed, "AAAA"},
                  phone.commit()},
                 *share);
    ASSERT_TRUE(phone.agree(*relay));
    // Only the valid commit was answered; a reply to either bad one would have added a key
    // message.
    EXPECT_EQ(relay->count(phone.id), 1U);
    relay->leave({phone.offer()}, *share);
    EXPECT_TRUE(consent->question(0));
}

}  // namespace
}  // namespace companion::slides
