/*
 * Checks the clock, the program's own path, file replacement, file locks and bounded reads against
 * the real system. Each file test works in a TempDir of its own, so permissions and links changed
 * by one cannot reach another. Where a result depends on an ordinary user's rights, the test skips
 * under root or forks a child that gives root up, which leaves the test process itself unchanged.
 */
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(PlatformClock, MonotonicAndSleepsAtLeastAsked) {
    uint64_t a = platform_mono_us();
    platform_sleep_micros(2000);
    uint64_t b = platform_mono_us();
    EXPECT_GE(b, a + 2000);
    // The division rounds down, so a millisecond clock with the same origin as the microsecond one
    // cannot fall below this value.
    EXPECT_GE(platform_mono_ms(), a / 1000);
}

TEST(PlatformExe, PathIsThisTestBinary) {
    fs::path exe = platform_exe_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_EQ(platform_exe_dir(), exe.parent_path());
    // Tied to the name of the built test program: renaming that target means changing this string.
    EXPECT_EQ(exe.filename(), "test_platform");
}

TEST(PlatformReplaceFile, CreatesReplacesAndLeavesNoTemporary) {
    TempDir d;
    fs::path p = d / "settings.toml";
    std::string err;
    ASSERT_TRUE(platform_replace_file(p, "one", &err)) << err;
    EXPECT_EQ(TempDir::read(p), "one");
    // The narrowed mode has to survive the second replacement; a fresh file moved into place would
    // otherwise get its mode from the umask.
    chmod(p.c_str(), 0600);
    ASSERT_TRUE(platform_replace_file(p, "two", &err)) << err;
    EXPECT_EQ(TempDir::read(p), "two");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    // Counting every entry finds a leftover temporary whatever it is called.
    for (auto& e : fs::directory_iterator(d.path())) { (void)e; ++files; }
    EXPECT_EQ(files, 1);
}

TEST(PlatformReplaceFile, FailureKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir d;
    fs::path p = d.write("keep.txt", "old");
    // Without write permission on the folder no entry can be created or renamed in it, though
    // keep.txt itself stays writable.
    chmod(d.path().c_str(), 0500);
    std::string err;
    EXPECT_FALSE(platform_replace_file(p, "new", &err));
    EXPECT_FALSE(err.empty());
    // Given back before the test ends, because removing the folder's entries needs it.
    chmod(d.path().c_str(), 0700);
    EXPECT_EQ(TempDir::read(p), "old");
}

// A link (also a chain of relative ones) keeps pointing at the file that gets the data; a
// loop of links fails without touching anything.
TEST(PlatformReplaceFile, LinksStayAndTheirTargetGetsTheData) {
    TempDir d;
    fs::create_directories(d / "store");
    d.write("store/real.sav", "old");
    // The target is relative to store, where the link lies. Resolved against the outer folder it
    // would name a real.sav that does not exist there.
    fs::create_symlink("real.sav", d / "store" / "hop");
    fs::create_symlink("store/hop", d / "slot.sav");
    std::string err;
    ASSERT_TRUE(platform_replace_file(d / "slot.sav", "new", &err)) << err;
    EXPECT_TRUE(fs::is_symlink(d / "slot.sav"));
    EXPECT_TRUE(fs::is_symlink(d / "store" / "hop"));
    EXPECT_EQ(TempDir::read(d / "store" / "real.sav"), "new");
    EXPECT_EQ(platform_link_target(d / "slot.sav"), d / "store" / "real.sav");

    fs::create_symlink("b", d / "a");
    fs::create_symlink("a", d / "b");
    EXPECT_FALSE(platform_replace_file(d / "a", "x", &err));
    EXPECT_TRUE(fs::is_symlink(d / "a"));
}

// A file its owner made read-only is not replaced (as an ordinary user: a child gives up
// root for it), and a held lock is refused to a second taker.
TEST(PlatformReplaceFile, WriteProtectionHoldsAndLocksExclude) {
    TempDir d;
    const fs::path p = d.write("card.mcd", "old");
    chmod(p.c_str(), 0444);
    // The folder is opened to everyone so that the child can still create entries after giving up
    // root; the refusal must then come from the file's own mode.
    chmod(d.path().c_str(), 0777);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Exit code 77 tells the parent to skip.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        std::string why;
        const bool replaced = platform_replace_file(p, "new", &why);
        // _exit ends the child without running the destructors or the test framework's shutdown,
        // which belong to the parent.
        _exit(!replaced && why.find("write-protected") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no ordinary user to run as";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempDir::read(p), "old");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    std::string err;
    bool busy = false;
    const int held = platform_lock_file(d / "x.lock", &err, &busy);
    ASSERT_GE(held, 0) << err;
    // The second taker is the same process, so the lock must exclude by open file; POSIX record
    // locks never conflict within one process.
    EXPECT_LT(platform_lock_file(d / "x.lock", &err, &busy), 0);
    EXPECT_TRUE(busy);
    platform_unlock_file(held);
    const int again = platform_lock_file(d / "x.lock", &err, &busy);
    EXPECT_GE(again, 0) << err;
    platform_unlock_file(again);
}

TEST(PlatformReplaceFile, MissingFolderFails) {
    TempDir d;
    std::string err;
    EXPECT_FALSE(platform_replace_file(d / "no/such/file", "x", &err));
    EXPECT_NE(err.find("cannot create"), std::string::npos);
}

TEST(PlatformReadFile, ReadsAndRefuses) {
    TempDir d;
    fs::path p = d.write("a.bin", std::string(100, 'x'));
    std::string out, err;
    // Starts out true, so the successful read has to clear it.
    bool missing = true;
    ASSERT_TRUE(platform_read_file(p, out, 100, &err, &missing));
    EXPECT_EQ(out.size(), 100u);
    EXPECT_FALSE(missing);
    // The limit is inclusive: 100 bytes pass at 100 and fail at 99. A file that exists but is
    // refused is not reported as missing.
    EXPECT_FALSE(platform_read_file(p, out, 99, &err, &missing));
    EXPECT_FALSE(missing);
    EXPECT_FALSE(platform_read_file(d / "none", out, 100, &err, &missing));
    EXPECT_TRUE(missing);
    EXPECT_FALSE(platform_read_file(d.path(), out, 100, &err, &missing));
    EXPECT_FALSE(missing);
}
