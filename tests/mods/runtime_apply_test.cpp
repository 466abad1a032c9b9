// Applying the committed plan: the one-shot guarded executable writes at the game's entry,
// their re-application after save-state loads, and the disc sector patches.
#include "tests/mods/runtime_fixture.h"

#include <gmock/gmock.h>

#include <vector>

#include "runtime/core/cpu_state.h"

using namespace KelvarothV4;
using namespace mod_test;

namespace {

// An empty expected list makes the write unguarded. The two lists may differ in length: a guard of
// one byte with a replacement of two changes the second byte without comparing it.
ModResolution::Write main_write(uint32_t addr, ModBytes expected, ModBytes replacement) {
    ModResolution::Write w;
    w.target = ModPatchTarget::main_exe;
    w.address = addr;
    w.expected = std::move(expected);
    w.replacement = std::move(replacement);
    return w;
}

// Reuses main_write for the byte lists and then replaces its target and address. The offset is
// assigned afterwards because main_write takes a 32-bit address and would cut a larger disc
// offset. It counts in the target's own layout: 2352 bytes a sector for disc_raw, 2048 for
// disc_user.
ModResolution::Write disc_write(ModPatchTarget target, uint64_t offset, ModBytes expected, ModBytes replacement) {
    ModResolution::Write w = main_write(0, std::move(expected), std::move(replacement));
    w.target = target;
    w.address = offset;
    return w;
}

ModResolution::Overlay overlay(ModPatchTarget target, uint64_t offset, ModBytes bytes) {
    ModResolution::Overlay o;
    o.target = target;
    o.offset = offset;
    o.bytes = std::move(bytes);
    return o;
}

// Marks the plan as resolved so that a test can adopt it without packages or a commit. The
// fingerprint has 64 characters, the length of a committed plan's fingerprint, and the log lines
// compared below repeat it.
ModResolution plan_of(std::vector<ModResolution::Write> writes, std::vector<ModResolution::Overlay> overlays = {}) {
    ModResolution p;
    p.ok = true;
    p.fingerprint = std::string(64, 'f');
    p.writes = std::move(writes);
    p.overlays = std::move(overlays);
    return p;
}

// A raw sector of the given mode and submode, its bytes otherwise 0x11.
std::vector<uint8_t> raw_sector(uint8_t mode, uint8_t submode) {
    // In a raw sector the mode is byte 15, after 12 sync and 3 address bytes, and the submode is
    // byte 18 in the subheader. The even filler lets a one-byte guard of 0x11 match anywhere
    // except at those two bytes.
    std::vector<uint8_t> s(2352, 0x11);
    s[15] = mode;
    s[18] = submode;
    return s;
}

constexpr uint32_t kEntry = 0x80010000u;

class Apply : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // The entry is kept without its segment bits: 0x80010000 & 0x1FFFFFFF is 0x00010000. A
        // full start-up leaves the same form in entry_pc.
        state().entry_pc = kEntry & 0x1FFFFFFFu;
    }
};

}  // namespace

TEST_F(Apply, EntryAppliesOnceAfterTheGuard) {
    FakeGuest::at(0x80020000) = 0xAA;
    // The write's own byte lists stay empty and a field carries the data: offset 2 with two bytes
    // lands at 0x80030002 and 0x80030003.
    ModResolution::Write sparse = main_write(0x80030000, {}, {});
    sparse.fields = {{2, {0x55, 0x66}}};
    mod_runtime_adopt_plan_for_tests(plan_of({main_write(0x80020000, {0xAA}, {0x01, 0x02}), sparse}));
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(0x80010004);  // not the entry
    EXPECT_EQ(FakeGuest::at(0x80020000), 0xAA);
    // 0x00010000 and 0x80010000 reach the same physical address, so the dispatch address has to be
    // masked before it is compared with entry_pc. An unmasked comparison would miss this entry.
    mod_runtime_on_dispatch(0x00010000);  // the entry through another segment
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvaroth: applied mod plan " + std::string(64, 'f') + "\n");
    EXPECT_EQ(FakeGuest::at(0x80020000), 0x01);
    EXPECT_EQ(FakeGuest::at(0x80020001), 0x02);
    EXPECT_EQ(FakeGuest::at(0x80030002), 0x55);
    EXPECT_EQ(FakeGuest::at(0x80030000), 0x00);  // a sparse write touches only its fields
    // Marks hold a physical address and a length and cover just the bytes written: the sparse
    // write is marked from 0x30002, not from its base 0x30000.
    EXPECT_THAT(FakeGuest::code_marks(), testing::ElementsAre(testing::Pair(0x20000u, 2u), testing::Pair(0x30002u, 2u)));
    EXPECT_EQ(state().entry_state, ModEntryState::applied);

    // A second entry (a soft reset) does nothing.
    FakeGuest::at(0x80020000) = 0xAA;
    // With 0xAA back in place the guard would match again, so only the applied entry state can
    // explain why the byte is left alone.
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(FakeGuest::at(0x80020000), 0xAA);
}

