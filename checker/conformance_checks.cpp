/*
 * Drives a filter module through a table of checks and turns what it observes into Pass, Warn or
 * Fail verdicts. AllChecks holds the table and FindCheck picks a row by name; a check that runs
 * the module opens it itself and makes its own objects, so no module state passes from one check
 * to another through this code. Pictures and extra sizes come from generators seeded with the
 * run's seed and a stream number, so one seed repeats them in the same build. The Apply checks
 * mostly compare bytes, through OutOfPlace and PixelDifference, while the memory checks compare
 * allocator counters before and after. Crashes are not caught here: each row carries a text for
 * that case instead.
 */
#include "conformance_checks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "filter_host/filter_module.h"
#include "guarded_pages.h"
#include "memory_in_use.h"
#include "module_exports.h"

namespace filter_check {
namespace {

using filter_host::FilterHandle;
using filter_host::FilterModule;

Verdict Pass(std::string reason) {
    return {Outcome::Pass, std::move(reason)};
}
// Used for what leaves a module usable: extra exports, an ID that is not printable text, and
// allocator calls in Apply.
Verdict Warn(std::string reason) {
    return {Outcome::Warn, std::move(reason)};
}
// A check returns at its first failure, so the reason names one case and the sizes after it go
// untried.
Verdict Fail(std::string reason) {
    return {Outcome::Fail, std::move(reason)};
}

// Signed, because some checks hand zero and negative sides to Apply. Such a Size must not build a
// Picture: a negative height converted to size_t would ask for an enormous buffer.
struct Size {
    std::int32_t width;
    std::int32_t height;
};

// Every row padding from none to three bytes, and no side of one pixel (those
// belong to apply_degenerate, so that a module failing them fails there).
constexpr Size kSizes[] = {{2, 3}, {3, 2}, {4, 4}, {5, 7}, {13, 11}, {64, 48}, {130, 97}};
// With a side of one pixel, the first and last row or column are the same one, which code that
// treats edges apart has to survive. Only apply_bounds and apply_degenerate use these.
constexpr Size kThinSizes[] = {{1, 1}, {1, 2}, {2, 1}, {1, 7}, {7, 1}, {1, 300}, {300, 1}};

std::string SizeText(Size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A host loads a module while it starts up or opens a picture; much longer
// than this is a module doing work it should leave to Apply.
constexpr double kLoadSeconds = 5.0;

// Each check draws from a stream of its own, so that skipping one leaves the
// others' pictures and sizes as they were.
std::mt19937 SeededRandom(const CheckContext& context, std::uint32_t stream) {
    // seed_seq mixes both numbers into the generator's whole state, so neighbouring streams do not
    // resemble each other. It needs a name because the mt19937 constructor takes it by non-const
    // reference. Streams 1 to 12 are in use below, 10 by both thread checks; a new check should
    // take an unused one.
    std::seed_seq seeds{context.seed, stream};
    return std::mt19937(seeds);
}

// Both ends can be drawn, and `least` must not exceed `most`. Each call advances `random`, so
// adding or moving a draw changes every later size and picture of that check.
std::int32_t RandomBetween(std::mt19937& random, std::int32_t least, std::int32_t most) {
    return std::uniform_int_distribution<std::int32_t>(least, most)(random);
}

// Sizes of this run beside the fixed ones: an odd width, and widths whose
// rows need one, two and three bytes of padding (3 * width % 4 of 3, 2 and
// 1), none of them one pixel thin.
std::vector<Size> SizesOfThisRun(std::mt19937& random) {
    // Elements in braces are evaluated left to right, so the width is drawn before the height with
    // every compiler; plain function arguments would leave that order open. The width runs from 3
    // to 161.
    std::vector<Size> sizes{{2 * RandomBetween(random, 1, 80) + 1, RandomBetween(random, 2, 90)}};
    for (std::int32_t widthModFour : {1, 2, 3}) {
        // With a width of 4k + r, 3 * width % 4 depends on r alone. For k = 1 and r = 2 the width
        // is 6, the pixels take 18 bytes and the row needs 2 more to reach 20. The least width is
        // 5.
        sizes.push_back({4 * RandomBetween(random, 1, 50) + widthModFour, RandomBetween(random, 2, 90)});
    }
    return sizes;
}

std::vector<Size> ThinSizesOfThisRun(std::mt19937& random) {
    // The long side starts at 2 because 1x1 is already in the fixed list. The braces fix the order
    // of the two draws here as well.
    return {{1, RandomBetween(random, 2, 400)}, {RandomBetween(random, 2, 400), 1}};
}

// The seven fixed sizes come first and the four drawn ones after them; SizesText depends on that
// order to name only the drawn ones. The sizes are drawn before the caller draws any picture from
// the same generator.
std::vector<Size> Sizes(std::mt19937& random) {
    std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
    const std::vector<Size> drawn = SizesOfThisRun(random);
    sizes.insert(sizes.end(), drawn.begin(), drawn.end());
    return sizes;
}

// Fixed sizes first, then two drawn ones. Kept apart from Sizes so that a check has to ask for
// thin pictures explicitly.
std::vector<Size> ThinSizes(std::mt19937& random) {
    std::vector<Size> sizes(std::begin(kThinSizes), std::end(kThinSizes));
    const std::vector<Size> drawn = ThinSizesOfThisRun(random);
    sizes.insert(sizes.end(), drawn.begin(), drawn.end());
    return sizes;
}

// `fixed` is the number of leading entries to leave out. With 7 fixed sizes out of 11, entries 7
// to 10 are named, which puts into the verdict the sizes that differ from run to run. When `fixed`
// reaches the end the text is empty.
std::string SizesText(const std::vector<Size>& sizes, std::size_t fixed) {
    std::string text;
    for (std::size_t i = fixed; i < sizes.size(); ++i) {
        text += (i > fixed ? ", " : "") + SizeText(sizes[i]);
    }
    return text;
}

// Bytes after the last row in the pictures of every check but apply_bounds: a
// module that writes a little past the touched bytes fails that check alone
// instead of corrupting the checker's heap in the others.
constexpr std::size_t kSlack = 256;
// Fills a destination before Apply, so that a byte still holding it afterwards is taken as not
// written.
constexpr std::uint8_t kSentinel = 0xA5;

// Rows of Stride() bytes, the pixels first and then the padding, with the slack after the last
// row. Copying duplicates the bytes, which is how the checks get a separate src, an in-place
// buffer and a reference from one source.
struct Picture {
    Size size;
    std::vector<std::uint8_t> bytes;

    // The fill reaches padding and slack too, so comparing whole `bytes` vectors also shows writes
    // there. A 5x7 picture has 15 pixel bytes in rows of 16, so it takes 16 * 7 + 256 = 368 bytes.
    Picture(Size pictureSize, std::uint8_t fill)
        : size(pictureSize),
          bytes(RowStride(pictureSize.width) * static_cast<std::size_t>(pictureSize.height) + kSlack, fill) {}
    std::uint8_t* Data() { return bytes.data(); }
    const std::uint8_t* Data() const { return bytes.data(); }
    std::size_t Stride() const { return RowStride(size.width); }
    // What Stride() has beyond this is the row's padding, which is none when the width is a
    // multiple of four.
    std::size_t PixelBytes() const { return 3 * static_cast<std::size_t>(size.width); }
};

Picture RandomPicture(Size size, std::mt19937& random) {
    Picture picture(size, 0);
    for (std::uint8_t& byte : picture.bytes) {
        // The shift keeps the top 8 of the generator's 32 bits, which just fit a byte. Padding and
        // slack get random bytes as well, so the padding and source checks can notice a change in
        // them.
        byte = static_cast<std::uint8_t>(random() >> 24);
    }
    return picture;
}

// Where the pixels of two pictures first differ ("" when they do not);
// padding and slack are not compared.
std::string PixelDifference(const Picture& a, const Picture& b) {
    // Both pictures must have the same size, since the size and stride of `a` index the bytes of
    // both. Rows are searched from the top, so the position reported is the first in memory order.
    for (std::int32_t y = 0; y < a.size.height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * a.Stride();
        for (std::size_t i = 0; i < a.PixelBytes(); ++i) {
            if (a.bytes[row + i] != b.bytes[row + i]) {
                // Dividing by 3 turns a byte offset within the row into a column: byte 7 belongs
                // to pixel 2.
                return "pixel (" + std::to_string(i / 3) + ", " + std::to_string(y) + ") of " + SizeText(a.size);
            }
        }
    }
    return "";
}

// The size travels apart from the buffers, so a check can claim a size that is not the picture's
// own, such as 0x4 over a 4x4 buffer. Apply's result is handed back as it is; most callers drop it
// and look at the bytes.
std::int32_t ApplyTo(const Filter& filter, Size size, const std::uint8_t* src, std::uint8_t* dst) {
    return filter.Apply(size.width, size.height, src, dst, 0);
}

// Applied to a copy of `source`, so that a module that writes its src spoils
// only apply_source's verdict.
Picture OutOfPlace(const Filter& filter, const Picture& source) {
    const Picture src = source;
    // The sentinel stays in padding and slack that Apply leaves alone, which apply_padding relies
    // on. The return value is ignored because apply_result judges it.
    Picture result(source.size, kSentinel);
    ApplyTo(filter, source.size, src.Data(), result.Data());
    return result;
}

// Reads the pointer straight from the object's memory without calling the object, since calling
// GetFilterIdList would set the very field a check wants to see unset. memcpy copies the bytes
// without treating that address as a pointer object, which keeps clear of the aliasing rules.
const char* IdListField(const FilterBase& filter) {
    const char* list = nullptr;
    std::memcpy(&list, reinterpret_cast<const unsigned char*>(&filter) + kFilterIdListOffset, sizeof list);
    return list;
}

std::string IdCharacters(FilterId id) {
    // The explicit length keeps all four characters even when one of them is zero, where a plain C
    // string would end early.
    return std::string(FilterIdCharacters(id).text, 4);
}

// Pads to eight digits, so 0x41 becomes 0x00000041, and lets wider values grow. The longest text
// is two characters, sixteen digits and the terminator, 19 bytes of the 24.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Text the module owns, read at most `limit` bytes far.
std::string BoundedText(const char* text, std::size_t limit) {
    std::string copy;
    // The length is tested before the byte, so text[limit] is never read. A result of exactly
    // `limit` characters means that no terminator turned up in that range. `text` must not be
    // null.
    while (copy.size() < limit && text[copy.size()] != '\0') {
        copy.push_back(text[copy.size()]);
    }
    return copy;
}

Verdict CheckLoad(const CheckContext& context) {
    // The steady clock does not move when the system time is changed. The time is judged only once
    // loading is over, so a load that hangs is not cut short here.
    const auto start = std::chrono::steady_clock::now();
    const FilterModule module = FilterModule::Open(context.modulePath);
    // Here and in the other checks objects are declared after the module they come from. Locals
    // end in reverse order, so each object is gone before its module handle, while the code that
    // ends it is still loaded.
    const FilterHandle filter = module.CreateFilter();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > kLoadSeconds) {
        return Fail("loading and the first CreateInstance took " + std::to_string(static_cast<int>(seconds)) +
                    " s, more than " + std::to_string(static_cast<int>(kLoadSeconds)) + " s");
    }
    return Pass("loads with every symbol bound at once, and CreateInstance returns an object");
}

// Judges the list from ReadExportedNames alone and makes no FilterModule. A missing CreateInstance
// fails, while extra names only warn.
Verdict CheckExports(const CheckContext& context) {
    const std::string& path = context.modulePath;
    std::vector<std::string> names = ReadExportedNames(path);
    const auto factory = std::find(names.begin(), names.end(), "CreateInstance");
    if (factory == names.end()) {
        return Fail("CreateInstance is not among the exported names");
    }
    // Takes out the one entry found, so whatever remains counts as extra.
    names.erase(factory);
    if (names.empty()) {
        return Pass("CreateInstance is the only export");
    }
    std::string some;
    // At most three names are shown, though the count covers them all: five extras give "5 exports
    // besides CreateInstance (a, b, c, ...)".
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        some += (i > 0 ? ", " : "") + names[i];
    }
    return Warn(std::to_string(names.size()) + (names.size() == 1 ? " export" : " exports") +
                " besides CreateInstance (" + some +
                (names.size() > 3 ? ", ..." : "") + "); build it with filter_sdk_add_module");
}

Verdict CheckDistinctObjects(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    FilterHandle first = module.CreateFilter();
    const FilterHandle second = module.CreateFilter();
    const FilterHandle third = module.CreateFilter();
    // All three objects are alive at this point, so equal addresses mean one object handed out
    // twice. Had one ended earlier, its address could rightly come back.
    if (first.get() == second.get() || second.get() == third.get() || first.get() == third.get()) {
        return Fail("CreateInstance returned one object twice");
    }
    const char* firstList = first->GetFilterIdList();
    if (firstList == nullptr) {
        return Fail("GetFilterIdList returned null");
    }
    // Only `first` has built its list so far, so a pointer already set in `second` comes from
    // storage the two share. This has to run before `second` builds its own list below.
    if (IdListField(*second) != nullptr) {
        return Fail("building one object's ID-list text set another's");
    }
    std::mt19937 random = SeededRandom(context, 1);
    const Picture source = RandomPicture({13, 11}, random);
    const Picture expected = OutOfPlace(*second, source);
    // The reference picture was taken from `second` before this, and the same object is asked
    // again afterwards. A difference therefore points to something that ended along with `first`.
    first.reset();
    const char* secondList = second->GetFilterIdList();
    if (secondList == nullptr) {
        return Fail("after one object ended, another's GetFilterIdList returned null");
    }
    const std::string difference = PixelDifference(OutOfPlace(*second, source), expected);
    if (!difference.empty()) {
        return Fail("after one object ended, another applies differently than before at " + difference);
    }
    return Pass("each call gives a new object, and ending one leaves the others working");
}

// The order of the calls is part of the check. Words and pointer are read on a fresh object first,
// because one early GetFilterIdList would set the pointer and spoil the test for null.
Verdict CheckObjectData(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    // Reads both words anew at each use: once after construction and once after the operations.
    auto reservedWordsZero = [&] { return filter->ReservedWord1() == 0 && filter->ReservedWord2() == 0; };
    if (!reservedWordsZero()) {
        return Fail("reserved words are " + std::to_string(filter->ReservedWord1()) + " and " +
                    std::to_string(filter->ReservedWord2()) + " after construction, not zero");
    }
    if (IdListField(*filter) != nullptr) {
        return Fail("the ID-list pointer is set before the first GetFilterIdList");
    }
    const char* list = filter->GetFilterIdList();
    if (list == nullptr) {
        return Fail("GetFilterIdList returned null");
    }
    if (IdListField(*filter) != list) {
        return Fail("after the first GetFilterIdList the object does not hold the pointer it returned");
    }
    std::mt19937 random = SeededRandom(context, 2);
    Picture picture = RandomPicture({13, 11}, random);
    // Each operation runs once more or for the first time with its result dropped; only what it
    // does to the reserved words matters here. `list` is known not to be null by now.
    filter->GetFilterId();
    ApplyTo(*filter, picture.size, picture.Data(), picture.Data());
    filter->GetFilterIdList();
    filter->FindNextSeparator(list);
    if (!reservedWordsZero()) {
        return Fail("the operations changed a reserved word (now " + std::to_string(filter->ReservedWord1()) +
                    " and " + std::to_string(filter->ReservedWord2()) + ")");
    }
    return Pass("reserved words stay zero; the list pointer is null, then the text GetFilterIdList returns");
}

Verdict CheckFilterId(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle first = module.CreateFilter();
    const FilterHandle second = module.CreateFilter();
    const FilterId id = first->GetFilterId();
    for (int call = 0; call < 1000; ++call) {
        const FilterId again = first->GetFilterId();
        if (again != id) {
            // The call before the loop was the first, so round 0 is call 2.
            return Fail("GetFilterId changed from " + Hex(id) + " to " + Hex(again) + " on call " +
                        std::to_string(call + 2));
        }
    }
    if (second->GetFilterId() != id) {
        return Fail("objects of one module give different IDs, " + Hex(id) + " and " + Hex(second->GetFilterId()));
    }
    const std::string characters = IdCharacters(id);
    // The range is printable ASCII. Where char is signed, bytes from 0x80 up are negative and fail
    // the first comparison; where it is unsigned they fail the second, so both kinds of platform
    // agree.
    const bool printable = std::all_of(characters.begin(), characters.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    // A ';' is printable but ends an entry in the ID list, so an ID that contains one would blur
    // where its entry stops.
    if (!printable || characters.find(';') != std::string::npos) {
        return Warn(Hex(id) + " is stable, but its four characters are not printable text without ';'");
    }
    return Pass(Hex(id) + " \"" + characters + "\" on every call and object");
}

// An ID-list text: entries of four ID characters and ';', the first naming
// the object's own ID.
Verdict CheckIdList(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    const char* list = filter->GetFilterIdList();
    if (list == nullptr) {
        return Fail("GetFilterIdList returned null");
    }
    // Text without a terminator in reach comes back 4096 characters long, and 4096 % 5 is 1, so
    // the length test below rejects it.
    const std::string text = BoundedText(list, 4096);
    const std::string entry = IdCharacters(filter->GetFilterId()) + ";";
    // The length is compared first because an empty text passes the test for a multiple of five (0
    // % 5 is 0) and yet names no ID.
    if (text.size() < entry.size() || text.size() % 5 != 0 || text.compare(0, entry.size(), entry) != 0) {
        return Fail("the text \"" + text + "\" does not start with \"" + entry + "\" or is not made of 5-byte entries");
    }
    // The separators belong at offsets 4, 9, 14 and so on. Dividing by 5 and adding one counts
    // entries from one, so offset 9 is reported as entry 2.
    for (std::size_t at = 4; at < text.size(); at += 5) {
        if (text[at] != ';') {
            return Fail("entry " + std::to_string(at / 5 + 1) + " of \"" + text + "\" does not end with ';'");
        }
    }
    for (int call = 0; call < 100; ++call) {
        const char* again = filter->GetFilterIdList();
        if (again != list) {
            return Fail("call " + std::to_string(call + 2) + " of GetFilterIdList returned another pointer");
        }
    }
    // An unchanged pointer does not prove unchanged text, so the buffer is read again to see
    // whether the repeated calls rewrote it.
    if (BoundedText(list, 4096) != text) {
        return Fail("the text changed between calls");
    }
    return Pass("\"" + text + "\" names the ID, and every call returns the same pointer");
}

Verdict CheckFindNextSeparator(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    struct Case {
        const char* text;
        int separatorAt;  // -1: null expected
    };
    // A ';' with nothing behind it does not count: "CNTS;" expects null, while "CNTS;;" expects
    // offset 4, because the second ';' is text that follows the first. Null and empty text both
    // expect null.
    const Case cases[] = {{nullptr, -1},      {"", -1},     {"CNTS", -1}, {"CNTS;", -1},       {";", -1},
                          {"CNTS;ABCD;", 4}, {";x", 0},    {"AB;CD;", 2}, {"CNTS;;", 4}, {"CNTS;ABCD", 4}};
    for (const Case& c : cases) {
        const char* found = filter->FindNextSeparator(c.text);
        // Pointers are compared, not characters, so the answer has to point into the text that was
        // passed. The null text carries -1, which keeps an offset from being added to a null
        // pointer.
        const char* expected = c.separatorAt < 0 ? nullptr : c.text + c.separatorAt;
        if (found != expected) {
            const std::string shown = c.text != nullptr ? "\"" + std::string(c.text) + "\"" : "null";
            const std::string got = found == nullptr ? "null" : "offset " + std::to_string(found - c.text);
            const std::string want = expected == nullptr ? "null" : "offset " + std::to_string(c.separatorAt);
            return Fail("FindNextSeparator(" + shown + ") gave " + got + ", not " + want);
        }
    }
    return Pass("the first ';' when more follows it, else null, for " + std::to_string(std::size(cases)) + " texts");
}

Verdict CheckApplyResult(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 3);
    const std::vector<Size> sizes = Sizes(random);
    for (Size size : sizes) {
        // Not const, because the second call filters it in place. The call out of place has to
        // come first, while the picture is still as drawn.
        Picture picture = RandomPicture(size, random);
        Picture result(size, 0);
        const std::int32_t outOfPlace = ApplyTo(*filter, size, picture.Data(), result.Data());
        const std::int32_t inPlace = ApplyTo(*filter, size, picture.Data(), picture.Data());
        if (outOfPlace != 1 || inPlace != 1) {
            return Fail("Apply on " + SizeText(size) + " returned " + std::to_string(outOfPlace != 1 ? outOfPlace : inPlace) +
                        ", not 1");
        }
    }
    Picture picture = RandomPicture({4, 4}, random);
    // A real 4x4 buffer stands behind these sizes, so this row judges the return value alone;
    // apply_degenerate looks for the stray writes.
    for (Size size : {Size{0, 4}, Size{4, 0}, Size{-2, 3}}) {
        const std::int32_t result = ApplyTo(*filter, size, picture.Data(), picture.Data());
        if (result != 1) {
            return Fail("Apply on " + SizeText(size) + " returned " + std::to_string(result) + ", not 1");
        }
    }
    return Pass("Apply returns 1, out of place, in place and on empty pictures (this run also " +
                SizesText(sizes, std::size(kSizes)) + ")");
}

// Compares nothing: a stray access is meant to hit a guard page and end the process, so reaching
// the end of the loop is what earns the Pass.
Verdict CheckApplyBounds(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 4);
    std::vector<Size> sizes = Sizes(random);
    const std::vector<Size> thin = ThinSizes(random);
    sizes.insert(sizes.end(), thin.begin(), thin.end());
    for (Size size : sizes) {
        // The guarded buffers hold exactly this many bytes, without the slack of a Picture, so
        // that the first byte beyond them is already out of bounds.
        const std::size_t touched = TouchedBytes(size.width, size.height);
        const Picture source = RandomPicture(size, random);
        // A buffer whose length is not a whole number of pages can lie flush against a guard page
        // at one end only. Each size therefore runs twice, once to catch accesses before the start
        // and once past the end.
        for (auto side : {GuardedPages::Against::Leading, GuardedPages::Against::Trailing}) {
            GuardedPages src(touched, side);
            GuardedPages dst(touched, side);
            std::memcpy(src.Data(), source.Data(), touched);
            ApplyTo(*filter, size, src.Data(), dst.Data());
            // Filters the output of the call before it. The contents do not matter here, only
            // which addresses are touched.
            ApplyTo(*filter, size, dst.Data(), dst.Data());
        }
    }
    return Pass("nothing read or written outside the touched bytes (guard pages on both sides, 1xN and Nx1 too)");
}

