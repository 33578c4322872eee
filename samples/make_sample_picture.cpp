// Draws the project's sample picture: a colour wheel of hues over a sky-like
// gradient, with rings and a row of tiles, plus a little grain so that it
// compresses like a photograph rather than like flat art.
//
//   make-sample-picture OUTPUT [WIDTH HEIGHT]
//
// The format follows OUTPUT's extension (.png, .jpg, .bmp).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "image_files.h"

namespace {

using filter_host::RgbImage;

// Channels run nominally from 0 to 1; ToByte does the clamping.
struct Colour {
    double red;
    double green;
    double blue;
};

// Hue in turns [0, 1), full saturation and value.
Colour HueColour(double hue) {
    // The wrap matters for a hue of exactly 1, which becomes red like 0. A hue of 0.75 gives
    // sector 4.5, so rising is 0.5 and the colour {0.5, 0, 1}.
    const double sector = std::fmod(hue, 1.0) * 6.0;
    const double rising = sector - std::floor(sector);
    switch (static_cast<int>(sector)) {
    case 0: return {1, rising, 0};
    case 1: return {1 - rising, 1, 0};
    case 2: return {0, 1, rising};
    case 3: return {0, 1 - rising, 1};
    case 4: return {rising, 0, 1};
    default: return {1, 0, 1 - rising};
    }
}

Colour Mix(const Colour& a, const Colour& b, double t) {
    return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t};
}

// The colour at (u, v), both in [0, 1), v = 0 at the top.
Colour PictureAt(double u, double v, double aspect) {
    const double pi = 3.14159265358979323846;
    Colour colour = Mix({0.15, 0.35, 0.75}, {0.95, 0.75, 0.45}, v);
    // Scaling by the aspect measures dx in picture heights, as dy is, so the wheel stays round at
    // any size.
    const double dx = (u - 0.5) * aspect;
    const double dy = v - 0.45;
    const double radius = std::sqrt(dx * dx + dy * dy);
    if (radius < 0.3) {
        // atan2 spans -pi to pi, so this lies in 0 to 1, both ends included.
        const double hue = std::atan2(dy, dx) / (2 * pi) + 0.5;
        const Colour wheel = Mix({1, 1, 1}, HueColour(hue), radius / 0.3);
        // The outer 0.01 of the wheel fades into the sky to soften its edge: at radius 0.295 the
        // mix is one half.
        colour = Mix(colour, wheel, radius < 0.29 ? 1.0 : (0.3 - radius) / 0.01);
    }
    // The absolute sine peaks every 0.025 of radius, leaving four thin rings inside the limits
    // below, near 0.3375, 0.3625, 0.3875 and 0.4125.
    const double ring = std::fabs(std::sin(radius * 40 * pi));
    if (radius > 0.32 && radius < 0.42 && ring > 0.9) {
        colour = Mix(colour, {0.1, 0.1, 0.1}, 0.6);
    }
    if (v > 0.82 && v < 0.94) {
        const int tile = static_cast<int>(u * 12);
        // The first tenth of each tile's width stays background as a gap. At u = 0.55 the product
        // is 6.6, so tile 6 is painted with hue 0.5.
        if (std::fmod(u * 12, 1.0) > 0.1) {
            colour = Mix(colour, HueColour(tile / 12.0), 0.85);
        }
    }
    return colour;
}

std::uint8_t ToByte(double value, int grain) {
    // Grain is added before clamping, so white with grain 3 reaches 258 and is stored as 255
    // instead of wrapping to 2.
    const long level = std::lround(value * 255.0) + grain;
    return static_cast<std::uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level);
}

RgbImage DrawPicture(std::int32_t width, std::int32_t height) {
    RgbImage image(width, height);
    const double aspect = static_cast<double>(width) / height;
    // The fixed seed makes the grain repeat exactly for a given size; the unsigned arithmetic
    // below wraps by definition.
    std::uint32_t noise = 12345;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.TopDownRow(y);
        for (std::int32_t x = 0; x < width; ++x) {
            const Colour colour = PictureAt((x + 0.5) / width, (y + 0.5) / height, aspect);
            noise = noise * 1664525u + 1013904223u;
            // The top three bits give 0 to 7, hence grain from -4 to 3, shared by the three
            // channels so that it shifts brightness rather than tint.
            const int grain = static_cast<int>(noise >> 29) - 4;
            row[3 * x] = ToByte(colour.blue, grain);
            row[3 * x + 1] = ToByte(colour.green, grain);
            row[3 * x + 2] = ToByte(colour.red, grain);
        }
    }
    return image;
}

bool ParseSide(const char* text, std::int32_t& side) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An empty argument parses as 0 and an overflowing one saturates, so the range check refuses
    // both; side is written only on success.
    if (*end != '\0' || value < 1 || value > 16384) {
        return false;
    }
    side = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::int32_t width = 512;
    std::int32_t height = 384;
    // The count is tested first, so ParseSide never sees a missing argument.
    if ((argc != 2 && argc != 4) || (argc == 4 && (!ParseSide(argv[2], width) || !ParseSide(argv[3], height)))) {
        std::fprintf(stderr, "usage: make-sample-picture OUTPUT [WIDTH HEIGHT]\n");
        return 2;
    }
    try {
        const std::string output = argv[1];
        // Settling the format first refuses a bad extension before any drawing is done.
        const auto format = filter_host::FormatForPath(output);
        if (!format) {
            std::fprintf(stderr, "make-sample-picture: %s: unsupported extension\n", argv[1]);
            return 2;
        }
        filter_host::WriteImageFile(output, DrawPicture(width, height), *format);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-sample-picture: %s\n", error.what());
        return 1;
    }
}
