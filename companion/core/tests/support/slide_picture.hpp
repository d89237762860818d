// A picture like a slide (a title band, lines of text, a chart, shapes and
// a gradient; no noise), drawn in the screen's 32-bit BGRX pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace companion::testing {

struct DrawnSlide {
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, packed
    int width = 0;
    int height = 0;
};

// The same picture for the same size and variant; another variant has other
// text and bars (the next slide).
DrawnSlide draw_slide(int width, int height, unsigned variant = 0);

}  // namespace companion::testing