// Tests two things for each size: that padding is not written, by looking at it after Apply, and
// that it is not read, by changing it and expecting the same pixels.
Verdict CheckApplyPadding(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 5);
    for (Size size : Sizes(random)) {
        const Picture source = RandomPicture(size, random);
        // Without padding there is nothing to test: a 4x4 picture has 12 pixel bytes in rows of
        // 12. The picture is drawn before the skip, so leaving a size out does not shift the bytes
        // of those after it.
        if (source.Stride() == source.PixelBytes()) {
            continue;
        }
        const Picture outOfPlace = OutOfPlace(*filter, source);
        Picture inPlace = source;
        ApplyTo(*filter, size, inPlace.Data(), inPlace.Data());
        // Every row but the last: its padding lies inside the touched bytes.
        for (std::int32_t y = 0; y + 1 < size.height; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * source.Stride();
            for (std::size_t i = source.PixelBytes(); i < source.Stride(); ++i) {
                // Out of place the padding must still hold the sentinel from OutOfPlace; in place
                // it must still hold the random bytes of the source.
                if (outOfPlace.bytes[row + i] != kSentinel || inPlace.bytes[row + i] != source.bytes[row + i]) {
                    return Fail("wrote the padding of row " + std::to_string(y) + " of " + SizeText(size) +
                                (outOfPlace.bytes[row + i] != kSentinel ? " out of place" : " in place"));
                }
            }
        }
        Picture otherPadding = source;
        // Unlike the loop above, this one covers the last row too, since `source` is a full
        // Picture with room for that padding.
        for (std::int32_t y = 0; y < size.height; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * source.Stride();
            for (std::size_t i = source.PixelBytes(); i < source.Stride(); ++i) {
                // Inverting makes every padding byte differ from what it was, 0x0F becoming 0xF0,
                // so no byte stays equal by chance. The cast drops the upper bits that ~ sets
                // after promotion to int.
                otherPadding.bytes[row + i] = static_cast<std::uint8_t>(~source.bytes[row + i]);
            }
        }
        const std::string difference = PixelDifference(OutOfPlace(*filter, otherPadding), outOfPlace);
        if (!difference.empty()) {
            return Fail("the result depends on the row padding of src, at " + difference);
        }
    }
    return Pass("row padding neither written nor read, out of place and in place");
}

