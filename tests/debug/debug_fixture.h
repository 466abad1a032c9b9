// A machine powered on with the debugger's traces installed, every trace state reset, and
// the working folder moved into a temporary folder for the files the traces write.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "runtime/core/cpu_state.h"
#include "tests/support/temp_dir.h"

namespace debug_test {

class TracesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A dispatch as the BIOS dispatchers make it (through the core's hook).
    void dispatch(uint32_t target, uint32_t ra = 0, uint32_t sp = 0x801FFF00u);

    CPUState cpu{};
    std::unique_ptr<TempDir> dir;
    std::filesystem::path old_cwd;
};

}  // namespace debug_test
