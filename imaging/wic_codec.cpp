/*
 * Decodes and encodes PNG and JPEG pictures through the Windows Imaging Component. Decoding opens
 * the bytes as a memory stream, checks the size of the first frame, copies its pixels in the
 * decoder's own format where the layout table has it (through WIC's converter otherwise), and
 * turns each row into blue-green-red bytes. Encoding feeds 24-bit rows to a frame over a growing
 * memory stream and copies the result out once both frame and encoder are committed. Each coding
 * call holds its own COM scope, and failed COM results become ImageError through one helper.
 */
#include "wic_codec.h"

#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace filter_host {
namespace {

using Microsoft::WRL::ComPtr;

// Throws `what`, with the code WIC answered, unless `result` is a success.
void Check(HRESULT result, const std::string& what) {
    // Any success code passes, S_FALSE included, not just S_OK.
    if (SUCCEEDED(result)) {
        return;
    }
    char code[16];
    // The code is ten characters, such as 0x80004005, and its terminator, which fits the buffer.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    throw ImageError(what + " (" + code + ")");
}

// COM on the calling thread for one coding call. The workers of a batch each
// code their own files, so each call sets COM up for its own thread; a thread
// that already has it (in either model) keeps it.
class ComScope {
public:
    // S_FALSE, meaning COM was already running in this model, is a success and still has to be
    // balanced by CoUninitialize. RPC_E_CHANGED_MODE means the thread runs the other model, which
    // serves as well. Any other failure throws, and then the destructor does not run.
    ComScope() : result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        if (result != RPC_E_CHANGED_MODE) {
            Check(result, "cannot start COM");
        }
    }
    ~ComScope() {
        // After RPC_E_CHANGED_MODE nothing was added to the thread's COM count, so uninitializing
        // here would take away a reference held by someone else.
        if (SUCCEEDED(result)) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result;
};

// Needs COM running on the calling thread, so both coding calls create their ComScope first.
ComPtr<IWICImagingFactory> CreateFactory() {
    ComPtr<IWICImagingFactory> factory;
    Check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)),
          "the Windows Imaging Component is not available");
    return factory;
}

const GUID& ContainerFormat(WicContainer container) {
    return container == WicContainer::Png ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg;
}

std::string Bad(WicContainer container) {
    return container == WicContainer::Png ? "bad PNG: " : "bad JPEG: ";
}

// The decoders' own pixel formats that are turned to 24-bit pixels here, so
// that the rounding and the treatment of alpha are ours, not a converter's.
enum class Samples { Gray, Indexed, Rgb, Bgr, Cmyk };

// How to step through a row of one pixel format. samplesPerPixel counts alpha and padding too:
// 32bppBGR has 4 samples to a pixel although only 3 are read. bitsPerSample times samplesPerPixel
// is the distance between pixels in bits.
struct NativeLayout {
    const GUID* format;
    Samples samples;
    unsigned bitsPerSample;
    unsigned samplesPerPixel;
};

// Formats with alpha are listed so that their colour samples are taken as stored and the alpha is
// left unread. A format added here must have its samples in an order that ConvertRow handles.
const NativeLayout kNativeLayouts[] = {
    {&GUID_WICPixelFormatBlackWhite, Samples::Gray, 1, 1},
    {&GUID_WICPixelFormat2bppGray, Samples::Gray, 2, 1},
    {&GUID_WICPixelFormat4bppGray, Samples::Gray, 4, 1},
    {&GUID_WICPixelFormat8bppGray, Samples::Gray, 8, 1},
    {&GUID_WICPixelFormat16bppGray, Samples::Gray, 16, 1},
    {&GUID_WICPixelFormat1bppIndexed, Samples::Indexed, 1, 1},
    {&GUID_WICPixelFormat2bppIndexed, Samples::Indexed, 2, 1},
    {&GUID_WICPixelFormat4bppIndexed, Samples::Indexed, 4, 1},
    {&GUID_WICPixelFormat8bppIndexed, Samples::Indexed, 8, 1},
    {&GUID_WICPixelFormat24bppBGR, Samples::Bgr, 8, 3},
    {&GUID_WICPixelFormat32bppBGR, Samples::Bgr, 8, 4},
    {&GUID_WICPixelFormat32bppBGRA, Samples::Bgr, 8, 4},
    {&GUID_WICPixelFormat48bppBGR, Samples::Bgr, 16, 3},
    {&GUID_WICPixelFormat64bppBGRA, Samples::Bgr, 16, 4},
    {&GUID_WICPixelFormat24bppRGB, Samples::Rgb, 8, 3},
    {&GUID_WICPixelFormat32bppRGBA, Samples::Rgb, 8, 4},
    {&GUID_WICPixelFormat48bppRGB, Samples::Rgb, 16, 3},
    {&GUID_WICPixelFormat64bppRGBA, Samples::Rgb, 16, 4},
    {&GUID_WICPixelFormat32bppCMYK, Samples::Cmyk, 8, 4},
};

