/*
 * Checks the CRC-32 and SHA-256 routines against known answers and against themselves. CRC results
 * are compared with a bitwise reference over repeatable pseudo-random buffers, across start
 * offsets, lengths and register values; SHA-256 results are compared with fixed digests. Both
 * routines must also give the same result when a buffer is fed in pieces as when it goes in whole.
 * crc32_update works on the raw register, so a chain starts at 0xFFFFFFFF and is complemented at
 * the end, while crc32_compute does both itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/crc32.h"
#include "config/sha256.h"

namespace {

// Bit-at-a-time reference, independent of the table code.
uint32_t crc_bitwise(uint32_t v, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the low end and bits leave to the right, the reflected form of
        // CRC-32, with 0xEDB88320 as the bit-reversed polynomial. Nothing is complemented here, so
        // callers choose the starting register and invert the result where they need the finished
        // value.
        v ^= p[i];
        for (int k = 0; k < 8; ++k)
            v = (v & 1u) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    }
    return v;
}

// A linear congruential generator: the same seed gives the same bytes on each run, so a failure
// can be repeated. The product wraps modulo 2^32 by the rules for unsigned numbers.
std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; with this
        // odd factor and odd increment, bit 0 merely alternates.
        b = uint8_t(seed >> 24);
    }
    return v;
}

// High nibble first and in lower case, so 0x0A becomes "0a". The digests are compared as text, so
// the case has to match the literals below.
std::string hex(const uint8_t* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha_hex(std::string_view msg)
{
    uint8_t out[32];
    psx_sha256_compute(msg.data(), msg.size(), out);
    return hex(out, 32);
}

TEST(Crc32, PublishedValues)
{
    struct Case {
        std::string_view text;
        uint32_t crc;
    };
    // The empty text gives 0 because the register starts at 0xFFFFFFFF, no byte changes it, and
    // the final complement clears it.
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc32_compute(c.text.data(), c.text.size()), c.crc) << c.text;
        // The raw register is the complement of the finished value.
        EXPECT_EQ(crc32_update(0xFFFFFFFFu, c.text.data(), c.text.size()), ~c.crc) << c.text;
    }
}

TEST(Crc32, ZeroBytesLeaveTheRegisterAlone)
{
    // The null pointer comes with length 0, so the update must not read through it.
    for (uint32_t v : {0u, 0xFFFFFFFFu, 0x12345678u})
        EXPECT_EQ(crc32_update(v, nullptr, 0), v);
    EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
}

TEST(Crc32, MatchesBitwiseForEveryStartAndLengthAroundTheWideLoop)
{
    const auto buf = pseudo_random(128, 7);
    // Starts 0 to 7 cover each alignment to an 8-byte word, and lengths 0 to 40 run from no full
    // word to five with each possible tail. The furthest read ends at byte 47 of 128.
    for (size_t start = 0; start < 8; ++start)
        for (size_t len = 0; len <= 40; ++len) {
            const uint32_t want = ~crc_bitwise(0xFFFFFFFFu, buf.data() + start, len);
            ASSERT_EQ(crc32_compute(buf.data() + start, len), want) << "start " << start << " len " << len;
        }
}

// Long runs take the folding path: every start within a block, lengths at and around its
// 64- and 16-byte steps, and a chained register that is not the initial one.
TEST(Crc32, MatchesBitwiseOnTheFoldingPath)
{
    const auto buf = pseudo_random(5000, 11);
    // Most of the shorter lengths lie just below, at and just above a step, such as 143, 144 and
    // 145. 207 is 192 plus a 15-byte tail, and 4099 is 4096 plus 3.
    const size_t lens[] = {127, 128, 129, 143, 144, 145, 191, 192, 193, 207, 255, 256, 257, 1000, 4099, 4980};
    for (size_t start = 0; start < 16; ++start)
        for (size_t len : lens)
            for (uint32_t reg : {0xFFFFFFFFu, 0u, 0x12345678u}) {
                if (start + len > buf.size()) continue;
                // Both functions take and return the raw register, so neither side is
                // complemented.
                ASSERT_EQ(crc32_update(reg, buf.data() + start, len), crc_bitwise(reg, buf.data() + start, len))
                    << "start " << start << " len " << len << " register " << reg;
            }
    const auto ram = pseudo_random(2u << 20, 3);
    EXPECT_EQ(crc32_compute(ram.data(), ram.size()), ~crc_bitwise(0xFFFFFFFFu, ram.data(), ram.size()));
}

TEST(Crc32, ChainedPiecesEqualTheWhole)
{
    const auto buf = pseudo_random(1000, 99);
    const uint32_t whole = crc32_compute(buf.data(), buf.size());
    // Each split adds up to 1000. Empty pieces must change nothing, and short ones such as 7 and 9
    // make the following pieces start at varied offsets.
    const std::vector<std::vector<size_t>> splits = {
        {1000}, {0, 1000}, {1, 999}, {7, 9, 984}, {8, 8, 984}, {500, 0, 500}, {3, 5, 13, 17, 962},
    };
    for (const auto& pieces : splits) {
        uint32_t v = 0xFFFFFFFFu;
        size_t at = 0;
        for (size_t n : pieces) {
            // The raw register is carried from piece to piece; a complement between two pieces
            // would spoil the chain.
            v = crc32_update(v, buf.data() + at, n);
            at += n;
        }
        ASSERT_EQ(at, buf.size());
        EXPECT_EQ(~v, whole) << "first piece " << pieces[0];
    }
}

TEST(Sha256, PublishedDigests)
{
    struct Case {
        std::string msg;
        const char* digest;
    };
    // Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 fills a block exactly, while
    // 56 + 9 = 65 spills into another. 119 and 120 meet the same edge one block later.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // Padding boundaries: 55 bytes fit one final block, 56 need two.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sha_hex(c.msg), c.digest) << "length " << c.msg.size();
}

TEST(Sha256, PiecesOfAnySizeEqualTheOneShot)
{
    const auto buf = pseudo_random(400, 3);
    const std::vector<std::vector<size_t>> splits = {
        {400}, {0, 400, 0}, {1, 399}, {63, 1, 336}, {64, 64, 272}, {55, 9, 0, 336},
        {56, 200, 144}, {3, 5, 7, 11, 13, 17, 19, 23, 302}, {128, 0, 128, 0, 144},
    };
    for (size_t len : {size_t(0), size_t(55), size_t(56), size_t(64), size_t(400)}) {
        uint8_t want[32];
        psx_sha256_compute(buf.data(), len, want);
        for (const auto& pieces : splits) {
            PsxSha256Context ctx;
            psx_sha256_init(&ctx);
            size_t at = 0;
            for (size_t n : pieces) {
                // A short message cuts the split off: for 55 bytes the pieces 63, 1, 336 become
                // 55, 0, 0. The subtraction cannot wrap because at stays at or below len.
                const size_t take = std::min(n, len - at);
                psx_sha256_update(&ctx, buf.data() + at, take);
                at += take;
                // The context counts the bytes taken so far and keeps fewer than 64 of them
                // pending, so a block has to be processed as soon as it is full.
                EXPECT_EQ(ctx.total_bytes, at);
                EXPECT_LT(ctx.buffered, 64u);
            }
            // Each split sums to 400, the largest length, so the remainder is 0 and this adds an
            // empty update right before the digest is finished.
            psx_sha256_update(&ctx, buf.data() + at, len - at);
            uint8_t got[32];
            psx_sha256_final(&ctx, got);
            EXPECT_EQ(hex(got, 32), hex(want, 32)) << "length " << len << " first piece " << pieces[0];
        }
    }
}

TEST(Sha256, InitStartsAFreshMessage)
{
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, "junk", 4);
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    // The context is reused after final. Init has to drop the hash state, the byte count and
    // pending input of the first message, or they would leak into the digest of "abc".
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, "abc", 3);
    psx_sha256_final(&ctx, out);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