Verdict CheckApplySource(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 6);
    for (Size size : Sizes(random)) {
        const Picture source = RandomPicture(size, random);
        // Calls ApplyTo directly because OutOfPlace keeps its copy of src to itself, and that copy
        // is what has to be inspected here.
        Picture src = source;
        Picture dst(size, kSentinel);
        ApplyTo(*filter, size, src.Data(), dst.Data());
        // Compares the whole buffers, so a write into the padding or slack of src counts as well,
        // which PixelDifference would pass over. The offset reported is a byte position from the
        // start of the buffer.
        const auto changed = std::mismatch(source.bytes.begin(), source.bytes.end(), src.bytes.begin());
        if (changed.first != source.bytes.end()) {
            const auto at = static_cast<std::size_t>(changed.first - source.bytes.begin());
            return Fail("wrote src out of place, byte " + std::to_string(at) + " of " + SizeText(size));
        }
    }
    return Pass("src unchanged by every call out of place");
}

// Filters the same source both ways, into separate buffers. A filter that reads a pixel after
// overwriting it, as one using neighbours might, shows up as a difference here.
Verdict CheckApplyInPlace(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 7);
    for (Size size : Sizes(random)) {
        const Picture source = RandomPicture(size, random);
        const Picture outOfPlace = OutOfPlace(*filter, source);
        Picture inPlace = source;
        ApplyTo(*filter, size, inPlace.Data(), inPlace.Data());
        const std::string difference = PixelDifference(inPlace, outOfPlace);
        if (!difference.empty()) {
            return Fail("in place differs from out of place at " + difference);
        }
    }
    return Pass("in place gives the bytes of out of place");
}