// Any other format goes through WIC's converter to 24-bit blue-green-red.
const NativeLayout kConverted = {&GUID_WICPixelFormat24bppBGR, Samples::Bgr, 8, 3};

// Null tells the caller to go through the converter.
const NativeLayout* FindNativeLayout(const WICPixelFormatGUID& format) {
    for (const NativeLayout& layout : kNativeLayouts) {
        if (IsEqualGUID(*layout.format, format)) {
            return &layout;
        }
    }
    return nullptr;
}

// Sample `index` of a row: packed from the most significant bit when
// narrower than a byte, little-endian when 16 bits wide.
unsigned SampleAt(const std::uint8_t* row, std::size_t index, unsigned bits) {
    if (bits == 16) {
        return row[2 * index] | (static_cast<unsigned>(row[2 * index + 1]) << 8);
    }
    if (bits == 8) {
        return row[index];
    }
    const std::size_t bit = index * bits;
    // Widths of 1, 2 and 4 divide 8, so a sample never straddles two bytes. For index 5 at 2 bits,
    // bit is 10: byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3.
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// libpng's rules: low depths scaled up exactly, 16 bits rounded to nearest.
std::uint8_t ToEightBits(unsigned value, unsigned bits) {
    if (bits == 16) {
        // Adding half the divisor rounds to nearest: 32768 gives 128. The largest product, 65535 *
        // 255, fits easily in 32 bits.
        return static_cast<std::uint8_t>((value * 255 + 32767) / 65535);
    }
    // 255 is a multiple of 1, 3, 15 and 255, so the division leaves no remainder: 2 at 2 bits
    // becomes 510 / 3 = 170.
    return static_cast<std::uint8_t>(value * 255 / ((1u << bits) - 1));
}

void ConvertRow(const NativeLayout& layout, const std::uint8_t* source, std::int32_t width,
                const std::vector<WICColor>& palette, std::uint8_t* bgr) {
    const unsigned bits = layout.bitsPerSample;
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x, bgr += 3) {
        // Counted in samples, not bytes, since narrow pixels may share a byte; SampleAt turns the
        // index into a position.
        const std::size_t first = x * layout.samplesPerPixel;
        const auto sample = [&](std::size_t channel) { return SampleAt(source, first + channel, bits); };
        switch (layout.samples) {
        case Samples::Gray:
            bgr[0] = bgr[1] = bgr[2] = ToEightBits(sample(0), bits);
            break;
        case Samples::Indexed: {
            const unsigned index = sample(0);
            // An index past the palette's end gives black instead of reading outside the vector.
            const WICColor colour = index < palette.size() ? palette[index] : 0;  // 0xAARRGGBB
            // Blue is the lowest byte, so 0xFF102030 is written as 0x30, 0x20, 0x10; the alpha in
            // the top byte is dropped.
            bgr[0] = static_cast<std::uint8_t>(colour);
            bgr[1] = static_cast<std::uint8_t>(colour >> 8);
            bgr[2] = static_cast<std::uint8_t>(colour >> 16);
            break;
        }
        case Samples::Bgr:
            for (std::size_t c = 0; c < 3; ++c) {
                bgr[c] = ToEightBits(sample(c), bits);
            }
            break;
        case Samples::Rgb:
            for (std::size_t c = 0; c < 3; ++c) {
                // Reverses the order: c = 0 writes blue from sample 2, c = 2 writes red from
                // sample 0.
                bgr[c] = ToEightBits(sample(2 - c), bits);
            }
            break;
        case Samples::Cmyk: {
            // Ink as WIC gives it, 255 for full ink; the Linux reader's
            // formula on the inverted values.
            const unsigned white = 255 - sample(3);
            for (std::size_t c = 0; c < 3; ++c) {
                // Blue comes from yellow (sample 2), green from magenta, red from cyan, each
                // dimmed by black. Adding 127 rounds to nearest: yellow 55 and black 105 give (200
                // * 150 + 127) / 255 = 118.
                bgr[c] = static_cast<std::uint8_t>(((255 - sample(2 - c)) * white + 127) / 255);
            }
            break;
        }
        }
    }
}

