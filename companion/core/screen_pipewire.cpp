// The monitor's PipeWire stream as slides.
//
// Everything runs on the source's own PipeWire thread loop: the stream's
// callbacks, the pacing timer, the encoding and `shot`. Other threads
// (key_sent, stop) take the loop's lock. Buffers are asked for in memory
// that can be mapped (memfd or plain memory), never as GPU buffers. The
// desktop may send a frame for every change, up to its refresh rate: the
// newest one is held (the others go back at once) and only copied out,
// scaled and encoded when the pacing says a picture is due: at most two a
// second for changes nobody asked for, and soon after a key stroke once the
// screen has settled.
#include "core/screen_pipewire.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <utility>

#include "core/capture_pacing.hpp"
#include "core/slide_image.hpp"

namespace companion {
namespace {

using slide_image::Picture;
using slide_image::PixelOrder;

// The largest monitor accepted, in pixels on a side.
constexpr int largest_side = 16384;

void init_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

timespec monotonic(CapturePacing::Time time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// The raw video formats taken: 32 bits a pixel, the fourth byte ignored.
const spa_pod* format_choices(spa_pod_builder& builder) {
    spa_pod_frame object;
    spa_pod_frame choice;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
    // An enumeration's first value is its default.
    for (const auto format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                              SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA}) {
        spa_pod_builder_id(&builder, format);
    }
    spa_pod_builder_pop(&builder, &choice);
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&builder, 1920, 1080);
    spa_pod_builder_rectangle(&builder, 1, 1);
    spa_pod_builder_rectangle(&builder, largest_side, largest_side);
    spa_pod_builder_pop(&builder, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

// Buffers in memory that can be mapped, with the header that marks a
// corrupted frame.
std::pair<const spa_pod*, const spa_pod*> buffer_choices(spa_pod_builder& builder) {
    spa_pod_frame object;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    // A set of flags, not a plain number: a plain number would only match a
    // producer that offers exactly these two.
    spa_pod_frame flags;
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&builder, &flags, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&builder, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&builder, &flags);
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&builder, SPA_META_Header);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&builder, sizeof(spa_meta_header));
    const auto* meta = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
    return {buffers, meta};
}

class PipeWireScreen final : public ScreenSource {
public:
    explicit PipeWireScreen(keyboard::ScreenStream stream) : stream_(std::move(stream)) {}
    ~PipeWireScreen() override { stop(); }

    std::expected<void, std::string> start(std::function<void(ScreenShot)> shot) override {
        if (loop_ != nullptr) return std::unexpected("The screen is already being watched");
        if (stream_.fd() < 0) return std::unexpected("The screen stream was handed over already");
        init_pipewire();
        shot_ = std::move(shot);
        loop_ = pw_thread_loop_new("companion-screen", nullptr);
        if (loop_ == nullptr) return std::unexpected("Could not start the screen's thread");
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
            stop();
            return std::unexpected("Could not start the screen's thread");
        }
        pw_thread_loop_lock(loop_);
        auto started = connect();
        pw_thread_loop_unlock(loop_);
        if (!started) stop();
        return started;
    }

    void stop() override {
        if (loop_ == nullptr) return;
        pw_thread_loop_lock(loop_);
        if (timer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        timer_ = nullptr;
        held_ = nullptr;  // freed with the stream
        if (stream_object_ != nullptr) {
            spa_hook_remove(&stream_listener_);
            pw_stream_destroy(stream_object_);
            stream_object_ = nullptr;
        }
        if (core_ != nullptr) pw_core_disconnect(core_);
        core_ = nullptr;
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_ != nullptr) pw_context_destroy(context_);
        context_ = nullptr;
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        shot_ = {};
    }

    void key_sent() override {
        if (loop_ == nullptr) return;
        pw_thread_loop_lock(loop_);
        pacing_.prompted(CapturePacing::Clock::now());
        schedule();
        pw_thread_loop_unlock(loop_);
    }

