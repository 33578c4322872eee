// What machine a module file is built for, read from its header (the ELF
// class and machine, or the PE machine field), so that a module the loader
// refuses can be named as one of the wrong width or processor.
#ifndef LOADER_MODULE_MACHINE_H
#define LOADER_MODULE_MACHINE_H

#include <cstddef>
#include <string>

namespace filter_host {

enum class ModuleFormat { None, Elf, Pe };

// A file format, processor and word width, e.g. {Pe, "x86", 32}; the format
// is None (and the rest empty) for a file that is neither.
struct ModuleMachine {
    ModuleFormat format = ModuleFormat::None;
    std::string processor;
    int bits = 0;

    bool operator==(const ModuleMachine& other) const {
        return format == other.format && processor == other.processor && bits == other.bits;
    }
};

// The machine an ELF or PE file's header states, from the file's first bytes;
// format None for bytes that are neither, or too short to tell.
ModuleMachine MachineOfHeader(const unsigned char* bytes, std::size_t size);

// The same, from the file at `path`; format None when it cannot be read.
ModuleMachine MachineOfFile(const std::string& path);

// The machine this program runs as.
ModuleMachine MachineOfThisProgram();

// " (it is a 32-bit x86 DLL, and this program is 64-bit x86-64)" when the
// file at `path` is built for another machine than this program, naming the
// program's kind too when the formats differ; "" when it is built for this
// machine or is neither an ELF nor a PE file.
std::string MachineMismatchText(const std::string& path);

}  // namespace filter_host

#endif