// The first byte matches its guard and the second does not, yet the first is not written either.
// All guards have to pass before a byte changes, or a refused plan would leave the executable half
// patched. The message names the differing byte, 0x80020000 + 1, not the start of the write.
TEST_F(Apply, FailedEntryGuardBootsUnmodifiedForTheSession) {
    FakeGuest::at(0x80020001) = 0x07;
    mod_runtime_adopt_plan_for_tests(plan_of({main_write(0x80020000, {0x00, 0x00}, {0x01, 0x02})}));
    testing::internal::CaptureStderr();
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvaroth: mod plan " + std::string(64, 'f') +
                  " rejected at 0x80020001 (expected-byte guard failed; booting unmodified)\n");
    EXPECT_EQ(FakeGuest::at(0x80020000), 0x00);
    EXPECT_EQ(state().entry_state, ModEntryState::rejected);

    // The guard would match from here on, so the silent load that writes nothing shows that the
    // rejection itself is remembered and the bytes are not judged afresh.
    FakeGuest::at(0x80020001) = 0x00;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mod_runtime_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(FakeGuest::at(0x80020000), 0x00);
}

TEST_F(Apply, UnmodifiedMeansNoDiscPatchesAndNoPluginHooksEither) {
    // The plug-in callbacks are lambdas without captures, so they count through statics. The
    // separate assignment resets the counts when the test is run more than once in one process.
    static int vblanks = 0, entries = 0;
    vblanks = entries = 0;
    ASSERT_TRUE(mod_register_vblank_plugin("test.unmodified", [] { ++vblanks; }));
    ASSERT_EQ(psx_mod_register_function_entry_plugin("test.unmodified", 0x80040000u,
                                                     [](CPUState*, uint32_t) { ++entries; }),
              1);
    ModResolution plan = plan_of({main_write(0x80020000, {0x01}, {0x02}),
                                  disc_write(ModPatchTarget::disc_user, 10, {0x11}, {0x22})});
    ModResolution::Plugin plugin;
    plugin.id = "test.unmodified";
    plan.plugins.push_back(plugin);
    mod_runtime_adopt_plan_for_tests(plan);
    mod_runtime_enable_disc_patches();
    CPUState cpu{};
    // The plan is still pending here and its plug-ins already run. These first calls prove that
    // both hooks are connected; without them the unchanged counts after the refusal would prove
    // nothing.
    mod_runtime_on_vblank();
    mod_runtime_function_entry(&cpu, 0x80040000u);
    ASSERT_EQ(vblanks, 1);
    ASSERT_EQ(entries, 1);

    testing::internal::CaptureStderr();
    mod_runtime_on_dispatch(kEntry);  // RAM holds 0x00 where the plan expects 0x01
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(FakeGuest::notices(), testing::ElementsAre(testing::HasSubstr("Mods off")));
    std::vector<uint8_t> s(2048, 0x11);
    // Patching is enabled and byte 10 holds the guarded 0x11, so it would become 0x22 if the
    // refusal at the entry did not reach the disc side too.
    mod_runtime_patch_disc_sector(0, 0, s.data(), 2048);
    EXPECT_EQ(s[10], 0x11) << "a refused plan patches no disc sector";
    mod_runtime_on_vblank();
    mod_runtime_function_entry(&cpu, 0x80040000u);
    EXPECT_EQ(vblanks, 1) << "nor runs its plug-ins";
    EXPECT_EQ(entries, 1);
    // Drops the function-entry hook registered above, so that later tests in the same process do
    // not call it.
    mod_clear_function_entry_plugins_for_tests();
}

