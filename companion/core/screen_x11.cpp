// The slide show's screen on X11, watched on a thread with a connection of
// its own.
//
// What counts as a slide show: the window in front (the window manager's
// _NET_ACTIVE_WINDOW; with no window manager naming one, the focused
// top-level window, else the top-most mapped one) when it is full screen:
// in the _NET_WM_STATE_FULLSCREEN state, or with its inside covering one
// monitor exactly (programs that cover the screen with a window of their own
// and no window manager's help). Only that monitor is captured; while no such
// window is in front, no pixels are read at all.
//
// Changes are noticed through DAMAGE on the root window; pictures are read
// with MIT-SHM where the server offers it (and lets us attach), else with
// GetImage.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "core/capture_pacing.hpp"
#include "core/screen_source.hpp"
#include "core/slide_image.hpp"
#include "core/x11_errors.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;
using slide_image::PixelOrder;
using slide_image::PixelView;

// Xlib is safe to use from several threads only when XInitThreads ran before
// any other Xlib call of the process; a static initialiser runs before main.
const bool xlib_threads_ready = XInitThreads() != 0;

// A change of the front window that no event announces (focus moving
// between windows without a window manager) is noticed this often.
constexpr auto recheck_interval = 1s;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
    void operator()(void* data) const {
        if (data != nullptr) {
            XFree(data);
        }
    }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreer>;

struct MonitorsFreer {
    void operator()(XRRMonitorInfo* list) const { XRRFreeMonitors(list); }
};
using Monitors = std::unique_ptr<XRRMonitorInfo, MonitorsFreer>;

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageDestroyer>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;

    long long overlap(const Rect& other) const {
        const long long w = std::min(x + width, other.x + other.width) - std::max(x, other.x);
        const long long h = std::min(y + height, other.y + other.height) - std::max(y, other.y);
        return w > 0 && h > 0 ? w * h : 0;
    }
};

// A slide show: its window and the monitor it covers.
struct Front {
    Window window = None;
    Rect monitor;
    bool operator==(const Front&) const = default;
};

// What the server's screen is like, learnt when the connection opens.
struct ScreenSetup {
    Window root = None;
    Visual* visual = nullptr;
    int depth = 0;
    PixelOrder order = PixelOrder::bgrx;
    bool shm = false;
    bool monitors = false;  // RandR 1.5: the monitors are listed
    int damage_event = 0;
    Atom active_window = None;
    Atom wm_state = None;
    Atom fullscreen = None;
};

std::expected<ScreenSetup, std::string> read_setup(Display* display) {
    ScreenSetup setup;
    const int screen = DefaultScreen(display);
    setup.root = RootWindow(display, screen);
    setup.visual = DefaultVisual(display, screen);
    setup.depth = DefaultDepth(display, screen);
    int bits_per_pixel = 0;
    int formats = 0;
    const XPtr<XPixmapFormatValues> format_list(XListPixmapFormats(display, &formats));
    for (int i = 0; i < formats; ++i) {
        if (format_list.get()[i].depth == setup.depth) {
            bits_per_pixel = format_list.get()[i].bits_per_pixel;
        }
    }
    if ((setup.depth != 24 && setup.depth != 32) || bits_per_pixel != 32 || setup.visual->red_mask != 0xff0000 ||
        setup.visual->green_mask != 0xff00 || setup.visual->blue_mask != 0xff) {
        return std::unexpected("The screen's pixels (depth " + std::to_string(setup.depth) +
                               ") are of a kind that cannot be captured");
    }
    setup.order = ImageByteOrder(display) == LSBFirst ? PixelOrder::bgrx : PixelOrder::xrgb;

    int error_base = 0;
    if (XDamageQueryExtension(display, &setup.damage_event, &error_base) == 0) {
        return std::unexpected("The X server cannot report changes of the screen (no DAMAGE extension)");
    }
    int major = 1;
    int minor = 1;
    if (XDamageQueryVersion(display, &major, &minor) == 0) {
        return std::unexpected("The X server cannot report changes of the screen (no DAMAGE extension)");
    }
    int event_base = 0;
    major = 1;
    minor = 5;
    setup.monitors = XRRQueryExtension(display, &event_base, &error_base) != 0 &&
                     XRRQueryVersion(display, &major, &minor) != 0 && (major > 1 || minor >= 5);
    setup.shm = XShmQueryExtension(display) != 0;

    char names[][32] = {"_NET_ACTIVE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"};
    char* name_list[] = {names[0], names[1], names[2]};
    Atom atoms[3] = {};
    XInternAtoms(display, name_list, 3, False, atoms);
    setup.active_window = atoms[0];
    setup.wm_state = atoms[1];
    setup.fullscreen = atoms[2];
    return setup;
}

