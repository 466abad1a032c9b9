// Save slots: file layout, one-time migration, requests carried out at the poll, thumbnails,
// the atomic replacement of a slot, status and the start-up switch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/core/memory.h"
#include "savestate/menu.h"
#include "savestate/slots.h"
#include "savestate/savestate_services.h"
#include "tests/savestate/state_fixture.h"
#include "tests/support/switch_env.h"

namespace fs = std::filesystem;

namespace {

using savestate_test::kBios;
using savestate_test::kEntry;

// Drives save slots through requests and polls in a real temporary folder. A request is just
// noted; the next poll carries it out, given the address at which the guest would go on. Results
// are then read from the slot file, the text on stderr, the messages pushed to the host hook and
// flags that are cleared by reading them. Calls count slots from 0 while messages count from 1, so
// slot 3 is reported as slot 4. Paths and saves are refused until the slot layer is configured.
std::vector<std::string> g_osd;
void record_osd(const char* text, int) { g_osd.push_back(text); }

// Each test gets an empty folder and an unconfigured slot layer; calling configure is left to the
// test, because some check what happens before it.
class Slots : public ::testing::Test {
protected:
    void SetUp() override {
        savestate_test::bring_up();
        cpu = g_psx_cpu;
        savestate_test::scribble(&cpu, 11);
        // The process id and the test name keep runs that share the temporary directory out of
        // each other's files.
        root = fs::path(::testing::TempDir()) / ("ss_slots_" + std::to_string(getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        savestate_reset_for_tests();
        // Scope 0 gives file names without a disc part. The path test sets 2, so the scope is put
        // back here for whichever test follows.
        savestate_set_disc_scope(0);
        g_osd.clear();
        SavestateHostHooks hooks{};
        hooks.osd_push = record_osd;
        savestate_set_host_hooks(&hooks);
    }
    void TearDown() override {
        savestate_set_host_hooks(nullptr);
        savestate_reset_for_tests();
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(root, ec);
    }
    // The last argument is the BIOS value whose old files the migration sorts into the openbios
    // folder; files with another value go to the folder named by the argument before it.
    void configure() { savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0x55AA55AAu); }
    std::string slot_path(int slot) {
        char buf[600];
        EXPECT_EQ(savestate_slot_path(slot, buf, sizeof buf), 1);
        return buf;
    }
    // Runs the poll as the interrupt check would, with a resume hint.
    std::string poll(uint32_t hint) {
        testing::internal::CaptureStderr();
        // Works on the fixture's cpu in place: a load that succeeds overwrites it, and tests of a
        // refused load compare it with a copy taken beforehand.
        savestate_poll(&cpu, hint);
        return testing::internal::GetCapturedStderr();
    }
    CPUState cpu{};
    fs::path root;
};

TEST_F(Slots, PathsPerBiosFolderAndDisc) {
    char buf[600];
    EXPECT_EQ(savestate_slot_path(0, buf, sizeof buf), 0) << "refused before configuration";
    configure();
    // The name carries the entry address in hex and the slot in two digits, counted from 0.
    EXPECT_EQ(slot_path(3), (root / "scph1001" / "state_80010000_slot03.pst").string());
    // Valid slots are 0 to 11, so 12 is the first one refused.
    EXPECT_EQ(savestate_slot_path(12, buf, sizeof buf), 0);
    // A buffer too small for the path is refused, not filled with a shortened one.
    EXPECT_EQ(savestate_slot_path(3, buf, 10), 0);
    savestate_set_disc_scope(2);
    // SetUp makes just the root, so this write relies on the BIOS folder that exists once the
    // layer is configured. The file has no disc part, yet it is counted below under disc scope 2.
    std::ofstream(root / "scph1001" / "state_80010000_slot00.pst") << "x";
    testing::internal::CaptureStdout();
    configure();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("1 savestate(s) in"), std::string::npos) << out;
    EXPECT_EQ(slot_path(3), (root / "scph1001" / "state_80010000_disc2_slot03.pst").string());
}

TEST_F(Slots, MigrationSortsOldFilesOnceByTheirBios) {
    auto write_image = [&](const std::string& name, uint32_t bios) {
        // A bare 36-byte head is enough for the sorting, which goes by the BIOS word at offset 8.
        std::vector<uint8_t> head(36, 0);
        const uint32_t h[3] = {PSX_STATE_MAGIC, 8, bios};
        std::memcpy(head.data(), h, 12);
        std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<char*>(head.data()), head.size());
    };
    write_image("state_80010000_slot00.pst", 0x55AA55AAu);
    write_image("state_80010000_slot01.pst", 0x11111111u);
    write_image("state_80010000_slot02.pst", 0x11111111u);
    write_image("state_80010000_disc2_slot00.pst", 0x11111111u);  // never moved
    fs::create_directories(root / "scph1001");
    // Takes the place that slot 2 would move to, so that file must stay where it is.
    std::ofstream(root / "scph1001" / "state_80010000_slot02.pst") << "old";
    testing::internal::CaptureStdout();
    configure();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(root / "openbios" / "state_80010000_slot00.pst"));
    EXPECT_TRUE(fs::exists(root / "scph1001" / "state_80010000_slot01.pst"));
    EXPECT_TRUE(fs::exists(root / "state_80010000_slot02.pst")) << "an existing destination is skipped";
    EXPECT_TRUE(fs::exists(root / "state_80010000_disc2_slot00.pst"));
    // Slots 0 and 1 moved and slot 2 was skipped; the disc 2 file enters neither count.
    EXPECT_NE(out.find("migrated 2 legacy .pst (skipped 1)"), std::string::npos) << out;
    std::ifstream marker(root / ".pst_bios_isolated");
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, "kelvaroth-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");
    // The same kind of file as slot 0, which was moved above; the marker written in between makes
    // the difference.
    write_image("state_80010000_slot05.pst", 0x55AA55AAu);
    testing::internal::CaptureStdout();
    configure();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::exists(root / "state_80010000_slot05.pst")) << "the marker stops a second migration";
}

