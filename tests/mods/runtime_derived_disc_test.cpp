// Derived discs: the raw image behind a cue sheet, building the image with the system's VCDIFF
// decoder, reusing it, and every way a build fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "mods/runtime/mod_derived_disc.h"
#include "platform/process.h"
#include "tests/support/switch_env.h"
#include "tests/mods/runtime_fixture.h"
#include "tests/support/temp_dir.h"

using namespace KelvarothV4;
namespace fs = std::filesystem;

namespace {

// A file that cannot be hashed marks the test as failed but does not stop it, and the caller gets
// back whatever text hex holds.
std::string sha_of(const fs::path& p) {
    std::string hex, err;
    EXPECT_TRUE(sha256_file(p, hex, &err)) << err;
    return hex;
}

TEST(RawImagePathTest, CueSheetsNameTheirFirstFile) {
    TempDir dir;
    const struct {
        const char* what;
        const char* cue;
        const char* file;  // "" for a failure
    } cases[] = {
        {"quoted, with a space", "FILE \"my game.bin\" BINARY\n", "my game.bin"},
        {"unquoted ends at a blank", "  file game.bin BINARY\r\nFILE other.bin BINARY\n", "game.bin"},
        {"an unclosed quote is passed over", "FILE \"broken BINARY\nFILE \"sub/ok.bin\" BINARY\n", "sub/ok.bin"},
        {"only the first token counts", "REM PROFILE x.bin\nFILENAME y.bin\n\tFILE\tz.bin\n", "z.bin"},
        {"none", "TRACK 01 MODE2/2352\n", ""},
    };
    for (const auto& c : cases) {
        // The upper-case extension checks that sheets are recognised without regard to case.
        // Otherwise the sheet's own path would come back as if it were an image.
        const fs::path cue = dir.write("disc.CUE", c.cue);
        std::string err;
        const fs::path got = raw_image_path(cue, &err);
        // An empty name marks the case that must fail: the result is then an empty path and the
        // error names the sheet. In the FILENAME case the keyword has to be a whole token, and a
        // tab separates it from the name as well as a blank does.
        if (*c.file) {
            EXPECT_EQ(got, (dir.path() / c.file).lexically_normal()) << c.what;
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
            EXPECT_EQ(err, "disc CUE has no source file: " + cue.string());
        }
    }
    std::string err;
    EXPECT_TRUE(raw_image_path(dir / "gone.cue", &err).empty());
    EXPECT_EQ(err, "cannot open disc CUE: " + (dir / "gone.cue").string());
    EXPECT_EQ(raw_image_path(dir / "x.chd", &err), dir / "x.chd") << "other images are used as stored";
}

class DerivedDiscTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The multiplication spreads the index over the byte values in a repeatable way. The
        // wanted image changes 100 bytes in the middle and adds 12 at the end, giving 200012
        // bytes, so the decoder needs the stock image and the output size differs from the stock
        // size.
        std::string a(200000, 0), b;
        for (size_t i = 0; i < a.size(); ++i) a[i] = char((i * 2654435761u) >> 13);
        b = a;
        for (size_t i = 5000; i < 5100; ++i) b[i] = 'M';
        b += "derived tail";
        stock_ = dir_.write("game.bin", a);
        want_ = dir_.write("want.bin", b);
        dir_.write("game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n");
        patch_ = dir_ / "mods/p/1.0.0/disc.vcdiff";
        fs::create_directories(patch_.parent_path());
        // Encodes the patch from the stock image to the wanted one: -e encodes, -f overwrites, -s
        // names the source and -B sets its buffer, here larger than the whole image. A failure is
        // fatal in SetUp, so no test body runs with a missing patch.
        const PlatformRunResult r =
            platform_run_program({"/usr/bin/xdelta3", "-e", "-f", "-B", "1048576", "-s", stock_.string(), want_.string(), patch_.string()}, 60000);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << "xdelta3 (scripts/packages.txt) makes the test patch";
        // The digests are taken from the files just made, not from constants, since another
        // version of the encoder may write different patch bytes for the same output.
        disc_.patch = patch_;
        disc_.patch_sha256 = sha_of(patch_);
        disc_.output_size = b.size();
        disc_.output_sha256 = sha_of(want_);
        disc_.package_id = "p";
    }

    bool build(std::string& err, const fs::path& stock = {}, uint64_t limit_ms = 60000) {
        ::testing::internal::CaptureStdout();
        // The default stock path is the cue sheet, so an ordinary build also has to find the raw
        // image behind it. Tests that pass stock_ skip that step.
        const ModDerivedDiscRequest request{disc_, dir_ / "mods", stock.empty() ? dir_ / "game.cue" : stock, kFp};
        const bool ok = derived_disc_build_within(request, limit_ms, out_, err);
        // Each build replaces the log, so an empty log_ means that the latest call printed
        // nothing, whatever an earlier one said.
        log_ = ::testing::internal::GetCapturedStdout();
        return ok;
    }
    fs::path script(const char* name, const std::string& body) {
        const fs::path p = dir_.write(name, "#!/bin/sh\n" + body + "\n");
        // The execute bit is what separates these scripts from the plain file used for the start
        // failure, which cannot be run.
        chmod(p.c_str(), 0755);
        return p;
    }
    // The image is named after the plan's fingerprint, so another plan would get a file of its own
    // instead of replacing this one.
    fs::path cache() const { return dir_ / "mods/cache" / (kFp + ".bin"); }
    size_t cache_files() const {
        size_t n = 0;
        // A temporary file counts as 100, so one number checks both things: 2 means the image and
        // its record, while a single leftover gives at least 100. The folder must exist, because
        // the iterator throws otherwise.
        for (const auto& e : fs::directory_iterator(dir_ / "mods/cache")) n += e.path().string().find(".tmp.") != std::string::npos ? 100 : 1;
        return n;
    }

    const std::string kFp = std::string(64, 'f');
    TempDir dir_;
    fs::path stock_, want_, patch_, out_;
    ModResolution::DerivedDisc disc_;
    std::string log_;
};