TEST_F(Apply, DiscOnlyPlanAndUnguardedWrites) {
    // Raw offsets are divided by 2352: 4704 / 2352 is exactly 2, so sector 2 is the only key. The
    // plan has no executable write, yet the entry still reports it as applied.
    mod_runtime_adopt_plan_for_tests(plan_of({disc_write(ModPatchTarget::disc_raw, 4704, {}, {1})}));
    EXPECT_THAT(state().raw_write_sectors, testing::ElementsAre(testing::Key(2u)));
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvaroth: applied mod plan " + std::string(64, 'f') + "\n");
    EXPECT_TRUE(FakeGuest::code_marks().empty());

    FakeGuest::at(0x80020000) = 0x33;
    // Adopting another plan makes the entry pending again; otherwise this dispatch would do
    // nothing, as after a soft reset. The empty expected list then lets 0x33 be replaced without a
    // comparison.
    mod_runtime_adopt_plan_for_tests(plan_of({main_write(0x80020000, {}, {0x44})}));
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(kEntry);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FakeGuest::at(0x80020000), 0x44);
}

TEST_F(Apply, SaveStateLoadsReapply) {
    const std::string fp(64, 'f');
    struct Case {
        const char* name;
        uint8_t ram;  // byte at the write's address when the state is loaded
        bool entered;  // the entry application ran before the load
        const char* out;
        const char* err;
        uint8_t after;
    };
    // Before the entry has run, RAM must hold either the stock 0x00 or the replacement 0x09, and
    // 0x05 is refused. After it, the guard has passed once and even 0x05 is overwritten. The
    // replacement has to be accepted because a state saved from a patched game already contains
    // it.
    const Case cases[] = {
        {"loaded before the entry, stock bytes", 0x00, false, "reapplied", "", 0x09},
        {"loaded before the entry, already patched", 0x09, false, "reapplied", "", 0x09},
        {"loaded before the entry, foreign bytes", 0x05, false, "", "rejected after savestate restore at 0x80020000", 0x05},
        {"loaded after the entry, foreign bytes", 0x05, true, "reapplied", "", 0x09},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh start: the third one leaves 0x05 in RAM, while the fourth needs
        // 0x00 there for its entry guard to pass.
        SetUp();
        mod_runtime_adopt_plan_for_tests(plan_of({main_write(0x80020000, {0x00}, {0x09})}));
        if (c.entered) {
            testing::internal::CaptureStdout();
            mod_runtime_on_dispatch(kEntry);
            testing::internal::GetCapturedStdout();
        }
        FakeGuest::at(0x80020000) = c.ram;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_runtime_on_savestate_loaded();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(FakeGuest::at(0x80020000), c.after) << c.name;
        EXPECT_EQ(out.empty(), !*c.out) << c.name;
        EXPECT_EQ(err.empty(), !*c.err) << c.name;
        // HasSubstr with an empty string matches any text, so it is the two empty() comparisons
        // above that prove a stream stayed silent.
        EXPECT_THAT(out, testing::HasSubstr(*c.out ? std::string(c.out) + " mod plan " + fp : "")) << c.name;
        EXPECT_THAT(err, testing::HasSubstr(c.err)) << c.name;
    }
}

