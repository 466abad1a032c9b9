// Parity rebuilt for flagged CHD sectors: a Mode 2 Form 1 sector's P and Q come back as the
// disc builder wrote them (header taken as zeros), and a Mode 1 sector keeps its header in
// the parity, so changing the header changes the parity.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/disc/cd_ecc.h"
#include "tests/disc/disc_fixture.h"
#include "tools/mkdisc/sector.h"

TEST(CdEcc, RebuildsTheParityOfMode2AndMode1Sectors) {
    uint8_t user[2048];
    for (int i = 0; i < 2048; ++i) user[i] = uint8_t(i * 7 + 3);
    for (uint32_t lba : {0u, 16u, 4499u}) {
        uint8_t form1[2352], copy[2352];
        kv::disc::make_form1_sector(form1, lba, kv::disc::kSubData, user);
        std::memcpy(copy, form1, sizeof copy);
        std::memset(copy + 2076, 0, 276);
        kv_cd_ecc_generate(copy);
        EXPECT_EQ(0, std::memcmp(copy, form1, sizeof copy)) << "Mode 2 sector at " << lba;
    }
    uint8_t a[2352], b[2352];
    disc_test::make_mode1_sector(a, 10, user);
    disc_test::make_mode1_sector(b, 11, user);
    EXPECT_NE(0, std::memcmp(a + 2076, b + 2076, 276)) << "the header takes part in Mode 1 parity";
}
