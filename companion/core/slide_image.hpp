// From the pixels of a screen to the JPEG that the phone shows: scaled down
// with a box filter, encoded within a size budget, and a picture identical to
// the last one left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/screen_source.hpp"

namespace companion::slide_image {

// The long side of a slide as sent, in pixels.
inline constexpr int long_side = 720;
// What a slide may take as JPEG; the quality steps down until it fits.
inline constexpr std::size_t jpeg_budget = 60 * 1024;

// The order in memory of the four bytes of a 32-bit pixel (the fourth is
// padding): X11's 24-bit visuals on a little-endian server are `bgrx`.
enum class PixelOrder { bgrx, xrgb };

// Pixels that someone else owns, 4 bytes each, rows `stride` bytes apart.
struct PixelView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    PixelOrder order = PixelOrder::bgrx;
};

// Packed pixels (stride width * 4).
struct Picture {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    PixelOrder order = PixelOrder::bgrx;

    PixelView view() const { return {pixels.data(), width, height, static_cast<std::size_t>(width) * 4, order}; }
};

// The size of `width` x `height` scaled to at most `most` pixels on the long
// side, keeping its proportions (a smaller picture keeps its size).
std::pair<int, int> fitted_size(int width, int height, int most = long_side);

// `from` scaled into `into` (reusing its memory) with an area filter: each
// pixel is the mean of the source area it covers. A picture that already fits
// is copied.
void scale(const PixelView& from, Picture& into, int most = long_side);

// A 64-bit hash of the pixels (and size) of a picture.
std::uint64_t pixel_hash(const Picture& picture);

// Baseline JPEG, 4:2:0, at `quality` (1 to 100).
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    std::expected<std::vector<std::uint8_t>, std::string> encode(const PixelView& picture, int quality);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Scales each picture, leaves out one identical to the one before and
// encodes the rest within `jpeg_budget` where the quality allows.
class SlideEncoder {
public:
    // A slide, nothing (the same picture as the last one) or why it failed.
    std::expected<std::optional<Slide>, std::string> next(const PixelView& screen);
    // The next picture is sent whatever it shows (the phone was shown
    // something else in between).
    void forget() { last_hash_.reset(); }

private:
    Picture scaled_;
    std::optional<std::uint64_t> last_hash_;
    JpegEncoder jpeg_;
};

}  // namespace companion::slide_image