// Both objects live through all the sizes, so state kept from an earlier picture can show too. For
// each size `first` is called four times and `second` once, so results that depend on the number
// of calls drift apart.
Verdict CheckApplyRepeatable(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle first = module.CreateFilter();
    const FilterHandle second = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 8);
    for (Size size : Sizes(random)) {
        const Picture source = RandomPicture(size, random);
        const Picture expected = OutOfPlace(*first, source);
        for (int call = 0; call < 3; ++call) {
            const std::string difference = PixelDifference(OutOfPlace(*first, source), expected);
            if (!difference.empty()) {
                return Fail("a later call on one object gives other bytes, at " + difference);
            }
        }
        const std::string difference = PixelDifference(OutOfPlace(*second, source), expected);
        if (!difference.empty()) {
            return Fail("another object gives other bytes, at " + difference);
        }
    }
    return Pass("the same bytes from every call and every object");
}

Verdict CheckApplyDegenerate(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    const FilterHandle filter = module.CreateFilter();
    std::mt19937 random = SeededRandom(context, 9);
    const Picture source = RandomPicture({16, 16}, random);
    // The reference for destinations that must stay as they were. Whole buffers are compared with
    // it, so writes into padding or slack are seen too.
    const Picture untouched(source.size, kSentinel);
    constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
    // Each of these sizes has a side of zero or less, so no pixel exists. The extremes strain size
    // arithmetic: 3 * kMost does not fit 32 bits, nor does kLeast - 1, and a wrapped value could
    // pass for a real size.
    for (Size size : {Size{0, 5}, Size{5, 0}, Size{0, 0}, Size{-1, 5}, Size{5, -1}, Size{-7, -7}, Size{kLeast, 3},
                      Size{3, kLeast}, Size{0, kMost}, Size{kMost, 0}, Size{kLeast, kLeast}}) {
        Picture dst = untouched;
        ApplyTo(*filter, size, source.Data(), dst.Data());
        if (dst.bytes != untouched.bytes) {
            return Fail("wrote dst for a " + SizeText(size) + " picture");
        }
    }
    Picture dst = untouched;
    // 5x5 lies well inside the 16x16 buffer, so a module that writes despite the null src does it
    // where the comparison sees it.
    ApplyTo(*filter, {5, 5}, nullptr, dst.Data());
    if (dst.bytes != untouched.bytes) {
        return Fail("wrote dst although src was null");
    }
    Picture src = source;
    ApplyTo(*filter, {5, 5}, src.Data(), nullptr);
    ApplyTo(*filter, {5, 5}, nullptr, nullptr);
    if (src.bytes != source.bytes) {
        return Fail("wrote src although dst was null");
    }
    // Roomy buffers: a stray write past the end is apply_bounds' business.
    for (Size size : ThinSizes(random)) {
        Picture thin = RandomPicture(size, random);
        // The result is dropped, since returning without a crash is all that is asked of thin
        // pictures here.
        OutOfPlace(*filter, thin);
        ApplyTo(*filter, size, thin.Data(), thin.Data());
    }
    return Pass("empty, negative and null cases write nothing; 1xN and Nx1 pictures do not crash");
}

