// The Wayland screen through the application's opener, end to end: the test
// portal hands over a connection to a PipeWire of the test's own, on which a
// video source stands for the desktop's monitor.
#include "app/sharing.hpp"

#include "core/keyboard_portal.hpp"
#include "support/decoded_jpeg.hpp"
#include "support/pipewire_producer.hpp"
#include "support/private_bus.hpp"
#include "support/private_pipewire.hpp"
#include "support/test_portal.hpp"

#include <gtest/gtest.h>
#include <spa/param/video/raw.h>
#include <spa/utils/defs.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using companion::ScreenShot;
using companion::Slide;
using companion::testing::PipeWireProducer;

constexpr auto deadline = 10s;

// The slides the source hands out, decoded.
class Slides {
public:
    void take(ScreenShot shot) {
        const auto* slide = std::get_if<Slide>(&shot);
        if (slide == nullptr) return;
        auto decoded = companion::testing::decode_jpeg(slide->jpeg);
        std::lock_guard lock(mutex_);
        if (decoded) seen_.push_back(std::move(*decoded));
        changed_.notify_all();
    }
    // Waits for a slide all of `colour` (0xRRGGBB, give or take the JPEG's error).
    bool wait_for(std::uint32_t colour) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& slide : seen_) {
                if (slide.width == PipeWireProducer::width && slide.height == PipeWireProducer::height &&
                    slide.farthest_from(colour) <= 24) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<companion::testing::DecodedJpeg> seen_;
};

TEST(PortalScreenOnPipeWire, TheMonitorAllowedInTheDialogComesAsSlides) {
    companion::testing::PrivateBus bus;
    companion::testing::PrivatePipeWire pipewire;
    PipeWireProducer producer(pipewire.connect(), SPA_VIDEO_FORMAT_BGRx);
    const auto node = producer.node();
    ASSERT_NE(node, SPA_ID_INVALID);
    companion::testing::TestPortal portal(
        bus.address(), {.screen_cast = true, .screen_node = node, .screen_remote = [&] { return pipewire.connect(); }});
    const auto backend = companion::keyboard::portal_backend_on(bus.address());

    auto opened = companion::app::screen_opener(shell::DisplayKind::wayland, backend)();
    ASSERT_TRUE(opened) << opened.error();
    Slides slides;
    auto started = (*opened)->start([&](ScreenShot shot) { slides.take(std::move(shot)); });
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(producer.streaming());
    producer.show({230, 20, 40});
    EXPECT_TRUE(slides.wait_for(0xe61428));
    producer.show({10, 30, 220});
    EXPECT_TRUE(slides.wait_for(0x0a1edc));
    (*opened)->stop();
    backend->close();
}

}  // namespace
