// Shared libraries through the dynamic loader, and the export walk over the loaded image's
// dynamic symbol table (the loader has already mapped and checked it).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

void* platform_library_open(const char* path, std::string* err) {
    // A bare name would make dlopen search the system's library folders; the leading slash leaves
    // the choice of file to the caller.
    if (path == nullptr || path[0] != '/') {
        if (err) *err = std::string("not an absolute path: ") + (path ? path : "(null)");
        return nullptr;
    }
    // RTLD_NOW resolves all symbols at once, so a library with a missing function fails here and
    // not at a later call. RTLD_LOCAL keeps its names out of the lookup for libraries loaded
    // afterwards.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h && err) {
        const char* e = dlerror();
        *err = e ? e : "dlopen failed";
    }
    return h;
}

void* platform_library_symbol(void* lib, const char* name) { return lib ? dlsym(lib, name) : nullptr; }

void platform_library_close(void* lib) {
    if (lib) dlclose(lib);
}

namespace {

// Symbols in the GNU hash table: past the highest bucket start, follow that chain to its end.
size_t gnu_hash_symbol_count(const uint32_t* t) {
    const uint32_t nbuckets = t[0], symoffset = t[1], bloom_size = t[2];
    // Four header words come first, then the bloom filter, whose entries are address-sized: two
    // 32-bit words each on a 64-bit target.
    const uint32_t* buckets = t + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t i = 0; i < nbuckets; ++i)
        if (buckets[i] > last) last = buckets[i];
    // No bucket is in use, so only the symbols before symoffset, which this table leaves out, are
    // counted.
    if (last < symoffset) return symoffset;
    while ((chain[last - symoffset] & 1u) == 0) ++last;
    // A set low bit in a chain word marks the chain's last symbol. With symoffset 5 and a highest
    // bucket start of 9, a clear bit in chain[4] and a set one in chain[5] stop at symbol 10, so
    // the count is 11.
    return size_t(last) + 1;
}

}  // namespace

// The names given to fn point into the library's own string table, so they last only while it
// stays loaded. On false, fn has not been called.
bool platform_library_exports(void* lib, void (*fn)(void* user, const char* name), void* user) {
    struct link_map* map = nullptr;
    if (!lib || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
    const ElfW(Addr) base = map->l_addr;
    // The loader relocates these entries in place on most targets; a value below the base
    // is still an offset.
    auto ptr = [base](ElfW(Addr) v) { return v < base ? base + v : v; };
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    size_t strsz = 0, count = 0;
    const uint32_t* gnu = nullptr;
    const uint32_t* sysv = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(ptr(d->d_un.d_ptr)); break;
        case DT_STRTAB: strtab = reinterpret_cast<const char*>(ptr(d->d_un.d_ptr)); break;
        case DT_STRSZ: strsz = d->d_un.d_val; break;
        case DT_GNU_HASH: gnu = reinterpret_cast<const uint32_t*>(ptr(d->d_un.d_ptr)); break;
        case DT_HASH: sysv = reinterpret_cast<const uint32_t*>(ptr(d->d_un.d_ptr)); break;
        default: break;
        }
    }
    if (!symtab || !strtab || strsz == 0) return false;
    // The second word of the SysV table is its chain count, which equals the number of symbols, so
    // no walk is needed.
    if (sysv) count = sysv[1];
    else if (gnu) count = gnu_hash_symbol_count(gnu);
    else return false;
    for (size_t i = 1; i < count; ++i) {
        const ElfW(Sym)& s = symtab[i];
        if (s.st_shndx == SHN_UNDEF || s.st_name >= strsz) continue;
        const unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
        if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
        if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
        if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT && ELF64_ST_VISIBILITY(s.st_other) != STV_PROTECTED) continue;
        const char* name = strtab + s.st_name;
        // Skips a name that has no terminator before the end of the string table; fn may then read
        // it as a C string.
        if (memchr(name, 0, strsz - s.st_name) == nullptr) continue;
        fn(user, name);
    }
    return true;
}

bool platform_find_in_path(const char* name) {
    if (!name || !*name || std::strchr(name, '/')) return false;
    return !platform_which(name).empty();
}

std::string platform_which(const char* name) {
    if (!name || !*name) return {};
    if (std::strchr(name, '/')) return access(name, X_OK) == 0 ? std::string(name) : std::string();
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string p(path);
    size_t start = 0;
    // The <= keeps an empty last entry, which stands for the current folder: "/bin:" has size 5
    // and gives "/bin", then "." with start at 5.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
        const std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
        start = end + 1;
    }
    return {};
}
