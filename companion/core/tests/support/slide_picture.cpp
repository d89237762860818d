/*
 * Draws a synthetic presentation slide into a 32-bit pixel buffer: a title band, bulleted text, a
 * bar chart and a round badge. Everything is built from filled rectangles, and one seeded
 * generator decides the letter shapes, line lengths and bar heights. The order of the draws
 * matters, because each random number taken shifts those that follow. Equal size and variant
 * therefore give equal pixels.
 */
#include "support/slide_picture.hpp"

#include <algorithm>
#include <cmath>

namespace companion::testing {
namespace {

struct Canvas {
    DrawnSlide& slide;

    // The right and bottom edges are exclusive. Clamping cuts off what lies outside the slide, and
    // a rectangle with swapped or equal edges draws nothing, so put() needs no bounds check of its
    // own.
    void fill(int x0, int y0, int x1, int y1, std::uint32_t rgb) {
        x0 = std::clamp(x0, 0, slide.width);
        x1 = std::clamp(x1, 0, slide.width);
        y0 = std::clamp(y0, 0, slide.height);
        y1 = std::clamp(y1, 0, slide.height);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                put(x, y, rgb);
            }
        }
    }

    void put(int x, int y, std::uint32_t rgb) {
        std::uint8_t* pixel = slide.pixels.data() + (static_cast<std::size_t>(y) * slide.width + x) * 4;
        // Bytes are stored blue, green, red and then an unused 0, so 0x2060c0 becomes c0, 60, 20,
        // 00.
        pixel[0] = rgb & 0xff;
        pixel[1] = (rgb >> 8) & 0xff;
        pixel[2] = (rgb >> 16) & 0xff;
        pixel[3] = 0;
    }
};

// A small deterministic generator, so that every run draws the same text.
struct Lcg {
    std::uint32_t state;
    unsigned next(unsigned below) {
        state = state * 1664525U + 1013904223U;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // first. From state 0, next(8) gives 1013904223 >> 8 = 3960563, and modulo 8 that is 3.
        // The bound must not be 0.
        return (state >> 8) % below;
    }
};

// A line of "text": words of glyph-like strokes (stems, bars and bowls) of
// height `size`, from (x, y) up to `right`.
void text_line(Canvas& canvas, Lcg& random, int x, int y, int right, int size, std::uint32_t rgb) {
    const int stroke = std::max(2, size / 9);
    // Stopping one size before the right edge keeps letters inside it, since a letter is narrower
    // than size / 2 + size / 3. Size must be at least 3 for the random bound below to be above 0.
    while (x < right - size) {
        const int letters = 2 + static_cast<int>(random.next(8));
        for (int i = 0; i < letters && x < right - size; ++i) {
            const int width = size / 2 + static_cast<int>(random.next(static_cast<unsigned>(size / 3)));
            // Each shape has a left stem. 0 adds bars at top and bottom, 1 a right stem, 2 both of
            // these, 3 a middle bar, and 4 a right stem at full height.
            const unsigned shape = random.next(5);
            const int top = shape == 4 ? y : y + size / 3;  // some letters rise above the others
            canvas.fill(x, top, x + stroke, y + size, rgb);
            if (shape == 0 || shape == 2) {
                canvas.fill(x, top, x + width, top + stroke, rgb);
                canvas.fill(x, y + size - stroke, x + width, y + size, rgb);
            }
            if (shape == 1 || shape == 2 || shape == 4) {
                canvas.fill(x + width - stroke, top, x + width, y + size, rgb);
            }
            if (shape == 3) {
                canvas.fill(x, (top + y + size) / 2, x + width, (top + y + size) / 2 + stroke, rgb);
            }
            x += width + stroke * 2;
        }
        x += size / 2;
    }
}

}  // namespace

DrawnSlide draw_slide(int width, int height, unsigned variant) {
    DrawnSlide slide{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), width, height};
    Canvas canvas{slide};
    // Spreads the seeds of neighbouring variants apart. The variant changes the random parts,
    // while layout and colours stay the same.
    Lcg random{0x5eed + variant * 7919};
    canvas.fill(0, 0, width, height, 0xffffff);
    // The title band, a soft vertical gradient.
    const int band = height / 6;
    for (int y = 0; y < band; ++y) {
        // Runs from 0x30 at the top to just under 0x70. With a band of 180 rows, row 90 gives 48 +
        // 64 * 90 / 180 = 80, so the colour there is 40, 80, 160.
        const auto shade = static_cast<std::uint32_t>(0x30 + 0x40 * y / band);
        canvas.fill(0, y, width, y + 1, (shade / 2) << 16 | shade << 8 | 0xa0);
    }
    text_line(canvas, random, width / 20, band / 3, width * 2 / 3, band / 3, 0xffffff);
    // Bullets and lines of text on the left.
    const int line = height / 14;
    for (int i = 0; i < 6; ++i) {
        const int y = band + line + i * line * 3 / 2;
        canvas.fill(width / 20, y + line / 4, width / 20 + line / 3, y + line / 4 + line / 3, 0x2060c0);
        // The random cut of up to a sixth of the width gives the lines ragged right ends; the
        // width must be at least 6 for it.
        text_line(canvas, random, width / 20 + line, y, width * 11 / 20 - static_cast<int>(random.next(width / 6)),
                  line * 2 / 3, 0x202020);
    }
    // A bar chart on the right with its axis.
    const int chart_left = width * 3 / 5;
    const int chart_bottom = height * 7 / 8;
    canvas.fill(chart_left, band + line, chart_left + 3, chart_bottom, 0x404040);
    canvas.fill(chart_left, chart_bottom - 3, width * 19 / 20, chart_bottom, 0x404040);
    const std::uint32_t colours[] = {0xe06030, 0x30a060, 0x3070d0, 0xd0b020, 0x9040b0};
    for (int i = 0; i < 5; ++i) {
        // Bars take three to nine tenths of the plot height, so none is empty and none reaches the
        // top.
        const int bar_height = (chart_bottom - band - 2 * line) * (3 + static_cast<int>(random.next(7))) / 10;
        // At a width of 1920 the bars start at 1184 and then every 128 pixels, each 87 wide; the
        // last ends at 1783, before the axis ends at 1824.
        const int x = chart_left + width / 60 + i * width / 15;
        canvas.fill(x, chart_bottom - 3 - bar_height, x + width / 22, chart_bottom - 3, colours[i]);
    }
    // A round badge in the lower left.
    const int cx = width / 6;
    const int cy = height * 6 / 7;
    const int r = height / 14;
    for (int y = cy - r; y <= cy + r; ++y) {
        // Half the chord of the circle at this row: the full radius at the centre, and 0 at the
        // top and bottom rows, where nothing is drawn.
        const int half = static_cast<int>(std::sqrt(static_cast<double>(r * r - (y - cy) * (y - cy))));
        canvas.fill(cx - half, y, cx + half, y + 1, 0xf0a000);
    }
    return slide;
}

}  // namespace companion::testing
