// The datagram codec: layouts, the checksum trailer and the decoder's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet/rnet_proto.h"

namespace {

// Pins the wire format by encoding a message into a Datagram, checking the returned length and
// reading the bytes back into an RNetMessage. To test a single bad field, a test patches a byte at
// a fixed offset of a good datagram and calls reseal, so that the checksum matches again and the
// refusal has to come from that field. Every datagram ends in four checksum bytes computed over
// all the bytes before them. No session, socket or clock is involved.
constexpr uint32_t kSid = 0xA1B2C3D4u;

struct Datagram {
    uint8_t b[RNET_MAX_DATAGRAM];
    // Holds what the encoder returned: the total length with the trailer, or -1 when it refused.
    int len = -1;
};

// Rewrites the trailer after a test changed the datagram's bytes.
void reseal(uint8_t* b, size_t len) {
    // len counts the trailer, so a test that makes a datagram longer or shorter passes the new
    // total and the trailer lands in its last four bytes. It must be at least 4.
    const uint32_t h = rnet_proto_checksum(b, len - 4);
    for (int i = 0; i < 4; ++i) b[len - 4 + i] = uint8_t(h >> (8 * i));
}

// The fill covers the whole payload array whatever len says, so an entry of length 0 still holds
// non-zero bytes that must not travel.
RNetInput entry(uint32_t tick, uint16_t len, uint8_t fill) {
    RNetInput e{};
    e.tick = tick;
    e.len = len;
    std::memset(e.payload, fill, sizeof e.payload);
    return e;
}

int decode(const uint8_t* b, size_t len, RNetMessage* m) { return rnet_proto_decode(b, len, RNET_MAGIC, m); }

TEST(RnetChecksum, Fnv1a32KnownValues) {
    // With no input byte to mix in, FNV-1a returns its starting value.
    EXPECT_EQ(rnet_checksum("", 0), 0x811C9DC5u);
    EXPECT_EQ(rnet_checksum("a", 1), 0xE40C292Cu);
    EXPECT_EQ(rnet_checksum("foobar", 6), 0xBF9CF968u);
    EXPECT_EQ(rnet_proto_checksum("foobar", 6), rnet_checksum("foobar", 6));
    EXPECT_STREQ(rnet_version_string(), "0.1.0");
}

TEST(RnetProto, HeaderIsLittleEndianWithTrailer) {
    Datagram d;
    d.len = rnet_proto_encode_hello(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 2, 5);
    ASSERT_EQ(d.len, 18);
    // Four bytes of magic, two of type and four of session id, each low byte first, so 0xA1B2C3D4
    // appears as D4 C3 B2 A1. Slot, seats, delay and a zero byte follow, which makes 14, and the
    // trailer brings the total to 18.
    const uint8_t head[] = {0x54, 0x45, 0x4E, 0x52, 1, 0, 0xD4, 0xC3, 0xB2, 0xA1, 1, 2, 5, 0};
    EXPECT_EQ(0, std::memcmp(d.b, head, sizeof head));
    RNetMessage m;
    ASSERT_EQ(decode(d.b, size_t(d.len), &m), 0);
    EXPECT_EQ(m.type, RNET_MSG_HELLO);
    EXPECT_EQ(m.session_id, kSid);
    EXPECT_EQ(m.slot, 1);
    EXPECT_EQ(m.seats, 2);
    EXPECT_EQ(m.delay, 5);
}

// Every type round-trips through its encoder and the decoder, with its documented length.
TEST(RnetProto, EveryTypeRoundTrips) {
    Datagram d;
    RNetMessage m;
    // Checks the datagram currently in d and fills m, so the field checks for a message must come
    // after its ok call.
    auto ok = [&](int expect_len, uint16_t type) {
        EXPECT_EQ(d.len, expect_len) << "type " << type;
        EXPECT_EQ(decode(d.b, size_t(d.len), &m), 0) << "type " << type;
        EXPECT_EQ(m.type, type);
    };
    d.len = rnet_proto_encode_ready(d.b, sizeof d.b, RNET_MAGIC, kSid, 3);
    ok(18, RNET_MSG_READY);
    EXPECT_EQ(m.slot, 3);
    d.len = rnet_proto_encode_bye(d.b, sizeof d.b, RNET_MAGIC, kSid, 4);
    ok(18, RNET_MSG_BYE);
    d.len = rnet_proto_encode_start(d.b, sizeof d.b, RNET_MAGIC, kSid, 0x01020304);
    ok(18, RNET_MSG_START);
    EXPECT_EQ(m.tick, 0x01020304u);
    // m is reused and the BYE before was sent with slot 4, so reading 0 here shows that decoding
    // does not leave old fields behind.
    EXPECT_EQ(m.slot, 0) << "START carries no slot";
    d.len = rnet_proto_encode_delay_sync(d.b, sizeof d.b, RNET_MAGIC, kSid, 9, 116);
    ok(22, RNET_MSG_DELAY_SYNC);
    EXPECT_EQ(m.delay, 9);
    EXPECT_EQ(m.tick, 116u);
    EXPECT_EQ(m.slot, 0) << "DELAY_SYNC carries no slot";
    d.len = rnet_proto_encode_input_confirm(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 0xBEEF, 77, 0xCAFEF00D);
    ok(26, RNET_MSG_INPUT_CONFIRM);
    EXPECT_EQ(m.generation, 0xBEEF);
    EXPECT_EQ(m.tick, 77u);
    EXPECT_EQ(m.hash, 0xCAFEF00Du);
    d.len = rnet_proto_encode_state_begin(d.b, sizeof d.b, RNET_MAGIC, kSid, 0, 3, 9, 42, 300000, 0x1234);
    ok(30, RNET_MSG_STATE_BEGIN);
    EXPECT_EQ(m.op, 3);
    EXPECT_EQ(m.value, 9);
    EXPECT_EQ(m.xfer_id, 42u);
    EXPECT_EQ(m.size, 300000u);
    EXPECT_EQ(m.checksum, 0x1234u);
    const std::string chunk(1120, 'x');
    // This is the longest chunk allowed: 1120 bytes of data plus 30 bytes of header and trailer
    // give 1150.
    d.len = rnet_proto_encode_state_chunk(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 42, 2240, chunk.data(), 1120);
    ok(1150, RNET_MSG_STATE_CHUNK);
    EXPECT_EQ(m.offset, 2240u);
    EXPECT_EQ(m.chunk_len, 1120);
    EXPECT_EQ(m.chunk[1119], 'x');
    d.len = rnet_proto_encode_state_ack(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 42, 4480);
    ok(26, RNET_MSG_STATE_ACK);
    EXPECT_EQ(m.acked, 4480u);
    d.len = rnet_proto_encode_state_probe(d.b, sizeof d.b, RNET_MAGIC, kSid, 0, 2, 1, 128, 0x55);
    ok(26, RNET_MSG_STATE_PROBE);
    // The probe encoder takes no match argument; only the reply carries an answer.
    EXPECT_EQ(m.match, 0);
    d.len = rnet_proto_encode_state_probe_reply(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 2, 1, 7, 128, 0x55);
    ok(26, RNET_MSG_STATE_PROBE_REPLY);
    EXPECT_EQ(m.match, 1) << "any non-zero match is sent as 1";
    EXPECT_EQ(m.op, 2);
    EXPECT_EQ(m.value, 1);
    EXPECT_EQ(m.size, 128u);
    EXPECT_EQ(m.checksum, 0x55u);
    d.len = rnet_proto_encode_sio_multi_xfer(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 0xAB, 0x11223344, 0x5566, 0x7788);
    ok(24, RNET_MSG_SIO_MULTI_XFER);
    EXPECT_EQ(m.sio_first, 0xAB);
    EXPECT_EQ(m.sio_second, 0x11223344u);
    EXPECT_EQ(m.sio_third, 0x5566);
    EXPECT_EQ(m.sio_fourth, 0x7788);
    d.len = rnet_proto_encode_rb_sync(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 17, 100, 90, 120, 1, RB_SYNC_BEGIN,
                                      RB_SYNC_F_LIGHT | RB_SYNC_F_MEDIA_KF);
    ok(34, RNET_MSG_RB_SYNC);
    EXPECT_EQ(m.epoch, 17u);
    EXPECT_EQ(m.mismatch, 100u);
    EXPECT_EQ(m.load, 90u);
    EXPECT_EQ(m.target, 120u);
    EXPECT_EQ(m.kind, RB_SYNC_BEGIN);
    // Compared with the number rather than the constants, so a change to the combined value of the
    // two flags on the wire fails here.
    EXPECT_EQ(m.flags, 5);
    d.len = rnet_proto_encode_rb_baseline(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 17, 90, 1, 2, 3, 4);
    ok(40, RNET_MSG_RB_BASELINE);
    EXPECT_EQ(m.tick, 90u);
    EXPECT_EQ(m.core + m.ready + m.av + m.ext, 10u);
    d.len = rnet_proto_encode_rb_post(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 17, 130, 5, 6, 9);
    ok(32, RNET_MSG_RB_POST);
    // The last argument went in as 9 and comes back as 1, folded in the same way as match.
    EXPECT_EQ(m.flag, 1);
    EXPECT_EQ(m.tick, 130u);
    d.len = rnet_proto_encode_rb_frame_commit(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 55, 0xD16E57);
    ok(24, RNET_MSG_RB_FRAME_COMMIT);
    EXPECT_EQ(m.core, 0xD16E57u);
    d.len = rnet_proto_encode_rb_resolved(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 56);
    ok(20, RNET_MSG_RB_RESOLVED);
    EXPECT_EQ(m.tick, 56u);
    d.len = rnet_proto_encode_modset_ack(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 3, "ok");
    // The length is 18 plus the text, without its terminating zero; the decoder has to put the
    // zero back for the string comparison below.
    ok(20, RNET_MSG_MODSET_ACK);
    EXPECT_EQ(m.code, 3);
    EXPECT_STREQ(m.modset_ack_text, "ok");
}

TEST(RnetProto, EncodersRefuseSmallBuffersAndBadArguments) {
    uint8_t b[RNET_MAX_DATAGRAM];
    // A HELLO needs 18 bytes, so this buffer is one byte short.
    EXPECT_EQ(rnet_proto_encode_hello(b, 17, RNET_MAGIC, kSid, 0, 2, 3), -1);
    RNetInput e = entry(1, 8, 1);
    EXPECT_EQ(rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 0, 0, 0, nullptr, 1), -1);
    EXPECT_EQ(rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 0, 0, 0, &e, 0), -1);
    // One more than the 21 entries a datagram may carry. The copies are made while e still has a
    // legal length, so only the count can be at fault.
    std::vector<RNetInput> many(22, e);
    EXPECT_EQ(rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 0, 0, 0, many.data(), 22), -1);
    // A payload holds 32 bytes.
    e.len = 33;
    EXPECT_EQ(rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 0, 0, 0, &e, 1), -1);
    // A chunk must carry 1 to 1120 bytes, and null data with a length is refused as well.
    EXPECT_EQ(rnet_proto_encode_state_chunk(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 0, b, 0), -1);
    EXPECT_EQ(rnet_proto_encode_state_chunk(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 0, b, 1121), -1);
    EXPECT_EQ(rnet_proto_encode_state_chunk(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 0, nullptr, 10), -1);
    EXPECT_EQ(rnet_proto_encode_rb_seal_rows(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 2, 3, 0, 0, nullptr, 2), -1);
}