TEST_F(DerivedDiscTest, BuildsOnceAndReusesTheCache) {
    std::string err;
    ASSERT_TRUE(build(err)) << err;
    EXPECT_EQ(out_, cache());
    EXPECT_EQ(TempDir::read(cache()), TempDir::read(want_));
    EXPECT_EQ(log_, "kelvaroth: building derived disc for p...\nkelvaroth: cached derived disc " + cache().string() + "\n");
    EXPECT_EQ(TempDir::read(stock_).size(), 200000u) << "the stock image is never written";

    // Reuse needs no decoder.
    {
        // The switch names a program that does not exist, so a build that reached the decoder
        // would fail. It is undone at the closing brace, before the loop below needs a working
        // decoder.
        kv_test::ScopedSwitch no_decoder("KELVAROTH_XDELTA3", "/nonexistent/xdelta3");
        ASSERT_TRUE(build(err)) << err;
        EXPECT_EQ(log_, "");
    }

    // A cache changed since it was verified is never mounted: a changed time, or changed
    // samples under the same time, send it to a full check, which builds it again.
    for (bool keep_time : {false, true}) {
        SCOPED_TRACE(keep_time ? "time kept" : "time changed");
        const auto before = fs::last_write_time(cache());
        // Opening for both input and output keeps the rest of the file, so the size stays the same
        // and only two bytes change. The temporary stream is closed at the end of this statement,
        // which has to happen before the time is put back.
        std::fstream(cache(), std::ios::in | std::ios::out | std::ios::binary).write("XX", 2);
        if (keep_time) fs::last_write_time(cache(), before);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(build(err)) << err;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("does not hold the declared output"), std::string::npos) << said;
        EXPECT_NE(log_.find("building derived disc"), std::string::npos);
        // The rebuilt image also serves as the starting point of the next round, which reads its
        // time again before damaging it.
        EXPECT_EQ(TempDir::read(cache()), TempDir::read(want_));
    }
}

