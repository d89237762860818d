// The slide show's screen on a private X server (tests/support/with-xvfb):
// windows of the test's own connection, filled with known colours, read back
// from the slides the source sends. X11Screen runs with no window manager
// (windows covering the screen themselves); X11ScreenWithWindowManager starts
// the desktop's window manager (mutter), which puts windows in full screen
// and names the active one.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/screen_source.hpp"
#include "core/slide_image.hpp"
#include "support/decoded_jpeg.hpp"

extern char** environ;

namespace companion {
namespace {

using namespace std::chrono_literals;
using testing::decode_jpeg;

constexpr auto deadline = 10s;

// What the source sent, in order.
class Shots {
public:
    std::function<void(ScreenShot)> sink() {
        return [this](ScreenShot shot) {
            const std::lock_guard lock(mutex_);
            shots_.push_back(std::make_shared<const ScreenShot>(std::move(shot)));
            arrived_.notify_all();
        };
    }

    // None when nothing came in time.
    std::shared_ptr<const ScreenShot> next(std::chrono::milliseconds wait = deadline) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, wait, [&] { return !shots_.empty(); })) {
            return nullptr;
        }
        auto shot = std::move(shots_.front());
        shots_.pop_front();
        return shot;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<const ScreenShot>> shots_;
};

// The next shot is a slide of one colour (0xRRGGBB) and `width` x `height`.
void expect_slide(Shots& shots, std::uint32_t colour, int width, int height) {
    const auto shot = shots.next();
    ASSERT_TRUE(shot != nullptr) << "no picture came";
    ASSERT_TRUE(std::holds_alternative<Slide>(*shot)) << "the slide show was not seen";
    const Slide& slide = std::get<Slide>(*shot);
    EXPECT_EQ(slide.width, width);
    EXPECT_EQ(slide.height, height);
    EXPECT_LE(std::max(slide.width, slide.height), slide_image::long_side);
    const auto decoded = decode_jpeg(slide.jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, slide.width);
    EXPECT_EQ(decoded->height, slide.height);
    const auto centre = decoded->at(decoded->width / 2, decoded->height / 2);
    EXPECT_LE(decoded->farthest_from(colour), 4)
        << std::hex << "expected 0x" << colour << ", the centre is " << centre[0] << " " << centre[1] << " "
        << centre[2];
}

// Slides until one of `colour`: a compositing window manager shows a new
// window a moment after it has put it in full screen, and what was there
// before may be read first. Seeing no slide show in between fails.
void expect_slide_soon(Shots& shots, std::uint32_t colour) {
    for (;;) {
        const auto shot = shots.next();
        ASSERT_TRUE(shot != nullptr) << "no picture of the colour came";
        ASSERT_TRUE(std::holds_alternative<Slide>(*shot)) << "the slide show was not seen";
        const auto decoded = decode_jpeg(std::get<Slide>(*shot).jpeg);
        ASSERT_TRUE(decoded.has_value());
        if (decoded->farthest_from(colour) <= 4) {
            return;
        }
    }
}

void expect_no_slide_show(Shots& shots) {
    const auto shot = shots.next();
    ASSERT_TRUE(shot != nullptr) << "nothing came";
    EXPECT_TRUE(std::holds_alternative<NoSlideShow>(*shot)) << "a picture came where none should";
}

