#include "core/slide_image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace companion::slide_image {
namespace {

// Filter weights are fixed point: each output pixel's weights add up to one.
// Across rows, one is 256: a sum of bytes so weighted fits 16 bits, twice as
// many to a vector as 32-bit sums. Across columns, where each pixel is summed
// on its own, one is 2^14.
constexpr int row_weight_bits = 8;
constexpr int column_weight_bits = 14;

// For each output pixel along one axis, the source pixels it covers and how
// much of each (the weights of the box filter).
struct Taps {
    std::vector<int> first;              // per output pixel: its first source pixel
    std::vector<int> begin;              // per output pixel, and one past the last: into `weights`
    std::vector<std::uint32_t> weights;  // per source pixel covered
};

// Output pixel i covers [i * from, (i + 1) * from) in units of 1/to of a
// source pixel; source pixel j covers [j * to, (j + 1) * to).
Taps box_taps(int from, int to, int weight_bits) {
    const std::uint32_t weight_one = 1U << weight_bits;
    Taps taps;
    taps.first.reserve(to);
    taps.begin.reserve(to + 1);
    taps.weights.reserve(static_cast<std::size_t>(to) * (from / to + 2));
    for (int i = 0; i < to; ++i) {
        const std::int64_t start = std::int64_t{i} * from;
        const std::int64_t end = start + from;
        const int first = static_cast<int>(start / to);
        const int last = static_cast<int>((end - 1) / to);
        taps.first.push_back(first);
        taps.begin.push_back(static_cast<int>(taps.weights.size()));
        std::uint32_t sum = 0;
        std::size_t heaviest = taps.weights.size();
        std::uint32_t heaviest_weight = 0;
        for (int j = first; j <= last; ++j) {
            const std::int64_t overlap = std::min(end, std::int64_t{j + 1} * to) - std::max(start, std::int64_t{j} * to);
            const auto weight = static_cast<std::uint32_t>((overlap * weight_one + from / 2) / from);
            if (weight > heaviest_weight) {
                heaviest = taps.weights.size();
                heaviest_weight = weight;
            }
            taps.weights.push_back(weight);
            sum += weight;
        }
        // Rounding is settled on the heaviest tap, so that a flat area keeps
        // its exact colour.
        taps.weights[heaviest] += weight_one - sum;
    }
    taps.begin.push_back(static_cast<int>(taps.weights.size()));
    return taps;
}

template <int bits, typename Sum>
std::uint8_t settle(Sum sum) {
    return static_cast<std::uint8_t>((std::uint32_t{sum} + (1U << (bits - 1))) >> bits);
}

// One output row of the vertical pass: the weighted sum of the source rows
// it covers, over all bytes of the row.
void blend_rows(const PixelView& from, const Taps& rows, int y, std::vector<std::uint16_t>& sums,
                std::uint8_t* out) {
    const std::size_t bytes = static_cast<std::size_t>(from.width) * 4;
    const int first = rows.first[y];
    const std::uint32_t* weight = rows.weights.data() + rows.begin[y];
    const int count = rows.begin[y + 1] - rows.begin[y];
    std::uint16_t* sum = sums.data();
    {
        const std::uint8_t* source = from.data + static_cast<std::size_t>(first) * from.stride;
        const auto w = static_cast<std::uint16_t>(weight[0]);
        for (std::size_t i = 0; i < bytes; ++i) {
            sum[i] = static_cast<std::uint16_t>(w * source[i]);
        }
    }
    for (int k = 1; k < count; ++k) {
        const std::uint8_t* source = from.data + static_cast<std::size_t>(first + k) * from.stride;
        const auto w = static_cast<std::uint16_t>(weight[k]);
        for (std::size_t i = 0; i < bytes; ++i) {
            sum[i] = static_cast<std::uint16_t>(sum[i] + w * source[i]);
        }
    }
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = settle<row_weight_bits>(sum[i]);
    }
}

