/*
 * Runs a PipeWire output stream on its own loop thread and paints flat-coloured frames into the
 * buffers that a consumer negotiates. A repeating timer triggers the stream, whose process
 * callback fills one buffer and queues it. The loop lock guards the PipeWire objects and the
 * colour, while a separate mutex and condition variable pass the node id and streaming state to
 * waiting test threads. The outer class forwards its calls to the inner one, which keeps the
 * PipeWire headers out of its interface.
 */
#include "support/pipewire_producer.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace companion::testing {
namespace {

using namespace std::chrono_literals;

constexpr int width = PipeWireProducer::width;
constexpr int height = PipeWireProducer::height;
constexpr auto deadline = 10s;

}  // namespace

using Rgb = PipeWireProducer::Rgb;

// The callbacks are static and get the object back through their data pointer, so it must stay at
// one address while the listener and timer exist.
struct PipeWireProducer::Stream {
    Stream(int fd, spa_video_format format) : format_(format) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-producer", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        // The loop thread is already running, so everything up to the unlock happens under its
        // lock; no callback is dispatched there while the stream is half built.
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
        stream_ = pw_stream_new(core_, "test-screen",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                  PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
        // The stream keeps a pointer to this table rather than a copy, hence the static storage.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state_changed;
            e.param_changed = on_param_changed;
            e.process = on_process;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        // The finished pod lies inside this stack memory, so it must stay in scope until
        // pw_stream_connect has taken the parameters.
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
        // A rate of 0/1 declares a variable frame rate; the pace comes from the timer and not from
        // the format.
        spa_pod_builder_fraction(&builder, 0, 1);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object))};
        // As the driver, this stream starts each graph cycle itself through
        // pw_stream_trigger_process. Mapped buffers give on_process a plane pointer it can write
        // to.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        timer_ = pw_loop_add_timer(loop, on_tick, this);
        // An initial delay of zero would disarm the timer, so the first tick is set one nanosecond
        // ahead. Both times are relative, as the last argument says.
        timespec first{0, 1};
        timespec every{0, 30'000'000};
        pw_loop_update_timer(loop, timer_, &first, &every, false);
        pw_thread_loop_unlock(loop_);
    }

    ~Stream() {
        end();
        // The thread must be stopped without holding the loop lock, which end() has released by
        // now. Context and loop are destroyed after that, when no callback can run.
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    std::uint32_t node() {
        std::unique_lock lock(mutex_);
        // Waits on mutex_ without the loop lock, so the loop thread stays free to deliver the
        // state change that ends the wait.
        changed_.wait_for(lock, deadline, [&] { return node_ != SPA_ID_INVALID; });
        return node_;
    }

    bool streaming() {
        std::unique_lock lock(mutex_);
        // Returns false at the deadline. The flag follows the current state, so it drops back to
        // false when the stream pauses.
        return changed_.wait_for(lock, deadline, [&] { return streaming_; });
    }

    void show(Rgb colour) {
        // on_process reads the colour on the loop thread, so the lock keeps a frame from mixing
        // the old and new channels.
        pw_thread_loop_lock(loop_);
        colour_ = colour;
        pw_thread_loop_unlock(loop_);
    }

    // Can be called more than once, as the destructor calls it again after a test has: each
    // pointer is cleared once its object is gone. The loop itself stays alive for that second
    // call.
    void end() {
        pw_thread_loop_lock(loop_);
        // The timer goes first, so no tick is left to trigger a destroyed stream.
        if (timer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        timer_ = nullptr;
        if (stream_ != nullptr) {
            // With the listener removed, destroying the stream no longer reaches on_state_changed,
            // so node_ and streaming_ keep their last values.
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_ != nullptr) pw_core_disconnect(core_);
        core_ = nullptr;
        pw_thread_loop_unlock(loop_);
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Stream*>(data);
        std::lock_guard lock(self->mutex_);
        // The node id is read in these two states because the daemon has created the node by then;
        // before that it would still be invalid.
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node_ = pw_stream_get_node_id(self->stream_);
        }
        self->streaming_ = state == PW_STREAM_STATE_STREAMING;
        self->changed_.notify_all();
    }

    static void on_tick(void* data, std::uint64_t) {
        auto* self = static_cast<Stream*>(data);
        if (self->stream_ != nullptr) pw_stream_trigger_process(self->stream_);
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Stream*>(data);
        // A null parameter means that the format was cleared, which leaves no buffers to describe.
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
        // Rows take 160 * 4 + 64 = 704 bytes, so one frame takes 704 * 120 = 84480 bytes.
        spa_pod_builder_int(&builder, stride * height);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_stride, 0);
        spa_pod_builder_int(&builder, stride);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
        // The data type is a bit mask of accepted kinds, so the enum value is shifted into a bit;
        // memfd is the one kind offered.
        spa_pod_builder_int(&builder, 1 << SPA_DATA_MemFd);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object))};
        pw_stream_update_params(self->stream_, params, 1);
    }

    static void on_process(void* data) {
        auto* self = static_cast<Stream*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        // No buffer is free while the consumer still holds them all; this tick's frame is then
        // skipped.
        if (buffer == nullptr) return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data != nullptr) {
            const bool rgb_first = self->format_ == SPA_VIDEO_FORMAT_RGBx || self->format_ == SPA_VIDEO_FORMAT_RGBA;
            const auto [r, g, b] = self->colour_;
            // Memory order follows the format: pure red is 255, 0, 0, 255 for RGBx and RGBA, and
            // 0, 0, 255, 255 for any other format, which is treated as blue first.
            const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(rgb_first ? r : b), static_cast<std::uint8_t>(g),
                                           static_cast<std::uint8_t>(rgb_first ? b : r), 255};
            auto* row = static_cast<std::uint8_t*>(plane.data);
            // Rows wider than the picture: the padding must not be read as pixels.
            for (int y = 0; y < height; ++y, row += stride) {
                // Grey goes over the whole row and the picture over its first 640 bytes, so a
                // reader that ignores the stride picks up grey.
                std::memset(row, 0x7f, stride);
                for (int x = 0; x < width; ++x) std::memcpy(row + x * 4, pixel, 4);
            }
            plane.chunk->offset = 0;
            plane.chunk->size = stride * height;
            plane.chunk->stride = stride;
        }
        // Queued even when the plane was not mapped, since a dequeued buffer that is not returned
        // would be lost to the pool.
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

PipeWireProducer::PipeWireProducer(int fd, std::uint32_t format)
    : stream_(std::make_unique<Stream>(fd, static_cast<spa_video_format>(format))) {}

PipeWireProducer::~PipeWireProducer() = default;

std::uint32_t PipeWireProducer::node() { return stream_->node(); }

bool PipeWireProducer::streaming() { return stream_->streaming(); }

void PipeWireProducer::show(Rgb colour) { stream_->show(colour); }

void PipeWireProducer::end() { stream_->end(); }

}  // namespace companion::testing
