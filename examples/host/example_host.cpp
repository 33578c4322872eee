// Loads a filter module, prints its filter ID and the entries of its ID-list
// text, and applies it to a 64x48 picture of one colour, printing two of its
// pixels before and after.
// Usage: example_host [MODULE]
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filter_host/filter_module.h"

namespace {

constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 48;

// A 24-bit DIB in memory: rows bottom first, RowStride(kWidth) bytes apart,
// each pixel blue, green, red.
std::vector<std::uint8_t> OneColourPicture(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    std::vector<std::uint8_t> pixels(RowStride(kWidth) * kHeight, 0);
    for (std::int32_t y = 0; y < kHeight; ++y) {
        std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * RowStride(kWidth);
        for (std::int32_t x = 0; x < kWidth; ++x) {
            row[3 * x] = blue;
            row[3 * x + 1] = green;
            row[3 * x + 2] = red;
        }
    }
    return pixels;
}

void PrintPixel(const char* name, const std::vector<std::uint8_t>& pixels, std::int32_t x, std::int32_t y) {
    const std::uint8_t* pixel = pixels.data() + static_cast<std::size_t>(y) * RowStride(kWidth) + 3 * x;
    std::printf("  %s (%d, %d): blue %d, green %d, red %d\n", name, x, y, pixel[0], pixel[1], pixel[2]);
}

void PrintIdAndList(FilterBase& filter) {
    const FilterId id = filter.GetFilterId();
    const FilterIdText characters = FilterIdCharacters(id);
    std::printf("filter ID 0x%08X \"%c%c%c%c\"\n", id, characters.text[0], characters.text[1], characters.text[2],
                characters.text[3]);
    const char* list = filter.GetFilterIdList();  // owned by the object; do not free
    if (list == nullptr) {
        std::printf("no ID-list text (out of memory)\n");
        return;
    }
    std::printf("ID-list text \"%s\"\n", list);
    // FindNextSeparator gives the ';' that ends an entry when another follows.
    for (const char* entry = list; entry != nullptr;) {
        std::printf("  entry \"%.4s\"\n", entry);
        const char* separator = filter.FindNextSeparator(entry);
        entry = separator != nullptr ? separator + 1 : nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : EXAMPLE_HOST_DEFAULT_MODULE;
    try {
        // The module stays loaded as long as `module` or a handle from it lives;
        // the handle ends its object with DestroyFilter.
        const filter_host::FilterModule module = filter_host::FilterModule::Open(path);
        const filter_host::FilterHandle filter = module.CreateFilter();
        std::printf("%s\n", path.c_str());
        PrintIdAndList(*filter);

        std::vector<std::uint8_t> pixels = OneColourPicture(0, 128, 255);
        std::printf("before:\n");
        PrintPixel("bottom-left corner", pixels, 0, 0);
        PrintPixel("centre", pixels, kWidth / 2, kHeight / 2);
        // In place; `extra` is reserved and always 0.
        filter->Apply(kWidth, kHeight, pixels.data(), pixels.data(), 0);
        std::printf("after:\n");
        PrintPixel("bottom-left corner", pixels, 0, 0);
        PrintPixel("centre", pixels, kWidth / 2, kHeight / 2);
    } catch (const filter_host::ModuleError& error) {
        std::fprintf(stderr, "example_host: %s\n", error.what());
        return 1;
    }
    return 0;
}