// One output row of the horizontal pass.
void blend_columns(const std::uint8_t* row, const Taps& columns, int width, std::uint8_t* out) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* source = row + static_cast<std::size_t>(columns.first[x]) * 4;
        const std::uint32_t* weight = columns.weights.data() + columns.begin[x];
        const int count = columns.begin[x + 1] - columns.begin[x];
        std::array<std::uint32_t, 4> sum{};
        for (int k = 0; k < count; ++k) {
            for (int c = 0; c < 4; ++c) {
                sum[c] += weight[k] * source[k * 4 + c];
            }
        }
        for (int c = 0; c < 4; ++c) {
            out[x * 4 + c] = settle<column_weight_bits>(sum[c]);
        }
    }
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    return std::rotl(hash ^ word, 29) * 0x9e3779b97f4a7c15ULL;
}

}  // namespace

std::pair<int, int> fitted_size(int width, int height, int most) {
    const int longer = std::max(width, height);
    if (longer <= most) {
        return {width, height};
    }
    const auto fit = [&](int side) {
        return std::max(1, static_cast<int>((std::int64_t{side} * most + longer / 2) / longer));
    };
    return {fit(width), fit(height)};
}

void scale(const PixelView& from, Picture& into, int most) {
    const auto [width, height] = fitted_size(from.width, from.height, most);
    into.width = width;
    into.height = height;
    into.order = from.order;
    const std::size_t out_row = static_cast<std::size_t>(width) * 4;
    into.pixels.resize(out_row * height);
    if (width == from.width && height == from.height) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(into.pixels.data() + y * out_row, from.data + y * from.stride, out_row);
        }
        return;
    }
    const Taps rows = box_taps(from.height, height, row_weight_bits);
    const Taps columns = box_taps(from.width, width, column_weight_bits);
    std::vector<std::uint16_t> sums(static_cast<std::size_t>(from.width) * 4);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(from.width) * 4);
    for (int y = 0; y < height; ++y) {
        blend_rows(from, rows, y, sums, row.data());
        blend_columns(row.data(), columns, width, into.pixels.data() + y * out_row);
    }
}

std::uint64_t pixel_hash(const Picture& picture) {
    std::uint64_t hash = mix(0x243f6a8885a308d3ULL, (std::uint64_t(picture.width) << 32) | std::uint32_t(picture.height));
    const std::uint8_t* bytes = picture.pixels.data();
    const std::size_t size = picture.pixels.size();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash = mix(hash, word);
    }
    std::uint64_t tail = 0;
    if (i < size) {
        std::memcpy(&tail, bytes + i, size - i);
    }
    return mix(hash, tail ^ size);
}

struct JpegEncoder::Handle {
    tjhandle compressor = tjInitCompress();
    ~Handle() {
        if (compressor != nullptr) {
            tjDestroy(compressor);
        }
    }
};

JpegEncoder::JpegEncoder() : handle_(std::make_unique<Handle>()) {}
JpegEncoder::~JpegEncoder() = default;

std::expected<std::vector<std::uint8_t>, std::string> JpegEncoder::encode(const PixelView& picture, int quality) {
    if (handle_->compressor == nullptr) {
        return std::unexpected("The JPEG encoder could not be made");
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int format = picture.order == PixelOrder::bgrx ? TJPF_BGRX : TJPF_XRGB;
    // The fast integer DCT: the same pictures at a little over half the time,
    // with no difference that shows at this size.
    if (tjCompress2(handle_->compressor, picture.data, picture.width, static_cast<int>(picture.stride),
                    picture.height, format, &jpeg, &size, TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
        tjFree(jpeg);
        return std::unexpected(std::string("The picture could not be encoded: ") + tjGetErrorStr2(handle_->compressor));
    }
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

std::expected<std::optional<Slide>, std::string> SlideEncoder::next(const PixelView& screen) {
    scale(screen, scaled_);
    const std::uint64_t hash = pixel_hash(scaled_);
    if (last_hash_ == hash) {
        return std::nullopt;
    }
    // Slides are mostly flat colour and text; a photograph filling the screen
    // may need a lower quality to fit.
    constexpr std::array qualities = {80, 65, 50, 35};
    std::vector<std::uint8_t> jpeg;
    for (const int quality : qualities) {
        auto encoded = jpeg_.encode(scaled_.view(), quality);
        if (!encoded) {
            return std::unexpected(encoded.error());
        }
        jpeg = std::move(*encoded);
        if (jpeg.size() <= jpeg_budget) {
            break;
        }
    }
    last_hash_ = hash;
    return Slide{std::move(jpeg), scaled_.width, scaled_.height, {}};
}

}  // namespace companion::slide_image
