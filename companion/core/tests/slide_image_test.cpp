// Scaling, hashing and encoding of slides.
#include <gtest/gtest.h>

#include <cstring>

#include "core/slide_image.hpp"
#include "support/decoded_jpeg.hpp"
#include "support/slide_picture.hpp"

namespace companion::slide_image {
namespace {

using testing::decode_jpeg;

// A picture of one colour (0xRRGGBB), BGRX, with `stride` bytes a row
// (padding filled with garbage that must not show).
struct Flat {
    std::vector<std::uint8_t> bytes;
    // Points into bytes, so the two must stay together and bytes must not be resized. Moving a
    // Flat keeps the pointer valid because the vector hands over its buffer; the view of a copy
    // would still point at the pixels of the first.
    PixelView view;
};

Flat flat(int width, int height, std::uint32_t rgb, std::size_t stride = 0) {
    stride = stride == 0 ? static_cast<std::size_t>(width) * 4 : stride;
    Flat picture{std::vector<std::uint8_t>(stride * height, 0xa5), {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = picture.bytes.data() + y * stride + x * 4;
            // Taking the lowest byte first gives blue, green, red: 0x3c8ad1 is stored as d1 8a 3c
            // 00.
            pixel[0] = rgb & 0xff;
            pixel[1] = rgb >> 8 & 0xff;
            pixel[2] = rgb >> 16 & 0xff;
            pixel[3] = 0;
        }
    }
    picture.view = {picture.bytes.data(), width, height, stride, PixelOrder::bgrx};
    return picture;
}

TEST(SlideImage, FittedSizeKeepsProportionsWithinTheLongSide) {
    struct Case {
        int width, height, fitted_width, fitted_height;
    };
    // The long side is cut to 720 and the other follows: 1920x1080 shrinks by 0.375 to 720x405.
    // Pictures that already fit are not enlarged, and 10000x1 keeps a height of 1 where plain
    // scaling would give 0.072.
    for (const Case& c : {Case{1920, 1080, 720, 405}, Case{1080, 1920, 405, 720}, Case{1280, 1024, 720, 576},
                          Case{3840, 2160, 720, 405}, Case{640, 480, 640, 480}, Case{720, 100, 720, 100},
                          Case{10000, 1, 720, 1}}) {
        EXPECT_EQ(fitted_size(c.width, c.height), std::make_pair(c.fitted_width, c.fitted_height))
            << c.width << "x" << c.height;
    }
}

TEST(SlideImage, FlatColourStaysExactAtEveryScale) {
    for (const auto& [width, height] : {std::pair{1920, 1080}, {1366, 768}, {1280, 1024}, {2560, 1600}, {700, 500}}) {
        // The 64 extra bytes in each row hold 0xa5, so a scaler that took the rows as packed would
        // mix them into the colours.
        const Flat screen = flat(width, height, 0x3c8ad1, width * 4 + 64);
        Picture scaled;
        scale(screen.view, scaled);
        ASSERT_EQ(std::make_pair(scaled.width, scaled.height), fitted_size(width, height));
        // The mean of equal values must be that value, even where a target pixel covers a broken
        // number of source pixels, as from 1366 to 720. Weights that do not add up would show
        // here.
        for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
            ASSERT_EQ(scaled.pixels[i], 0xd1) << width << "x" << height << " at " << i / 4;
            ASSERT_EQ(scaled.pixels[i + 1], 0x8a);
            ASSERT_EQ(scaled.pixels[i + 2], 0x3c);
        }
    }
}

TEST(SlideImage, EachPixelIsTheMeanOfTheAreaItCovers) {
    // One row of three pixels into two: the first covers source pixel 0 and
    // half of pixel 1, the second the other half of pixel 1 and pixel 2.
    const std::uint8_t row[] = {0, 0, 0, 0, 90, 90, 90, 0, 180, 180, 180, 0};
    Picture scaled;
    // The last argument is the long side, so each target pixel covers 1.5 source pixels: (0 + 45)
    // / 1.5 = 30 and (45 + 180) / 1.5 = 150.
    scale({row, 3, 1, sizeof row, PixelOrder::bgrx}, scaled, 2);
    ASSERT_EQ(scaled.width, 2);
    ASSERT_EQ(scaled.height, 1);
    EXPECT_NEAR(scaled.pixels[0], 30, 1);
    EXPECT_NEAR(scaled.pixels[4], 150, 1);
    // A checkerboard halved in both directions is grey.
    std::vector<std::uint8_t> board(8 * 8 * 4);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            std::memset(&board[(y * 8 + x) * 4], (x + y) % 2 == 0 ? 255 : 0, 3);
        }
    }
    // Each target pixel covers two white and two black ones, so the mean is 127.5 and rounding
    // either way passes. scaled still holds the 2x1 picture, which the call has to replace.
    scale({board.data(), 8, 8, 32, PixelOrder::bgrx}, scaled, 4);
    ASSERT_EQ(scaled.pixels.size(), 4U * 4 * 4);
    for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
        EXPECT_NEAR(scaled.pixels[i], 128, 1) << i / 4;
    }
}

