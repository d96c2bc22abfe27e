#include "platform/CodeNames.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#if defined(ORVIK_DEMANGLE_CALLBACK)
// The compiler runtime's demangler in the form that writes through a callback: it parses into room
// on the stack, where the form that returns a string takes it from the heap.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*put)(const char*, std::size_t, void*), void* context);
#endif

namespace orvik::platform {

namespace {
std::mutex gCodeNamesPrepareLock;
bool gCodeNamesPrepared = false;
// The program's loaded image: its load bias and the span of its segments.
std::uintptr_t gBias = 0;
std::uintptr_t gLow = 0;
std::uintptr_t gHigh = 0;
// Its symbol table and names, in a read-only mapping of the file.
const ElfW(Sym) * gSymbols = nullptr;
std::size_t gSymbolCount = 0;
const char* gNames = nullptr;
std::size_t gNamesSize = 0;

int FindProgramImage(dl_phdr_info* info, std::size_t, void*) {
    // The first object listed is the program.
    gBias = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t high = low + ph.p_memsz;
        if (gLow == 0 || low < gLow) gLow = low;
        if (high > gHigh) gHigh = high;
    }
    return 1;
}

void MapSymbolTable() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    ElfW(Ehdr) header{};
    if (::fstat(fd, &st) != 0 ||
        ::pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
        header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
        header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
        header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0) {
        ::close(fd);
        return;
    }
    const std::size_t fileSize = static_cast<std::size_t>(st.st_size);
    const std::size_t sectionsSize = header.e_shnum * sizeof(ElfW(Shdr));
    if (header.e_shoff > fileSize || sectionsSize > fileSize - header.e_shoff) {
        ::close(fd);
        return;
    }
    void* file = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (file == MAP_FAILED) return;
    const char* base = static_cast<const char*>(file);
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + header.e_shoff);
    // The full table where it is kept, the exported one otherwise.
    const ElfW(Shdr)* table = nullptr;
    for (std::size_t i = 0; i < header.e_shnum; ++i)
        if (sections[i].sh_type == SHT_SYMTAB) table = &sections[i];
    if (!table)
        for (std::size_t i = 0; i < header.e_shnum; ++i)
            if (sections[i].sh_type == SHT_DYNSYM) table = &sections[i];
    if (!table || table->sh_link >= header.e_shnum || table->sh_entsize != sizeof(ElfW(Sym))) {
        ::munmap(file, fileSize);
        return;
    }
    const ElfW(Shdr)& names = sections[table->sh_link];
    if (table->sh_offset > fileSize || table->sh_size > fileSize - table->sh_offset ||
        names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset) {
        ::munmap(file, fileSize);
        return;
    }
    // The rest of the file is never read; only the pages of the two tables are touched, at a report.
    gSymbols = reinterpret_cast<const ElfW(Sym)*>(base + table->sh_offset);
    gSymbolCount = table->sh_size / sizeof(ElfW(Sym));
    gNames = base + names.sh_offset;
    gNamesSize = names.sh_size;
}

// The program's function holding the address (of the image, not loaded), or null.
const char* ProgramFunction(std::uintptr_t address, std::uintptr_t& start) {
    const ElfW(Sym)* best = nullptr;
    for (std::size_t i = 0; i < gSymbolCount; ++i) {
        const ElfW(Sym)& s = gSymbols[i];
        const int type = ELF64_ST_TYPE(s.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_name >= gNamesSize)
            continue;
        if (address < s.st_value || address - s.st_value >= (s.st_size ? s.st_size : 1)) continue;
        best = &s;
        break;
    }
    if (!best) return nullptr;
    start = best->st_value;
    return gNames + best->st_name;
}

struct TOut {
    char* Text;
    std::size_t Size;
    std::size_t Used;
    void Put(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && Used + 1 < Size; ++i) Text[Used++] = text[i];
        Text[Used] = '\0';
    }
    void Put(const char* text) {
        std::size_t n = 0;
        while (text[n]) ++n;
        Put(text, n);
    }
    void PutHex(std::uintptr_t value) {
        char digits[2 * sizeof(value)];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        Put("0x");
        while (n > 0) Put(&digits[--n], 1);
    }
};

#if defined(ORVIK_DEMANGLE_CALLBACK)
void PutDemangled(const char* text, std::size_t n, void* out) {
    static_cast<TOut*>(out)->Put(text, n);
}

// The demangler parses into the stack about this much per character of the name; a handler runs on
// an alternate stack of some tens of kilobytes, and a name too long for what is left stays mangled.
constexpr std::size_t kDemangleBytesPerChar = 80;
constexpr std::size_t kDemangleSpare = 16 * 1024;

bool RoomToDemangle(std::size_t length) {
    stack_t current{};
    const char here = 0;
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK)) {
        const auto low = reinterpret_cast<std::uintptr_t>(current.ss_sp);
        if (sp < low || sp > low + current.ss_size) return false;
        return sp - low > length * kDemangleBytesPerChar + kDemangleSpare;
    }
    // A thread's own stack: megabytes.
    return length <= 4096;
}
#endif

void PutName(TOut& out, const char* name) {
#if defined(ORVIK_DEMANGLE_CALLBACK)
    std::size_t length = 0;
    while (name[length]) ++length;
    // Only C++ names: the demangler would read a plain C name as a type ("f" as "float").
    if (length > 2 && name[0] == '_' && name[1] == 'Z' && RoomToDemangle(length)) {
        char text[1024];
        TOut demangled{text, sizeof(text), 0};
        if (__gcclibcxx_demangle_callback(name, PutDemangled, &demangled) == 0 && demangled.Used > 0) {
            out.Put(text, demangled.Used);
            return;
        }
    }
#endif
    out.Put(name);
}
}  // namespace

void PrepareCodeNames() {
    std::lock_guard g(gCodeNamesPrepareLock);
    if (gCodeNamesPrepared) return;
    gCodeNamesPrepared = true;
    dl_iterate_phdr(FindProgramImage, nullptr);
    MapSymbolTable();
    // The loader's lookup reads what it needs on its first use, which a handler could not do.
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&PrepareCodeNames), &info);
}

std::size_t DescribeCodeAddress(const void* address, bool returnAddress, char* out, std::size_t size) {
    if (size == 0) return 0;
    TOut text{out, size, 0};
    out[0] = '\0';
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t look = returnAddress && at > 0 ? at - 1 : at;
    if (gSymbols && look >= gLow && look < gHigh) {
        std::uintptr_t start = 0;
        if (const char* name = ProgramFunction(look - gBias, start)) {
            PutName(text, name);
            text.Put("+");
            text.PutHex(at - gBias - start);
            return text.Used;
        }
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(look), &info) != 0) {
        if (info.dli_sname && info.dli_saddr) {
            PutName(text, info.dli_sname);
            text.Put("+");
            text.PutHex(at - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            return text.Used;
        }
        if (info.dli_fname && info.dli_fname[0]) {
            const char* file = info.dli_fname;
            for (const char* c = info.dli_fname; *c; ++c)
                if (*c == '/') file = c + 1;
            text.Put(file);
            text.Put("+");
            text.PutHex(at - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            return text.Used;
        }
    }
    text.PutHex(at);
    return text.Used;
}

}  // namespace orvik::platform
