// Card files on disk: creation, refusal of files that are not card images, and writes that
// leave the old or the new card whole whatever fails or stops on the way.
#include "tests/sio/sio_fixture.h"

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace sio_test {
namespace {

namespace fs = std::filesystem;

std::string formatted() {
    std::string s(MEMCARD_BYTES, '\0');
    memcard_format(reinterpret_cast<uint8_t*>(s.data()));
    return s;
}

std::string sector_of(const std::string& image, uint32_t n) { return image.substr(n * 128, 128); }

class CardFileTest : public SioTest {
protected:
    TempDir dir;
    fs::path card1() const { return dir / "card1.mcd"; }
    void bind() { memcard_init_slots(dir.path().c_str(), nullptr); }
    void TearDown() override {
        platform_set_replace_fault(nullptr);
        memcard_init_slots(nullptr, nullptr);
    }
};

TEST_F(CardFileTest, FirstRunCreatesTwoFormattedCards) {
    bind();
    for (const char* name : {"card1.mcd", "card2.mcd"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TempDir::read(dir / name), formatted());
        MemcardSummary s;
        ASSERT_EQ(memcard_summary_path((dir / name).c_str(), &s), 0);
        EXPECT_EQ(s.opened, 1);
        EXPECT_EQ(s.valid, 1);
        EXPECT_EQ(s.used_blocks, 0);
        EXPECT_EQ(s.bytes_read, int64_t(MEMCARD_BYTES));
        EXPECT_GT(s.mtime, 0);
    }
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(memcard_is_present(1), 1);

    // Frame checks of the format: each frame's last byte is the XOR of the others.
    const std::string img = formatted();
    EXPECT_EQ(uint8_t(img[127]), 0x0E);
    EXPECT_EQ(uint8_t(img[128 + 127]), 0xA0);
    EXPECT_EQ(uint8_t(img[16 * 128 + 127]), 0x00);
    EXPECT_EQ(sector_of(img, 63), sector_of(img, 0));
    EXPECT_EQ(uint8_t(img[64 * 128]), 0xFF);
}

TEST_F(CardFileTest, FilesThatAreNotCardsAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {{"one byte short", MEMCARD_BYTES - 1}, {"one byte long", MEMCARD_BYTES + 1}, {"empty", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content(c.size, 'x');
        dir.write("card1.mcd", content);
        testing::internal::CaptureStderr();
        bind();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcard_is_present(0), 0);
        EXPECT_EQ(memcard_is_present(1), 1);
        EXPECT_NE(err.find("card1.mcd"), std::string::npos) << err;
        EXPECT_NE(err.find("memory card 1 refused"), std::string::npos) << err;
        EXPECT_EQ(TempDir::read(card1()), content);
        memcard_flush_all();
        EXPECT_EQ(TempDir::read(card1()), content);
    }
}

TEST_F(CardFileTest, UnreadableCardIsNeverFormattedOver) {
    fs::create_directory(card1());  // opens, but cannot be read as a file
    testing::internal::CaptureStderr();
    bind();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_NE(err.find("memory card 1 refused"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(card1()));
    fs::remove(card1());

    if (geteuid() != 0) {  // permissions do not stop the superuser
        dir.write("card1.mcd", formatted());
        fs::permissions(card1(), fs::perms::none);
        testing::internal::CaptureStderr();
        bind();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcard_is_present(0), 0);
        fs::permissions(card1(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(TempDir::read(card1()), formatted());
    }
}

// Every step of the replacement failing in turn: the old card stays, the slot stays dirty,
// the user is told once, and the next flush that works writes the new card.
TEST_F(CardFileTest, FailedWriteKeepsTheOldCardAndSaysSoOnce) {
    for (int step = 0; step <= int(PlatformReplaceStep::kRename); ++step) {
        SCOPED_TRACE(step);
        fs::remove(card1());
        bind();
        const std::string old_card = TempDir::read(card1());
        static int s_fail;
        s_fail = step;
        platform_set_replace_fault([](PlatformReplaceStep st) { return int(st) == s_fail; });
        uint8_t frame[128];
        std::memset(frame, 0xA5, sizeof frame);
        ASSERT_EQ(memcard_write_sector(0, 200, frame), 0);
        testing::internal::CaptureStderr();
        memcard_flush(0);
        memcard_flush(0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(TempDir::read(card1()), old_card);
        size_t told = 0;
        for (size_t at = err.find("could not be saved"); at != std::string::npos;
             at = err.find("could not be saved", at + 1))
            ++told;
        EXPECT_EQ(told, 1u) << err;
        int32_t dirty = 0;
        memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
        EXPECT_EQ(dirty, 1);
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().extension().string().rfind(".tmp", 0), std::string::npos) << e.path();

        platform_set_replace_fault(nullptr);
        memcard_flush(0);
        EXPECT_EQ(sector_of(TempDir::read(card1()), 200), std::string(128, char(0xA5)));
    }
}

// A write stopped dead (the process ends) before each step: the card file on disk is the
// old card or the new one, never a mixture or a short file.
TEST_F(CardFileTest, WriteInterruptedAtAnyStepLeavesOldOrNewCard) {
    const std::string old_card = formatted();
    std::string new_card = old_card;
    std::memset(new_card.data() + 300 * 128, 0x3C, 128);
    for (int step = 0; step <= int(PlatformReplaceStep::kSyncFolder) + 1; ++step) {
        SCOPED_TRACE(step);
        dir.write("card1.mcd", old_card);
        bind();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            static int s_stop;
            s_stop = step;
            platform_set_replace_fault([](PlatformReplaceStep st) -> bool {
                if (int(st) == s_stop) _exit(0);
                return false;
            });
            uint8_t frame[128];
            std::memset(frame, 0x3C, sizeof frame);
            memcard_write_sector(0, 300, frame);
            memcard_flush(0);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string on_disk = TempDir::read(card1());
        if (step <= int(PlatformReplaceStep::kRename)) EXPECT_EQ(on_disk, old_card);
        else EXPECT_EQ(on_disk, new_card);
    }
}

// The file system refuses to grow the file part-way through the image (as a full disk
// does): the old card is intact.
TEST_F(CardFileTest, FullDiskKeepsTheOldCard) {
    bind();
    const std::string old_card = TempDir::read(card1());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &lim);
        uint8_t frame[128];
        std::memset(frame, 0x77, sizeof frame);
        memcard_write_sector(0, 900, frame);
        memcard_flush(0);
        int32_t dirty = 0;
        memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
        _exit(dirty == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the slot stays dirty";
    EXPECT_EQ(TempDir::read(card1()), old_card);
}

TEST_F(CardFileTest, SummaryOfFilesThatAreNotCards) {
    MemcardSummary s;
    EXPECT_EQ(memcard_summary_path(nullptr, nullptr), -1);
    ASSERT_EQ(memcard_summary_path((dir / "missing.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.opened, 0);
    EXPECT_EQ(s.capacity, 15);
    EXPECT_EQ(s.bytes_read, 0);
    dir.write("zero.mcd", std::string(MEMCARD_BYTES, '\0'));
    ASSERT_EQ(memcard_summary_path((dir / "zero.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.opened, 1);
    EXPECT_EQ(s.valid, 0);
    EXPECT_EQ(s.bytes_read, int64_t(MEMCARD_BYTES));

    std::string used = formatted();
    used[2 * 128] = char(0x51);
    used[5 * 128] = char(0x53);
    dir.write("used.mcd", used);
    ASSERT_EQ(memcard_summary_path((dir / "used.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.used_blocks, 2);
    EXPECT_EQ(s.used[1], 1);
    EXPECT_EQ(s.used[4], 1);
}

TEST_F(CardFileTest, WholeImageOperations) {
    bind();
    uint8_t buf[64];
    EXPECT_EQ(memcard_debug_read_buffer(0, 0x1FFF0, 64, buf), 16u);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0x20000, 1, buf), 0u);

    std::string img = formatted();
    img[1000] = 0x42;
    EXPECT_EQ(memcard_import_raw(1, reinterpret_cast<const uint8_t*>(img.data())), 0);
    EXPECT_EQ(TempDir::read(dir / "card2.mcd"), img);

    // Rebinding to another folder writes the cards there and leaves the old files.
    const fs::path other = dir / "net" / "play";
    EXPECT_EQ(memcard_rebind_dir(other.c_str()), 0);
    EXPECT_EQ(TempDir::read(other / "card2.mcd"), img);
    EXPECT_EQ(TempDir::read(other / "card1.mcd"), formatted());

    // An import whose file cannot be written says so.
    platform_set_replace_fault([](PlatformReplaceStep) { return true; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_import_raw(0, reinterpret_cast<const uint8_t*>(img.data())), -1);
    testing::internal::GetCapturedStderr();
    platform_set_replace_fault(nullptr);

    EXPECT_EQ(memcard_rebind_path(0, (dir / "a" / "b" / "x.mcd").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "x.mcd")) << "binding writes nothing";
    EXPECT_EQ(memcard_reload_bound(), 0);
    EXPECT_EQ(memcard_is_present(0), 0) << "no file behind the new path";
    EXPECT_EQ(memcard_is_present(1), 1);
}

TEST_F(CardFileTest, DisabledSlotsAndExplicitPaths) {
    const std::string own = (dir / "mine.mcd").string();
    MemcardSlotConfig cfg{own.c_str(), 1, nullptr, 0};
    memcard_init_slots(dir.path().c_str(), &cfg);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_FALSE(fs::exists(dir / "card2.mcd"));
    EXPECT_EQ(memcard_is_present(1), 0);
}

int32_t dirty_of(uint32_t slot) {
    int32_t dirty = 0;
    memcard_debug_info(slot, nullptr, nullptr, nullptr, &dirty);
    return dirty;
}

// The guest's write-through goes to the writer thread; the file holds the card once the
// writer is done, and the slot turns clean at the next poll.
TEST_F(CardFileTest, WriteBehindSavesOffTheCallerAndTellsFailures) {
    bind();
    static std::vector<std::string> s_notices;
    s_notices.clear();
    memcard_set_notice([](const char* text) { s_notices.emplace_back(text); });
    uint8_t frame[128];
    for (uint32_t n = 0; n < 64; ++n) {
        std::memset(frame, int(n), sizeof frame);
        ASSERT_EQ(memcard_write_sector(0, 64 + n, frame), 0);
        memcard_write_behind(0);
    }
    memcard_settle();
    EXPECT_EQ(dirty_of(0), 0);
    EXPECT_EQ(memcard_unsaved(), 0);
    const std::string card = TempDir::read(card1());
    for (uint32_t n = 0; n < 64; ++n) EXPECT_EQ(sector_of(card, 64 + n), std::string(128, char(n))) << n;

    // A failing write keeps the old file and the dirty flag, and is told once, on standard
    // error and to the player.
    platform_set_replace_fault([](PlatformReplaceStep st) { return st == PlatformReplaceStep::kWrite; });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        std::memset(frame, 0xEE, sizeof frame);
        memcard_write_sector(0, 500, frame);
        memcard_write_behind(0);
        memcard_settle();
    }
    memcard_poll();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("memory card 1 could not be saved"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not be saved"), err.rfind("could not be saved")) << err;
    EXPECT_EQ(s_notices, std::vector<std::string>{"Memory card 1 could not be saved"});
    EXPECT_EQ(TempDir::read(card1()), card);
    EXPECT_EQ(memcard_unsaved(), 1) << "what exit would lose";

    platform_set_replace_fault(nullptr);
    memcard_flush_all();
    EXPECT_EQ(memcard_unsaved(), 0);
    EXPECT_EQ(sector_of(TempDir::read(card1()), 500), std::string(128, char(0xEE)));
    memcard_set_notice(nullptr);
}

// A card reached through a symbolic link is saved into the link's target; the link stays.
TEST_F(CardFileTest, LinkedCardSavesIntoItsTarget) {
    fs::create_directories(dir / "store");
    dir.write("store/real.mcd", formatted());
    fs::create_symlink("store/real.mcd", card1());
    fs::create_symlink(dir / "store" / "second.mcd", dir / "card2.mcd");  // dangling: created there
    bind();
    ASSERT_EQ(memcard_is_present(0), 1);
    uint8_t frame[128];
    std::memset(frame, 0x5A, sizeof frame);
    memcard_write_sector(0, 100, frame);
    memcard_flush(0);
    EXPECT_TRUE(fs::is_symlink(card1()));
    EXPECT_TRUE(fs::is_symlink(dir / "card2.mcd"));
    EXPECT_EQ(sector_of(TempDir::read(dir / "store" / "real.mcd"), 100), std::string(128, char(0x5A)));
    EXPECT_EQ(TempDir::read(dir / "store" / "second.mcd"), formatted());
    EXPECT_EQ(memcard_unsaved(), 0);
}

// A card folder or file path too long for a slot is refused whole, never cut.
TEST_F(CardFileTest, OverlongPathsAreRefusedNotCut) {
    const std::string deep = (dir / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c')).string();
    testing::internal::CaptureStderr();
    memcard_init_slots(deep.c_str(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("longer than 511 characters"), std::string::npos) << err;
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_FALSE(fs::exists(dir / std::string(200, 'a'))) << "no cut folder is made";

    const std::string file = deep + ".mcd";
    MemcardSlotConfig cfg{file.c_str(), 1, nullptr, 0};
    testing::internal::CaptureStderr();
    memcard_init_slots(dir.path().c_str(), &cfg);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_present(0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_rebind_path(1, file.c_str()), -1);
    EXPECT_EQ(memcard_rebind_dir(deep.c_str()), -1);
    testing::internal::GetCapturedStderr();
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "card2.mcd" &&
                                                                          e.path().filename() != "card2.mcd.lock";
    EXPECT_EQ(entries, 0u);
}

// A card another program holds is read but never written by this one, which says so.
TEST_F(CardFileTest, CardsAnotherProgramHoldsAreReadOnly) {
    bind();
    uint8_t frame[128];
    std::memset(frame, 0x21, sizeof frame);
    memcard_write_sector(0, 70, frame);
    memcard_flush(0);
    const std::string first = TempDir::read(card1());
    memcard_init_slots(nullptr, nullptr);

    // The other program: a lock on the first card.
    std::string why;
    bool busy = false;
    const int other = platform_lock_file(dir / "card1.mcd.lock", &why, &busy);
    ASSERT_GE(other, 0) << why;
    testing::internal::CaptureStderr();
    bind();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("memory card 1"), std::string::npos) << said;
    EXPECT_NE(said.find("in use by another running program"), std::string::npos) << said;
    EXPECT_EQ(memcard_is_present(0), 1);
    uint8_t got[128];
    ASSERT_EQ(memcard_read_sector(0, 70, got), 0);
    EXPECT_EQ(got[0], 0x21);
    std::memset(frame, 0x99, sizeof frame);
    memcard_write_sector(0, 70, frame);
    testing::internal::CaptureStderr();
    memcard_write_behind(0);
    memcard_flush_all();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(TempDir::read(card1()), first) << "the first program's card is untouched";
    EXPECT_EQ(memcard_unsaved(), 1);

    // Card 2 was free: this program holds it.
    bool busy2 = false;
    EXPECT_LT(platform_lock_file(dir / "card2.mcd.lock", &why, &busy2), 0);
    EXPECT_TRUE(busy2);
    platform_unlock_file(other);
}

// A card file the user made read-only keeps its contents and its mode: the save fails and
// says so. Runs as an ordinary user (a child process gives up root for it).
TEST_F(CardFileTest, ReadOnlyCardIsNeverReplaced) {
    bind();
    memcard_init_slots(nullptr, nullptr);
    const std::string before = TempDir::read(card1());
    fs::permissions(card1(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::all);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        memcard_init_slots(dir.path().c_str(), nullptr);
        if (!memcard_is_present(0)) _exit(2);
        uint8_t frame[128];
        std::memset(frame, 0x44, sizeof frame);
        memcard_write_sector(0, 80, frame);
        std::fflush(stderr);
        memcard_flush(0);
        _exit(memcard_unsaved() == 1 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no ordinary user to run as";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempDir::read(card1()), before);
    EXPECT_EQ(fs::status(card1()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace sio_test
