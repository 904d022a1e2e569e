// Names for code addresses in the running program, including routines with
// internal linkage (dladdr only sees exported ones): the executable's own
// symbol table is read once from /proc/self/exe.
#include "verifier/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace yk::verifier {
namespace {

// The name is a copy, since the mapped file it is read from is unmapped at the end of Load. A size
// of 0 is possible, and SymbolFor allows for it.
struct Symbol {
    uintptr_t start;
    uintptr_t size;
    std::string name;
};

// Filled once by Load and only read afterwards, so lookups need no lock. imageEnd is relative to
// the load base, like the symbol addresses.
struct Table {
    std::vector<Symbol> symbols;  // sorted by start, addresses relative to the load base
    uintptr_t base = 0;
    uintptr_t imageEnd = 0;
};

int FindBase(struct dl_phdr_info *info, size_t, void *data)
{
    auto *table = static_cast<Table *>(data);
    // The main program is the entry with an empty name. Returning 1 stops the iteration there; 0
    // moves on to the next object.
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
        table->base = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD) {
                // The end of the highest loaded segment. A segment at 0x3000 with a memory size of
                // 0x500 raises imageEnd to 0x3500.
                table->imageEnd = std::max<uintptr_t>(table->imageEnd, ph.p_vaddr + ph.p_memsz);
            }
        }
        return 1;
    }
    return 0;
}

// Every early return leaves the symbol list empty, and SymbolFor then relies on dladdr alone. A
// missing or unreadable table costs names but is not an error.
void Load(Table &table)
{
    dl_iterate_phdr(FindBase, &table);
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // The file must hold at least a whole ELF header, because the header is read straight from the
    // mapping.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        close(fd);
        return;
    }
    size_t length = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) {
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(bytes);
    // The section headers may be read only if the file is 64-bit ELF, has a section table and
    // contains that table completely.
    bool ok = std::equal(eh->e_ident, eh->e_ident + SELFMAG, ELFMAG) && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
              eh->e_shoff != 0 && eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= length;
    if (ok) {
        const auto *sh = reinterpret_cast<const Elf64_Shdr *>(bytes + eh->e_shoff);
        for (int i = 0; i < eh->e_shnum; ++i) {
            // SHT_SYMTAB is the full table with local symbols; a stripped program has none.
            // sh_link is the index of its string table and is checked before it is used as one.
            if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) {
                continue;
            }
            const Elf64_Shdr &strtab = sh[sh[i].sh_link];
            if (sh[i].sh_offset + sh[i].sh_size > length || strtab.sh_offset + strtab.sh_size > length) {
                continue;
            }
            const auto *syms = reinterpret_cast<const Elf64_Sym *>(bytes + sh[i].sh_offset);
            size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
            const char *names = reinterpret_cast<const char *>(bytes + strtab.sh_offset);
            for (size_t k = 0; k < count; ++k) {
                // Keeps functions that have an address. Undefined ones, imported from a library,
                // have the value 0 and would otherwise sort to the front as false matches.
                if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_value == 0 ||
                    syms[k].st_name >= strtab.sh_size) {
                    continue;
                }
                const char *raw = names + syms[k].st_name;
                int status = 0;
                // Plain C names fail to demangle and are kept as they are. The result is a malloc
                // buffer, which is freed once the Symbol has its copy; free accepts the null of a
                // failure.
                char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
                table.symbols.push_back(
                    Symbol{syms[k].st_value, syms[k].st_size, status == 0 && demangled ? demangled : raw});
                std::free(demangled);
            }
        }
    }
    munmap(map, length);
    // SymbolFor searches by bisection and needs this order.
    std::sort(table.symbols.begin(), table.symbols.end(),
              [](const Symbol &a, const Symbol &b) { return a.start < b.start; });
}

const Table &T()
{
    // The first caller loads the table, and threads that arrive meanwhile wait for the static to
    // be initialized. The table is never destroyed, so reports made during exit can still use it.
    static Table *table = [] {
        auto *t = new Table;
        Load(*t);
        return t;
    }();
    return *table;
}

}  // namespace

// Tries the program's own table first, then dladdr for shared libraries, and finally prints the
// bare address, so the result is never empty.
std::string SymbolFor(const void *address)
{
    char offset[64];
    const Table &table = T();
    auto addr = reinterpret_cast<uintptr_t>(address);
    if (addr >= table.base && addr - table.base < table.imageEnd && !table.symbols.empty()) {
        uintptr_t rel = addr - table.base;
        // Finds the first symbol that starts after the address; the one before it is the only
        // candidate. With starts at 0x100 and 0x200, the address 0x150 leads to 0x200 and back to
        // 0x100.
        auto it = std::upper_bound(table.symbols.begin(), table.symbols.end(), rel,
                                   [](uintptr_t v, const Symbol &s) { return v < s.start; });
        if (it != table.symbols.begin()) {
            --it;
            // An address in a gap between functions must not be credited to the one before. With
            // start 0x1000 and size 0x40, 0x1010 gives "+0x10" but 0x1040 does not match. A symbol
            // of size 0 matches only its exact start.
            if (rel < it->start + std::max<uintptr_t>(it->size, 1)) {
                std::snprintf(offset, sizeof offset, "+0x%zx", static_cast<size_t>(rel - it->start));
                return it->name + offset;
            }
        }
    }
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled != nullptr) ? demangled : info.dli_sname;
        std::free(demangled);
        std::snprintf(offset, sizeof offset, "+0x%zx",
                      static_cast<size_t>(static_cast<const char *>(address) -
                                          static_cast<const char *>(info.dli_saddr)));
        return name + offset;
    }
    std::snprintf(offset, sizeof offset, "%p", address);
    return offset;
}

}  // namespace yk::verifier