// Many threads at once, each on its own picture (so that state shared between
// calls mixes them up) and its own copy of src. With an object per thread,
// each thread creates its own (creation races too) and holds its calls to
// what that object gave before the threads started together; the objects end
// only when every thread is done, so that this row is about threads alone
// (distinct_objects and apply_repeatable cover ending and other objects).
Verdict RunThreads(const CheckContext& context, bool objectPerThread) {
    const std::string& path = context.modulePath;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    const FilterModule module = FilterModule::Open(path);
    // With an object per thread the module's first objects are made by the
    // threads at once.
    const FilterHandle shared = objectPerThread ? FilterHandle() : module.CreateFilter();
    // Both modes draw from the same stream, so the two thread checks work on the same eight
    // pictures.
    std::mt19937 random = SeededRandom(context, 10);
    std::vector<Picture> sources;
    std::vector<Picture> expected;
    for (int t = 0; t < kThreads; ++t) {
        sources.push_back(RandomPicture({61, 47}, random));
        // With an object per thread this is only a placeholder of the right size, which the thread
        // replaces. Otherwise the reference is computed here, before any other thread of this
        // check exists.
        expected.push_back(objectPerThread ? Picture(sources.back().size, 0) : OutOfPlace(*shared, sources.back()));
    }
    std::atomic<int> threadsReady{0};
    std::atomic<bool> start{false};
    std::atomic<int> threadsWithOtherBytes{0};
    // Sized before the threads start, as `expected` is filled before them. Each thread touches
    // only its own element and neither vector grows meanwhile, so the elements need no lock.
    std::vector<FilterHandle> ownObjects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays valid because the threads are joined before this function returns
        // normally.
        threads.emplace_back([&, t] {
            const auto index = static_cast<std::size_t>(t);
            if (objectPerThread) {
                ownObjects[index] = module.CreateFilter();
                // The pointer is not needed; the call brings the building of the list text into
                // the race between threads.
                ownObjects[index]->GetFilterIdList();
                expected[index] = OutOfPlace(*ownObjects[index], sources[index]);
            }
            const FilterBase& filter = objectPerThread ? *ownObjects[index] : *shared;
            // Counted only after the thread's own object and reference picture are ready, so that
            // the rounds below start together and none is lost to setup.
            ++threadsReady;
            while (!start.load()) {
                std::this_thread::yield();
            }
            bool same = true;
            for (int round = 0; round < kRounds; ++round) {
                // The comparison stands left of &&, so Apply runs in every round even after a
                // mismatch. With the operands swapped, that thread would stop calling and the load
                // on the others would drop.
                same = PixelDifference(OutOfPlace(filter, sources[index]), expected[index]).empty() && same;
            }
            if (!same) {
                ++threadsWithOtherBytes;
            }
        });
    }
    while (threadsReady.load() < kThreads) {
        std::this_thread::yield();
    }
    start = true;
    // Joining before the count is read makes it final, and keeps the objects and pictures in place
    // until the last call has returned.
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (threadsWithOtherBytes > 0) {
        return Fail(std::to_string(threadsWithOtherBytes.load()) + " of " + std::to_string(kThreads) +
                    " threads got other bytes than one thread alone");
    }
    return Pass(std::to_string(kThreads) + " threads, " + std::to_string(kRounds) +
                " calls each, the bytes of one thread alone");
}