// Asks for the colour count first to size the vector, then fills it.
std::vector<WICColor> PaletteOf(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame,
                                const std::string& bad) {
    ComPtr<IWICPalette> palette;
    Check(factory->CreatePalette(&palette), "cannot create a palette");
    Check(frame->CopyPalette(palette.Get()), bad + "the decoder gave no palette");
    UINT count = 0;
    Check(palette->GetColorCount(&count), bad + "the decoder gave no palette");
    std::vector<WICColor> colours(count);
    Check(palette->GetColors(count, colours.data(), &count), bad + "the decoder gave no palette");
    // GetColors writes back how many colours it really gave, so entries it did not fill are cut
    // off and such indices fall under ConvertRow's bounds test.
    colours.resize(count);
    return colours;
}

// The whole frame in `layout`, rows top first, `rowBytes` apart.
std::vector<std::uint8_t> CopyFrame(IWICBitmapSource* source, std::int32_t height, std::size_t rowBytes,
                                    const std::string& bad) {
    const std::size_t total = rowBytes * static_cast<std::size_t>(height);
    // CopyPixels takes the stride and the buffer size as UINT, so values beyond that are refused
    // here and not cut short by the casts below.
    if (rowBytes > std::numeric_limits<UINT>::max() || total > std::numeric_limits<UINT>::max()) {
        throw ImageError(bad + "the picture is too large for the decoder");
    }
    std::vector<std::uint8_t> rows(total);
    Check(source->CopyPixels(nullptr, static_cast<UINT>(rowBytes), static_cast<UINT>(total), rows.data()),
          bad + "cannot decode the pixels");
    return rows;
}

}  // namespace

RgbImage DecodeWithWic(WicContainer container, const std::uint8_t* data, std::size_t size,
                       const ReadLimits& limits) {
    const std::string bad = Bad(container);
    // The stream takes its length as a DWORD, which a larger size would not survive.
    if (size > std::numeric_limits<DWORD>::max()) {
        throw ImageError("the file is too large");
    }
    // Declared before every COM pointer so that it is destroyed last: the pointers must be
    // released while COM is still running on this thread.
    const ComScope com;
    const ComPtr<IWICImagingFactory> factory = CreateFactory();
    // The stream refers to the caller's bytes without copying them, so `data` must stay valid
    // until the pixels are copied.
    ComPtr<IWICStream> stream;
    Check(factory->CreateStream(&stream), "cannot create a stream");
    // The stream only reads the memory it is given.
    Check(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size)),
          "cannot create a stream");
    ComPtr<IWICBitmapDecoder> decoder;
    Check(factory->CreateDecoder(ContainerFormat(container), nullptr, &decoder), bad + "no decoder for the format");
    Check(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), bad + "the decoder rejected the file");
    ComPtr<IWICBitmapFrameDecode> frame;
    // Only the first frame is read; any further ones are ignored.
    Check(decoder->GetFrame(0, &frame), bad + "the file holds no picture");
    UINT width = 0;
    UINT height = 0;
    Check(frame->GetSize(&width, &height), bad + "the file gives no size");
    // The file's own size is held against the limits before the image and the row buffer are
    // allocated from it.
    CheckDimensions(width, height, limits);
    RgbImage image(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));

    WICPixelFormatGUID format{};
    Check(frame->GetPixelFormat(&format), bad + "the file gives no pixel format");
    const NativeLayout* layout = FindNativeLayout(format);
    ComPtr<IWICBitmapSource> source = frame;
    if (layout == nullptr) {
        ComPtr<IWICBitmapSource> converted;
        Check(WICConvertBitmapSource(GUID_WICPixelFormat24bppBGR, frame.Get(), &converted),
              bad + "its pixel format cannot be converted");
        // From here the pixels come from the converter, so the layout has to change with the
        // source; the two must describe the same format.
        source = converted;
        layout = &kConverted;
    }
    // Only indexed layouts ask for a palette, since CopyPalette can fail on a frame that has none.
    // A converted frame is Bgr and needs none.
    const std::vector<WICColor> palette =
        layout->samples == Samples::Indexed ? PaletteOf(factory.Get(), frame.Get(), bad) : std::vector<WICColor>();
    // Rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes, 3 pixels of 24
    // bits take 9. CopyFrame uses this as the stride, so rows follow each other without padding.
    const std::size_t rowBytes =
        (static_cast<std::size_t>(width) * layout->samplesPerPixel * layout->bitsPerSample + 7) / 8;
    const std::vector<std::uint8_t> rows = CopyFrame(source.Get(), image.height, rowBytes, bad);
    for (std::int32_t y = 0; y < image.height; ++y) {
        ConvertRow(*layout, rows.data() + static_cast<std::size_t>(y) * rowBytes, image.width, palette,
                   image.TopDownRow(y));
    }
    return image;
}