// A property of 32-bit items (windows, atoms); none when the window has no
// such property (or is gone).
std::optional<std::vector<unsigned long>> list_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type,
                                          &actual_format, &items, &left, &data);
    const XPtr<unsigned char> owned(data);
    if (status != Success || actual_type != type || actual_format != 32) {
        return std::nullopt;
    }
    // Format 32 items come as longs, whatever their size on the wire.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    return std::vector<unsigned long>(values, values + items);
}

// A shared memory segment that the server writes pictures into.
class ShmImage {
public:
    // None when the server cannot attach it (another machine, another IPC
    // namespace, or a refusal).
    static std::unique_ptr<ShmImage> make(Display* display, const ScreenSetup& setup, ErrorTrap& errors, int width,
                                          int height) {
        auto made = std::unique_ptr<ShmImage>(new ShmImage(display));
        made->image_.reset(XShmCreateImage(display, setup.visual, setup.depth, ZPixmap, nullptr, &made->segment_,
                                           width, height));
        if (!made->image_) {
            return nullptr;
        }
        const std::size_t size = static_cast<std::size_t>(made->image_->bytes_per_line) * height;
        made->segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (made->segment_.shmid < 0) {
            return nullptr;
        }
        void* address = shmat(made->segment_.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            made->remove_segment();
            return nullptr;
        }
        made->segment_.shmaddr = made->image_->data = static_cast<char*>(address);
        made->segment_.readOnly = False;
        errors.clear();
        const bool attached = XShmAttach(display, &made->segment_) != 0;
        XSync(display, False);
        made->attached_ = attached && errors.take() == 0;
        // Removed once both sides hold it, it goes when the last of them
        // detaches, even if this process crashes.
        made->remove_segment();
        if (!made->attached_) {
            return nullptr;
        }
        return made;
    }

    ~ShmImage() {
        if (attached_) {
            XShmDetach(display_, &segment_);
            XSync(display_, False);
        }
        if (image_) {
            image_->data = nullptr;  // the segment is not the image's to free
        }
        image_.reset();
        if (segment_.shmaddr != nullptr) {
            shmdt(segment_.shmaddr);
        }
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    int width() const { return image_->width; }
    int height() const { return image_->height; }

    const XImage* read(Window root, int x, int y) {
        if (XShmGetImage(display_, root, image_.get(), x, y, AllPlanes) == 0) {
            return nullptr;
        }
        return image_.get();
    }

private:
    explicit ShmImage(Display* display) : display_(display) {}

    void remove_segment() {
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        segment_.shmid = -1;
    }

    Display* display_;
    XShmSegmentInfo segment_{};
    Image image_;
    bool attached_ = false;
};

PixelView view_of(const XImage& image, PixelOrder order) {
    return {reinterpret_cast<const std::uint8_t*>(image.data), image.width, image.height,
            static_cast<std::size_t>(image.bytes_per_line), order};
}

// Everything the watching thread does with its connection.
class Watcher {
public:
    Watcher(Display* display, const ScreenSetup& setup, int wake_fd, std::atomic<bool>& stopping,
            std::atomic<bool>& key, std::function<void(ScreenShot)> shot)
        : display_(display), setup_(setup), wake_fd_(wake_fd), stopping_(stopping), key_(key),
          shot_(std::move(shot)), errors_(display), use_shm_(setup.shm) {}

