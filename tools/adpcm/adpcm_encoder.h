// Encoder of 16-bit PCM into the sound processor's 16-byte ADPCM blocks (28 samples each),
// choosing per block the prediction filter and shift that decode closest to the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::adpcm {

// Encodes the samples (padded with silence to whole blocks). With loop, the first block
// carries the loop-start flag and the last the end-and-repeat flags, so a voice plays the
// sample forever; without it the last block ends the voice.
std::vector<uint8_t> encode(const int16_t* pcm, size_t count, bool loop);

}  // namespace kv::adpcm