private:
    // With the loop's lock held.
    std::expected<void, std::string> connect() {
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        timer_ = pw_loop_add_timer(loop, on_timer, this);
        // The core owns the descriptor from here, also when it fails.
        core_ = pw_context_connect_fd(context_, stream_.release_fd(), nullptr, 0);
        if (core_ == nullptr) return std::unexpected("Could not connect to the desktop's screen stream");
        stream_object_ = pw_stream_new(core_, "companion-screen",
                                       // Never moved to another source when the screen's goes.
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                         PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT,
                                                         "true", nullptr));
        if (stream_object_ == nullptr) return std::unexpected("Could not make the screen's stream");
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state_changed;
            e.param_changed = on_param_changed;
            e.process = on_process;
            e.remove_buffer = on_remove_buffer;
            return e;
        }();
        pw_stream_add_listener(stream_object_, &stream_listener_, &events, this);
        std::uint8_t memory[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(memory, sizeof(memory));
        const spa_pod* params[] = {format_choices(builder)};
        const int connected = pw_stream_connect(
            stream_object_, PW_DIRECTION_INPUT, stream_.node(),
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        if (connected < 0) return std::unexpected("Could not connect to the desktop's screen stream");
        return {};
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PipeWireScreen*>(data);
        // The desktop ended the stream (sharing stopped, or its PipeWire went).
        if ((state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) && !self->ended_) {
            self->ended_ = true;
            if (self->shot_) self->shot_(NoSlideShow{});
        }
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireScreen*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        spa_video_info_raw format{};
        std::uint32_t media_type = 0;
        std::uint32_t media_subtype = 0;
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &format) < 0) {
            return;
        }
        self->format_ = format;
        std::uint8_t memory[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(memory, sizeof(memory));
        const auto [buffers, meta] = buffer_choices(builder);
        const spa_pod* params[] = {buffers, meta};
        pw_stream_update_params(self->stream_object_, params, 2);
    }

    static void on_process(void* data) {
        auto* self = static_cast<PipeWireScreen*>(data);
        bool changed = false;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_object_)) {
            // A buffer without a whole frame (the desktop sends some for a
            // cursor's move alone) changes nothing.
            if (!holds_frame(*buffer->buffer)) {
                pw_stream_queue_buffer(self->stream_object_, buffer);
                continue;
            }
            if (self->held_ != nullptr) pw_stream_queue_buffer(self->stream_object_, self->held_);
            self->held_ = buffer;
            changed = true;
        }
        if (changed) {
            self->pacing_.damaged(CapturePacing::Clock::now());
            self->schedule();
        }
    }

    static void on_remove_buffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<PipeWireScreen*>(data);
        if (self->held_ == buffer) self->held_ = nullptr;
    }

    static bool holds_frame(const spa_buffer& buffer) {
        const auto* header =
            static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return false;
        if (buffer.n_datas < 1) return false;
        const spa_data& plane = buffer.datas[0];
        return plane.data != nullptr && plane.chunk != nullptr && plane.chunk->size > 0 &&
               !(plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    }

    // The frame of `buffer` into latest_, as bgrx; false when it holds no
    // whole frame (an empty or corrupted buffer, or an unknown format).
    bool copy_frame(const spa_buffer& buffer) {
        if (!holds_frame(buffer)) return false;
        const spa_data& plane = buffer.datas[0];
        const int width = static_cast<int>(format_.size.width);
        const int height = static_cast<int>(format_.size.height);
        if (width <= 0 || height <= 0 || width > largest_side || height > largest_side) return false;
        bool swap = false;
        switch (format_.format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: break;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: swap = true; break;
        default: return false;
        }
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        const std::size_t stride = plane.chunk->stride > 0 ? static_cast<std::size_t>(plane.chunk->stride) : row;
        const std::size_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
        if (stride < row || offset + stride * static_cast<std::size_t>(height - 1) + row > plane.maxsize) return false;

        latest_.width = width;
        latest_.height = height;
        latest_.order = PixelOrder::bgrx;
        latest_.pixels.resize(row * static_cast<std::size_t>(height));
        const auto* from = static_cast<const std::uint8_t*>(plane.data) + offset;
        std::uint8_t* into = latest_.pixels.data();
        for (int y = 0; y < height; ++y, from += stride, into += row) {
            if (!swap) {
                std::memcpy(into, from, row);
                continue;
            }
            for (std::size_t x = 0; x < row; x += 4) {
                into[x] = from[x + 2];
                into[x + 1] = from[x + 1];
                into[x + 2] = from[x];
                into[x + 3] = from[x + 3];
            }
        }
        have_frame_ = true;
        return true;
    }

    // Sets the timer to the next picture that is due (or stops it).
    void schedule() {
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        if (timer_ == nullptr) return;
        if (const auto due = pacing_.due()) {
            timespec at = monotonic(*due);
            pw_loop_update_timer(loop, timer_, &at, nullptr, true);
        } else {
            timespec never{};
            pw_loop_update_timer(loop, timer_, &never, nullptr, false);
        }
    }

    static void on_timer(void* data, std::uint64_t) {
        auto* self = static_cast<PipeWireScreen*>(data);
        const auto now = CapturePacing::Clock::now();
        const auto due = self->pacing_.due();
        if (!due || *due > now) {
            self->schedule();
            return;
        }
        self->pacing_.captured(now);
        self->schedule();
        const auto capture_started = std::chrono::system_clock::now();
        if (self->held_ != nullptr) {
            self->copy_frame(*self->held_->buffer);
            pw_stream_queue_buffer(self->stream_object_, std::exchange(self->held_, nullptr));
        }
        if (!self->have_frame_ || self->ended_) return;
        const auto captured = std::chrono::system_clock::now();
        auto slide = self->encoder_.next(self->latest_.view());
        if (slide && *slide && self->shot_) {
            (*slide)->timing = {capture_started, captured, std::chrono::system_clock::now()};
            self->shot_(std::move(**slide));
        }
    }

    keyboard::ScreenStream stream_;
    std::function<void(ScreenShot)> shot_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_object_ = nullptr;
    spa_hook stream_listener_{};
    spa_source* timer_ = nullptr;
    // On the loop's thread, or with its lock held:
    pw_buffer* held_ = nullptr;  // the newest frame, not yet copied
    spa_video_info_raw format_{};
    CapturePacing pacing_;
    Picture latest_;
    bool have_frame_ = false;
    bool ended_ = false;
    slide_image::SlideEncoder encoder_;
};

}  // namespace

std::unique_ptr<ScreenSource> open_pipewire_screen(keyboard::ScreenStream stream) {
    return std::make_unique<PipeWireScreen>(std::move(stream));
}

}  // namespace companion
