// Shard files: the round trip through the shard folder, and files that must be skipped.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/shards_fixture.h"

namespace {

namespace fs = std::filesystem;

// Checks shard files by letting a capture write one or by laying out the bytes by hand, then
// calling the routine to see whether the file is replayed or skipped. FileSpec builds a valid file
// by default, and a test changes single fields to damage it. The fixture points the shard layer at
// a temporary folder, and restart() drops the shards in memory so that the next call has to go to
// the files. Numbers are stored with the low byte first.
void le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A shard file written field by field, so the layout is checked independently of the writer.
struct FileSpec {
    // Written low byte first this gives the bytes "PDS1", which the round-trip test looks for in a
    // real file.
    uint32_t magic = 0x31534450u;
    uint32_t key = 0x80070100u;
    uint64_t cycles = 77;
    // Ranges are pairs of offset and length. These match the fixture: kIn is the input word at
    // 0x50000 and kOut the output word at 0x60000.
    std::vector<std::pair<uint32_t, uint32_t>> reads{{0x50000, 4}};
    std::vector<std::pair<uint32_t, uint32_t>> writes{{0x60000, 4}};
    uint32_t read_count_extra = 0;  // ranges announced but not present
    // The deltas change only the byte totals in the header, not the bytes that follow, so the two
    // disagree.
    int64_t read_sum_delta = 0;
    int64_t write_sum_delta = 0;
    // The explicit length is needed: without it the string would end at the first zero byte, after
    // one character.
    std::string read_bytes{"\x05\x00\x00\x00", 4};
    std::string write_bytes{"\xAA\xBB\xCC\xDD", 4};

    // The header is 8 words (bytes 0 to 31), then 4 argument words up to 48 and 19 register words
    // up to 124. The read ranges begin there, followed by their bytes, then the write ranges and
    // theirs. The default file is 148 bytes long.
    std::string bytes() const {
        std::string out;
        le32(out, magic);
        le32(out, key);
        le32(out, static_cast<uint32_t>(cycles));
        le32(out, static_cast<uint32_t>(cycles >> 32));
        le32(out, static_cast<uint32_t>(reads.size()) + read_count_extra);
        le32(out, static_cast<uint32_t>(writes.size()));
        le32(out, static_cast<uint32_t>(read_bytes.size() + read_sum_delta));
        le32(out, static_cast<uint32_t>(write_bytes.size() + write_sum_delta));
        for (uint32_t a = 0; a < 4; ++a) le32(out, a == 0 ? 3 : 0);      // a0 = 3
        for (uint32_t r = 0; r < 19; ++r) le32(out, r == 1 ? 0x99u : 0);  // r2 = 0x99
        for (auto [a, l] : reads) {
            le32(out, a);
            le32(out, l);
        }
        out += read_bytes;
        for (auto [a, l] : writes) {
            le32(out, a);
            le32(out, l);
        }
        out += write_bytes;
        return out;
    }
};

class ShardFilesTest : public ShardsTest {
protected:
    void SetUp() override {
        ShardsTest::SetUp();
        ds_init(root_.path().string().c_str(), "TITLE");
        cpu.gpr[1] = 0;
        cpu.gpr[2] = 0;
        // Equal to the default read_bytes, so the input check of a hand-written shard passes.
        put_word(kIn, 5);
    }
    fs::path dir() const { return fs::path(ds_cache_dir()); }
    // The iterator throws if the folder does not exist, and it gives the files in no fixed order.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path());
        return out;
    }
    // A fresh process: shards forgotten, the same folder set up again.
    void restart() {
        ds_reset();
        ds_init(root_.path().string().c_str(), "TITLE");
        ds_set_enabled(1);
    }
    TempDir root_;
};

}  // namespace

TEST_F(ShardFilesTest, WrittenShardIsLoadedAndReplayedAfterARestart) {
    EXPECT_EQ(dir(), root_.path() / "TITLE" / "datashards");
    ASSERT_EQ(call(), 0);
    const auto written = files();
    ASSERT_EQ(written.size(), 1u);
    const std::string name = written[0].filename().string();
    EXPECT_EQ(name.substr(0, 9), "80070100_");
    // 8 hex digits of the key, an underscore, 8 more characters and ".dss" make 8 + 1 + 8 + 4 =
    // 21.
    EXPECT_EQ(name.size(), 21u);
    EXPECT_EQ(name.substr(17), ".dss");
    const std::string data = TempDir::read(written[0]);
    EXPECT_EQ(data.substr(0, 4), "PDS1");
    for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(e.path().extension(), ".dss");  // no temporary left

    const uint32_t v0 = cpu.gpr[2];
    restart();
    // The output word and the result register are wiped, so their values after the call must come
    // from the file.
    put_word(kOut, 0);
    cpu.gpr[2] = 0;
    EXPECT_EQ(call([](CPUState&) { FAIL() << "the routine ran again"; }), 1);
    EXPECT_EQ(cpu.gpr[2], v0);
    EXPECT_EQ(ram_word(kOut), 0x1022u);
    EXPECT_TRUE(has(stats(), "\"shards\":1,"));
}

