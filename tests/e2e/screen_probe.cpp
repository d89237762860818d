// The Wayland screen source and the portal keyboard, driven line by line
// for the end-to-end test (wayland_screen_e2e.py). Commands on stdin:
//   keyboard   asks for keyboard access
//   share      asks for the screen (with the keyboard) and watches it
//   key        a Right key stroke through the portal, then key_sent()
// Lines on stdout:
//   access granted|none
//   share started node <n>  |  share refused <why>
//   key sent|failed
//   slide <width> <height> <r> <g> <b>   the mean colour of the picture's middle
//   no-slideshow
#include <turbojpeg.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/keyboard_portal.hpp"
#include "core/screen_pipewire.hpp"

namespace {

std::mutex output;

template <typename... Words>
void say(const Words&... words) {
    std::lock_guard lock(output);
    ((std::cout << words << ' '), ...);
    std::cout << std::endl;
}

// The mean colour of the middle half of the picture, or nothing when it
// does not decode.
void report(const companion::Slide& slide) {
    tjhandle decoder = tjInitDecompress();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(decoder, slide.jpeg.data(), slide.jpeg.size(), &width, &height, &subsampling,
                            &colorspace) != 0) {
        say("slide-undecodable");
        tjDestroy(decoder);
        return;
    }
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    const int decoded =
        tjDecompress2(decoder, slide.jpeg.data(), slide.jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0);
    tjDestroy(decoder);
    if (decoded != 0) {
        say("slide-undecodable");
        return;
    }
    long sum[3] = {0, 0, 0};
    long count = 0;
    for (int y = height / 4; y < height * 3 / 4; ++y) {
        for (int x = width / 4; x < width * 3 / 4; ++x) {
            const unsigned char* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) sum[c] += pixel[c];
            ++count;
        }
    }
    if (count == 0) count = 1;
    say("slide", slide.width, slide.height, sum[0] / count, sum[1] / count, sum[2] / count);
}

}  // namespace

int main() {
    auto backend = companion::keyboard::portal_backend_on({});
    backend->on_access_change([](bool granted) { say("access", granted ? "granted" : "none"); });
    std::mutex screen_mutex;
    std::unique_ptr<companion::ScreenSource> screen;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "keyboard") {
            backend->request_access();
        } else if (line == "share") {
            backend->share_screen([&](std::expected<companion::keyboard::ScreenStream, std::string> stream) {
                if (!stream) {
                    say("share refused", stream.error());
                    return;
                }
                const auto node = stream->node();
                auto source = companion::open_pipewire_screen(std::move(*stream));
                auto started = source->start([](companion::ScreenShot shot) {
                    if (const auto* slide = std::get_if<companion::Slide>(&shot)) {
                        report(*slide);
                    } else {
                        say("no-slideshow");
                    }
                });
                if (!started) {
                    say("share refused", started.error());
                    return;
                }
                std::lock_guard lock(screen_mutex);
                screen = std::move(source);
                say("share started node", node);
            });
        } else if (line == "key") {
            const auto source = backend->create_source(companion::keyboard::hid_system_state);
            bool sent = source != nullptr;
            for (const bool down : {true, false}) {
                const auto event = backend->create_key_event(source, 124, down);
                sent = backend->post(companion::keyboard::hid_event_tap, event) && sent;
                backend->release_event(event);
            }
            backend->release(source);
            say("key", sent ? "sent" : "failed");
            std::lock_guard lock(screen_mutex);
            if (screen) screen->key_sent();
        }
    }
    {
        std::lock_guard lock(screen_mutex);
        if (screen) screen->stop();
        screen.reset();
    }
    backend->close();
    return 0;
}
