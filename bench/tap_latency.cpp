// Tap to key stroke, end to end, on one machine: a scripted phone sends
// commands to a running relay over TLS; the companion core (start_session and
// its poll task, with the X11 keyboard backend) polls and posts each key
// stroke through XTest; a window of ours on the same X display records when
// the key press arrives. All times are read from one steady clock.
//
//   tap_latency taps ORIGIN CA_PEM COUNT MIN_MS MAX_MS [PHONE_ORIGIN]
//       latency of COUNT taps at random intervals; the phone sends them to
//       PHONE_ORIGIN when given (another relay sharing the sessions)
//   tap_latency idle ORIGIN CA_PEM SECONDS                 the companion at rest: CPU share and memory
//   tap_latency app-taps REMOTE_URL CA_PEM COUNT MIN_MS MAX_MS
//       the same taps, sent to a session that the running application made
//       (its remote URL read off the QR Code on screen); the application polls
//       and posts the strokes, this program only taps and watches its window
//   tap_latency confirm ORIGIN CA_PEM
//       the companion core alone, for a phone driven from elsewhere
//       (bench/phone_confirm.mjs): prints the session's remote URL, then one
//       line for every command a poll picks up, with the wall-clock time in
//       milliseconds since the epoch, until its standard input closes
//   tap_latency slides ORIGIN CA_PEM
//       the same with the slide show shared (bench/slide_tap.py): every phone
//       that asks is allowed at once; besides the commands picked up, prints
//       one line for every frame put into a phone's slot, with the wall-clock
//       times of its capture, encoding, sealing and upload; a line "cpu" on
//       standard input prints the CPU time used so far
//
// Run it on an X display (tests/support/with-xvfb); bench/run does all of it.
#include <X11/Xlib.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "core/https_client.hpp"
#include "core/keyboard.hpp"
#include "core/keyboard_backend.hpp"
#include "core/poll_loop.hpp"
#include "core/relay_client.hpp"
#include "core/screen_source.hpp"
#include "core/session.hpp"
#include "core/slide_share.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "tap_latency: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A window that has the keyboard focus and notes the arrival of each key press.
class KeyWindow {
public:
    KeyWindow() {
        XInitThreads();
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) die("no X display");
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | ExposureMask | StructureNotifyMask);
        XMapRaised(display_, window_);
        for (XEvent e;;) {
            XNextEvent(display_, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        reader_ = std::thread([this] { read_events(); });
    }

    // Waits for the next key press after `since`; its arrival time.
    std::optional<Clock::time_point> next_press(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return !presses_.empty(); })) return std::nullopt;
        const auto at = presses_.front();
        presses_.erase(presses_.begin());
        return at;
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return presses_.size();
    }

private:
    void read_events() {
        for (;;) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == KeyPress) {
                const auto at = Clock::now();
                {
                    std::lock_guard lock(mutex_);
                    presses_.push_back(at);
                }
                changed_.notify_all();
            }
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> presses_;
};