std::unique_ptr<ScreenSource> started(Shots& shots) {
    auto source = open_x11_screen();
    EXPECT_TRUE(source.has_value()) << source.error();
    if (!source) {
        return nullptr;
    }
    const auto began = (*source)->start(shots.sink());
    EXPECT_TRUE(began.has_value()) << began.error();
    return std::move(*source);
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The test's own client: windows it makes and paints.
class Client {
public:
    Client() : display_(XOpenDisplay(nullptr)) {
        if (display_) {
            XSelectInput(get(), root(), PropertyChangeMask | SubstructureNotifyMask);
        }
    }

    // Waits for `condition`, checking it whenever an event of the root
    // window or of the client's windows arrives.
    template <typename Condition>
    bool wait_until(Condition condition, std::chrono::milliseconds wait = deadline) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (condition()) {
                return true;
            }
            while (XPending(get()) > 0) {
                XEvent event;
                XNextEvent(get(), &event);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return condition();
            }
            pollfd fd{ConnectionNumber(get()), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }
    Display* get() const { return display_.get(); }
    Window root() const { return DefaultRootWindow(get()); }
    int screen_width() const { return DisplayWidth(get(), DefaultScreen(get())); }
    int screen_height() const { return DisplayHeight(get(), DefaultScreen(get())); }

    Atom atom(const char* name) const { return XInternAtom(get(), name, False); }

private:
    std::unique_ptr<Display, DisplayCloser> display_;
};

class TestWindow {
public:
    struct Options {
        int x = 0, y = 0, width = 0, height = 0;
        std::uint32_t colour = 0;
        bool override_redirect = false;
        bool ask_full_screen = false;  // _NET_WM_STATE set before it is mapped, for the window manager
    };

    TestWindow(Client& client, const Options& options) : client_(client) {
        Display* display = client.get();
        XSetWindowAttributes attributes{};
        attributes.background_pixel = options.colour;
        attributes.override_redirect = options.override_redirect ? True : False;
        attributes.event_mask = StructureNotifyMask | PropertyChangeMask;
        window_ = XCreateWindow(display, client.root(), options.x, options.y, options.width, options.height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
        if (options.ask_full_screen) {
            const Atom full = client.atom("_NET_WM_STATE_FULLSCREEN");
            XChangeProperty(display, window_, client.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&full), 1);
        }
        XMapRaised(display, window_);
        XEvent event;
        do {
            XWindowEvent(display, window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSync(display, False);
    }
    ~TestWindow() {
        XDestroyWindow(client_.get(), window_);
        XSync(client_.get(), False);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    Window id() const { return window_; }

    // Paints the whole window in `colour`; done on the server when it returns.
    void paint(std::uint32_t colour) {
        XSetWindowBackground(client_.get(), window_, colour);
        XClearWindow(client_.get(), window_);
        XSync(client_.get(), False);
    }

    void focus() {
        XSetInputFocus(client_.get(), window_, RevertToPointerRoot, CurrentTime);
        XSync(client_.get(), False);
    }

    // Asks the window manager to put the window in front, as a pager
    // would (so that it is not held back as a window stealing the focus).
    void activate() {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window_;
        message.xclient.message_type = client_.atom("_NET_ACTIVE_WINDOW");
        message.xclient.format = 32;
        message.xclient.data.l[0] = 2;
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(client_.get(), client_.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
        XSync(client_.get(), False);
    }

    bool active() const {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        bool is_active = false;
        if (XGetWindowProperty(client_.get(), client_.root(), client_.atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW,
                               &type, &format, &items, &left, &data) == Success &&
            data != nullptr && items == 1) {
            is_active = *reinterpret_cast<const unsigned long*>(data) == window_;
        }
        XFree(data);
        return is_active;
    }

    void unmap() {
        XUnmapWindow(client_.get(), window_);
        XSync(client_.get(), False);
    }

    // Whether the window manager has put it in full screen: its state says
    // so and it covers the screen.
    bool full_screen() const {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        bool stated = false;
        if (XGetWindowProperty(client_.get(), window_, client_.atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type,
                               &format, &items, &left, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            stated = std::find(atoms, atoms + items, client_.atom("_NET_WM_STATE_FULLSCREEN")) != atoms + items;
        }
        XFree(data);
        XWindowAttributes attributes;
        XGetWindowAttributes(client_.get(), window_, &attributes);
        return stated && attributes.width == client_.screen_width() && attributes.height == client_.screen_height();
    }

private:
    Client& client_;
    Window window_ = None;
};

// 1280x1024 (with-xvfb's screen) fitted into 720 pixels.
constexpr int slide_width = 720;
constexpr int slide_height = 576;

class X11Screen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(client_.get(), nullptr) << "no X display";
        ASSERT_EQ(client_.screen_width(), 1280);
        ASSERT_EQ(client_.screen_height(), 1024);
    }

    TestWindow::Options covering(std::uint32_t colour) const {
        return {0, 0, client_.screen_width(), client_.screen_height(), colour, true, false};
    }

    Client client_;
};

TEST_F(X11Screen, NothingInFrontIsNoSlideShow) {
    Shots shots;
    const auto source = started(shots);
    ASSERT_TRUE(source);
    expect_no_slide_show(shots);
}

TEST_F(X11Screen, FollowsTheFullScreenWindowsPictures) {
    TestWindow window(client_, covering(0xc02818));
    Shots shots;
    const auto source = started(shots);
    ASSERT_TRUE(source);
    expect_slide(shots, 0xc02818, slide_width, slide_height);

    window.paint(0x1848d0);
    source->key_sent();
    expect_slide(shots, 0x1848d0, slide_width, slide_height);

    // The same picture painted again, then the next slide: only the next
    // slide comes.
    window.paint(0x1848d0);
    source->key_sent();
    window.paint(0x20a040);
    source->key_sent();
    expect_slide(shots, 0x20a040, slide_width, slide_height);

    // Gone from the front, and back: the phone is shown it again.
    window.unmap();
    expect_no_slide_show(shots);
    TestWindow again(client_, covering(0x20a040));
    expect_slide(shots, 0x20a040, slide_width, slide_height);
}

TEST_F(X11Screen, AWindowThatIsNotFullScreenShowsNothing) {
    TestWindow small(client_, {100, 100, 640, 480, 0xe0e000, false, false});
    small.focus();
    Shots shots;
    const auto source = started(shots);
    ASSERT_TRUE(source);
    expect_no_slide_show(shots);
    small.paint(0x00e0e0);
    source->key_sent();
    // Nothing until a full-screen window comes to the front: then its picture.
    TestWindow full(client_, covering(0x802080));
    full.focus();
    expect_slide(shots, 0x802080, slide_width, slide_height);
    // The small window raised and focused: no longer a slide show.
    XRaiseWindow(client_.get(), small.id());
    small.focus();
    expect_no_slide_show(shots);
}

// Two monitors side by side: only the one the window covers is read.
TEST_F(X11Screen, ReadsOnlyTheMonitorTheWindowCovers) {
    Display* display = client_.get();
    XRRMonitorInfo* left = XRRAllocateMonitor(display, 0);
    XRRMonitorInfo* right = XRRAllocateMonitor(display, 0);
    ASSERT_TRUE(left != nullptr && right != nullptr);
    const int half = client_.screen_width() / 2;
    const int mm = 100;
    const auto place = [&](XRRMonitorInfo* monitor, const char* name, int x) {
        monitor->name = client_.atom(name);
        monitor->primary = x == 0 ? True : False;
        monitor->automatic = False;
        monitor->x = x;
        monitor->y = 0;
        monitor->width = half;
        monitor->height = client_.screen_height();
        monitor->mwidth = mm;
        monitor->mheight = mm;
    };
    place(left, "TEST-LEFT", 0);
    place(right, "TEST-RIGHT", half);
    XRRSetMonitor(display, client_.root(), left);
    XRRSetMonitor(display, client_.root(), right);
    XSync(display, False);
    struct Monitors {
        Client& client;
        ~Monitors() {
            XRRDeleteMonitor(client.get(), client.root(), client.atom("TEST-LEFT"));
            XRRDeleteMonitor(client.get(), client.root(), client.atom("TEST-RIGHT"));
            XSync(client.get(), False);
        }
    } monitors{client_};
    XFree(left);
    XFree(right);

    TestWindow left_half(client_, {0, 0, half, client_.screen_height(), 0x404040, true, false});
    TestWindow right_half(client_, {half, 0, half, client_.screen_height(), 0x30c0c0, true, false});
    Shots shots;
    const auto source = started(shots);
    ASSERT_TRUE(source);
    // 640x1024 fitted into 720 pixels, of the right half's colour only.
    expect_slide(shots, 0x30c0c0, 450, 720);
}

// The desktop's window manager, started for the tests of this group.
class X11ScreenWithWindowManager : public X11Screen {
protected:
    static void SetUpTestSuite() {
        char program[] = "mutter";
        char x11[] = "--x11";
        char replace[] = "--replace";
        char no_session[] = "--sm-disable";
        char* argv[] = {program, x11, replace, no_session, nullptr};
        // Without its opening and closing animations, so that a window in
        // front is drawn at once (settings of its own, in a key file).
        char folder[] = "/tmp/screen-test-settings-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return;
        }
        settings_ = folder;
        std::filesystem::create_directories(settings_ / "glib-2.0/settings");
        std::ofstream(settings_ / "glib-2.0/settings/keyfile") << "[org/gnome/desktop/interface]\nenable-animations=false\n";
        std::vector<std::string> variables = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + settings_.string()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string_view entry(*variable);
            if (!entry.starts_with("GSETTINGS_BACKEND=") && !entry.starts_with("XDG_CONFIG_HOME=")) {
                variables.emplace_back(entry);
            }
        }
        std::vector<char*> environment;
        for (auto& variable : variables) {
            environment.push_back(variable.data());
        }
        environment.push_back(nullptr);
        if (posix_spawnp(&manager_, "mutter", nullptr, nullptr, argv, environment.data()) != 0) {
            manager_ = 0;
        }
    }
    static void TearDownTestSuite() {
        if (manager_ > 0) {
            kill(manager_, SIGTERM);
            waitpid(manager_, nullptr, 0);
        }
        if (!settings_.empty()) {
            std::filesystem::remove_all(settings_);
        }
    }

    void SetUp() override {
        X11Screen::SetUp();
        ASSERT_GT(manager_, 0) << "mutter could not be started";
        // It is up once it names itself on the root window.
        ASSERT_TRUE(client_.wait_until([&] { return has_property(client_.root(), "_NET_SUPPORTING_WM_CHECK"); }, 30s))
            << "mutter did not start";
    }

    bool has_property(Window window, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(client_.get(), window, client_.atom(name), 0, 1, False, AnyPropertyType,
                                              &type, &format, &items, &left, &data) == Success &&
                           type != None;
        XFree(data);
        return found;
    }

    static inline pid_t manager_ = 0;
    static inline std::filesystem::path settings_;
};

TEST_F(X11ScreenWithWindowManager, FollowsTheWindowTheManagerPutsInFullScreen) {
    Shots shots;
    const auto source = started(shots);
    ASSERT_TRUE(source);
    expect_no_slide_show(shots);

    TestWindow window(client_, {200, 200, 800, 600, 0xc06010, false, true});
    // Asked again while it is not in front: a request that comes while
    // mutter is still setting up may go unheard.
    ASSERT_TRUE(client_.wait_until([&] {
        if (!window.active()) {
            window.activate();
        }
        return window.full_screen() && window.active();
    })) << "mutter did not put the window in full screen, in front";
    expect_slide_soon(shots, 0xc06010);
    window.paint(0x6010c0);
    source->key_sent();
    expect_slide(shots, 0x6010c0, slide_width, slide_height);

    // A window of normal size comes to the front.
    TestWindow other(client_, {100, 100, 500, 400, 0xf0f0f0, false, false});
    other.activate();
    expect_no_slide_show(shots);
    other.paint(0x101010);
    source->key_sent();
    // And goes: the slide show is in front again.
    other.unmap();
    expect_slide(shots, 0x6010c0, slide_width, slide_height);
}

}  // namespace
}  // namespace companion