TEST_F(DerivedDiscTest, ACacheOfTheWrongSizeOrWithoutItsDigestIsBuiltAgain) {
    std::string err;
    fs::create_directories(dir_ / "mods/cache");
    // Five bytes stand where 200012 are declared, and there is no digest record either. The build
    // must replace the file and not report an error.
    dir_.write("mods/cache/" + kFp + ".bin", "short");
    ASSERT_TRUE(build(err, stock_)) << err;
    EXPECT_EQ(TempDir::read(cache()), TempDir::read(want_));

    // Without its record the file is hashed whole: the right contents are kept (and the
    // record written again), no decoder runs.
    fs::remove(fs::path(cache().string() + ".sha256"));
    {
        // Success without a decoder proves that the existing image was accepted by its contents; a
        // rebuild would have failed here.
        kv_test::ScopedSwitch no_decoder("KELVAROTH_XDELTA3", "/nonexistent/xdelta3");
        ASSERT_TRUE(build(err, stock_)) << err;
    }
    EXPECT_EQ(log_, "");
    EXPECT_EQ(cache_files(), 2u) << "the image and its record, no temporary file";
    EXPECT_TRUE(fs::exists(fs::path(cache().string() + ".sha256")));
}

TEST_F(DerivedDiscTest, FailuresNameTheirCauseAndLeaveNoTemporaryFile) {
    const fs::path exit3 = script("exit3.sh", "exit 3");
    // The loop leaves the last argument in last, because the decoder is given its output path at
    // the end of the command line. One byte with exit code 0 gets past the exit check and fails on
    // size.
    const fs::path short_out = script("short.sh", "for a; do last=$a; done; printf x > \"$last\"");
    // Writes exactly output_size zero bytes, so the size check passes and only the digest can
    // reject the result.
    const fs::path wrong_out = script("wrong.sh", "for a; do last=$a; done; head -c " + std::to_string(disc_.output_size) +
                                                      " /dev/zero > \"$last\"");
    const fs::path not_a_program = dir_.write("plain.txt", "not a program");
    const struct {
        const char* what;
        std::string decoder;
        std::string patch_sha;
        std::string err;
    } cases[] = {
        {"patch", "", std::string(64, '0'), "p: derived-disc patch checksum failed"},
        {"missing decoder", "/nonexistent/xdelta3", "", "this mod needs the trusted xdelta3 decoder, but it is missing: /nonexistent/xdelta3"},
        {"start", not_a_program.string(), "", "cannot start trusted xdelta3 decoder (error 13: Permission denied)"},
        {"exit code", exit3.string(), "", "trusted xdelta3 decoder failed with exit code 3"},
        {"size", short_out.string(), "", "p: derived disc has the wrong output size"},
        {"digest", wrong_out.string(), "", "p: derived disc checksum failed"},
    };
    for (const auto& c : cases) {
        // An empty decoder entry passes a null value, so the patch case runs without a decoder
        // named by the switch. Its wrong digest has to be found before any decoder starts.
        kv_test::ScopedSwitch decoder("KELVAROTH_XDELTA3", c.decoder.empty() ? nullptr : c.decoder.c_str());
        ModResolution::DerivedDisc keep = disc_;
        if (!c.patch_sha.empty()) disc_.patch_sha256 = c.patch_sha;
        std::string err;
        EXPECT_FALSE(build(err)) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_TRUE(out_.empty());
        // The changed patch digest is undone before the next case, or every later case would stop
        // at the patch check and not reach its own cause.
        disc_ = keep;
        // cache_files throws on a missing folder, and a build may fail before the folder is made,
        // so the count is taken only when it exists.
        if (fs::exists(dir_ / "mods/cache")) {
            EXPECT_EQ(cache_files(), 0u) << c.what;
        }
    }
    std::string err;
    EXPECT_FALSE(build(err, dir_ / "gone.cue"));
    EXPECT_EQ(err, "cannot open disc CUE: " + (dir_ / "gone.cue").string());
}

