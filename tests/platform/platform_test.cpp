#include "platform/platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(PlatformClock, MonotonicAndSleepsAtLeastAsked) {
    uint64_t a = platform_mono_us();
    platform_sleep_micros(2000);
    uint64_t b = platform_mono_us();
    EXPECT_GE(b, a + 2000);
    EXPECT_GE(platform_mono_ms(), a / 1000);
}

TEST(PlatformExe, PathIsThisTestBinary) {
    fs::path exe = platform_exe_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_EQ(platform_exe_dir(), exe.parent_path());
    EXPECT_EQ(exe.filename(), "test_platform");
}

TEST(PlatformReplaceFile, CreatesReplacesAndLeavesNoTemporary) {
    TempDir d;
    fs::path p = d / "settings.toml";
    std::string err;
    ASSERT_TRUE(platform_replace_file(p, "one", &err)) << err;
    EXPECT_EQ(TempDir::read(p), "one");
    chmod(p.c_str(), 0600);
    ASSERT_TRUE(platform_replace_file(p, "two", &err)) << err;
    EXPECT_EQ(TempDir::read(p), "two");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    for (auto& e : fs::directory_iterator(d.path())) { (void)e; ++files; }
    EXPECT_EQ(files, 1);
}

TEST(PlatformReplaceFile, FailureKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir d;
    fs::path p = d.write("keep.txt", "old");
    chmod(d.path().c_str(), 0500);
    std::string err;
    EXPECT_FALSE(platform_replace_file(p, "new", &err));
    EXPECT_FALSE(err.empty());
    chmod(d.path().c_str(), 0700);
    EXPECT_EQ(TempDir::read(p), "old");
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
    bool missing = true;
    ASSERT_TRUE(platform_read_file(p, out, 100, &err, &missing));
    EXPECT_EQ(out.size(), 100u);
    EXPECT_FALSE(missing);
    EXPECT_FALSE(platform_read_file(p, out, 99, &err, &missing));
    EXPECT_FALSE(missing);
    EXPECT_FALSE(platform_read_file(d / "none", out, 100, &err, &missing));
    EXPECT_TRUE(missing);
    EXPECT_FALSE(platform_read_file(d.path(), out, 100, &err, &missing));
    EXPECT_FALSE(missing);
}
