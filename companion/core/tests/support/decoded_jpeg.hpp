// A JPEG decoded to RGB, to check what a slide shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace companion::testing {

struct DecodedJpeg {
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, packed
    int width = 0;
    int height = 0;

    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* pixel = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return {pixel[0], pixel[1], pixel[2]};
    }
    // The largest difference of any channel of any pixel from `rgb` (0xRRGGBB).
    int farthest_from(std::uint32_t colour) const;
};

// None when the bytes are no JPEG.
std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& jpeg);

}  // namespace companion::testing
