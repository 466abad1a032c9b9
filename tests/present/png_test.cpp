/*
 * Checks the PNG writer from two sides. A one-pixel file is compared byte for byte with one
 * assembled by hand, and a 100,000-byte image is walked block by block, inflated by zlib and
 * decoded by stb_image. Both tests get their bytes through write_png, which goes by way of a
 * temporary file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/present_services.h"
#include "tests/support/temp_dir.h"

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

// The file is closed before it is read back, so that nothing is left in stdio's buffer.
std::string write_png(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
    TempDir dir;
    const auto p = dir / "shot.png";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(png_write_rgb(f, rgb.data(), w, h), 1);
    std::fclose(f);
    return TempDir::read(p);
}

// Most significant byte first: 1 becomes 00 00 00 01.
void put_be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}

// A chunk as the PNG standard lays it out, its CRC from zlib (an independent implementation).
std::string chunk(const char* type, const std::string& data) {
    std::string c;
    put_be32(c, uint32_t(data.size()));
    // The CRC covers the type and the data but not the length, so these two are joined first.
    const std::string body = std::string(type, 4) + data;
    c += body;
    put_be32(c, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return c;
}

TEST(PngWriter, OnePixelFileIsByteExact) {
    const std::vector<uint8_t> rgb = {0x12, 0xAB, 0xFE};
    std::string ihdr;
    put_be32(ihdr, 1);
    put_be32(ihdr, 1);
    // 8 bits a channel, colour type 2 (RGB), the rest 0. The explicit length keeps the zero bytes,
    // where a C string would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    const std::string raw("\x00\x12\xAB\xFE", 4);
    std::string z("\x78\x01", 2);
    // A final stored block: length 4, low byte first, then its complement FB FF.
    z += std::string("\x01\x04\x00\xFB\xFF", 5) + raw;
    put_be32(z, uint32_t(adler32(1, reinterpret_cast<const Bytef*>(raw.data()), 4)));
    const std::string expected =
        std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
    EXPECT_EQ(write_png(rgb, 1, 1), expected);
}

// 100,000 raw bytes: 1,000 rows of 1 + 33 x 3 bytes.
TEST(PngWriter, LargeImageSplitsIntoStoredBlocksAndDecodes) {
    const uint32_t w = 33, h = 1000;
    std::vector<uint8_t> rgb(w * h * 3);
    // i * 7 alone repeats every 256 bytes; the second term shifts it every 512, so misplaced data
    // is easier to notice.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + (i >> 9));
    const std::string png = write_png(rgb, w, h);
    // The IDAT payload starts after the signature (8), IHDR (25) and the IDAT header (8).
    const uint8_t* z = reinterpret_cast<const uint8_t*>(png.data()) + 8 + 25 + 8;
    ASSERT_EQ(z[0], 0x78);
    ASSERT_EQ(z[1], 0x01);
    const uint8_t* b1 = z + 2;
    EXPECT_EQ(b1[0], 0) << "first block not final";
    EXPECT_EQ(b1[1] | b1[2] << 8, 65535);
    EXPECT_EQ((b1[3] | b1[4] << 8) ^ 0xFFFF, 65535);
    const uint8_t* b2 = b1 + 5 + 65535;
    EXPECT_EQ(b2[0], 1) << "second block final";
    // What the first block left over: 100,000 - 65,535.
    EXPECT_EQ(b2[1] | b2[2] << 8, 34465);
    // zlib inflates the stream to the filtered rows.
    std::vector<uint8_t> raw(100000 + 16);
    // Capacity on the way in, inflated size on the way out.
    uLongf raw_len = uLongf(raw.size());
    const uint32_t idat_len = uint32_t(uint8_t(png[33]) << 24 | uint8_t(png[34]) << 16 | uint8_t(png[35]) << 8 |
                                       uint8_t(png[36]));
    ASSERT_EQ(uncompress(raw.data(), &raw_len, z, idat_len), Z_OK);
    ASSERT_EQ(raw_len, 100000u);
    // And an independent decoder reads the same pixels back.
    int dw = 0, dh = 0, n = 0;
    uint8_t* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &dw, &dh, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(dw, int(w));
    EXPECT_EQ(dh, int(h));
    EXPECT_EQ(std::memcmp(px, rgb.data(), rgb.size()), 0);
    stbi_image_free(px);
}

}  // namespace