namespace {

void WriteProperty(IPropertyBag2* properties, const wchar_t* name, VARIANT value) {
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(name);
    Check(properties->Write(1, &option, &value), "cannot encode JPEG: the encoder refused an option");
}

// Has to run between CreateNewFrame, which hands out the property bag, and the frame's Initialize,
// which reads it.
void SetJpegOptions(IPropertyBag2* properties, const WicWriteOptions& options) {
    VARIANT quality;
    std::memset(&quality, 0, sizeof quality);
    // The variant's type must be the one the encoder expects for the option: a float for the
    // quality, a byte for the subsampling. The quality is passed on unchanged, so it must already
    // be on WIC's scale of 0 to 1.
    V_VT(&quality) = VT_R4;
    V_R4(&quality) = options.jpegQuality;
    WriteProperty(properties, L"ImageQuality", quality);
    VARIANT subsampling;
    std::memset(&subsampling, 0, sizeof subsampling);
    // Any sampling other than Half422 and Quarter420 is written as 4:4:4, with chroma at full
    // resolution.
    V_VT(&subsampling) = VT_UI1;
    V_UI1(&subsampling) = static_cast<BYTE>(options.jpegSampling == ChromaSampling::Half422 ? WICJpegYCrCbSubsampling422
                                            : options.jpegSampling == ChromaSampling::Quarter420
                                                ? WICJpegYCrCbSubsampling420
                                                : WICJpegYCrCbSubsampling444);
    WriteProperty(properties, L"JpegYCrCbSubsampling", subsampling);
}

// Copies the encoded bytes out of the stream's global memory, which stays the stream's own and
// goes with it.
std::vector<std::uint8_t> StreamBytes(IStream* stream) {
    STATSTG status{};
    // The length comes from the stream, because the memory block behind it may be larger than what
    // was written.
    Check(stream->Stat(&status, STATFLAG_NONAME), "cannot read the encoded picture");
    HGLOBAL memory = nullptr;
    Check(GetHGlobalFromStream(stream, &memory), "cannot read the encoded picture");
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(memory));
    if (bytes == nullptr) {
        throw ImageError("cannot read the encoded picture");
    }
    std::vector<std::uint8_t> copy(bytes, bytes + status.cbSize.QuadPart);
    GlobalUnlock(memory);
    return copy;
}

}  // namespace

std::vector<std::uint8_t> EncodeWithWic(WicContainer container, const RgbImage& image,
                                        const WicWriteOptions& options) {
    const std::string cannot = container == WicContainer::Png ? "cannot encode PNG: " : "cannot encode JPEG: ";
    const std::size_t stride = image.Stride();
    // WritePixels takes the stride as a UINT, so a wider row is refused before any encoder is set
    // up.
    if (stride > std::numeric_limits<UINT>::max()) {
        throw ImageError(cannot + "the picture is too wide");
    }
    const ComScope com;
    const ComPtr<IWICImagingFactory> factory = CreateFactory();
    ComPtr<IStream> stream;
    // TRUE makes the stream free its memory on its last release, so the bytes must be copied while
    // `stream` is alive.
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &stream), cannot + "out of memory for the encoded picture");
    ComPtr<IWICBitmapEncoder> encoder;
    Check(factory->CreateEncoder(ContainerFormat(container), nullptr, &encoder), cannot + "no encoder");
    Check(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), cannot + "the encoder did not start");
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> properties;
    Check(encoder->CreateNewFrame(&frame, &properties), cannot + "the encoder did not start");
    // The options set here are for JPEG; a PNG frame is initialized with the bag as the encoder
    // gave it.
    if (container == WicContainer::Jpeg) {
        SetJpegOptions(properties.Get(), options);
    }
    Check(frame->Initialize(properties.Get()), cannot + "the encoder did not start");
    Check(frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height)),
          cannot + "the encoder refused the size");
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    Check(frame->SetPixelFormat(&format), cannot + "the encoder refused 24-bit pixels");
    // SetPixelFormat may succeed and yet write back a different format, the nearest the encoder
    // supports. Rows sent as 24-bit would then be misread, so anything else is refused.
    if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
        throw ImageError(cannot + "the encoder does not take 24-bit pixels");
    }
    // One row at a time, top first: the image keeps its rows bottom first.
    for (std::int32_t y = 0; y < image.height; ++y) {
        Check(frame->WritePixels(1, static_cast<UINT>(stride), static_cast<UINT>(stride),
                                 const_cast<BYTE*>(image.TopDownRow(y))),
              cannot + "the encoder failed");
    }
    // The frame must be committed before the encoder, and the stream holds a complete file only
    // after both.
    Check(frame->Commit(), cannot + "the encoder failed");
    Check(encoder->Commit(), cannot + "the encoder failed");
    return StreamBytes(stream.Get());
}

}  // namespace filter_host