TEST_F(Apply, RawForm1SectorGetsRawAndUserPatches) {
    // Sector 1: a raw write at byte 30 of the raw sector, a user overlay over user bytes 0..3.
    mod_runtime_adopt_plan_for_tests(
        plan_of({disc_write(ModPatchTarget::disc_raw, 2352 + 30, {0x11}, {0xA0})},
                {overlay(ModPatchTarget::disc_user, 2048, {0xB0, 0xB1, 0xB2, 0xB3})}));
    std::vector<uint8_t> s = raw_sector(2, 0x08);
    mod_runtime_patch_disc_sector(1, 1, s.data(), 2352);
    EXPECT_EQ(s[30], 0x11);  // patching is still off
    mod_runtime_enable_disc_patches();

    struct Case {
        const char* name;
        uint8_t mode, submode;
        uint32_t size;
        bool user;
    };
    // The raw write applies in all four cases. The user overlay needs a mode 2 form 1 sector whose
    // buffer holds the whole user area: 0x28 has the form 2 bit 0x20 set, and 2071 is one byte
    // short of 24 + 2048 = 2072.
    const Case cases[] = {
        {"mode 2 form 1", 2, 0x08, 2352, true},
        {"mode 2 form 2", 2, 0x28, 2352, false},
        {"mode 1", 1, 0x00, 2352, false},
        {"short raw buffer", 2, 0x08, 2071, false},
    };
    for (const Case& c : cases) {
        s = raw_sector(c.mode, c.submode);
        mod_runtime_patch_disc_sector(1, 1, s.data(), c.size);
        EXPECT_EQ(s[30], 0xA0) << c.name;
        EXPECT_EQ(s[24], c.user ? 0xB0 : 0x11) << c.name;
        EXPECT_EQ(s[27], c.user ? 0xB3 : 0x11) << c.name;
    }
    // A user read of the same sector gets the overlay alone.
    std::vector<uint8_t> u(2048, 0x11);
    // The second argument selects the layout, 1 for raw and 0 for user data. Raw byte 30 is user
    // byte 30 - 24 = 6, which stays 0x11 because raw writes are not carried over into user reads.
    mod_runtime_patch_disc_sector(1, 0, u.data(), 2048);
    EXPECT_EQ(u[0], 0xB0);
    EXPECT_EQ(u[30 - 24], 0x11);
}

TEST_F(Apply, OverlayWinsAndSpansSectors) {
    // The write and the overlay both cover user byte 2046. The write's guard expects the stock
    // 0x11, so the overlay has to be laid on top afterwards; a guard checked after it would see 1
    // and refuse the plan.
    mod_runtime_adopt_plan_for_tests(plan_of({disc_write(ModPatchTarget::disc_user, 2046, {0x11}, {0x77})},
                                             {overlay(ModPatchTarget::disc_user, 2046, {1, 2, 3, 4})}));
    // Four bytes from offset 2046 fill bytes 2046 and 2047 of sector 0 and bytes 0 and 1 of sector
    // 1, so the overlay is listed under both.
    EXPECT_THAT(state().user_overlay_sectors, testing::ElementsAre(testing::Key(0u), testing::Key(1u)));
    mod_runtime_enable_disc_patches();
    std::vector<uint8_t> a(2048, 0x11), b(2048, 0x11);
    mod_runtime_patch_disc_sector(0, 0, a.data(), 2048);
    mod_runtime_patch_disc_sector(1, 0, b.data(), 2048);
    EXPECT_EQ(a[2046], 1);
    EXPECT_EQ(a[2047], 2);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 4);
    EXPECT_EQ(b[2], 0x11);
}

TEST_F(Apply, DiscGuardFailureStopsAllPatching) {
    // Disc guards are checked when a sector is read, not when the plan is adopted. That is why
    // sector 0 can be patched before the mismatch in sector 1 is found.
    mod_runtime_adopt_plan_for_tests(plan_of({disc_write(ModPatchTarget::disc_user, 10, {0x11}, {0x22}),
                                              disc_write(ModPatchTarget::disc_user, 2048 + 10, {0x11}, {0x33})}));
    mod_runtime_enable_disc_patches();
    std::vector<uint8_t> s(2048, 0x11);
    mod_runtime_patch_disc_sector(0, 0, s.data(), 2048);
    EXPECT_EQ(s[10], 0x22);

    std::vector<uint8_t> bad(2048, 0x00);
    testing::internal::CaptureStderr();
    mod_runtime_patch_disc_sector(1, 0, bad.data(), 2048);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvaroth: disc mod plan " + std::string(64, 'f') +
                  " rejected at LBA 1+10 (expected-byte guard failed; disc overlay disabled)\n");
    EXPECT_EQ(bad[10], 0x00);
    EXPECT_THAT(FakeGuest::notices(), testing::ElementsAre(testing::HasSubstr("Mod disc patches off")))
        << "the player is told once";
    // The buffer is set back to stock so that the guard at byte 10 would match again; an unpatched
    // byte then shows that patching is off, not that the guard failed.
    std::fill(s.begin(), s.end(), 0x11);
    mod_runtime_patch_disc_sector(0, 0, s.data(), 2048);
    EXPECT_EQ(s[10], 0x11);  // even a sector patched before now reads as stock
}
