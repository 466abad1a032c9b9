/*
 * Turns a name from a request into a new file or folder below the dump folder. The name is cut
 * into components first, then the path is walked from the working folder one descriptor at a time,
 * each component opened relative to the folder already held, so a link among them makes the walk
 * fail. The file itself is created last, and only if nothing has its name.
 */
#include "debug/server/dump_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "debug/server/request.h"

namespace kv::debug {

namespace {

// The components of a relative name, without empty and "." parts; false for a name that is
// refused (absolute, drive letter, "..").
bool split(const char* name, std::vector<std::string>* parts) {
    if (!debug_path_ok(name)) return false;
    std::string part;
    // The closing NUL counts as a separator, so the last component is stored by the same branch:
    // "a/./b.bin" gives "a" and "b.bin".
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (!part.empty() && part != ".") parts->push_back(part);
            part.clear();
            if (!*p) break;
        } else {
            part += *p;
        }
    }
    // A name such as "." passes the path check but leaves no component, and dump_open needs at
    // least one for parts.back() and size() - 1.
    return !parts->empty();
}

// Opens (creating when missing) each folder of `parts` below `dir`, refusing links; the last
// folder's descriptor, or -1 with errno set. `dir` is closed.
int walk_folders(int dir, const std::vector<std::string>& parts, size_t count) {
    for (size_t i = 0; i < count && dir >= 0; ++i) {
        // An existing folder is fine. A file or link of that name passes this test too, and is
        // stopped by O_DIRECTORY and O_NOFOLLOW below.
        if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            const int e = errno;
            close(dir);
            errno = e;
            return -1;
        }
        const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close() may change errno, and the callers report the cause of the failed open.
        const int e = errno;
        close(dir);
        errno = e;
        dir = next;
    }
    return dir;
}

int open_root() {
    std::vector<std::string> root{kDumpFolder};
    return walk_folders(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), root, 1);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string s = kDumpFolder;
    for (const std::string& p : parts) s += "/" + p;
    return s;
}

}  // namespace

std::FILE* dump_open(const char* name, std::string* shown, std::string* why) {
    std::vector<std::string> parts;
    if (!split(name, &parts)) {
        *why = "path refused (a relative name inside the dump folder is needed)";
        std::fprintf(stderr, "kelvaroth: debug file name refused: %s\n", name ? name : "");
        return nullptr;
    }
    *shown = joined(parts);
    // The last component is the file, so only those before it are made as folders.
    const int dir = walk_folders(open_root(), parts, parts.size() - 1);
    int fd = -1;
    if (dir >= 0) {
        fd = openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        const int e = errno;
        close(dir);
        errno = e;
    }
    if (fd < 0) {
        const int e = errno;
        *why = e == EEXIST ? "file exists (debug files never replace one)" : "cannot open file";
        std::fprintf(stderr, "kelvaroth: debug file %s: %s\n", shown->c_str(), std::strerror(e));
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        *why = "cannot open file";
    }
    return f;
}

bool dump_make_folder(const char* name, std::string* shown) {
    std::vector<std::string> parts;
    if (!split(name, &parts)) return false;
    *shown = joined(parts);
    const int dir = walk_folders(open_root(), parts, parts.size());
    if (dir < 0) {
        std::fprintf(stderr, "kelvaroth: debug folder %s: %s\n", shown->c_str(), std::strerror(errno));
        return false;
    }
    close(dir);
    return true;
}

}  // namespace kv::debug
