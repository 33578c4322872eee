// The machine a module file is built for, read from its header: a table of
// hand-made headers whose fields come from the ELF and PE formats' own
// definitions, the real modules of this build, and a module of the other
// width, which the loader must refuse and name as such.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "filter_host/filter_module.h"
#include "module_machine.h"

namespace {

using filter_host::FilterModule;
using filter_host::MachineOfFile;
using filter_host::MachineOfHeader;
using filter_host::MachineOfThisProgram;
using filter_host::ModuleError;
using filter_host::ModuleFormat;
using filter_host::ModuleMachine;

using Bytes = std::vector<unsigned char>;

// Stores the value low byte first, or high byte first when bigEndian is set: 0x1234 at 18 gives 34
// 12, or 12 34. The caller must leave room for both bytes, since the vector's index is not
// checked.
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value, bool bigEndian = false) {
    bytes[at + (bigEndian ? 1 : 0)] = static_cast<unsigned char>(value & 0xFF);
    bytes[at + (bigEndian ? 0 : 1)] = static_cast<unsigned char>(value >> 8);
}

// e_ident: magic, EI_CLASS (1 = 32-bit, 2 = 64-bit), EI_DATA (1 = LSB,
// 2 = MSB); e_machine at byte 18.
Bytes ElfHeader(unsigned char elfClass, unsigned char data, std::uint16_t machine) {
    // 64 bytes is the full length of a 64-bit ELF header. A 32-bit one is shorter, so its tail
    // here is just zeros.
    Bytes bytes(64, 0);
    bytes[0] = 0x7F;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = elfClass;
    bytes[5] = data;
    bytes[6] = 1;
    // Only data == 2 switches to big-endian. The invalid value 0 still gets little-endian fields,
    // so in that table case the EI_DATA byte alone is wrong.
    Put16(bytes, 16, 3, data == 2);  // ET_DYN
    Put16(bytes, 18, machine, data == 2);
    return bytes;
}

// "MZ", e_lfanew at 0x3C, then "PE\0\0", the COFF header (Machine first),
// and the optional header's magic (0x10B PE32, 0x20B PE32+).
Bytes PeHeader(std::uint16_t machine, std::uint16_t magic, std::uint32_t peOffset = 0x80) {
    Bytes bytes(0x200, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i) {
        // e_lfanew is little-endian: the default 0x80 is stored as 80 00 00 00.
        bytes[0x3C + static_cast<std::size_t>(i)] = static_cast<unsigned char>(peOffset >> (8 * i));
    }
    // 26 bytes are the 4 of the signature, the 20 of the COFF header and the 2 of the magic. With
    // peOffset 0x1F0 the sum is 522, more than the 512 in the buffer, so the header keeps its "MZ"
    // and offset but gets no PE part.
    if (std::size_t{peOffset} + 26 <= bytes.size()) {
        bytes[peOffset] = 'P';
        bytes[peOffset + 1] = 'E';
        Put16(bytes, peOffset + 4, machine);
        // The optional header starts 4 + 20 = 24 bytes after the signature's first byte.
        Put16(bytes, peOffset + 24, magic);
    }
    return bytes;
}

// Turns "PE" into "NE" at 0x80, so it fits only headers made with PeHeader's default offset.
Bytes WithoutPeSignature(Bytes bytes) {
    bytes[0x80] = 'N';
    return bytes;
}

// Works on its own copy. A size above the current one would pad with zeros instead of cutting.
Bytes Truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// `what` appears only in the failure message, to tell which row of the table failed.
struct HeaderCase {
    const char* what;
    Bytes header;
    ModuleMachine expected;
};