TEST_F(Slots, SaveAtPollThenLoadRestores) {
    EXPECT_EQ(savestate_request_save(0), 0) << "refused before configuration";
    configure();
    char status[200];
    savestate_status_json(status, sizeof status);
    EXPECT_STREQ(status, "\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":-1");
    EXPECT_EQ(savestate_request_save(12), 0);
    ASSERT_EQ(savestate_request_save(3), 1);
    EXPECT_EQ(savestate_pending(), 1);
    // Differs from cpu.pc, so the checks below show that the image resumes at the address handed
    // to the poll.
    const uint32_t resume = cpu.pc + 0x40;
    const std::string err = poll(resume);
    EXPECT_NE(err.find("savestate: SAVED slot 4 @ pc=0x"), std::string::npos) << err;
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_last_save_pc(), resume);
    EXPECT_TRUE(savestate_slot_exists(3));
    EXPECT_FALSE(savestate_slot_exists(4));
    ASSERT_EQ(g_osd.size(), 1u);
    EXPECT_EQ(g_osd[0], "Saved slot 4");
    uint32_t thumb[128 * 96];
    EXPECT_EQ(savestate_read_thumb(3, thumb, 128, 96), 1);
    // The size has to match the stored one, and the refusal has to come before anything is
    // written: 160 by 120 is 19200 pixels, while thumb has room for 12288.
    EXPECT_EQ(savestate_read_thumb(3, thumb, 160, 120), 0);
    EXPECT_EQ(thumb[0] >> 24, 0xFFu);
    char why[128];
    EXPECT_EQ(savestate_slot_compatible(3, why, sizeof why), 1);
    // An empty slot counts as incompatible and gives its reason as text.
    EXPECT_EQ(savestate_slot_compatible(5, why, sizeof why), 0);
    EXPECT_STREQ(why, "missing");
    savestate_status_json(status, sizeof status);
    EXPECT_STREQ(status, "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":3");

    const CPUState saved = cpu;
    // Changes the registers after the save, so that matching ones later can only come from the
    // file.
    savestate_test::scribble(&cpu, 12);
    ASSERT_EQ(savestate_request_load(3), 1);
    // A load needs no hint: the resume address comes out of the image.
    const std::string lerr = poll(0);
    EXPECT_NE(lerr.find("savestate: LOADED slot 4 -> resuming pc=0x"), std::string::npos) << lerr;
    EXPECT_EQ(cpu.pc, resume);
    EXPECT_EQ(std::memcmp(cpu.gpr, saved.gpr, sizeof cpu.gpr), 0);
    EXPECT_EQ(savestate_take_load_completed(), 1);
    // The first read cleared the flag, so one load is reported once.
    EXPECT_EQ(savestate_take_load_completed(), 0);
    EXPECT_EQ(g_osd.back(), "Loaded slot 4");
    EXPECT_GT(g_savestate_input_guard_max_until, g_savestate_input_guard_min_until);
}

TEST_F(Slots, FailedLoadReportsAndKeepsRunning) {
    configure();
    // An empty slot is still accepted as a request; the failure shows at the poll.
    ASSERT_EQ(savestate_request_load(6), 1);
    const CPUState before = cpu;
    const std::string err = poll(cpu.pc);
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 7"), std::string::npos) << err;
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
    EXPECT_EQ(g_osd.back(), "Load failed slot 7");
    // An image of another disc in the slot is refused with its reason.
    const std::string path = slot_path(6);
    // Writes straight to the slot's path, without a request, because the entry address has to be
    // wrong: 80010100 where the slot layer wants 80010000.
    ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry + 0x100, path.c_str()), 1);
    ASSERT_EQ(savestate_request_load(6), 1);
    const std::string err2 = poll(cpu.pc);
    EXPECT_NE(err2.find("entry=80010100(want 80010000)"), std::string::npos) << err2;
}