// The phone: one kept-alive TLS connection to the relay, as a browser keeps one.
class Phone {
public:
    Phone(std::string origin, const std::string& ca_pem, std::string session_id, std::string token)
        : origin_(std::move(origin)), session_id_(std::move(session_id)) {
        easy_ = curl_easy_init();
        curl_blob roots{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &roots);
        curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 10'000L);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t s, std::size_t n, void* to) {
            static_cast<std::string*>(to)->append(data, s * n);
            return s * n;
        });
        headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    }
    ~Phone() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }

    // With `wait`, the relay answers once the computer has taken the tap (or
    // after 2 s): the moment the phone shows it delivered. `delivered`, when
    // given, receives whether the answer said so.
    long tap(const char* action, bool wait = false, bool* delivered = nullptr) {
        const std::string body = std::string(R"({"action":")") + action + "\"}";
        const auto target = origin_ + "/api/relay/command?session=" + session_id_ + (wait ? "&wait=1" : "");
        curl_easy_setopt(easy_, CURLOPT_URL, target.c_str());
        curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
        const auto code = perform();
        if (delivered != nullptr) *delivered = answer_.find("\"delivered\":true") != std::string::npos;
        return code;
    }

    // One bare request on the same connection: the floor under every tap.
    long status() {
        curl_easy_setopt(easy_, CURLOPT_URL, (origin_ + "/api/relay/status?session=" + session_id_).c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        return perform();
    }

private:
    long perform() {
        answer_.clear();
        if (curl_easy_perform(easy_) != CURLE_OK) return 0;
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    std::string origin_;
    std::string session_id_;
    std::string answer_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
};

class Silent final : public companion::AppHandle {
public:
    void emit(std::string_view, const std::string& payload) override {
        if (payload.find("\"command\"") == std::string::npos) {
            std::lock_guard lock(mutex_);
            others.push_back(payload);
        }
    }
    std::mutex mutex_;
    std::vector<std::string> others;
};

struct Started {
    std::string session_id;
    std::string phone_token;
    double start_ms;
};

Started start(const std::string& origin, const std::string& ca_pem, std::shared_ptr<Silent> app,
              std::shared_ptr<companion::RelayState> state) {
    auto client = std::make_shared<companion::HttpsRelayClient>(origin, std::make_unique<companion::HttpsClient>(ca_pem));
    const auto t0 = Clock::now();
    const auto view =
        companion::start_session(app, state, companion::thread_runtime(), companion::keyboard_for(companion::keyboard::DisplayServer::x11), client);
    const auto t1 = Clock::now();
    if (!view) die("start_session: " + view.error());
    const auto& url = view->remoteUrl;
    const auto id_at = url.find("/r/") + 3;
    const auto hash = url.find('#');
    return {url.substr(id_at, hash - id_at), url.substr(hash + 1),
            std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

std::string summary(std::vector<double> ms) {
    std::ranges::sort(ms);
    const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
    char line[200];
    std::snprintf(line, sizeof line, "\"n\":%zu,\"p50\":%.1f,\"p95\":%.1f,\"p99\":%.1f,\"max\":%.1f", ms.size(), at(0.5),
                  at(0.95), at(0.99), ms.back());
    return line;
}

struct Measured {
    std::vector<double> floor;
    std::vector<double> latency;
    std::vector<double> confirmed;  // each tap until the phone heard it delivered
};

// The floor, then `count` taps at random pauses, each timed until its key
// press arrives and until the phone hears that it was delivered (sent with
// wait=1, as the phone page sends them).
Measured measure(KeyWindow& window, Phone& phone, int count, int min_ms, int max_ms) {
    std::vector<double> floor;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (phone.status() != 200) die("status request failed");
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(min_ms, max_ms);
    std::vector<double> latency;
    std::vector<double> confirmed;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const auto t0 = Clock::now();
        bool delivered = false;
        if (phone.tap(i % 2 == 0 ? "next" : "previous", true, &delivered) != 202) die("tap refused");
        const auto answered = Clock::now();
        const auto arrived = window.next_press(10s);
        if (!arrived) die("no key press within 10 s of tap " + std::to_string(i));
        latency.push_back(std::chrono::duration<double, std::milli>(*arrived - t0).count());
        // Not heard within the relay's 2 s: counted as the whole wait.
        confirmed.push_back(delivered ? std::chrono::duration<double, std::milli>(answered - t0).count() : 2000.0);
    }
    return {std::move(floor), std::move(latency), std::move(confirmed)};
}

int taps(const std::string& origin, const std::string& ca_pem, int count, int min_ms, int max_ms,
         const std::string& phone_origin) {
    KeyWindow window;
    if (!companion::keyboard_for(companion::keyboard::DisplayServer::x11)->permission()) die("XTEST is not available on this display");
    auto app = std::make_shared<Silent>();
    auto state = std::make_shared<companion::RelayState>();
    const auto started = start(origin, ca_pem, app, state);
    Phone phone(phone_origin.empty() ? origin : phone_origin, ca_pem, started.session_id, started.phone_token);
    const auto [floor, latency, confirmed] = measure(window, phone, count, min_ms, max_ms);
    state->generation.fetch_add(1);
    {
        std::lock_guard lock(app->mutex_);
        for (const auto& e : app->others) {
            if (e.find("connected") == std::string::npos) std::fprintf(stderr, "unexpected event %s\n", e.c_str());
        }
    }
    std::printf("{\"start_session_ms\":%.1f,\"floor\":{%s},\"tap\":{%s},\"delivered\":{%s}}\n", started.start_ms,
                summary(floor).c_str(), summary(latency).c_str(), summary(confirmed).c_str());
    std::fflush(stdout);
    std::_Exit(0);  // the poll task may be inside a held poll
}

int app_taps(const std::string& remote_url, const std::string& ca_pem, int count, int min_ms, int max_ms) {
    // https://host[:port]/r/<session>#<phone token>
    const auto path = remote_url.find("/r/", remote_url.find("://") + 3);
    const auto hash = remote_url.find('#');
    if (path == std::string::npos || hash == std::string::npos || hash < path) die("not a remote URL: " + remote_url);
    KeyWindow window;
    Phone phone(remote_url.substr(0, path), ca_pem, remote_url.substr(path + 3, hash - path - 3),
                remote_url.substr(hash + 1));
    const auto [floor, latency, confirmed] = measure(window, phone, count, min_ms, max_ms);
    std::printf("{\"floor\":{%s},\"tap\":{%s},\"delivered\":{%s}}\n", summary(floor).c_str(), summary(latency).c_str(),
                summary(confirmed).c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// The companion's relay client, noting the moment each poll reply that
// carries a command has arrived: when the companion has picked it up.
// The wall clock, the one clock that the browser's page can read too, in
// milliseconds since the epoch.
double epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

class NotingClient final : public companion::RelayClient {
public:
    explicit NotingClient(std::shared_ptr<companion::RelayClient> inner) : inner_(std::move(inner)) {}

    std::expected<companion::CloudSession, std::string> create_session() override { return inner_->create_session(); }

    std::expected<companion::PollResult, std::string> poll(const companion::CloudSession& session) override {
        auto result = inner_->poll(session);
        if (result && result->command) {
            // The relay hands out only its five action words: nothing to escape.
            std::printf("{\"picked\":\"%s\",\"at\":%.3f}\n", result->command->c_str(),
                        epoch_ms(std::chrono::system_clock::now()));
            std::fflush(stdout);
        }
        return result;
    }

private:
    std::shared_ptr<companion::RelayClient> inner_;
};

// Starts the companion's session with a client that notes every command its
// polls pick up, and prints the session's remote URL.
void start_noting(const std::string& origin, const std::string& ca_pem,
                  const std::shared_ptr<const companion::Keyboard>& keyboard, std::shared_ptr<Silent> app,
                  std::shared_ptr<companion::RelayState> state) {
    auto client = std::make_shared<NotingClient>(
        std::make_shared<companion::HttpsRelayClient>(origin, std::make_unique<companion::HttpsClient>(ca_pem)));
    const auto view =
        companion::start_session(std::move(app), std::move(state), companion::thread_runtime(), keyboard, client);
    if (!view) die("start_session: " + view.error());
    std::printf("{\"remoteUrl\":\"%s\"}\n", view->remoteUrl.c_str());
    std::fflush(stdout);
}

int confirm(const std::string& origin, const std::string& ca_pem) {
    // Key strokes land in a window of ours, not in whatever has the focus.
    KeyWindow window;
    const auto keyboard = companion::keyboard_for(companion::keyboard::DisplayServer::x11);
    if (!keyboard->permission()) die("XTEST is not available on this display");
    start_noting(origin, ca_pem, keyboard, std::make_shared<Silent>(), std::make_shared<companion::RelayState>());
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    std::_Exit(0);  // the poll task may be inside a held poll
}

double cpu_seconds();

// The presenter who allows every phone at once.
class Allowing final : public companion::slides::Consent {
public:
    Question ask(std::string words, std::function<void(bool)> answer) override {
        // Two words from a fixed list of plain words: nothing to escape.
        std::printf("{\"asked\":\"%s\"}\n", words.c_str());
        std::fflush(stdout);
        std::thread([answer = std::move(answer)] { answer(true); }).detach();
        return ++asked_;
    }
    void withdraw(Question) override {}
    void show_sharing(std::vector<std::string>, std::function<void()>) override {}
    void hide_sharing() override {}

private:
    std::atomic<Question> asked_{0};
};

int slides(const std::string& origin, const std::string& ca_pem) {
    const auto keyboard = companion::keyboard_for(companion::keyboard::DisplayServer::x11);
    if (!keyboard->permission()) die("XTEST is not available on this display");
    auto app = std::make_shared<Silent>();
    auto state = std::make_shared<companion::RelayState>();
    auto share_relay =
        std::make_shared<companion::HttpsRelayClient>(origin, std::make_unique<companion::HttpsClient>(ca_pem));
    auto consent = std::make_shared<Allowing>();
    companion::slides::SlideShare::Options options;
    options.frame_sent = [](const companion::slides::SlideShare::FrameSent& sent) {
        std::printf("{\"frame\":%zu,\"stored\":%s,\"capture_started\":%.3f,\"captured\":%.3f,\"encoded\":%.3f,"
                    "\"seal_started\":%.3f,\"sealed\":%.3f,\"uploaded\":%.3f}\n",
                    sent.bytes, sent.stored ? "true" : "false", epoch_ms(sent.picture.capture_started),
                    epoch_ms(sent.picture.captured), epoch_ms(sent.picture.encoded), epoch_ms(sent.seal_started),
                    epoch_ms(sent.sealed), epoch_ms(sent.uploaded));
        std::fflush(stdout);
    };
    state->share_slides([share_relay, consent, options](const companion::CloudSession& session) {
        return companion::slides::SlideShare::start(
            session, share_relay, consent, [] { return companion::open_x11_screen(); }, options);
    });
    start_noting(origin, ca_pem, keyboard, app, state);
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "cpu") {
            std::printf("{\"cpu_seconds\":%.4f,\"at\":%.3f}\n", cpu_seconds(),
                        epoch_ms(std::chrono::system_clock::now()));
            std::fflush(stdout);
        }
    }
    std::_Exit(0);  // the poll task may be inside a held poll
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int idle(const std::string& origin, const std::string& ca_pem, int seconds) {
    auto app = std::make_shared<Silent>();
    auto state = std::make_shared<companion::RelayState>();
    start(origin, ca_pem, app, state);
    // Let the first polls settle, then measure a quiet stretch.
    std::this_thread::sleep_for(2s);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("{\"seconds\":%.1f,\"cpu_percent\":%.3f,\"rss_kib\":%ld}\n", wall, 100.0 * cpu / wall, rss_kib());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 6 || args.size() == 7) && args[0] == "taps") {
        return taps(args[1], read_file(args[2]), std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]),
                    args.size() == 7 ? args[6] : std::string());
    }
    if (args.size() == 4 && args[0] == "idle") return idle(args[1], read_file(args[2]), std::stoi(args[3]));
    if (args.size() == 6 && args[0] == "app-taps") {
        return app_taps(args[1], read_file(args[2]), std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
    }
    if (args.size() == 3 && args[0] == "confirm") return confirm(args[1], read_file(args[2]));
    if (args.size() == 3 && args[0] == "slides") return slides(args[1], read_file(args[2]));
    std::fprintf(stderr,
                 "usage: tap_latency taps ORIGIN CA_PEM COUNT MIN_MS MAX_MS [PHONE_ORIGIN]\n"
                 "       tap_latency idle ORIGIN CA_PEM SECONDS\n"
                 "       tap_latency app-taps REMOTE_URL CA_PEM COUNT MIN_MS MAX_MS\n"
                 "       tap_latency confirm ORIGIN CA_PEM\n"
                 "       tap_latency slides ORIGIN CA_PEM\n");
    return 2;
}
