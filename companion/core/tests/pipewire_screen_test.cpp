// The PipeWire screen source against a video stream that the test itself
// produces on a PipeWire of its own (daemon and session manager started by
// the test), in the pixel orders a desktop may send.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/screen_pipewire.hpp"
#include "support/private_pipewire.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;

constexpr int width = 160;
constexpr int height = 120;
constexpr auto deadline = 10s;

using Rgb = std::array<int, 3>;

// A video source on the test's PipeWire, as a desktop's screen: a frame
// every 30 ms, filled with the colour last given to show(), in `format`.
class Producer {
public:
    Producer(int fd, spa_video_format format) : format_(format) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-producer", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
        stream_ = pw_stream_new(core_, "test-screen",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                  PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state_changed;
            e.param_changed = on_param_changed;
            e.process = on_process;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t memory[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(memory, sizeof(memory));
        spa_pod_frame object;
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&builder, format_);
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&builder, width, height);
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&builder, 0, 1);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object))};
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        timer_ = pw_loop_add_timer(loop, on_tick, this);
        timespec first{0, 1};
        timespec every{0, 30'000'000};
        pw_loop_update_timer(loop, timer_, &first, &every, false);
        pw_thread_loop_unlock(loop_);
    }

    ~Producer() {
        end();
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    // The stream's node, once the daemon has it.
    std::uint32_t node() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return node_ != SPA_ID_INVALID; });
        return node_;
    }

    // Waits until a consumer streams from it.
    bool streaming() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return streaming_; });
    }

    // The frames from now on are of `colour`.
    void show(Rgb colour) {
        pw_thread_loop_lock(loop_);
        colour_ = colour;
        pw_thread_loop_unlock(loop_);
    }

    // The stream goes away.
    void end() {
        pw_thread_loop_lock(loop_);
        if (timer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        timer_ = nullptr;
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_ != nullptr) pw_core_disconnect(core_);
        core_ = nullptr;
        pw_thread_loop_unlock(loop_);
    }

private:
    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Producer*>(data);
        std::lock_guard lock(self->mutex_);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node_ = pw_stream_get_node_id(self->stream_);
        }
        self->streaming_ = state == PW_STREAM_STATE_STREAMING;
        self->changed_.notify_all();
    }

    static void on_tick(void* data, std::uint64_t) {
        auto* self = static_cast<Producer*>(data);
        if (self->stream_ != nullptr) pw_stream_trigger_process(self->stream_);
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Producer*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        std::uint8_t memory[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(memory, sizeof(memory));
        spa_pod_frame object;
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
        spa_pod_builder_int(&builder, 4);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_blocks, 0);
        spa_pod_builder_int(&builder, 1);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_size, 0);
        spa_pod_builder_int(&builder, stride * height);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_stride, 0);
        spa_pod_builder_int(&builder, stride);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
        spa_pod_builder_int(&builder, 1 << SPA_DATA_MemFd);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object))};
        pw_stream_update_params(self->stream_, params, 1);
    }

    static void on_process(void* data) {
        auto* self = static_cast<Producer*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data != nullptr) {
            const bool rgb_first = self->format_ == SPA_VIDEO_FORMAT_RGBx || self->format_ == SPA_VIDEO_FORMAT_RGBA;
            const auto [r, g, b] = self->colour_;
            const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(rgb_first ? r : b), static_cast<std::uint8_t>(g),
                                           static_cast<std::uint8_t>(rgb_first ? b : r), 255};
            auto* row = static_cast<std::uint8_t*>(plane.data);
            // Rows wider than the picture: the padding must not be read as pixels.
            for (int y = 0; y < height; ++y, row += stride) {
                std::memset(row, 0x7f, stride);
                for (int x = 0; x < width; ++x) std::memcpy(row + x * 4, pixel, 4);
            }
            plane.chunk->offset = 0;
            plane.chunk->size = stride * height;
            plane.chunk->stride = stride;
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    static constexpr int stride = width * 4 + 64;

    const spa_video_format format_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    Rgb colour_{0, 0, 0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t node_ = SPA_ID_INVALID;
    bool streaming_ = false;
};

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
    Producer producer(pipewire.connect(), GetParam());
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