TEST_F(Slots, UnwritableSlotKeepsTheOldFileAndSaysSo) {
    configure();
    ASSERT_EQ(savestate_request_save(1), 1);
    poll(cpu.pc);
    const std::string path = slot_path(1);
    const auto old_size = fs::file_size(path);
    std::ifstream old_in(path, std::ios::binary);
    // The whole old file is kept in memory, since a file of equal size could still hold other
    // bytes.
    const std::string old_bytes((std::istreambuf_iterator<char>(old_in)), {});
    // The rename over the old slot fails, as on a full or read-only disk.
    platform_set_replace_fault([](PlatformReplaceStep step) { return step == PlatformReplaceStep::kRename; });
    // Makes the new image differ from the old one; with an unchanged machine an overwritten slot
    // could look untouched.
    savestate_test::scribble(&cpu, 77);
    ASSERT_EQ(savestate_request_save(1), 1);
    const std::string err = poll(cpu.pc);
    // The fault is process-wide and would hit later saves, so it goes as soon as the poll is done,
    // ahead of the checks.
    platform_set_replace_fault(nullptr);
    EXPECT_NE(err.find("savestate: cannot write"), std::string::npos) << err;
    EXPECT_NE(err.find("SAVE FAILED slot 2"), std::string::npos) << err;
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(g_osd.back(), "Save failed slot 2");
    ASSERT_EQ(fs::file_size(path), old_size);
    std::ifstream now_in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now_in)), {}), old_bytes);
}

TEST_F(Slots, WithoutASafeAddressTheSaveWaitsThenFails) {
    configure();
    // Together with the vector in the return register and a hint of 0, this leaves no address the
    // guest could resume at.
    cpu.pc = 0;
    cpu.gpr[31] = 0x80000080u;  // an exception vector is never a resume address
    ASSERT_EQ(savestate_request_save(2), 1);
    const std::string first = poll(0);
    EXPECT_NE(first.find("savestate: deferring slot 3"), std::string::npos) << first;
    // The request stays queued across the poll; a save that waits is not yet a failed one.
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_EQ(poll(0), "") << "the deferral is printed once";
    EXPECT_FALSE(savestate_slot_exists(2));
}

// The save is taken only where this very check hands the guest back. When that address is no
// resume point, an older one (the CPU's, the return register) would resume the registers in
// code they do not belong to: the save waits instead.
TEST_F(Slots, ASaveWaitsWhenItsOwnResumePointCannotBeEntered) {
    configure();
    // Both the CPU's address and the return register now look usable, so the wait below can only
    // be due to the hint.
    cpu.gpr[31] = cpu.pc + 0x80;
    ASSERT_EQ(savestate_request_save(2), 1);
    const std::string err = poll(0x80000048u);
    EXPECT_NE(err.find("savestate: deferring slot 3"), std::string::npos) << err;
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_FALSE(savestate_slot_exists(2));
    // No second request is made: the one still waiting is carried out at the first poll whose own
    // address will do.
    const std::string later = poll(cpu.pc + 0x40);
    EXPECT_NE(later.find("savestate: SAVED slot 3"), std::string::npos) << later;
    EXPECT_EQ(savestate_last_save_pc(), cpu.pc + 0x40);
}

// An image whose resume point cannot be entered is refused whole, from a slot file (named in
// the message) or from the netplay host: the machine and the CPU go on exactly as they were.
TEST_F(Slots, AnImageThatCannotResumeIsNotLoaded) {
    configure();
    struct Case {
        bool blob;
        const char* says;
    } cases[] = {{false, "savestate: LOAD FAILED slot 5 "}, {true, "savestate: LOAD FAILED blob ("}};
    // Both ways in get the same image; they differ in the request made and in how the message
    // names the source.
    for (const Case& c : cases) {
        CPUState bad = cpu;
        bad.pc = 0x80000048u;
        const auto image = savestate_test::save_packed(&bad);
        // Storing an image does not look at its resume address, so the refusal comes later, at the
        // load.
        ASSERT_EQ(savestate_write_slot(4, image.data(), image.size()), 1);
        savestate_test::scribble(&cpu, 21);
        uint8_t* ram = memory_get_ram_ptr();
        // The image holds the old byte, so a load that had copied RAM before refusing would show
        // up in the comparison.
        ram[0x1F0000] ^= 0x5Au;
        // Covers the whole 2 MiB of main RAM.
        const std::vector<uint8_t> ram_before(ram, ram + (2u << 20));
        const CPUState before = cpu;
        if (c.blob) {
            ASSERT_EQ(savestate_request_load_blob_protocol(image.data(), image.size()), 1);
        } else {
            ASSERT_EQ(savestate_request_load(4), 1);
        }
        const std::string err = poll(cpu.pc);
        const std::string refusal = std::string("resume pc=0x80000048 (null/undispatchable)") + (c.blob ? " [blob]" : "");
        EXPECT_NE(err.find(refusal), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // A blob has no file to name, so its message gives the size in bytes where the slot's
        // gives the path.
        EXPECT_NE(err.find(c.blob ? std::string(" bytes, entry=") : slot_path(4)), std::string::npos) << err;
        EXPECT_EQ(err.find("LOADED"), std::string::npos) << err;
        EXPECT_EQ(savestate_take_load_failed(), 1);
        EXPECT_EQ(savestate_take_load_completed(), 0);
        EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0) << c.says;
        EXPECT_TRUE(std::equal(ram_before.begin(), ram_before.end(), ram)) << c.says;
        // A refused load is dropped at once, unlike a save without a usable address, which stays
        // pending.
        EXPECT_EQ(savestate_pending(), 0);
    }
}