    ~Watcher() {
        if (damage_ != None) {
            XDamageDestroy(display_, damage_);
        }
        watch(None);
        shm_.reset();
        XSync(display_, False);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void run() {
        XSelectInput(display_, setup_.root, PropertyChangeMask | SubstructureNotifyMask | StructureNotifyMask);
        damage_ = XDamageCreate(display_, setup_.root, XDamageReportNonEmpty);
        auto next_check = CapturePacing::Clock::now();
        while (!stopping_.load()) {
            // Only the events already here: a screen that never stops
            // changing must not keep the loop from taking pictures.
            for (int queued = XPending(display_); queued > 0; --queued) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            const auto now = CapturePacing::Clock::now();
            if (key_.exchange(false)) {
                pacing_.prompted(now);
            }
            if (recheck_ || now >= next_check) {
                recheck_ = false;
                next_check = now + recheck_interval;
                refresh(now);
            }
            const auto due = pacing_.due();
            if (due && *due <= now) {
                take_picture(now);
                continue;
            }
            if (XPending(display_) > 0) {
                continue;
            }
            const auto until = due ? std::min(*due, next_check) : next_check;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
            }
        }
    }

private:
    void handle(const XEvent& event) {
        if (event.type == setup_.damage_event + XDamageNotify) {
            // Re-arms the report: the next drawing sends the next event.
            XDamageSubtract(display_, damage_, None, None);
            pacing_.damaged(CapturePacing::Clock::now());
            return;
        }
        switch (event.type) {
        case PropertyNotify:
            if ((event.xproperty.window == setup_.root && event.xproperty.atom == setup_.active_window) ||
                (event.xproperty.window == watched_ && event.xproperty.atom == setup_.wm_state)) {
                recheck_ = true;
            }
            break;
        case ConfigureNotify:
        case MapNotify:
        case UnmapNotify:
        case DestroyNotify:
        case ReparentNotify:
            recheck_ = true;
            break;
        default:
            break;
        }
    }

    // The top-level window (a child of the root) that holds `window`.
    Window top_level(Window window) {
        for (;;) {
            Window root = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) {
                return None;
            }
            const XPtr<Window> owned(children);
            if (parent == root || parent == None) {
                return window;
            }
            window = parent;
        }
    }

    Window topmost_mapped() {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, setup_.root, &root, &parent, &children, &count) == 0) {
            return None;
        }
        const XPtr<Window> owned(children);
        for (unsigned int i = count; i-- > 0;) {  // top of the stack last
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable && attributes.c_class == InputOutput) {
                return children[i];
            }
        }
        return None;
    }

    Window front_window() {
        if (const auto active = list_property(display_, setup_.root, setup_.active_window, XA_WINDOW)) {
            return active->empty() ? None : static_cast<Window>(active->front());
        }
        // No window manager says which window is active.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus != None && focus != PointerRoot && focus != setup_.root) {
            return top_level(focus);
        }
        return topmost_mapped();
    }

    std::vector<Rect> monitors() {
        std::vector<Rect> found;
        if (setup_.monitors) {
            int count = 0;
            const Monitors list(XRRGetMonitors(display_, setup_.root, True, &count));
            for (int i = 0; list && i < count; ++i) {
                const XRRMonitorInfo& monitor = list.get()[i];
                found.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
            }
        }
        if (found.empty()) {
            XWindowAttributes root;
            if (XGetWindowAttributes(display_, setup_.root, &root) != 0) {
                found.push_back({0, 0, root.width, root.height});
            }
        }
        return found;
    }

    std::optional<Front> find_front() {
        const Window window = front_window();
        watch(window);
        XWindowAttributes attributes;
        if (window == None || XGetWindowAttributes(display_, window, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            return std::nullopt;
        }
        int x = 0;
        int y = 0;
        Window child = None;
        if (XTranslateCoordinates(display_, window, setup_.root, 0, 0, &x, &y, &child) == 0) {
            return std::nullopt;
        }
        const Rect area{x, y, attributes.width, attributes.height};
        const auto states = list_property(display_, window, setup_.wm_state, XA_ATOM);
        const bool fullscreen = states && std::ranges::find(*states, setup_.fullscreen) != states->end();
        const std::vector<Rect> screens = monitors();
        if (fullscreen) {
            // The monitor it is mostly on (the window manager may still be
            // moving it there).
            const auto most = std::ranges::max_element(
                screens, {}, [&](const Rect& screen) { return screen.overlap(area); });
            if (most != screens.end() && most->overlap(area) > 0) {
                return Front{window, *most};
            }
            return std::nullopt;
        }
        if (std::ranges::find(screens, area) != screens.end()) {
            return Front{window, area};
        }
        return std::nullopt;
    }

    // Hears the front window's state and size change.
    void watch(Window window) {
        if (window == watched_) {
            return;
        }
        if (watched_ != None) {
            XSelectInput(display_, watched_, NoEventMask);
        }
        watched_ = window;
        if (watched_ != None) {
            XSelectInput(display_, watched_, PropertyChangeMask | StructureNotifyMask);
        }
    }

    void refresh(CapturePacing::Time now) {
        const auto found = find_front();
        // A window that is gone or was never there is no failure here.
        errors_.clear();
        if (!found) {
            front_.reset();
            if (showing_ != Showing::nothing) {
                showing_ = Showing::nothing;
                encoder_.forget();
                shot_(NoSlideShow{});
            }
            return;
        }
        if (front_ != found) {
            front_ = found;
            pacing_.prompted(now);
        }
    }

    void take_picture(CapturePacing::Time now) {
        // Only what is in front at this moment is read.
        const auto before = front_;
        refresh(now);
        if (front_ != before) {
            return;  // a new slide show: its picture once it has settled
        }
        pacing_.captured(now);
        if (!front_) {
            return;
        }
        const auto capture_started = std::chrono::system_clock::now();
        const XImage* image = grab(front_->monitor);
        if (image == nullptr) {
            recheck_ = true;
            return;
        }
        const auto captured = std::chrono::system_clock::now();
        auto slide = encoder_.next(view_of(*image, setup_.order));
        if (slide && *slide) {
            (*slide)->timing = {capture_started, captured, std::chrono::system_clock::now()};
            showing_ = Showing::slide;
            shot_(std::move(**slide));
        }
    }

    const XImage* grab(const Rect& area) {
        bool shm_failed = false;
        if (use_shm_) {
            if (!shm_ || shm_->width() != area.width || shm_->height() != area.height) {
                shm_.reset();
                shm_ = ShmImage::make(display_, setup_, errors_, area.width, area.height);
            }
            if (!shm_) {
                use_shm_ = false;  // the server cannot share memory with us
            } else if (const XImage* image = shm_->read(setup_.root, area.x, area.y)) {
                return image;
            } else {
                shm_failed = true;
            }
        }
        plain_.reset(XGetImage(display_, setup_.root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap));
        errors_.clear();
        if (plain_ && shm_failed) {
            // The same area could be read without it: the shared memory is
            // what fails.
            use_shm_ = false;
            shm_.reset();
        }
        return plain_.get();
    }

    enum class Showing { unknown, nothing, slide };

    Display* display_;
    const ScreenSetup& setup_;
    int wake_fd_;
    std::atomic<bool>& stopping_;
    std::atomic<bool>& key_;
    std::function<void(ScreenShot)> shot_;
    ErrorTrap errors_;
    Damage damage_ = None;
    Window watched_ = None;
    bool recheck_ = true;
    std::optional<Front> front_;
    Showing showing_ = Showing::unknown;
    CapturePacing pacing_;
    slide_image::SlideEncoder encoder_;
    bool use_shm_;
    std::unique_ptr<ShmImage> shm_;
    Image plain_;
};

