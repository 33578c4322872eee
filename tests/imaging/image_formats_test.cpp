// The format table: each row's signature, names and writer agree with each
// other and with the formats as files name them.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "image_formats.h"

namespace {

using filter_host::ImageFormat;
using filter_host::ImageFormatRow;

// The extensions each format is known by, as the manual page lists them.
const std::map<ImageFormat, std::vector<std::string>> kExtensions = {
    {ImageFormat::Png, {".png"}},
    {ImageFormat::Jpeg, {".jpg", ".jpeg"}},
    {ImageFormat::Bmp, {".bmp"}},
};

// Takes its text by value, so the upper-casing is done on a copy and the entries of kExtensions
// stay as they are.
std::string UpperCase(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(ImageFormats, EachRowIsNamedByItsExtensionsInAnyCaseAndByThemAfterFormat) {
    // The loop walks only kExtensions, so a format added to the table alone would go unchecked
    // without this comparison of sizes.
    ASSERT_EQ(filter_host::ImageFormats().size(), kExtensions.size());
    for (const auto& [format, extensions] : kExtensions) {
        for (const std::string& extension : extensions) {
            EXPECT_EQ(filter_host::FormatForPath("folder/picture" + extension), format) << extension;
            EXPECT_EQ(filter_host::FormatForPath("PICTURE" + UpperCase(extension)), format) << extension;
            // substr(1) drops the dot, so ".jpeg" is looked up as "jpeg".
            EXPECT_EQ(filter_host::FormatNamed(extension.substr(1)), format) << extension;
        }
        // Order matters here: ".jpg" has to stand before ".jpeg" in the JPEG row.
        EXPECT_EQ(filter_host::RowOf(format).extensions.front(), extensions.front());
    }
}

TEST(ImageFormats, NamesWithoutAnExtensionOfAFormatNameNone) {
    // Only an ending after a stem in the last path component counts: ".png" has no stem, and
    // "folder.png/picture" has its dot in the folder.
    for (const char* path : {"picture", "picture.", ".png", "folder.png/picture", "picture.png.txt", "picture.gif"}) {
        EXPECT_FALSE(filter_host::FormatForPath(path)) << path;
    }
    // Unlike a path's extension, a format word must match in lower case, without its dot and
    // whole.
    for (const char* word : {"PNG", "", ".png", "gif", "jpe"}) {
        EXPECT_FALSE(filter_host::FormatNamed(word)) << word;
    }
}

TEST(ImageFormats, WhatEachRowWritesIsRecognisedAsItsOwnAndReadBackAtItsSize) {
    // The sides differ, so a writer or reader that swapped them would fail below.
    const filter_host::RgbImage picture = test_support::RandomPicture(13, 7, 5);
    for (const ImageFormatRow& row : filter_host::ImageFormats()) {
        const std::vector<std::uint8_t> file = row.write(picture, {}, nullptr);
        EXPECT_EQ(filter_host::DetectFormat(file.data(), file.size()), row.format) << row.name;
        const filter_host::RgbImage read = filter_host::DecodeImage(file.data(), file.size());
        EXPECT_EQ(read.width, picture.width) << row.name;
        EXPECT_EQ(read.height, picture.height) << row.name;
    }
}

// Where a row writes its headers alone, the pixels as they lie in memory
// follow them to make the file its writer makes.
TEST(ImageFormats, HeadersAndPixelsInMemoryMakeTheWholeFile) {
    // Five pixels take 15 bytes, so a format padding rows to four bytes, as BMP does, matches only
    // if the pixels in memory include that padding.
    const filter_host::RgbImage picture = test_support::RandomPicture(5, 3, 9);
    for (const ImageFormatRow& row : filter_host::ImageFormats()) {
        if (row.writeHeaders == nullptr) {
            continue;
        }
        std::vector<std::uint8_t> joined = row.writeHeaders(picture);
        joined.insert(joined.end(), picture.pixels.begin(), picture.pixels.end());
        EXPECT_EQ(joined, row.write(picture, {}, nullptr)) << row.name;
    }
}

TEST(ImageFormats, MessagesListEveryFormat) {
    EXPECT_EQ(filter_host::FormatNames(), "PNG, JPEG or BMP");
    // Both JPEG extensions appear here, while FormatWords gives one word a format.
    EXPECT_EQ(filter_host::FormatExtensions(), ".png, .jpg, .jpeg or .bmp");
    EXPECT_EQ(filter_host::FormatWords(), "png, jpg or bmp");
}

}  // namespace