TEST(SlideImage, HashTellsPicturesApart) {
    const Flat screen = flat(64, 32, 0x102030);
    Picture a;
    scale(screen.view, a);
    Picture same = a;
    EXPECT_EQ(pixel_hash(a), pixel_hash(same));
    same.pixels[1000] ^= 1;
    EXPECT_NE(pixel_hash(a), pixel_hash(same));
    Picture turned = a;
    // The bytes stay the same and only the shape changes, so the hash has to take in the size as
    // well.
    std::swap(turned.width, turned.height);
    EXPECT_NE(pixel_hash(a), pixel_hash(turned));
}

TEST(SlideEncoder, SendsAPictureOnlyWhenItChanged) {
    SlideEncoder encoder;
    const Flat red = flat(1920, 1080, 0xd02020);
    const Flat blue = flat(1920, 1080, 0x2040e0);
    struct Step {
        const Flat* screen;
        bool forget_first;
        bool sent;
    };
    // A picture is compared only with the one before it: red is sent again after blue, though it
    // was sent at the start. The last step shows that after forget even an unchanged picture goes
    // out.
    const Step steps[] = {{&red, false, true},  {&red, false, false}, {&blue, false, true},
                          {&blue, false, false}, {&red, false, true}, {&red, true, true}};
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(i++);
        if (step.forget_first) {
            encoder.forget();
        }
        auto slide = encoder.next(step.screen->view);
        ASSERT_TRUE(slide.has_value()) << slide.error();
        // The outer result tells failure from success; the inner one is empty when the picture has
        // not changed.
        ASSERT_EQ(slide->has_value(), step.sent);
        if (step.sent) {
            const auto decoded = decode_jpeg((*slide)->jpeg);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->width, 720);
            EXPECT_EQ(decoded->height, 405);
            EXPECT_EQ((*slide)->width, 720);
            EXPECT_EQ((*slide)->height, 405);
            // JPEG is lossy, so the colour may be slightly off.
            EXPECT_LE(decoded->farthest_from(step.screen == &red ? 0xd02020 : 0x2040e0), 4);
        }
    }
}

TEST(SlideEncoder, SlidesFitTheBudget) {
    for (const auto& [width, height] : {std::pair{1920, 1080}, {1280, 1024}, {3840, 2160}}) {
        for (unsigned variant = 0; variant < 3; ++variant) {
            const auto drawn = testing::draw_slide(width, height, variant);
            // Each picture gets a new encoder, so that none is held back as unchanged.
            SlideEncoder encoder;
            const auto slide =
                encoder.next({drawn.pixels.data(), width, height, static_cast<std::size_t>(width) * 4, PixelOrder::bgrx});
            ASSERT_TRUE(slide.has_value()) << slide.error();
            ASSERT_TRUE(slide->has_value());
            EXPECT_LE((*slide)->jpeg.size(), jpeg_budget) << width << "x" << height << " variant " << variant;
            const auto decoded = decode_jpeg((*slide)->jpeg);
            ASSERT_TRUE(decoded.has_value());
            // The white background stays white.
            const auto corner = decoded->at(decoded->width - 2, decoded->height - 2);
            EXPECT_GE(std::min({corner[0], corner[1], corner[2]}), 245);
        }
    }
}

}  // namespace
}  // namespace companion::slide_image