Verdict CheckThreadsOneObject(const CheckContext& context) {
    return RunThreads(context, false);
}

Verdict CheckThreadsOwnObjects(const CheckContext& context) {
    return RunThreads(context, true);
}

void CountAllocationsOfModuleOf(const FilterBase& filter) {
    // The object's first word points into the module's own data.
    const void* moduleData = nullptr;
    // Passes on the value stored in the object, not the object's own address: the object may lie
    // on a heap that does not tell which module it came from.
    std::memcpy(&moduleData, static_cast<const void*>(&filter), sizeof moduleData);
    CountAllocationsOfModuleAt(moduleData);
}

// Past this much growth the figure is plain and the memory better spent
// elsewhere: a module leaking a megabyte an object would otherwise exhaust a
// 32-bit address space before the count ends.
constexpr std::int64_t kGrowthToStopAt = 64ll << 20;

std::string GrowthFigure(std::int64_t growth, int cycles, const std::string& what) {
    // `cycles` is 0 when the very first cycle fails, and the growth is then divided by 1.
    // Otherwise 6400 bytes after 64 cycles read as 100 each, with fractions cut off.
    return std::to_string(growth) + " bytes more in use after " + std::to_string(cycles) + " " + what + " (" +
           std::to_string(growth / (cycles > 0 ? cycles : 1)) + " each)";
}

