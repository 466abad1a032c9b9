// The guest runner's machine: bring-up with or without a translated BIOS, side-loading of a
// PS-X EXE, a run through the game dispatcher, and the final-state summary. Shared by the
// kv_run_<program> tools and the guest benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "config/psx_exe.h"
#include "runtime/core/cpu_state.h"

namespace kv::run {

// The translated BIOS linked into this program whose image has the file's size and CRC-32;
// null (with a message on standard error) when there is none or the file cannot be read.
const PsxBiosBackend* backend_for_file(const std::string& path);

// Machine power-on with the BIOS file (a blank ROM when bios_path is empty) and the backend
// activated, the disc image (if any) in the drive, the software renderer and a silent audio
// pump. False, with a message on standard error, when a file cannot be read or mounted or the
// BIOS is no ROM.
bool bring_up(const std::string& bios_path, const PsxBiosBackend* backend, const std::string& disc_path = {});

// Whether an EXE file is the program whose translation this runner links (the image it was
// made from, byte for byte). A runner with no program of its own answers false.
bool is_own_program(const std::string& exe_file);

// Names the image this runner's translation was made from (set at start-up by the runner's
// own generated unit).
void set_own_program(const char* image_path);

// Copies the EXE to RAM as the BIOS loader would, clears its zero-filled area and sets pc-side
// registers (gp, sp, fp) from the header.
void load_exe(CPUState* cpu, const Kelvaroth::PS1Executable& exe);

// Tells the code guard about the executable as the host does at bring-up: its text window and a
// reference copy of its body. load_exe does this itself.
void register_text(const Kelvaroth::PS1Executable& exe);

// How run_from runs the program's code.
enum class Engine {
    translated,  // the translation, through the game dispatcher
    interp,      // the interpreter alone, one instruction at a time (calls included)
    written,     // as code written to RAM at run time: the runtime's path for written code
};

// Runs from `pc` in the guest main loop until the guest goes to address 0 or, with a cycle
// limit (0 = none), until the first interrupt check at or past it (pc then holds where the
// guest would go on). Translated, code with no current translation goes to the runtime's
// path for written code, else to the interpreter; interpreted, interrupts are checked after
// each branch and jump, where translated code checks them. With no BIOS active, the exception
// handler the program installed and calls made by the runtime run with the same engine.
// False when an address has no code or holds an instruction the interpreter does not run;
// cpu->pc then holds it.
bool run_from(CPUState* cpu, uint32_t pc, uint64_t cycle_limit, Engine engine);

// Marks the executable's whole image as written at run time: its translation no longer
// matches, and the dispatcher hands it to the runtime's interpreter path for written code.
void mark_written(const Kelvaroth::PS1Executable& exe);

// Interpreter steps taken by run_from so far (a branch and its delay slot count once).
uint64_t interpreted_steps();

// One JSON line: pc, gpr, hi, lo, cycles, ram_crc32.
std::string state_json(const CPUState* cpu);

}  // namespace kv::run