// The file is added after ds_init and is still found, so the folder is searched when the routine
// is entered. The write bytes AA BB CC DD read back as the word 0xDDCCBBAA.
TEST_F(ShardFilesTest, HandWrittenFileIsReplayed) {
    root_.write("TITLE/datashards/80070100_00000000.dss", FileSpec{}.bytes());
    const uint64_t c0 = psx_get_cycle_count();
    EXPECT_EQ(call([](CPUState&) { FAIL() << "the routine ran"; }), 1);
    EXPECT_EQ(ram_word(kOut), 0xDDCCBBAAu);
    EXPECT_EQ(cpu.gpr[2], 0x99u);
    EXPECT_EQ(psx_get_cycle_count() - c0, 77u);
}

TEST_F(ShardFilesTest, DamagedFilesAreSkippedWithOneMessage) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        const char* reason = "";
    };
    // Wraps a change to the default file as a function that builds the bytes later; f is captured
    // by value because it outlives this call.
    auto with = [](std::function<void(FileSpec&)> f) {
        return [f]() {
            FileSpec s;
            f(s);
            return s.bytes();
        };
    };
    // The cuts at 20, 100 and 128 bytes fall in the header, the registers and the first read
    // range, which starts at 124. Guest memory ends at 0x200400, after RAM and the scratchpad, so
    // 0x2003FE + 4 is 2 bytes too far. The wrapping case adds up to 0x5FFFC in 32 bits, which
    // would look valid if only the end were compared.
    const Case cases[] = {
        {"cut inside the header", [] { return FileSpec{}.bytes().substr(0, 20); }, "file is truncated"},
        {"cut inside the registers", [] { return FileSpec{}.bytes().substr(0, 100); }, "file is truncated"},
        {"cut inside the read ranges", [] { return FileSpec{}.bytes().substr(0, 128); }, "file is truncated"},
        {"cut inside the write bytes", [] { std::string b = FileSpec{}.bytes(); return b.substr(0, b.size() - 1); }, "file is truncated"},
        {"read range past the scratchpad", with([](FileSpec& s) { s.reads = {{0x2003FE, 4}}; }), "outside guest memory"},
        {"write range past the scratchpad", with([](FileSpec& s) { s.writes = {{0x200400, 4}}; }), "outside guest memory"},
        {"range length wrapping the address", with([](FileSpec& s) { s.writes = {{0x60000, 0xFFFFFFFCu}}; }), "outside guest memory"},
        {"read byte count disagrees", with([](FileSpec& s) { s.read_sum_delta = 1; }), "disagree with the byte count"},
        {"write byte count disagrees", with([](FileSpec& s) { s.write_sum_delta = -1; }), "disagree with the byte count"},
        {"huge range count", with([](FileSpec& s) { s.read_count_extra = 0xFFFFFF00u; }), "file is truncated"},
        {"bytes after the last part", [] { return FileSpec{}.bytes() + "x"; }, "bytes after its last part"},
        {"another routine's key", with([](FileSpec& s) { s.key = 0x80070104u; }), "another routine"},
        {"not a shard file", with([](FileSpec& s) { s.magic = 0x31534451u; }), "not a shard file"},
        {"cycle count beyond 32 bits", with([](FileSpec& s) { s.cycles = 1ull << 40; }), "implausible cycle count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The previous case leaves its damaged file and the capture made after it; either would
        // disturb the message count or the replay.
        for (const auto& f : files()) fs::remove(f);
        root_.write("TITLE/datashards/80070100_0BADF00D.dss", c.bytes());
        // A marker that shows whether a skipped file wrote any of its output bytes.
        put_word(kOut, 0x5A5A5A5Au);
        testing::internal::CaptureStderr();
        // Entered directly, without running the routine, so nothing but a replay could change
        // kOut.
        const int replayed = psx_datashard_enter(&cpu, kKey);
        const std::string err = testing::internal::GetCapturedStderr();
        // Closes the capture that the refused replay opened, which then becomes the one shard
        // counted below.
        psx_datashard_ret(&cpu);
        EXPECT_EQ(replayed, 0);
        EXPECT_EQ(ram_word(kOut), 0x5A5A5A5Au);
        size_t messages = 0;
        // Stepping p past each hit makes the next search find the following message and not the
        // same one.
        for (size_t p = 0; (p = err.find("datashards: skipped", p)) != std::string::npos; ++p) ++messages;
        EXPECT_EQ(messages, 1u) << err;
        EXPECT_NE(err.find("80070100_0BADF00D.dss"), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(has(stats(), "\"shards\":1,"));  // only the capture that followed
    }
}

// The key in the file name decides which files are opened. This one is well formed but named for
// another routine, so it is passed over without a message, unlike a file named for this key that
// holds another.
TEST_F(ShardFilesTest, FilesOfOtherKeysAreNotRead) {
    FileSpec spec;
    spec.key = 0x80070104u;
    root_.write("TITLE/datashards/80070104_00000000.dss", spec.bytes());
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_datashard_enter(&cpu, kKey), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    psx_datashard_ret(&cpu);
}

// The reset drops the folder the fixture had set. With a null root nothing is written, but capture
// and replay still work within the process.
TEST_F(ShardFilesTest, WithoutAFolderShardsLiveInMemory) {
    ds_reset();
    ds_init(nullptr, "TITLE");
    ds_set_enabled(1);
    EXPECT_STREQ(ds_cache_dir(), "");
    ASSERT_EQ(call(), 0);
    EXPECT_EQ(call(), 1);
}