// Growth of what the process holds over `cycles` runs of `cycle`, after a
// few to warm up; more than `allowedPerCycle` bytes a cycle on average is a
// leak. Counting stops at the first request the allocator cannot meet (or a
// cycle that fails for want of memory): the cycles after it would leak less
// only because nothing more could be had, and the figure would read low.
// What a count that ended after `done` cycles found. Threads first: a
// thread left running also holds its stack and a few heap blocks, and the
// thread is the news.
std::string LeakFound(std::size_t moreThreads, std::int64_t grown, int done, const std::string& what) {
    if (moreThreads > 0) {
        return std::to_string(moreThreads) + " threads more running after " + std::to_string(done) + " " + what +
               ", each holding a stack";
    }
    return GrowthFigure(grown, done, what);
}

// Runs `cycle` ten times unmeasured, takes the baseline, then runs it `cycles` times. It fails on
// an exception or failed allocation, on additional threads, or on too much growth. The warm-up
// lies outside the try block, so an exception there leaves this function.
template <typename Cycle>
Verdict MeasureGrowth(int cycles, std::int64_t allowedPerCycle, const std::string& what, Cycle cycle) {
    for (int warm = 0; warm < 10; ++warm) {
        cycle();
    }
    // Counting threads may cost the process memory of its own the first
    // time; that belongs before the baseline, and each later count comes
    // after the figure it goes with.
    const std::size_t threadsBefore = ThreadsRunning();
    const std::uint64_t failedBefore = FailedAllocations();
    const std::uint64_t before = BytesInUse();
    // When less is in use than at the baseline the unsigned difference wraps, and the cast turns
    // it back into a negative growth, which passes the limits below.
    auto growth = [&] { return static_cast<std::int64_t>(BytesInUse() - before); };
    auto moreThreads = [&] {
        const std::size_t threads = ThreadsRunning();
        // Without the comparison, a thread that ended since the baseline would wrap to a huge
        // count.
        return threads > threadsBefore ? threads - threadsBefore : 0;
    };
    for (int done = 0; done < cycles; ++done) {
        std::string failure;
        try {
            cycle();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // A failed request need not reach this loop as an exception, since the module may handle
        // it itself, so the counter is compared too. The text of an exception takes precedence.
        if (failure.empty() && FailedAllocations() != failedBefore) {
            failure = "an allocation failed";
        }
        if (!failure.empty()) {
            // Read into a variable first, because the order in which function arguments are
            // evaluated is not fixed and moreThreads() may itself use memory.
            const std::int64_t grown = growth();
            // `done` does not include the failing cycle, so it is the number of cycles completed,
            // and 0 when the first one fails.
            return Fail("memory ran out after " + std::to_string(done) + " of " + std::to_string(cycles) + " " +
                        what + " (" + failure + "); counted until then: " + LeakFound(moreThreads(), grown, done, what));
        }
        // Over 200 cycles this test falls after 64, 128 and 192. It stops only on very large
        // growth; smaller leaks are judged at the end.
        if ((done + 1) % 64 == 0) {
            const std::int64_t grown = growth();
            if (grown > kGrowthToStopAt) {
                return Fail(LeakFound(moreThreads(), grown, done + 1, what) + ", counting stopped there");
            }
        }
    }
    const std::int64_t grown = growth();
    const std::size_t threads = moreThreads();
    // One additional thread fails whatever the byte figure says. The byte limit applies to the
    // total: 2000 cycles at 8 bytes allow 16000, so a steady leak of 16 bytes a cycle, 32000 in
    // all, fails.
    if (threads > 0 || grown > allowedPerCycle * cycles) {
        return Fail(LeakFound(threads, grown, cycles, what));
    }
    return Pass("no growth over " + std::to_string(cycles) + " " + what + " (" + std::to_string(grown) + " bytes)");
}

// Allocation calls during Apply alone, on one thread, on pictures of every
// size; the first call on an object counts too, since a host may make that
// call from its real-time thread.
Verdict CheckApplyAllocates(const CheckContext& context) {
    const FilterModule module = FilterModule::Open(context.modulePath);
    const FilterHandle filter = module.CreateFilter();
    CountAllocationsOfModuleOf(*filter);
    std::mt19937 random = SeededRandom(context, 12);
    for (Size size : Sizes(random)) {
        Picture picture = RandomPicture(size, random);
        Picture result(size, 0);
        // Both pictures are allocated before this reading and freed after the second one, so the
        // difference covers the two Apply calls and not the check's own buffers.
        const std::uint64_t before = AllocationCalls();
        ApplyTo(*filter, size, picture.Data(), result.Data());
        ApplyTo(*filter, size, picture.Data(), picture.Data());
        const std::uint64_t calls = AllocationCalls() - before;
        if (calls != 0) {
            return Warn("Apply on " + SizeText(size) + " called the allocator " + std::to_string(calls) +
                        (calls == 1 ? " time" : " times") +
                        "; a host calls Apply from threads that must not wait on its lock");
        }
    }
    return Pass("Apply allocates nothing, out of place and in place");
}

Verdict CheckObjectCycles(const CheckContext& context) {
    const std::string& path = context.modulePath;
    const FilterModule module = FilterModule::Open(path);
    // The temporary object lasts until the end of this statement, long enough for its first word
    // to be read, and is gone before the first cycle runs.
    CountAllocationsOfModuleOf(*module.CreateFilter());
    std::mt19937 random = SeededRandom(context, 11);
    Picture picture = RandomPicture({9, 7}, random);
    return MeasureGrowth(2000, 8, "objects created, used and ended", [&] {
        const FilterHandle filter = module.CreateFilter();
        filter->GetFilterIdList();
        // The picture is declared outside the cycle, so its buffer is part of the baseline. Each
        // cycle filters the output of the one before, which is fine because only memory is
        // measured.
        ApplyTo(*filter, picture.size, picture.Data(), picture.Data());
    });
}

Verdict CheckModuleCycles(const CheckContext& context) {
    const std::string& path = context.modulePath;
    // The module returned by Open is a temporary that ends with the statement, so each cycle opens
    // and releases it without making an object. The limit comes to 200 * 64 = 12800 bytes in all.
    return MeasureGrowth(200, 64, "loads and unloads", [&] { FilterModule::Open(path); });
}

}  // namespace