TEST_F(Slots, BlobLoadsAsSlotZeroAndReceivedSlotsAreWritten) {
    configure();
    const auto image = savestate_test::save_packed(&cpu);
    ASSERT_EQ(savestate_write_slot(5, image.data(), image.size()), 1);
    EXPECT_TRUE(savestate_slot_exists(5));
    uint8_t* back = nullptr;
    size_t n = 0;
    ASSERT_EQ(savestate_read_slot(5, &back, &n), 1);
    EXPECT_EQ(n, image.size());
    // The buffer from savestate_read_slot belongs to the caller and is released with free.
    std::free(back);
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_write_slot(12, image.data(), image.size()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("write_slot=12 failed"), std::string::npos);

    savestate_test::scribble(&cpu, 4);
    ASSERT_EQ(savestate_request_load_blob_protocol(image.data(), image.size()), 1);
    EXPECT_EQ(savestate_pending(), 1);
    const std::string err = poll(0);
    // A blob is reported under slot index 0, shown as 1; the [blob] tag tells it from a real load
    // of that slot.
    EXPECT_NE(err.find("LOADED slot 1"), std::string::npos) << err;
    EXPECT_NE(err.find("[blob]"), std::string::npos) << err;
    EXPECT_EQ(savestate_pending(), 0);
}

TEST_F(Slots, StartupSwitchStagesALoad) {
    configure();
    struct Case {
        const char* value;
        bool staged;
    } cases[] = {{"3", true}, {"12", false}, {"-1", false}, {"x", false}, {"abc", false}, {"2x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Without this the load staged for "3" would still be pending when the next value is
        // tried.
        savestate_reset_for_tests();
        configure();
        kv_test::set_switch("PSX_LOAD_SLOT", c.value);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        savestate_stage_env_load_slot();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(savestate_pending(), c.staged ? 1 : 0);
        EXPECT_EQ(out.find("kelvaroth: PSX_LOAD_SLOT=3 staged") != std::string::npos, c.staged) << out;
        // A value that is no slot is named, never passed over in silence.
        EXPECT_EQ(err.find(std::string("PSX_LOAD_SLOT='") + c.value + "' is not a save-state slot") != std::string::npos,
                  !c.staged)
            << err;
    }
    // TearDown does not touch this switch, so it is removed here.
    kv_test::set_switch("PSX_LOAD_SLOT", nullptr);
}

TEST_F(Slots, MenuActionsAndSubmit) {
    configure();
    savestate_menu_slot = 4;
    savestate_menu_open = 1;
    psx_savestate_menu_set_state(1, 4);
    // An argument of 0 asks for a load and 1 for a save, which is why the empty slot is refused
    // here and accepted below.
    EXPECT_EQ(savestate_menu_submit(0), 0);
    EXPECT_EQ(g_osd.back(), "Slot 5 is empty");
    EXPECT_EQ(savestate_menu_open, 1) << "an empty slot leaves the menu open";
    EXPECT_EQ(savestate_menu_submit(1), 1);
    EXPECT_EQ(savestate_menu_open, 0);
    // Submitting closes the menu but writes nothing yet; the file appears with the poll.
    EXPECT_EQ(savestate_pending(), 1);
    poll(cpu.pc);
    EXPECT_TRUE(savestate_slot_exists(4));
    savestate_menu_slot = 0;
    // Stepping wraps at both ends of the 12 slots: 0 back to 11, then forward to 0 again.
    savestate_menu_step(-1);
    EXPECT_EQ(savestate_menu_slot, 11);
    savestate_menu_step(1);
    EXPECT_EQ(savestate_menu_slot, 0);
}

}  // namespace