TEST(ModuleMachine, ReadsTheFormatsFields) {
    // The value-initialized machine is the expected answer for every header that must be rejected.
    const ModuleMachine none{};
    // The cuts fall inside fields on purpose. 19 bytes keep one of e_machine's two bytes, and 0x3E
    // keeps two of e_lfanew's four. 0x80 + 20 keeps the PE Machine field but ends before the
    // optional header's magic, so a known processor alone is not enough.
    const HeaderCase cases[] = {
        {"ELF32 LSB EM_386", ElfHeader(1, 1, 3), {ModuleFormat::Elf, "x86", 32}},
        {"ELF64 LSB EM_X86_64", ElfHeader(2, 1, 62), {ModuleFormat::Elf, "x86-64", 64}},
        {"ELF64 LSB EM_AARCH64", ElfHeader(2, 1, 183), {ModuleFormat::Elf, "ARM64", 64}},
        {"ELF32 LSB EM_ARM", ElfHeader(1, 1, 40), {ModuleFormat::Elf, "ARM", 32}},
        {"ELF32 MSB EM_PPC", ElfHeader(1, 2, 20), {ModuleFormat::Elf, "PowerPC", 32}},
        {"ELF64 MSB EM_S390", ElfHeader(2, 2, 22), {ModuleFormat::Elf, "s390", 64}},
        {"ELF64 LSB unknown machine", ElfHeader(2, 1, 0x1234), {ModuleFormat::Elf, "machine 0x1234", 64}},
        {"ELF class 0", ElfHeader(0, 1, 62), none},
        {"ELF class 3", ElfHeader(3, 1, 62), none},
        {"ELF data 0", ElfHeader(2, 0, 62), none},
        {"ELF cut before e_machine", Truncated(ElfHeader(2, 1, 62), 19), none},
        {"ELF magic alone", Truncated(ElfHeader(2, 1, 62), 4), none},
        {"PE32 i386", PeHeader(0x014C, 0x10B), {ModuleFormat::Pe, "x86", 32}},
        {"PE32+ AMD64", PeHeader(0x8664, 0x20B), {ModuleFormat::Pe, "x86-64", 64}},
        {"PE32+ ARM64", PeHeader(0xAA64, 0x20B), {ModuleFormat::Pe, "ARM64", 64}},
        {"PE32 ARMNT", PeHeader(0x01C4, 0x10B), {ModuleFormat::Pe, "ARM", 32}},
        {"PE header right after the DOS header", PeHeader(0x8664, 0x20B, 0x40), {ModuleFormat::Pe, "x86-64", 64}},
        {"PE with an unknown optional header magic", PeHeader(0x8664, 0x107), none},
        {"PE header offset past the end", PeHeader(0x8664, 0x20B, 0x1F0), none},
        {"PE header offset near 4 GiB", PeHeader(0x8664, 0x20B, 0xFFFFFFF0u), none},
        {"MZ without a PE signature (a DOS program)", WithoutPeSignature(PeHeader(0x8664, 0x20B)), none},
        {"MZ cut before e_lfanew", Truncated(PeHeader(0x8664, 0x20B), 0x3E), none},
        {"PE cut inside the COFF header", Truncated(PeHeader(0x8664, 0x20B), 0x80 + 20), none},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, none},
        {"empty", Bytes{}, none},
    };
    for (const HeaderCase& test : cases) {
        // For the empty case the size is 0 and data() may be null, so the length has to be looked
        // at before any byte.
        const ModuleMachine machine = MachineOfHeader(test.header.data(), test.header.size());
        // A failed expectation does not end the loop, so one run reports every wrong row.
        EXPECT_TRUE(machine == test.expected)
            << test.what << ": " << static_cast<int>(machine.format) << " \"" << machine.processor << "\" "
            << machine.bits;
    }
}

// The compiler's own output, for this program's machine.
TEST(ModuleMachine, ReadsTheBuiltModuleAsThisProgramsMachine) {
    EXPECT_TRUE(MachineOfFile(OVAL_FADE_MODULE_PATH) == MachineOfThisProgram());
    // Checks the width against the pointer size, apart from any header: 8-byte pointers must give
    // 64.
    EXPECT_EQ(MachineOfThisProgram().bits, static_cast<int>(8 * sizeof(void*)));
    EXPECT_EQ(MachineOfFile(TEXT_FILE_PATH).format, ModuleFormat::None);
    // A path that cannot be opened is reported as no format, not by an exception.
    EXPECT_EQ(MachineOfFile("/nonexistent/module").format, ModuleFormat::None);
}

