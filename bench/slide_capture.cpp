// Times one picture of the slide on the phone, step by step: reading the
// screen (MIT-SHM, and GetImage for comparison), scaling it to 720 pixels and
// encoding the JPEG; and the whole path through the X11 screen source, from a
// key stroke to its slide. The slide is drawn like a slide (text, a chart,
// shapes) in a full-screen window of its own.
//
// Run on a private display of the slide's size:
//   tests/support/with-xvfb --screen 1920x1080x24 build/bench/bench/vavezev_slide_capture [frames]
// Prints one JSON object.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/screen_source.hpp"
#include "core/slide_image.hpp"
#include "support/slide_picture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using companion::slide_image::PixelOrder;
using companion::slide_image::PixelView;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's CPU time: on a machine shared with other work, the wall
// time of a step also holds the time others had the CPU.
double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Summary {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

Summary summarise(std::vector<double> samples) {
    std::ranges::sort(samples);
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    return {at(0.5), at(0.95), samples.back()};
}

std::string json(const char* name, const Summary& s) {
    char text[160];
    std::snprintf(text, sizeof text, "\"%s\": {\"p50_ms\": %.2f, \"p95_ms\": %.2f, \"max_ms\": %.2f}", name, s.p50,
                  s.p95, s.max);
    return text;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    Display* d = display.get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const int width = DisplayWidth(d, screen);
    const int height = DisplayHeight(d, screen);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);

    // The slide, in an override-redirect window covering the screen.
    auto slide = companion::testing::draw_slide(width, height, 0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = StructureNotifyMask;
    const Window window = XCreateWindow(d, root, 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWEventMask, &attributes);
    const Pixmap picture = XCreatePixmap(d, window, width, height, depth);
    XImage* image = XCreateImage(d, visual, depth, ZPixmap, 0, reinterpret_cast<char*>(slide.pixels.data()), width,
                                 height, 32, width * 4);
    const GC gc = XCreateGC(d, picture, 0, nullptr);
    XPutImage(d, picture, gc, image, 0, 0, 0, 0, width, height);
    image->data = nullptr;
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(d, window, picture);
    XMapRaised(d, window);
    XEvent event;
    do {
        XWindowEvent(d, window, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSync(d, False);

    // Reading the screen with MIT-SHM.
    XShmSegmentInfo segment{};
    XImage* shared = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &segment, width, height);
    segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shared->bytes_per_line) * height, IPC_CREAT | 0600);
    segment.shmaddr = shared->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    XShmAttach(d, &segment);
    XSync(d, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);
    const PixelView view{reinterpret_cast<const std::uint8_t*>(shared->data), width, height,
                         static_cast<std::size_t>(shared->bytes_per_line),
                         ImageByteOrder(d) == LSBFirst ? PixelOrder::bgrx : PixelOrder::xrgb};

    std::vector<double> shm_ms, get_ms, scale_ms, encode_ms, frame_ms, scale_cpu, encode_cpu, frame_cpu;
    companion::slide_image::Picture scaled;
    companion::slide_image::JpegEncoder jpeg;
    companion::slide_image::SlideEncoder encoder;
    std::size_t jpeg_bytes = 0;
    for (int i = 0; i < frames; ++i) {
        auto start = Clock::now();
        XShmGetImage(d, root, shared, 0, 0, AllPlanes);
        shm_ms.push_back(ms_since(start));

        start = Clock::now();
        XImage* plain = XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
        get_ms.push_back(ms_since(start));
        XDestroyImage(plain);

        start = Clock::now();
        double cpu = cpu_ms();
        companion::slide_image::scale(view, scaled);
        scale_cpu.push_back(cpu_ms() - cpu);
        scale_ms.push_back(ms_since(start));

        start = Clock::now();
        cpu = cpu_ms();
        const auto encoded = jpeg.encode(scaled.view(), 80);
        encode_cpu.push_back(cpu_ms() - cpu);
        encode_ms.push_back(ms_since(start));
        jpeg_bytes = encoded ? encoded->size() : 0;

        // A whole picture as the source takes it: read, scale, hash, encode.
        encoder.forget();
        start = Clock::now();
        cpu = cpu_ms();
        XShmGetImage(d, root, shared, 0, 0, AllPlanes);
        const auto sent = encoder.next(view);
        frame_cpu.push_back(cpu_ms() - cpu);
        frame_ms.push_back(ms_since(start));
        if (!sent || !*sent) {
            std::fprintf(stderr, "no slide\n");
            return 1;
        }
    }
    std::size_t sent_bytes = 0;
    {
        encoder.forget();
        sent_bytes = (*encoder.next(view))->jpeg.size();
    }

    // The other slides, for their sizes.
    std::vector<std::size_t> variant_bytes;
    for (unsigned variant = 1; variant < 4; ++variant) {
        const auto other = companion::testing::draw_slide(width, height, variant);
        companion::slide_image::SlideEncoder fresh;
        const auto made = fresh.next({other.pixels.data(), width, height, static_cast<std::size_t>(width) * 4,
                                      PixelOrder::bgrx});
        variant_bytes.push_back(made && *made ? (*made)->jpeg.size() : 0);
    }

    XShmDetach(d, &segment);
    XSync(d, False);
    shared->data = nullptr;
    XDestroyImage(shared);
    shmdt(segment.shmaddr);

    // Through the screen source: a key stroke (then the window repainted
    // with the next slide, as the slide show would) to its slide, which
    // includes the wait for the screen to settle (60 ms without a change).
    auto source = companion::open_x11_screen();
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().c_str());
        return 1;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    int slides = 0;
    Clock::time_point last_slide;
    (void)(*source)->start([&](companion::ScreenShot shot) {
        if (std::holds_alternative<companion::Slide>(shot)) {
            const std::lock_guard lock(mutex);
            ++slides;
            last_slide = Clock::now();
            arrived.notify_all();
        }
    });
    const auto wait_for_slide = [&](int count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return slides >= count; });
    };
    if (!wait_for_slide(1)) {
        std::fprintf(stderr, "the screen source sent no slide\n");
        return 1;
    }
    std::vector<double> key_ms;
    const int strokes = std::min(frames, 40);
    for (int i = 0; i < strokes; ++i) {
        const auto next = companion::testing::draw_slide(width, height, static_cast<unsigned>(i % 2 == 0 ? 1 : 0));
        const auto start = Clock::now();
        (*source)->key_sent();
        XImage* put = XCreateImage(d, visual, depth, ZPixmap, 0, const_cast<char*>(reinterpret_cast<const char*>(next.pixels.data())),
                                   width, height, 32, width * 4);
        XPutImage(d, window, gc, put, 0, 0, 0, 0, width, height);
        put->data = nullptr;
        XDestroyImage(put);
        XSync(d, False);
        if (!wait_for_slide(i + 2)) {
            std::fprintf(stderr, "no slide after a key stroke\n");
            return 1;
        }
        const std::lock_guard lock(mutex);
        key_ms.push_back(std::chrono::duration<double, std::milli>(last_slide - start).count());
    }
    (*source)->stop();
    XFreeGC(d, gc);
    XFreePixmap(d, picture);
    XDestroyWindow(d, window);

    std::printf("{\"screen\": \"%dx%d\", \"frames\": %d, %s, %s, %s, %s, %s, \"jpeg_bytes_q80\": %zu, "
                "\"slide_bytes\": %zu, \"other_slides_bytes\": [%zu, %zu, %zu], \"scaled\": \"%dx%d\", %s, %s, %s, %s}\n",
                width, height, frames, json("capture_shm", summarise(shm_ms)).c_str(),
                json("capture_getimage", summarise(get_ms)).c_str(), json("scale", summarise(scale_ms)).c_str(),
                json("encode", summarise(encode_ms)).c_str(), json("frame", summarise(frame_ms)).c_str(), jpeg_bytes,
                sent_bytes, variant_bytes[0], variant_bytes[1], variant_bytes[2], scaled.width, scaled.height,
                json("key_to_slide", summarise(key_ms)).c_str(), json("scale_cpu", summarise(scale_cpu)).c_str(),
                json("encode_cpu", summarise(encode_cpu)).c_str(), json("frame_cpu", summarise(frame_cpu)).c_str());
    return 0;
}
