/*
 * Builds IPS, IPS32 and BPS patches in memory with two small builders and applies them through
 * run, which also frees the output and checks what a failure leaves behind. The builders keep a
 * patch open until end or finish adds the closing bytes, so tests can take the unfinished bytes
 * and damage them in a chosen way. finish closes even a faulty BPS patch with a valid patch
 * checksum, so a bad action is refused for itself and not for a broken trailer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/crc32.h"
#include "launcher/rom_patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Result {
    int ok = 0;
    Bytes out;
};

Result run(int (*fn)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t**, size_t*), const Bytes& src,
           const Bytes& patch) {
    // An address no allocation returns, so a failed apply that stores null or a buffer is noticed.
    // It is never freed.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t len = 0;
    Result r;
    r.ok = fn(src.data(), src.size(), patch.data(), patch.size(), &out, &len);
    if (r.ok) {
        r.out.assign(out, out + len);
        // The apply functions allocate with malloc and the caller owns the result.
        std::free(out);
    } else {
        EXPECT_EQ(out, reinterpret_cast<uint8_t*>(1)) << "a failed apply hands nothing out";
    }
    return r;
}

// IPS patch builder: records of (offset, bytes) or (offset, run count, fill).
struct Ips {
    bool wide = false;
    Bytes p;
    explicit Ips(bool w = false) : wide(w), p(bytes(w ? "IPS32" : "PATCH")) {}
    // Offsets are big-endian, three bytes or four in IPS32: 10000 is 00 27 10.
    void offset(uint32_t o) {
        if (wide) p.push_back(uint8_t(o >> 24));
        p.insert(p.end(), {uint8_t(o >> 16), uint8_t(o >> 8), uint8_t(o)});
    }
    Ips& data(uint32_t o, const Bytes& d) {
        offset(o);
        // A size of zero would mark a run, and the field has 16 bits, so d must hold 1 to 65535
        // bytes.
        p.insert(p.end(), {uint8_t(d.size() >> 8), uint8_t(d.size())});
        p.insert(p.end(), d.begin(), d.end());
        return *this;
    }
    Ips& fill(uint32_t o, uint16_t count, uint8_t v) {
        offset(o);
        p.insert(p.end(), {0, 0, uint8_t(count >> 8), uint8_t(count), v});
        return *this;
    }
    Bytes end() const {
        Bytes out = p;
        const Bytes m = bytes(wide ? "EEOF" : "EOF");
        out.insert(out.end(), m.begin(), m.end());
        return out;
    }
};

TEST(IpsPatch, RecordsRunsAndGrowth) {
    const Bytes src(100, 0x11);
    const Result r = run(ips_apply, src, Ips().data(2, {1, 2, 3}).fill(50, 4, 0x7E).data(10000, {9}).end());
    ASSERT_EQ(r.ok, 1);
    // The last record puts one byte at 10000, so the output grows from 100 to 10001 bytes and the
    // gap is zero-filled.
    ASSERT_EQ(r.out.size(), 10001u);
    EXPECT_EQ(r.out[1], 0x11);
    EXPECT_EQ((Bytes{r.out[2], r.out[3], r.out[4]}), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.out[53], 0x7E);
    EXPECT_EQ(r.out[54], 0x11);
    for (size_t i = 100; i < 10000; ++i) ASSERT_EQ(r.out[i], 0) << i;
    EXPECT_EQ(r.out[10000], 9);
}

TEST(IpsPatch, Ips32AndEmptySource) {
    const Result r = run(ips_apply, {}, Ips(true).data(0x00012345, {5}).end());
    ASSERT_EQ(r.ok, 1);
    ASSERT_EQ(r.out.size(), 0x00012346u);
    EXPECT_EQ(r.out.back(), 5);
    EXPECT_EQ(run(ips_apply, {}, Ips().end()).out.size(), 0u);
}

TEST(IpsPatch, EndsWithoutMarkerWhenTooFewBytesRemain) {
    Bytes p = Ips().data(0, {7}).p;
    // Two bytes are too few for another offset, so the patch ends here. "PATCHEO" below still
    // fails: its 7 bytes are fewer than header plus marker, 8.
    p.insert(p.end(), {'E', 'O'});
    const Result r = run(ips_apply, {0, 0}, p);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.out, (Bytes{7, 0}));
}

TEST(IpsPatch, MalformedPatchesFail) {
    Bytes cut = Ips().data(0, {1, 2, 3, 4, 5, 6}).p;
    cut.resize(cut.size() - 2);  // a record that runs past the patch's end
    Bytes cut_run = Ips().p;
    cut_run.insert(cut_run.end(), {0, 0, 1, 0, 0, 0});  // a run missing its fill byte
    const Bytes cases[] = {
        bytes("PATC"), bytes("PATCHEO"), bytes("IPS32EEO"), bytes("NOTAPATCHEOF"), cut, cut_run,
        Ips(true).fill(0xFFFFFF00u, 0x200, 1).end(),  // beyond the output limit
    };
    // The last case ends at 0xFFFFFF00 + 0x200 = 0x100000100, which would wrap to 0x100 in 32 bits
    // and look small.
    for (const auto& p : cases) EXPECT_EQ(run(ips_apply, {1, 2, 3}, p).ok, 0) << std::string(p.begin(), p.end());
    EXPECT_EQ(ips_apply(nullptr, 4, Ips().end().data(), Ips().end().size(), nullptr, nullptr), 0);
}

TEST(PatchFormat, Detection) {
    const struct {
        std::string p;
        int format;
    } cases[] = {{"PATCH", 1}, {"IPS32", 2}, {"BPS1", 3}, {"PATC", 0}, {"BPS", 0}, {"UPS1", 0}, {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t*>(c.p.data()), c.p.size()), c.format) << c.p;
}

// BPS patch builder.
struct Bps {
    Bytes p = bytes("BPS1");
    // Seven bits per byte, lowest first, with 0x80 on the last. The decrement gives each value a
    // single encoding: 128 leaves 1 after the shift, then 0, and becomes 00 80.
    void number(uint64_t v) {
        for (;;) {
            const uint8_t x = v & 0x7F;
            v >>= 7;
            if (v == 0) {
                p.push_back(0x80 | x);
                return;
            }
            p.push_back(x);
            --v;
        }
    }
    // length must be at least 1; three literal bytes, kind 1, encode as (2 << 2) | 1 = 9.
    void action(unsigned kind, uint64_t length) { number(((length - 1) << 2) | kind); }
    // The sign is the low bit: 4 becomes 8 and -1 becomes 3.
    void offset(int64_t d) { number(uint64_t(d < 0 ? -d : d) << 1 | (d < 0 ? 1 : 0)); }
    static void le(Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    static uint32_t crc(const Bytes& b) { return b.empty() ? 0 : crc32_compute(b.data(), b.size()); }
    Bytes finish(const Bytes& src, const Bytes& target) const { return finish(src, crc(target)); }
    Bytes finish(const Bytes& src, uint32_t target_crc) const {
        Bytes out = p;
        le(out, crc(src));
        le(out, target_crc);
        // The last checksum covers the two before it, so the order of these lines is fixed.
        le(out, crc32_compute(out.data(), out.size()));
        return out;
    }
};

// Source "ABCDEFGH" into "ABCxyzEFEFEFEF": a source read, a target read, a source copy and
// an overlapping target copy.
Bytes sample_patch(const Bytes& src, const Bytes& target, Bps* keep = nullptr) {
    Bps b;
    b.number(src.size());
    b.number(target.size());
    b.number(2);
    b.p.insert(b.p.end(), {'m', 'd'});
    b.action(0, 3);
    b.action(1, 3);
    b.p.insert(b.p.end(), {'x', 'y', 'z'});
    b.action(2, 2);
    b.offset(4);
    // Writing starts at 8 and reading at 6, so from the third byte on the copy reads what it has
    // just written; it must go byte by byte.
    b.action(3, 6);
    b.offset(6);
    if (keep) *keep = b;
    return b.finish(src, target);
}

TEST(BpsPatch, AllFourActions) {
    const Bytes src = bytes("ABCDEFGH"), target = bytes("ABCxyzEFEFEFEF");
    const Result r = run(bps_apply, src, sample_patch(src, target));
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.out, target);
    EXPECT_EQ(run(rom_patch_apply, src, sample_patch(src, target)).out, target);
}

TEST(BpsPatch, EmptyTarget) {
    Bps b;
    b.number(0);
    b.number(0);
    b.number(0);
    const Result r = run(bps_apply, {}, b.finish({}, {}));
    ASSERT_EQ(r.ok, 1);
    EXPECT_TRUE(r.out.empty());
}

TEST(BpsPatch, ChecksumsAndBoundsAreEnforced) {
    const Bytes src = bytes("ABCDEFGH"), target = bytes("ABCxyzEFEFEFEF");
    const Bytes good = sample_patch(src, target);

    Bytes wrong_source = src;
    wrong_source[0] = 'Z';
    EXPECT_EQ(run(bps_apply, wrong_source, good).ok, 0);

    Bytes corrupt = good;
    // Index 10 is the literal's action byte, 0x89, after 4 magic, 3 number and 2 metadata bytes
    // and the first action.
    corrupt[10] ^= 1;
    EXPECT_EQ(run(bps_apply, src, corrupt).ok, 0);

    // Right patch checksum, wrong target checksum.
    Bps keep;
    sample_patch(src, target, &keep);
    EXPECT_EQ(run(bps_apply, src, keep.finish(src, bytes("ABCxyzEFEFEFEX"))).ok, 0);

    auto with = [&](auto body, uint64_t target_size) {
        Bps b;
        b.number(src.size());
        b.number(target_size);
        b.number(0);
        body(b);
        // Every case fails before the target's checksum would matter.
        return run(bps_apply, src, b.finish(src, 0u)).ok;
    };
    // A source read past the source's end.
    EXPECT_EQ(with([](Bps& b) { b.action(0, 9); }, 9), 0);
    // A source copy before the source's start.
    EXPECT_EQ(with([](Bps& b) { b.action(2, 1); b.offset(-1); }, 1), 0);
    // A target copy of bytes not yet written.
    EXPECT_EQ(with([](Bps& b) { b.action(0, 1); b.action(3, 2); b.offset(1); }, 3), 0);
    // An action longer than the target.
    EXPECT_EQ(with([](Bps& b) { b.action(0, 4); }, 2), 0);
    // A literal that runs into the trailer.
    EXPECT_EQ(with([](Bps& b) { b.action(1, 40); }, 40), 0);
    // Action data left over after the target is complete.
    EXPECT_EQ(with([](Bps& b) { b.action(0, 1); b.action(0, 1); }, 1), 0);
    // A target larger than the output limit.
    EXPECT_EQ(with([](Bps& b) { b.action(0, 1); }, uint64_t(ROM_PATCH_MAX_OUTPUT) + 1), 0);
    // Source size that does not match the source.
    Bps b;
    b.number(7);
    b.number(1);
    b.number(0);
    b.action(0, 1);
    EXPECT_EQ(run(bps_apply, src, b.finish(src, bytes("A"))).ok, 0);
}

TEST(BpsPatch, OverlongNumbersFail) {
    const Bytes src = bytes("AB");
    Bps b;
    // Nine 0x00 bytes already amount to 2^7 + 2^14 + ... + 2^63; the 1 in the tenth adds another
    // 2^63, which no longer fits 64 bits.
    for (int i = 0; i < 9; ++i) b.p.push_back(0x00);
    b.p.push_back(0x81);  // tenth byte other than 0x80
    b.number(0);
    b.number(0);
    EXPECT_EQ(run(bps_apply, src, b.finish(src, {})).ok, 0);
}

}  // namespace