#if defined(OTHER_WIDTH_MODULE_PATH)
// The wording expected for the module: with 8-byte pointers it is "32-bit x86". Together with
// ThisWidth it assumes a program of the x86 family.
std::string OtherWidth() {
    return sizeof(void*) == 8 ? "32-bit x86" : "64-bit x86-64";
}

std::string ThisWidth() {
    return sizeof(void*) == 8 ? "64-bit x86-64" : "32-bit x86";
}

TEST(ModuleMachine, ReadsTheOtherWidthsModule) {
    const ModuleMachine machine = MachineOfFile(OTHER_WIDTH_MODULE_PATH);
    // The two modules differ in width, not in format, so the refusal tested below comes from the
    // width.
    EXPECT_EQ(machine.format, MachineOfThisProgram().format);
    EXPECT_EQ(machine.bits, sizeof(void*) == 8 ? 32 : 64);
}

TEST(ModuleLoader, NamesTheWidthOfAModuleForTheOtherWidth) {
#if defined(_WIN32)
    const std::string kind = "DLL";
#else
    const std::string kind = "ELF module";
#endif
    try {
        FilterModule::Open(OTHER_WIDTH_MODULE_PATH);
        // Reached only when Open returns without throwing.
        ADD_FAILURE() << "opened " << OTHER_WIDTH_MODULE_PATH;
    } catch (const ModuleError& error) {
        const std::string message = error.what();
        // The path and the machine sentence are searched for separately, which leaves the text
        // between them free to vary.
        EXPECT_NE(message.find(std::string("cannot load module '") + OTHER_WIDTH_MODULE_PATH + "'"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("it is a " + OtherWidth() + " " + kind + ", and this program is " + ThisWidth()),
                  std::string::npos)
            << message;
    }
}
#endif

// A module of the other platform's format, for this program's processor and
// width: the loader names both formats.
TEST(ModuleLoader, NamesTheFormatOfAModuleForTheOtherPlatform) {
    const ModuleMachine program = MachineOfThisProgram();
    // The processor's name is part of the expected text, so the test stops here if it is empty.
    ASSERT_FALSE(program.processor.empty());
    const bool wide = program.bits == 64;
    const bool x86_64 = program.processor == "x86-64";
    const std::string width = std::to_string(program.bits) + "-bit " + program.processor;
#if defined(_WIN32)
    const Bytes header = ElfHeader(wide ? 2 : 1, 1, x86_64 ? 62 : 3);
    const std::string expected = "(it is a " + width + " ELF module, and this program is a " + width + " Windows program)";
#else
    // For a 64-bit x86-64 program this is Machine 0x8664 with magic 0x20B, and the message must
    // hold "(it is a 64-bit x86-64 DLL, and this program is a 64-bit x86-64 ELF program)".
    const Bytes header = PeHeader(x86_64 ? 0x8664 : 0x014C, wide ? 0x20B : 0x10B);
    const std::string expected = "(it is a " + width + " DLL, and this program is a " + width + " ELF program)";
#endif
    const std::string path = testing::TempDir() + "other_platform_module";
    {
        // The inner block closes the stream, which flushes the header to disk before Open reads
        // the file. Binary mode keeps the bytes untranslated.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    try {
        FilterModule::Open(path);
        ADD_FAILURE() << "opened " << path;
    } catch (const ModuleError& error) {
        EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
    // Runs whether Open threw a ModuleError or returned, since the checks above do not end the
    // test.
    std::remove(path.c_str());
}

// A file that is no module at all, and a module of the right width that
// lacks the factory, get no word about machines.
TEST(ModuleLoader, NamesNoMachineForModulesOfThisMachine) {
    for (const char* path : {TEXT_FILE_PATH, NO_FACTORY_MODULE_PATH}) {
        try {
            FilterModule::Open(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const ModuleError& error) {
            // Open must still throw for both files. The phrase looked for is the one the mismatch
            // tests above require, so rewording it in the loader fails those tests, while this one
            // would go on passing.
            EXPECT_EQ(std::string(error.what()).find("this program is"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