TEST(RnetProto, InputEntriesAndTheirBounds) {
    RNetInput es[21];
    // Entries with an odd index carry 32 bytes and those with an even index none; of the indices 0
    // to 20, ten are odd.
    for (int i = 0; i < 21; ++i) es[i] = entry(100 + i, uint16_t(i % 2 ? 32 : 0), uint8_t(i));
    Datagram d;
    d.len = rnet_proto_encode_input(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 7, 99, es, 21);
    // 18 bytes before the entries and 4 of trailer, 6 per entry for its tick and length, and ten
    // payloads: 22 + 126 + 320 = 468.
    ASSERT_EQ(d.len, 22 + 21 * 6 + 10 * 32);
    RNetMessage m;
    ASSERT_EQ(decode(d.b, size_t(d.len), &m), 0);
    EXPECT_EQ(m.entry_count, 21);
    EXPECT_EQ(m.generation, 7);
    EXPECT_EQ(m.ack_tick, 99u);
    EXPECT_EQ(m.entries[20].tick, 120u);
    EXPECT_EQ(m.entries[1].len, 32);
    EXPECT_EQ(m.entries[1].payload[31], 1);
    // valid is not filled in from the wire.
    EXPECT_EQ(m.entries[1].valid, 0);

    // Count 0 or 22, a length of 33, or a last entry cut short: refused.
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    const RNetInput one = entry(5, 4, 0xEE);
    // Offset 11 is the entry count. The first entry starts at 18 with its four-byte tick, so
    // offset 22 is the low byte of its length. The last case announces two entries where the bytes
    // of only one are present.
    const Case cases[] = {{"count 0", 11, 0}, {"count 22", 11, 22}, {"length 33", 22, 33}, {"count 2 of 1", 11, 2}};
    for (const Case& c : cases) {
        Datagram x;
        // Encoded anew for each case, so that one patch does not carry over into the next.
        x.len = rnet_proto_encode_input(x.b, sizeof x.b, RNET_MAGIC, kSid, 1, 0, 0, &one, 1);
        x.b[c.at] = c.value;
        // Without this each case would be refused for its checksum and would say nothing about the
        // patched field.
        reseal(x.b, size_t(x.len));
        EXPECT_EQ(decode(x.b, size_t(x.len), &m), -1) << c.what;
    }
    // Extra bytes after the last announced entry are accepted.
    Datagram x;
    x.len = rnet_proto_encode_input(x.b, sizeof x.b, RNET_MAGIC, kSid, 1, 0, 0, &one, 1);
    // Overwrites the old trailer and the four bytes after it. The reseal then writes a trailer
    // over the last four, which leaves four bytes of 0x77 between the entry and the trailer.
    std::memset(x.b + x.len - 4, 0x77, 8);
    reseal(x.b, size_t(x.len) + 4);
    EXPECT_EQ(decode(x.b, size_t(x.len) + 4, &m), 0);
    EXPECT_EQ(m.entries[0].payload[3], 0xEE);
}