// A row gives the check's name, what it tests, the text for a crash and the function; FindCheck
// finds only checks listed here. The table is built on the first call, which C++ makes safe
// between threads, and then stays put until the process exits, so pointers to its rows remain
// valid.
const std::vector<Check>& AllChecks() {
    static const std::vector<Check> checks{
        {"load", "loads through the platform loader; CreateInstance gives an object", "crashed while loading",
         CheckLoad},
        {"exports", "CreateInstance is exported, and nothing else", "crashed reading the file", CheckExports},
        {"distinct_objects", "every CreateInstance gives a new, independent object", "crashed creating or ending objects",
         CheckDistinctObjects},
        {"object_data", "reserved words zero, then the ID-list pointer: null, then the text",
         "crashed in the operations", CheckObjectData},
        {"filter_id", "GetFilterId gives one value on every call and object", "crashed in GetFilterId",
         CheckFilterId},
        {"id_list", "the ID-list text names the ID; its pointer never changes", "crashed in GetFilterIdList",
         CheckIdList},
        {"find_next_separator", "FindNextSeparator finds the first ';' when more follows", "crashed in FindNextSeparator",
         CheckFindNextSeparator},
        {"apply_result", "Apply returns 1", "crashed in Apply", CheckApplyResult},
        {"apply_allocates", "Apply calls no allocator (WARN when it does)", "crashed in Apply", CheckApplyAllocates},
        {"apply_bounds", "Apply stays inside the touched bytes (guard pages on both sides)",
         "touched a guard page: read or wrote outside the touched bytes", CheckApplyBounds},
        {"apply_padding", "Apply neither writes nor reads row padding", "crashed in Apply", CheckApplyPadding},
        {"apply_source", "Apply leaves src alone out of place", "crashed in Apply", CheckApplySource},
        {"apply_in_place", "Apply in place gives the bytes of out of place", "crashed in Apply", CheckApplyInPlace},
        {"apply_repeatable", "Apply gives the same bytes from every call and object", "crashed in Apply",
         CheckApplyRepeatable},
        {"apply_degenerate", "sizes 0, negative, 1xN, Nx1 and null buffers: no stray write, no crash",
         "crashed on an empty, negative, 1xN or Nx1 picture or a null buffer", CheckApplyDegenerate},
        {"threads_one_object", "many threads on one object give the bytes of one thread",
         "crashed with many threads on one object", CheckThreadsOneObject},
        {"threads_own_objects", "many threads with an object each give the bytes of one thread",
         "crashed with many threads on their own objects", CheckThreadsOwnObjects},
        {"object_cycles", "creating, using and ending objects does not grow the heap", "crashed in object cycles",
         CheckObjectCycles},
        {"module_cycles", "loading and unloading the module does not grow the heap", "crashed loading or unloading",
         CheckModuleCycles},
    };
    return checks;
}

// The name must match exactly, including case. The result points into the static table, so the
// caller must not free it, and it is null for an unknown name, which the caller has to test.
const Check* FindCheck(const std::string& name) {
    for (const Check& check : AllChecks()) {
        if (name == check.name) {
            return &check;
        }
    }
    return nullptr;
}

}  // namespace filter_check
