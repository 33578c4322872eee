/*
 * Works out from a file's first bytes which processor and word width it is built for, and puts
 * into words how that differs from the running program. MachineMismatchText drives it:
 * MachineOfFile reads the start of the file, MachineOfHeader picks the ELF or PE parser by
 * signature, and the result is compared with what the preprocessor says of this build. A header
 * that cannot be made out gives a default ModuleMachine, whose format None becomes an empty text
 * at the end.
 */
#include "module_machine.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace filter_host {
namespace {

// Enough for the DOS header, a PE header placed well after it, and an ELF
// header; the fields are all within the first kilobytes.
constexpr std::size_t kHeaderBytes = 4096;

std::uint16_t Read16(const unsigned char* at, bool bigEndian) {
    return bigEndian ? static_cast<std::uint16_t>((at[0] << 8) | at[1])
                     : static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t Read32LittleEndian(const unsigned char* at) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would not
    // fit after moving up 24 bits.
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

struct MachineName {
    std::uint16_t code;
    const char* processor;
};

// e_machine values of the ELF format and its processor supplements.
constexpr MachineName kElfMachines[] = {
    {3, "x86"}, {62, "x86-64"}, {40, "ARM"}, {183, "ARM64"}, {8, "MIPS"}, {20, "PowerPC"},
    {21, "PowerPC64"}, {22, "s390"}, {243, "RISC-V"}, {258, "LoongArch"},
};

// IMAGE_FILE_MACHINE_* values of the PE format.
constexpr MachineName kPeMachines[] = {
    {0x014C, "x86"}, {0x8664, "x86-64"}, {0x01C4, "ARM"}, {0xAA64, "ARM64"},
};

// A code missing from the table is still reported by number, so 0x0032 in a PE file gives "machine
// 0x0032".
template <std::size_t N>
std::string ProcessorName(const MachineName (&table)[N], std::uint16_t code) {
    for (const MachineName& entry : table) {
        if (entry.code == code) {
            return entry.processor;
        }
    }
    char unknown[24];
    std::snprintf(unknown, sizeof unknown, "machine 0x%04X", static_cast<unsigned>(code));
    return unknown;
}

ModuleMachine ElfMachine(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t kMachineOffset = 18;
    // The two machine bytes end at 20, so this check also covers the class and byte order read at
    // 4 and 5.
    if (size < kMachineOffset + 2) {
        return {};
    }
    const int bits = bytes[4] == 1 ? 32 : bytes[4] == 2 ? 64 : 0;
    // The file's own byte order governs the machine field: bytes 00 3E are 62, x86-64, only when
    // read as big-endian.
    const bool bigEndian = bytes[5] == 2;
    if (bits == 0 || (bytes[5] != 1 && bytes[5] != 2)) {
        return {};
    }
    return {ModuleFormat::Elf, ProcessorName(kElfMachines, Read16(bytes + kMachineOffset, bigEndian)), bits};
}

// The width comes from the optional header's magic: PE32 or PE32+.
ModuleMachine PeMachine(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t kNewHeaderOffsetField = 0x3C;
    if (size < kNewHeaderOffsetField + 4) {
        return {};
    }
    const std::uint32_t header = Read32LittleEndian(bytes + kNewHeaderOffsetField);
    constexpr std::size_t kMagicAfterSignature = 4 + 20;
    // Testing the offset against the size first keeps the subtraction from wrapping. With 4096
    // bytes and a header at 128, 3968 remain and 26 are needed: signature, 20-byte file header and
    // magic.
    if (header > size || size - header < kMagicAfterSignature + 2 || std::memcmp(bytes + header, "PE\0\0", 4) != 0) {
        return {};
    }
    const std::uint16_t machine = Read16(bytes + header + 4, false);
    const std::uint16_t magic = Read16(bytes + header + kMagicAfterSignature, false);
    const int bits = magic == 0x10B ? 32 : magic == 0x20B ? 64 : 0;
    if (bits == 0) {
        return {};
    }
    return {ModuleFormat::Pe, ProcessorName(kPeMachines, machine), bits};
}

std::string Width(const ModuleMachine& machine) {
    return std::to_string(machine.bits) + "-bit " + machine.processor;
}

const char* KindOfModule(ModuleFormat format) {
    return format == ModuleFormat::Pe ? "DLL" : "ELF module";
}

const char* KindOfProgram(ModuleFormat format) {
    return format == ModuleFormat::Pe ? "Windows program" : "ELF program";
}

}  // namespace

ModuleMachine MachineOfHeader(const unsigned char* bytes, std::size_t size) {
    // The literal is split because the hex escape would otherwise take the E as another digit.
    if (size >= 4 && std::memcmp(bytes, "\x7F" "ELF", 4) == 0) {
        return ElfMachine(bytes, size);
    }
    // Plain DOS programs start with MZ too; PeMachine turns them away for want of the PE
    // signature.
    if (size >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
        return PeMachine(bytes, size);
    }
    return {};
}

ModuleMachine MachineOfFile(const std::string& path) {
    // From UTF-8, as the loader takes paths, so that Windows opens the same
    // file; only a regular file, as opening a FIFO could wait for ever.
    const std::filesystem::path filePath = std::filesystem::u8path(path);
    std::error_code error;
    if (!std::filesystem::is_regular_file(filePath, error)) {
        return {};
    }
    std::ifstream file(filePath, std::ios::binary);
    std::vector<char> header(kHeaderBytes);
    file.read(header.data(), static_cast<std::streamsize>(header.size()));
    // A file shorter than the buffer puts the stream in a failed state, but gcount still tells how
    // much arrived, so small files are parsed as well.
    const auto read = static_cast<std::size_t>(file.gcount());
    return MachineOfHeader(reinterpret_cast<const unsigned char*>(header.data()), read);
}

// Settled at compile time: a 32-bit build reports 32 bits even on a 64-bit system.
ModuleMachine MachineOfThisProgram() {
#if defined(_WIN32)
    constexpr ModuleFormat format = ModuleFormat::Pe;
#else
    constexpr ModuleFormat format = ModuleFormat::Elf;
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return {format, "x86-64", 64};
#elif defined(__i386__) || defined(_M_IX86)
    return {format, "x86", 32};
#elif defined(__aarch64__) || defined(_M_ARM64)
    return {format, "ARM64", 64};
#elif defined(__arm__) || defined(_M_ARM)
    return {format, "ARM", 32};
#else
    // The empty name marks an unlisted processor and makes MachineMismatchText return "".
    return {format, "", static_cast<int>(8 * sizeof(void*))};
#endif
}

std::string MachineMismatchText(const std::string& path) {
    const ModuleMachine module = MachineOfFile(path);
    const ModuleMachine program = MachineOfThisProgram();
    // Processors are compared as text, so the names above must be spelled exactly as in the two
    // tables.
    if (module.format == ModuleFormat::None || program.processor.empty() ||
        (module.format == program.format && module.bits == program.bits && module.processor == program.processor)) {
        return "";
    }
    if (module.format == program.format) {
        return " (it is a " + Width(module) + " " + KindOfModule(module.format) + ", and this program is " +
               Width(program) + ")";
    }
    // For example " (it is a 64-bit ARM64 ELF module, and this program is a 64-bit x86-64 Windows
    // program)".
    return " (it is a " + Width(module) + " " + KindOfModule(module.format) + ", and this program is a " +
           Width(program) + " " + KindOfProgram(program.format) + ")";
}

}  // namespace filter_host