TEST(RnetProto, DecoderRefusals) {
    RNetMessage m;
    Datagram d;
    d.len = rnet_proto_encode_ready(d.b, sizeof d.b, RNET_MAGIC, kSid, 0);
    EXPECT_EQ(decode(d.b, 9, &m), -1);
    // Ten bytes are magic, type and session id alone, with no room for a trailer.
    EXPECT_EQ(decode(d.b, 10, &m), -1);
    EXPECT_EQ(rnet_proto_decode(d.b, size_t(d.len), 0x12345678, &m), -1) << "another magic";
    EXPECT_EQ(decode(nullptr, 18, &m), -1);
    EXPECT_EQ(decode(d.b, size_t(d.len), nullptr), -1);
    // Flips one bit of the trailer only; the message in front of it is still valid.
    d.b[d.len - 1] ^= 1;
    EXPECT_EQ(decode(d.b, size_t(d.len), &m), -1) << "bad trailer";
    // Types that do not exist, sealed properly.
    for (uint16_t type : {0, 14, 19, 28, 0xFFFF}) {
        // Starts from a fresh datagram, because the previous round, and the trailer check before
        // the loop, left d damaged.
        d.len = rnet_proto_encode_ready(d.b, sizeof d.b, RNET_MAGIC, kSid, 0);
        d.b[4] = uint8_t(type);
        d.b[5] = uint8_t(type >> 8);
        reseal(d.b, size_t(d.len));
        EXPECT_EQ(decode(d.b, size_t(d.len), &m), -1) << "type " << type;
    }
    // A datagram shorter than its type's minimum, with a valid trailer.
    d.len = rnet_proto_encode_rb_baseline(d.b, sizeof d.b, RNET_MAGIC, kSid, 0, 1, 2, 3, 4, 5, 6);
    // The full message takes 40 bytes. Sealing it at 39 puts a correct checksum in bytes 35 to 38,
    // so only the length is wrong.
    reseal(d.b, 39);
    EXPECT_EQ(decode(d.b, 39, &m), -1);
}

