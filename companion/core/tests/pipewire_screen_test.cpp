// The PipeWire screen source against a video stream that the test itself
// produces on a PipeWire of its own (daemon and session manager started by
// the test), in the pixel orders a desktop may send.
#include <gtest/gtest.h>
#include <spa/param/video/raw.h>
#include <spa/utils/defs.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/screen_pipewire.hpp"
#include "support/pipewire_producer.hpp"
#include "support/private_pipewire.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;

constexpr int width = testing::PipeWireProducer::width;
constexpr int height = testing::PipeWireProducer::height;
constexpr auto deadline = 10s;

using Rgb = testing::PipeWireProducer::Rgb;

// What the source has handed out: each slide's size and the mean colour of
// its decoded pixels, and the ends.
class Shots {
public:
    void take(ScreenShot shot) {
        std::lock_guard lock(mutex_);
        if (const auto* slide = std::get_if<Slide>(&shot)) {
            slides_.push_back(decode(*slide));
        } else {
            ++ends_;
        }
        changed_.notify_all();
    }

    struct Seen {
        int width = 0;
        int height = 0;
        Rgb colour{};
    };

    // The slide numbered `index` (from 0), once it has come.
    std::optional<Seen> slide(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return slides_.size() > index; })) return std::nullopt;
        return slides_[index];
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return slides_.size();
    }

    bool ended() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return ends_ > 0; });
    }

    int ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }

private:
    static Seen decode(const Slide& slide) {
        tjhandle decoder = tjInitDecompress();
        std::vector<unsigned char> rgb(static_cast<std::size_t>(slide.width) * slide.height * 3);
        Seen seen{slide.width, slide.height, {-1, -1, -1}};
        if (tjDecompress2(decoder, slide.jpeg.data(), slide.jpeg.size(), rgb.data(), slide.width, 0, slide.height,
                          TJPF_RGB, 0) == 0) {
            long sum[3] = {0, 0, 0};
            for (std::size_t i = 0; i < rgb.size(); i += 3) {
                for (int c = 0; c < 3; ++c) sum[c] += rgb[i + c];
            }
            const long pixels = static_cast<long>(rgb.size() / 3);
            for (int c = 0; c < 3; ++c) seen.colour[c] = static_cast<int>(sum[c] / pixels);
        }
        tjDestroy(decoder);
        return seen;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> slides_;
    int ends_ = 0;
};

void expect_colour(const std::optional<Shots::Seen>& seen, Rgb want) {
    ASSERT_TRUE(seen) << "no slide";
    EXPECT_EQ(seen->width, width);
    EXPECT_EQ(seen->height, height);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(seen->colour[c], want[c], 12) << "channel " << c;
}

class PipeWireScreen : public ::testing::TestWithParam<spa_video_format> {
protected:
    testing::PrivatePipeWire pipewire;
};

// Every pixel order a desktop may send: the slide shows the colours as they
// were, the same frame again is no new slide, the stream's end is told.
TEST_P(PipeWireScreen, FramesBecomeSlidesInTheirColoursAndTheEndIsTold) {
    testing::PipeWireProducer producer(pipewire.connect(), GetParam());
    const auto node = producer.node();
    ASSERT_NE(node, SPA_ID_INVALID);
    Shots shots;
    auto source = open_pipewire_screen(keyboard::ScreenStream(pipewire.connect(), node));
    ASSERT_TRUE(source->start([&](ScreenShot shot) { shots.take(std::move(shot)); }));
    ASSERT_TRUE(producer.streaming());

    const Rgb red{230, 20, 40};
    const Rgb blue{10, 30, 220};
    producer.show(red);
    expect_colour(shots.slide(0), red);
    // The same picture in every frame, and a key stroke that changes
    // nothing: no new slide; the next different one comes, once.
    source->key_sent();
    producer.show(blue);
    expect_colour(shots.slide(1), blue);
    source->key_sent();
    producer.show(red);
    expect_colour(shots.slide(2), red);
    EXPECT_EQ(shots.count(), 3U);

    producer.end();
    EXPECT_TRUE(shots.ended());
    source->stop();
    EXPECT_EQ(shots.ends(), 1);
    source->stop();  // twice is fine
}

INSTANTIATE_TEST_SUITE_P(PixelOrders, PipeWireScreen,
                         ::testing::Values(SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA,
                                           SPA_VIDEO_FORMAT_RGBA),
                         [](const ::testing::TestParamInfo<spa_video_format>& info) {
                             switch (info.param) {
                             case SPA_VIDEO_FORMAT_BGRx: return std::string("BGRx");
                             case SPA_VIDEO_FORMAT_RGBx: return std::string("RGBx");
                             case SPA_VIDEO_FORMAT_BGRA: return std::string("BGRA");
                             default: return std::string("RGBA");
                             }
                         });

TEST(PipeWireScreenWithoutStream, ADescriptorOfNoDaemonFailsToStartOrEndsAtOnce) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);  // nobody answers
    Shots shots;
    auto source = open_pipewire_screen(keyboard::ScreenStream(pair[0], 42));
    if (source->start([&](ScreenShot shot) { shots.take(std::move(shot)); })) {
        EXPECT_TRUE(shots.ended());
    }
    source->stop();
    EXPECT_EQ(shots.count(), 0U);
}

}  // namespace
}  // namespace companion
