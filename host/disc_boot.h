// The disc's boot program as the host sees it before the guest runs: SYSTEM.CNF on the disc
// names the boot EXE, which is read (unpatched) to check that the disc can boot and to give the
// code guard the game's pristine code; the BIOS itself loads it through the drive. What the
// open BIOS printed, and why its boot failed, are read back from RAM after the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kv::host {

// One file of the disc image's ISO9660 file system, by path ("DEMO.EXE", "DIR\FILE.EXT;1";
// case and the ";1" version are not significant), read through the disc image reader: cue
// sheets, raw and 2,048-byte images, CHD images. False with the reason in `err`; a file
// larger than `max_size` is refused unread.
bool disc_read_file(const std::filesystem::path& image, const std::string& path, std::string& out,
                    std::string& err, uint32_t max_size = 0xFFFFFFFFu);

// The path of the boot file on the disc from SYSTEM.CNF's "BOOT" line ("cdrom:\DEMO.EXE;1"
// gives "DEMO.EXE;1"), or empty.
std::string system_cnf_boot_path(const std::string& cnf_text);

// Reads the disc's boot program into `boot_exe` (the whole EXE file) and checks that it is a
// program that fits the RAM a booted program may use. False with the reason in `err`.
bool read_disc_boot_exe(const std::filesystem::path& disc, std::string& boot_exe, std::string& err);

// Why the open BIOS could not boot the disc, or empty when it did not fail.
std::string openbios_boot_failure(const uint8_t* ram);

}  // namespace kv::host
