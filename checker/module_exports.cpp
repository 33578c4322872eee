/*
 * Reads a whole module file into memory, tells its format by its first bytes and hands the buffer
 * to the ELF or the PE parser. Both parsers walk the headers by fixed offsets, choosing between
 * 32-bit and 64-bit layouts, and collect names in table order without sorting them or removing
 * duplicates. Numeric fields go through Field, which throws ExportsError when they lie outside the
 * buffer, while names go through CString, which stops quietly at the end of the file.
 */
#include "module_exports.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace filter_check {
namespace {

using Bytes = std::vector<unsigned char>;

// Fields are read with bounds checks, so a truncated or hostile file ends in
// ExportsError rather than a read past the buffer.
template <typename T>
T Field(const Bytes& file, std::uint64_t offset) {
    // Subtracting after the first test avoids a sum that could wrap for a huge offset. In a
    // 10-byte file a 4-byte field fits at offset 6, but at 7 only 3 bytes remain and it throws.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw ExportsError("truncated file");
    }
    T value;
    // Copied because a field may sit at an address not aligned for T. The bytes keep their order,
    // so the host must be little-endian like the file.
    std::memcpy(&value, file.data() + static_cast<std::size_t>(offset), sizeof value);
    return value;
}

// An offset at or past the end gives an empty string, and a name without a NUL ends with the file.
std::string CString(const Bytes& file, std::uint64_t offset) {
    std::string text;
    for (std::uint64_t at = offset; at < file.size() && file[static_cast<std::size_t>(at)] != 0; ++at) {
        text.push_back(static_cast<char>(file[static_cast<std::size_t>(at)]));
    }
    return text;
}

// ELF: the section of type SHT_DYNSYM, its string table by sh_link.
std::vector<std::string> ElfExports(const Bytes& file) {
    const bool wide = Field<std::uint8_t>(file, 4) == 2;
    const std::uint64_t sectionTable = wide ? Field<std::uint64_t>(file, 0x28) : Field<std::uint32_t>(file, 0x20);
    const std::uint16_t sectionSize = Field<std::uint16_t>(file, wide ? 0x3A : 0x2E);
    const std::uint16_t sectionCount = Field<std::uint16_t>(file, wide ? 0x3C : 0x30);
    // Reads a section header field whose offset and width both depend on the word size; the 32-bit
    // value is widened.
    auto sectionField = [&](std::uint16_t index, std::uint64_t offset64, std::uint64_t offset32) -> std::uint64_t {
        const std::uint64_t header = sectionTable + std::uint64_t{index} * sectionSize;
        return wide ? Field<std::uint64_t>(file, header + offset64) : Field<std::uint32_t>(file, header + offset32);
    };
    constexpr std::uint32_t kDynamicSymbols = 11;  // SHT_DYNSYM
    std::vector<std::string> names;
    for (std::uint16_t index = 0; index < sectionCount; ++index) {
        const std::uint64_t header = sectionTable + std::uint64_t{index} * sectionSize;
        if (Field<std::uint32_t>(file, header + 4) != kDynamicSymbols) {
            continue;
        }
        const std::uint64_t symbols = sectionField(index, 0x18, 0x10);
        const std::uint64_t bytes = sectionField(index, 0x20, 0x14);
        const auto strings = static_cast<std::uint16_t>(Field<std::uint32_t>(file, header + (wide ? 0x28 : 0x18)));
        const std::uint64_t stringTable = sectionField(strings, 0x18, 0x10);
        const std::uint64_t entrySize = wide ? 24 : 16;
        // Starts at the second entry because entry 0 of an ELF symbol table is the reserved null
        // symbol. With 72 bytes of 24-byte entries, it reads those at 24 and 48.
        for (std::uint64_t at = symbols + entrySize; at + entrySize <= symbols + bytes; at += entrySize) {
            const std::uint32_t name = Field<std::uint32_t>(file, at);
            const std::uint8_t info = Field<std::uint8_t>(file, at + (wide ? 4 : 12));
            const std::uint8_t other = Field<std::uint8_t>(file, at + (wide ? 5 : 13));
            const std::uint16_t section = Field<std::uint16_t>(file, at + (wide ? 6 : 14));
            // The high four bits are the binding, the low four the type: 0x12 gives binding 1, a
            // global function.
            const int binding = info >> 4;
            const bool global = binding == 1 || binding == 2 || binding == 10;  // GLOBAL, WEAK, GNU_UNIQUE
            const bool visible = (other & 3) == 0 || (other & 3) == 3;          // DEFAULT, PROTECTED
            // Undefined symbols are imports; absolute ones name symbol versions.
            if (global && visible && section != 0 && section != 0xFFF1) {
                names.push_back(CString(file, stringTable + name));
            }
        }
    }
    return names;
}

// PE: the export directory, the first data directory of the optional header.
std::vector<std::string> PeExports(const Bytes& file) {
    const std::uint32_t peHeader = Field<std::uint32_t>(file, 0x3C);
    if (Field<std::uint32_t>(file, peHeader) != 0x00004550) {  // "PE\0\0"
        throw ExportsError("no PE header");
    }
    const std::uint16_t sectionCount = Field<std::uint16_t>(file, peHeader + 6);
    const std::uint16_t optionalSize = Field<std::uint16_t>(file, peHeader + 20);
    // Skips the 4-byte signature and the 20-byte file header.
    const std::uint64_t optional = peHeader + 24;
    const bool wide = Field<std::uint16_t>(file, optional) == 0x20B;
    const std::uint32_t exportRva = Field<std::uint32_t>(file, optional + (wide ? 112 : 96));
    // No export directory is a valid module with no names, not an error.
    if (exportRva == 0) {
        return {};
    }
    const std::uint64_t sections = optional + optionalSize;
    // Turns an address in the loaded image into a file offset. With a section at 0x1000 stored at
    // 0x400, address 0x1234 becomes 0x634.
    auto fileOffset = [&](std::uint32_t rva) -> std::uint64_t {
        for (std::uint16_t index = 0; index < sectionCount; ++index) {
            const std::uint64_t header = sections + std::uint64_t{index} * 40;
            const std::uint32_t start = Field<std::uint32_t>(file, header + 12);
            const std::uint32_t size =
                std::max(Field<std::uint32_t>(file, header + 8), Field<std::uint32_t>(file, header + 16));
            // The first test keeps the unsigned subtraction from wrapping.
            if (rva >= start && rva - start < size) {
                return std::uint64_t{rva} - start + Field<std::uint32_t>(file, header + 20);
            }
        }
        throw ExportsError("an export address outside every section");
    };
    const std::uint64_t directory = fileOffset(exportRva);
    const std::uint32_t nameCount = Field<std::uint32_t>(file, directory + 24);
    const std::uint64_t nameTable = fileOffset(Field<std::uint32_t>(file, directory + 32));
    std::vector<std::string> names;
    for (std::uint32_t index = 0; index < nameCount; ++index) {
        // The table holds addresses of strings, so each name is mapped through the sections
        // separately.
        names.push_back(CString(file, fileOffset(Field<std::uint32_t>(file, nameTable + 4 * std::uint64_t{index}))));
    }
    return names;
}

}  // namespace

std::vector<std::string> ReadExportedNames(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw ExportsError("cannot open " + path);
    }
    const Bytes file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // The literal is split because "\x7FE" would take the E as another hex digit.
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7F" "ELF", 4) == 0) {
        return ElfExports(file);
    }
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
        return PeExports(file);
    }
    throw ExportsError("neither an ELF nor a PE file");
}

}  // namespace filter_check
