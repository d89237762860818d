// A video source on a test's PipeWire, as a desktop's screen: a frame every
// 30 ms of `width` by `height` pixels (rows padded), filled with the colour
// last given to show(), in a PipeWire video format (spa_video_format).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace companion::testing {

class PipeWireProducer {
public:
    using Rgb = std::array<int, 3>;
    static constexpr int width = 160;
    static constexpr int height = 120;

    // Connects through `fd` (owned from here on) and starts the stream.
    PipeWireProducer(int fd, std::uint32_t format);
    ~PipeWireProducer();
    PipeWireProducer(const PipeWireProducer&) = delete;
    PipeWireProducer& operator=(const PipeWireProducer&) = delete;

    // The stream's node, once the daemon has it (SPA_ID_INVALID at the deadline).
    std::uint32_t node();
    // Waits until a consumer streams from it.
    bool streaming();
    // The frames from now on are of `colour`.
    void show(Rgb colour);
    // The stream goes away.
    void end();

    struct Stream;

private:
    std::unique_ptr<Stream> stream_;
};

}  // namespace companion::testing
