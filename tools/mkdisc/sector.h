// Raw 2,352-byte CD sectors: sync, header with a BCD minute/second/frame address, CD-ROM XA
// Mode 2 Form 1 subheaders, EDC and the two Reed-Solomon parity layers (P and Q).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::disc {

constexpr size_t kRawSectorBytes = 2352;
constexpr size_t kUserBytes = 2048;
constexpr size_t kUserOffset = 24;       // after sync, header and subheader
constexpr size_t kEdcOffset = 0x818;     // EDC of subheader and user data
constexpr size_t kPParityOffset = 0x81C;  // 172 bytes
constexpr size_t kQParityOffset = 0x8C8;  // 104 bytes
constexpr size_t kForm2UserBytes = 2324;
constexpr size_t kForm2EdcOffset = 0x92C;  // EDC of subheader and Form 2 user data
constexpr uint32_t kPregapFrames = 150;  // the first data sector sits at 00:02:00

// Subheader submode bits.
constexpr uint8_t kSubEndOfRecord = 0x01;
constexpr uint8_t kSubVideo = 0x02;
constexpr uint8_t kSubAudio = 0x04;
constexpr uint8_t kSubData = 0x08;
constexpr uint8_t kSubForm2 = 0x20;
constexpr uint8_t kSubRealTime = 0x40;
constexpr uint8_t kSubEndOfFile = 0x80;

// Binary to BCD (0..99).
uint8_t to_bcd(uint32_t v);
// The header address of a sector: minute, second, frame in BCD, counted from the start of
// the disc (sector 0 of the image is at 00:02:00).
void lba_to_bcd_msf(uint32_t lba, uint8_t out[3]);

// CRC over the EDC polynomial (x^16+x^15+x^2+1)(x^16+x^2+x+1), least significant bit first,
// starting from zero.
uint32_t edc_compute(const uint8_t* data, size_t n);

// Fills the P and Q parity of a Form 1 sector whose bytes up to the EDC are final. The header
// counts as zero, as for every Mode 2 Form 1 sector.
void ecc_generate_form1(uint8_t sector[kRawSectorBytes]);

// A complete Mode 2 Form 1 sector: file and channel 0, the given submode, 2048 user bytes.
void make_form1_sector(uint8_t out[kRawSectorBytes], uint32_t lba, uint8_t submode, const uint8_t* user);

// A complete Mode 2 Form 2 sector (XA audio, video): the subheader as given (the Form 2 bit is
// always set), 2324 user bytes, EDC, no parity.
void make_form2_sector(uint8_t out[kRawSectorBytes], uint32_t lba, uint8_t file, uint8_t channel, uint8_t submode,
                       uint8_t coding, const uint8_t* user);

}  // namespace kv::disc
