// One reset of the guest machine core for the tests of this binary: every module goes back to
// the state a fresh process starts with, so that no test sees what an earlier one left behind
// (cached environment switches, registered images, verdicts, rings, counters, bound pointers).
// Fixtures call it first in SetUp and last in TearDown, then set up what they test.
#pragma once

namespace core_test {

// Guest RAM and scratchpad are cleared; the ROM image stays as the last memory_init left it.
void reset_core_modules();

}  // namespace core_test
