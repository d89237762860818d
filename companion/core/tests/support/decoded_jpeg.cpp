/*
 * Turns JPEG bytes into packed RGB through TurboJPEG and measures how far the pixels stray from
 * one flat colour, so a test can allow for lossy compression with a tolerance.
 */
#include "support/decoded_jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace companion::testing {

int DecodedJpeg::farthest_from(std::uint32_t colour) const {
    const int want[3] = {static_cast<int>(colour >> 16 & 0xff), static_cast<int>(colour >> 8 & 0xff),
                         static_cast<int>(colour & 0xff)};
    int farthest = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        // Pixels are packed R, G, B, so the index modulo 3 picks the channel. Against 0x102030, a
        // pixel of 16, 32, 50 gives 2; an empty picture gives 0.
        farthest = std::max(farthest, std::abs(rgb[i] - want[i % 3]));
    }
    return farthest;
}

std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    if (!decoder || jpeg.empty()) {
        return std::nullopt;
    }
    DecodedJpeg decoded;
    int subsampling = 0;
    int colour_space = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &decoded.width, &decoded.height, &subsampling,
                            &colour_space) != 0) {
        return std::nullopt;
    }
    decoded.rgb.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
    // The pitch of 0 means rows without padding, which the modulo above and at() rely on.
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), decoded.rgb.data(), decoded.width, 0, decoded.height,
                      TJPF_RGB, 0) != 0) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace companion::testing
