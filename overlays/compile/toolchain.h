// The portable toolchain pack ("cmake-clang-v1") in its Linux form: a pack is an archive of a
// compiler folder (bin/cmake, bin/clang, bin/ld.lld or bin/lld) described by its release file
// "velloch-toolchain.json". Packs live in the shared base "toolchains/cmake-clang-v1" inside
// the program's folder: <base>/<version> installed packs, <base>/latest a link to the current
// one, <base>/.staging-host the extraction folder of an install in progress. An install is
// checked (digest, archive entries) before anything is unpacked, unpacked into the staging
// folder and published with one rename.
#pragma once

#include <cstddef>
#include <string>

namespace kv::ovl {

// The launcher's progress sink: a fraction (or -1) and a message.
using ToolchainProgressFn = void (*)(void* user, float fraction, const char* message);

struct ToolchainSettings {
    std::string program_dir;   // the shared base lies inside it
    std::string project_root;  // <root>/toolchain links the active pack (empty: none)
    std::string api_base;      // <api_base>/repos/<repository>/releases/latest
    std::string site_base;     // <site_base>/<repository>/releases/latest[/download/<asset>]
    std::string repository;    // "owner/name"
    std::string asset = "cmake-clang-v1-linux-x64.tar.gz";
};

// The settings of this program: the endpoints come from the PSX_TOOLCHAIN_* switches.
ToolchainSettings toolchain_settings_for(const std::string& program_dir, const std::string& project_root);

std::string shared_toolchain_base(const ToolchainSettings& s);
bool read_pack_version(const std::string& pack_root, std::string& out);
// -1, 0 or 1: the release order of two versions (a leading "v" skipped, numeric components).
int toolchain_version_compare(const char* a, const char* b);
bool pack_meets_min_version(const std::string& pack_root);
bool pack_root_has_cmake_direct(const std::string& dir);
bool unwrap_toolchain_pack_root(const std::string& dir, std::string& root_out);
// cmake and clang answer --version, a linker is beside them, and clang builds a probe program.
bool toolchain_bin_is_healthy(const std::string& bin);

// Readiness: the active pack (the shared "latest", the project's toolchain folder) is healthy
// and new enough. A broken "latest" is removed (a pack the program installed) and noted.
int host_toolchain_is_ready(const ToolchainSettings& s);
const char* host_toolchain_repair_note(void);
// The active pack's bin folder after a successful readiness query or install.
std::string toolchain_active_bin(void);

// Installs a pack archive; 1 on success, else 0 with the reason in err.
int host_install_toolchain_from_archive(const ToolchainSettings& s, const char* archive, ToolchainProgressFn progress,
                                        void* user, char* err, size_t err_size);
// Downloads the latest release's pack, checks it against its published SHA-256 (the companion
// asset "<asset>.sha256") and installs it.
int host_download_and_install_toolchain(const ToolchainSettings& s, ToolchainProgressFn progress, void* user,
                                        char* err, size_t err_size);
// Mode 0 reuse or repair only, 1 also download when nothing usable is found, 2 always install a
// fresh pack (from the archive when one is given).
int host_ensure_toolchain_with_progress(const ToolchainSettings& s, int mode, const char* archive,
                                        char* err, size_t err_size, ToolchainProgressFn progress, void* user);
// 1 when the latest release is newer than the active pack; both versions are copied out.
int host_toolchain_update_available(const ToolchainSettings& s, char* current, size_t current_size, char* latest,
                                    size_t latest_size);

// Formats an error into a caller's buffer (nothing when the buffer is null or empty).
void fail_into(char* err, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace kv::ovl