TEST_F(DerivedDiscTest, ADecoderThatHangsIsEnded) {
    kv_test::ScopedSwitch decoder("KELVAROTH_XDELTA3", script("hang.sh", "sleep 30").c_str());
    std::string err;
    // The limit of 300 ms is far below the script's 30 s sleep. The message gives the limit in
    // whole seconds, rounded up, so 300 ms reads as 1 s and not as 0.
    EXPECT_FALSE(build(err, stock_, 300));
    EXPECT_EQ(err, "trusted xdelta3 decoder did not finish in time (limit 1 s)");
    EXPECT_EQ(cache_files(), 0u);
}

TEST_F(DerivedDiscTest, TheDecoderBesideTheProgramUnlessTheSwitchNamesOne) {
    const fs::path beside = dir_.write("xdelta3.exe", "");
    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would not deduce. An empty value has to behave like an unset switch.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        kv_test::ScopedSwitch s("KELVAROTH_XDELTA3", value);
        EXPECT_EQ(derived_disc_decoder(dir_ / "mods"), beside);
        // With a trailing slash, parent_path of the folder would be the folder itself, so the
        // decoder would be looked for inside mods. Both spellings must lead to the file next to
        // it.
        EXPECT_EQ(derived_disc_decoder(dir_ / "mods/"), beside);
    }
    kv_test::ScopedSwitch s("KELVAROTH_XDELTA3", "/opt/x/xdelta3");
    EXPECT_EQ(derived_disc_decoder(dir_ / "mods"), "/opt/x/xdelta3");
    fs::remove(beside);
    // Hides the value set by s, which is still in scope. The two are destroyed in reverse order,
    // so the earlier setting comes back first and the original one last.
    kv_test::ScopedSwitch unset("KELVAROTH_XDELTA3", nullptr);
    EXPECT_EQ(derived_disc_decoder(dir_ / "mods"), "/usr/bin/xdelta3") << "the system's decoder stands in";
}

class DerivedDiscCommitTest : public mod_test::RuntimeTest {};

TEST_F(DerivedDiscCommitTest, ACommittedPlanMountsItsDerivedDisc) {
    const std::string stock(4704, 's');
    // Two sectors of 2352 bytes: the first is kept and the second replaced, so the size stays 4704
    // and only the contents tell the derived image from the stock one.
    const std::string want = stock.substr(0, 2352) + std::string(2352, 'd');
    const fs::path disc = dir_.write("game.bin", stock);
    const fs::path target = dir_.write("want.bin", want);
    const fs::path patch = dir_ / "mods/installed/p/1.0.0/d.vcdiff";
    fs::create_directories(patch.parent_path());
    ASSERT_TRUE(platform_run_program({"/usr/bin/xdelta3", "-e", "-f", "-B", "1048576", "-s", disc.string(), target.string(),
                                      patch.string()},
                                     60000)
                    .exit_code == 0);
    add("p", "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + sha_of(patch) +
                 "\"\noutput_size = 4704\noutput_sha256 = \"" + sha_of(target) + "\"\n");
    ASSERT_TRUE(init());
    std::string err;
    ASSERT_TRUE(state().manager.set_enabled("p", true, &err)) << err;
    // Connects the real builder, so this test covers the whole way from the manifest through the
    // decoder to the mounted path. It has to be set before the commit, which otherwise refuses the
    // plan.
    mod_runtime_set_derived_disc_builder(derived_disc_build);
    // Both commits resolve the same plan and so share a fingerprint and a cache file. The first
    // must log a build and the second must not, yet both have to mount the same contents.
    for (int commit = 0; commit < 2; ++commit) {
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(mod_runtime_commit(disc, &err, true)) << err;
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.find("building derived disc") != std::string::npos, commit == 0) << log;
        const fs::path& mounted = mod_runtime_effective_disc_path();
        EXPECT_EQ(mounted, dir_ / "mods/cache" / (mod_runtime_fingerprint() + ".bin"));
        EXPECT_EQ(TempDir::read(mounted), want);
    }
    EXPECT_EQ(TempDir::read(disc), stock);
}

}  // namespace