class X11Screen final : public ScreenSource {
public:
    X11Screen(Connection display, ScreenSetup setup, FileDescriptor wake)
        : display_(std::move(display)), setup_(setup), wake_(std::move(wake)) {}

    ~X11Screen() override { stop(); }

    std::expected<void, std::string> start(std::function<void(ScreenShot)> shot) override {
        const std::lock_guard lock(mutex_);
        if (started_) {
            return std::unexpected("The screen is already being watched");
        }
        started_ = true;
        thread_ = std::thread([this, shot = std::move(shot)]() mutable {
            worker_.store(std::this_thread::get_id());
            Watcher(display_.get(), setup_, wake_.get(), stopping_, key_, std::move(shot)).run();
        });
        return {};
    }

    void stop() override {
        stopping_.store(true);
        wake();
        if (std::this_thread::get_id() == worker_.load()) {
            return;  // called from `shot`: the thread ends once it returns
        }
        const std::lock_guard lock(mutex_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void key_sent() override {
        key_.store(true);
        wake();
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto put = ::write(wake_.get(), &one, sizeof one);
    }

    Connection display_;
    ScreenSetup setup_;
    FileDescriptor wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> key_{false};
    std::mutex mutex_;
    bool started_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> worker_{};
};

}  // namespace

std::expected<std::unique_ptr<ScreenSource>, std::string> open_x11_screen(std::string display_name) {
    if (!xlib_threads_ready) {
        return std::unexpected("Xlib cannot be used from several threads");
    }
    Connection display(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
    if (!display) {
        return std::unexpected("The X display " + (display_name.empty() ? std::string("of $DISPLAY") : display_name) +
                               " could not be opened");
    }
    auto setup = read_setup(display.get());
    if (!setup) {
        return std::unexpected(setup.error());
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return std::unexpected("The screen watcher could not be made (eventfd)");
    }
    return std::make_unique<X11Screen>(std::move(display), *setup, std::move(wake));
}

}  // namespace companion
