// Host side of side-loading a program for the open BIOS to boot: what a loader does in place of
// the shell reading the program from a disc. Header-only, for the tools and tests that bring the
// machine up with the open BIOS (the runner's --bios with --exe).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "guest/openbios/abi.h"

// Copies a PS-X EXE file's payload to its load address in the 2 MiB guest RAM and its 2,048-byte
// header to OB_SIDELOAD_HEADER, where the BIOS finds it after the shell returns. Call it after
// the bus is up and before the guest runs. False (RAM untouched, reason in *error) when the
// file is not an EXE whose payload fits in RAM clear of the header slot.
inline bool openbios_sideload(uint8_t* ram, std::string_view exe, std::string* error = nullptr) {
    auto fail = [error](const char* why) {
        if (error) *error = why;
        return false;
    };
    constexpr size_t kHeader = 2048;
    constexpr uint32_t kRam = 0x200000u;
    if (exe.size() < kHeader || exe.compare(0, 8, "PS-X EXE") != 0) return fail("not a PS-X EXE");
    auto word = [&exe](size_t at) {
        uint32_t v;
        std::memcpy(&v, exe.data() + at, 4);
        return v;
    };
    const uint32_t load = word(0x18), size = word(0x1C);
    const uint32_t phys = load & 0x1FFFFFFFu;
    if ((load & 0xE0000000u) != 0x80000000u && (load & 0xE0000000u) != 0 && (load & 0xE0000000u) != 0xA0000000u)
        return fail("load address outside RAM");
    if (phys >= kRam || size > kRam - phys) return fail("payload does not fit in RAM");
    if (exe.size() - kHeader < size) return fail("file shorter than its payload");
    const uint32_t slot = OB_SIDELOAD_HEADER & 0x1FFFFFu;
    if (phys < slot + kHeader && slot < phys + size) return fail("payload overlaps the side-load header slot");
    std::memcpy(ram + phys, exe.data() + kHeader, size);
    std::memcpy(ram + slot, exe.data(), kHeader);
    return true;
}
