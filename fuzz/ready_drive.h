// A CD-ROM drive and an MDEC that are ready for DMA, in place of the idle stand-ins, so that
// the DMA controller's transfer paths run under the fuzz target. Main thread only.
#pragma once

#include <cstdint>

namespace kv::fuzz {

struct ReadyDrive {
    uint32_t cd_words;        // words the drive hands out before it stops being ready
    uint32_t mdec_in_room;    // words the decoder still takes
    uint32_t mdec_in_chunk;   // most words it takes per block call; 0 for no limit
    uint32_t mdec_out_words;  // decoded words waiting to be read
};

// All zero: nothing ready, as the stand-ins.
extern ReadyDrive g_drive;

}  // namespace kv::fuzz