TEST(RnetProto, StateChunkLengths) {
    RNetMessage m;
    const uint8_t data[RNET_CHUNK_MAX] = {1, 2, 3};
    for (uint16_t bad : {uint16_t(0), uint16_t(1121), uint16_t(11)}) {
        Datagram d;
        d.len = rnet_proto_encode_state_chunk(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 9, 0, data, 10);
        // The chunk length sits at offsets 22 and 23, low byte first. 0 and 1121 are outside the
        // allowed range; 11 is inside it, but only ten data bytes were sent.
        d.b[22] = uint8_t(bad);
        d.b[23] = uint8_t(bad >> 8);
        reseal(d.b, size_t(d.len));
        EXPECT_EQ(decode(d.b, size_t(d.len), &m), -1) << "length " << bad;
    }
}

TEST(RnetProto, SealRows) {
    uint8_t rows[25][8];
    // The largest value is 24 * 8 + 7 = 199, which fits a byte, so every cell is different and a
    // shifted row or column is noticed.
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 8; ++j) rows[i][j] = uint8_t(i * 8 + j);
    Datagram d;
    d.len = rnet_proto_encode_rb_seal_rows(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 4, 10, 40, 1, 3, &rows[0][0], 25);
    // Each row travels as 7 bytes: 34 + 24 * 7 = 202. The encoder cuts the count to 24 instead of
    // refusing.
    EXPECT_EQ(d.len, 202) << "25 rows send 24";
    RNetMessage m;
    ASSERT_EQ(decode(d.b, size_t(d.len), &m), 0);
    EXPECT_EQ(m.row_count, 24);
    EXPECT_EQ(m.rows[23][6], 23 * 8 + 6);
    EXPECT_EQ(m.rows[23][7], 0) << "the eighth byte does not travel";
    // Three rows announced need 55 bytes.
    d.len = rnet_proto_encode_rb_seal_rows(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 4, 10, 40, 1, 3, &rows[0][0], 3);
    ASSERT_EQ(d.len, 55);
    EXPECT_EQ(decode(d.b, 55, &m), 0);
    // Offset 12 is the row count. Four rows would need 34 + 28 = 62 bytes, and only 55 are there.
    d.b[12] = 4;
    reseal(d.b, 55);
    EXPECT_EQ(decode(d.b, 55, &m), -1);
    // 25 is above the limit of 24 that the encoder keeps to.
    d.b[12] = 25;
    reseal(d.b, 55);
    EXPECT_EQ(decode(d.b, 55, &m), -1);
}

