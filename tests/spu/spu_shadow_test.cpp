// The shadow mixer's switch, its verifier's windows, and the switch-over in a real render.
#include <cmath>
#include <cstdlib>

#include "runtime/spu/spu_shadow.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/switch_env.h"

namespace spu_test {
namespace {

class ShadowTest : public SpuTest {
protected:
    void TearDown() override {
        kv_test::set_switch("PSX_AUDIO_SHADOW", nullptr);
        spu_shadow_set_enabled(0);
        spu_init();
    }
};

TEST_F(ShadowTest, EnvironmentSwitchOverridesTheSetting) {
    const std::pair<const char*, int> cases[] = {{"off", 1}, {"1", 1}, {"Yes", 1}, {"true", 1},
                                                 {"0", 0},   {"no", 0}, {"", 0},    {"false", 0}};
    for (const auto& [value, on] : cases) {
        kv_test::set_switch("PSX_AUDIO_SHADOW", value);
        spu_shadow_set_enabled(!on);
        EXPECT_EQ(spu_shadow_enabled(), on) << value;
    }
    kv_test::set_switch("PSX_AUDIO_SHADOW", nullptr);
    spu_shadow_set_enabled(1);
    EXPECT_EQ(spu_shadow_enabled(), 1);
    spu_shadow_set_enabled(0);
    EXPECT_EQ(spu_shadow_enabled(), 0);
}

// One window of 65,536 frames of a slowly varying level; the shadow is the canonical signal
// scaled. Returns the last judgement of the window.
int window(ShadowVerifier& v, float shadow_scale, float level = 0.3f) {
    int result = 0;
    for (int i = 0; i < 65536; ++i) {
        const float c = level * (0.6f + 0.4f * std::sin(float(i) * 0.0002f)) * ((i & 1) ? 1.0f : -1.0f);
        result = shadow_verifier_judge(&v, c, c, c * shadow_scale, c * shadow_scale);
    }
    return result;
}

TEST_F(ShadowTest, VerifierActivatesDegradesAndAsksForLongerStreaks) {
    ShadowVerifier v;
    shadow_verifier_init(&v);
    EXPECT_EQ(window(v, 1.0f), 1);
    EXPECT_EQ(v.active, 1);
    EXPECT_NEAR(v.last_ratio, 1.0f, 1e-3);
    EXPECT_EQ(window(v, 0.1f), 2);
    EXPECT_EQ(window(v, 0.1f), 2);
    EXPECT_EQ(v.active, 1);
    EXPECT_EQ(window(v, 0.1f), 2);
    EXPECT_EQ(v.active, 0);
    EXPECT_EQ(v.degradations, 1u);
    EXPECT_EQ(v.required_streak, 2);
    EXPECT_NE(std::string(v.reason).find("level ratio 0.10"), std::string::npos) << v.reason;
    EXPECT_EQ(window(v, 1.0f), 1);
    EXPECT_EQ(v.active, 0);
    EXPECT_EQ(window(v, 1.0f), 1);
    EXPECT_EQ(v.active, 1);
}

TEST_F(ShadowTest, SilentWindowIsNeitherHealthyNorAStrike) {
    ShadowVerifier v;
    shadow_verifier_init(&v);
    EXPECT_EQ(window(v, 1.0f, 0.0005f), 0);
    EXPECT_EQ(v.active, 0);
    EXPECT_EQ(v.streak, 0);
}

TEST_F(ShadowTest, ConsistentLevelOffsetIsCalibratedAway) {
    ShadowVerifier v;
    shadow_verifier_init(&v);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(window(v, 2.0f), 0) << i;
    EXPECT_EQ(v.calibrated, 1);
    EXPECT_NEAR(v.gain, 0.5f, 1e-3);
}

TEST_F(ShadowTest, PlainVoicesSwitchToTheShadowMixAfterOneHealthyWindow) {
    spu_shadow_set_enabled(1);
    spu_init();
    power_on();
    put_flat_block(0x1000, 3, 0x04);
    put_block(0x1010, 0x00, 0x03, {5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 11, 11, 11, 11, 11, 11, 11, 0});
    plain_voice(0, 0x1000, 0x0C00);
    w(0x188, 0x1);
    for (int i = 0; i < 33; ++i) render(2048);
    ShadowInfo info;
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.enabled, 1u);
    EXPECT_EQ(info.active, 1u);
    EXPECT_NEAR(info.level_ratio, 1.0f, 0.1f);
    EXPECT_EQ(spu_shadow_tap_count(), 2048);
}

}  // namespace
}  // namespace spu_test