TEST(RnetProto, ModsetTexts) {
    RNetMessage m;
    Datagram d;
    // 1023 characters are the most a MODSET carries; the encoder shortens a longer text rather
    // than refusing it.
    const std::string full(1023, 'm'), longer(1500, 'n');
    d.len = rnet_proto_encode_modset(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, full.c_str());
    ASSERT_EQ(d.len, 18 + 1023);
    ASSERT_EQ(decode(d.b, size_t(d.len), &m), 0);
    EXPECT_EQ(std::string(m.modset_text), full);
    d.len = rnet_proto_encode_modset(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, longer.c_str());
    ASSERT_EQ(decode(d.b, size_t(d.len), &m), 0);
    EXPECT_EQ(std::string(m.modset_text), longer.substr(0, 1023));
    // A null text is sent as an empty one.
    d.len = rnet_proto_encode_modset(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, nullptr);
    ASSERT_EQ(decode(d.b, size_t(d.len), &m), 0);
    EXPECT_STREQ(m.modset_text, "");
    d.len = rnet_proto_encode_modset_ack(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 0, longer.c_str());
    ASSERT_EQ(d.len, 18 + 95);
    // A length field of 1024 (MODSET) or 96 (MODSET_ACK) is refused even with the bytes present.
    d.len = rnet_proto_encode_modset(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, full.c_str());
    // Writes 0x0400, which is 1024, low byte first.
    d.b[12] = 0x00;
    d.b[13] = 0x04;
    std::vector<uint8_t> big(d.b, d.b + d.len);
    // The extra character goes in before the trailer, so that 1024 characters are really present
    // and the refusal cannot be for missing bytes.
    big.insert(big.end() - 4, 'z');
    reseal(big.data(), big.size());
    EXPECT_EQ(decode(big.data(), big.size(), &m), -1);
    const std::string ack96(96, 'a');
    // The encoder cuts this to 95 characters, which is why the 96th is inserted by hand below and
    // the length byte raised to match.
    d.len = rnet_proto_encode_modset_ack(d.b, sizeof d.b, RNET_MAGIC, kSid, 1, 0, ack96.c_str());
    std::vector<uint8_t> a(d.b, d.b + d.len);
    a.insert(a.end() - 4, 'a');
    a[12] = 96;
    reseal(a.data(), a.size());
    EXPECT_EQ(decode(a.data(), a.size(), &m), -1);
}

}  // namespace
