// The portable toolchain pack: version order and minimum, and installs from a pack that a small
// HTTP server on 127.0.0.1 serves: a good pack installs and becomes ready, a pack whose digest
// does not match or whose archive leaves the staging folder is refused with nothing installed.
#include <atomic>
#include <map>
#include <thread>

#include "overlays/compile/toolchain.h"
#include "platform/loopback_tcp.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "config/sha256.h"
#include "tests/overlays/ovl_fixture.h"

namespace ovl_test {
namespace {

// Serves fixed paths over HTTP/1.0 on 127.0.0.1 until destroyed; every wait is bounded.
class PackServer {
public:
    // Port 0 leaves the choice of a free port to the system, and the number comes back in `port_`.
    // The thread starts last because serve() reads `fd_` and `files_`.
    explicit PackServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
        LoopbackFail f;
        int e = 0;
        fd_ = platform_loopback_listen(0, 8, &port_, &f, &e);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, join() waits for a reply in progress, and only
    // then is the listening socket closed, so the thread never accepts on a closed one.
    ~PackServer() {
        stop_ = true;
        thread_.join();
        platform_loopback_close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts accepted connections, including those answered with 404, so 0 means that no client
    // got as far as being served.
    int requests() const { return requests_; }

private:
    void serve() {
        for (int i = 0; i < 10000 && !stop_; ++i) {
            bool local = false;
            const int c = platform_loopback_accept(fd_, 20, &local);
            if (c < 0) continue;
            ++requests_;
            std::string req;
            char buf[2048];
            // A request can arrive in several pieces, so reading goes on until the blank line that
            // ends the headers. An error, a closed connection or a timeout ends it early with what
            // has been received.
            for (int k = 0; k < 50 && req.find("\r\n\r\n") == std::string::npos; ++k) {
                const long n = platform_loopback_recv(c, buf, sizeof buf, 100);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            // Takes the text between the first two spaces: in "GET /a HTTP/1.0" they are at 3 and
            // 6, so substr(4, 2) gives "/a". Without any space the path is empty, which leads to
            // the 404 reply unless an empty path is served.
            const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
            const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
            const auto it = files_.find(path);
            std::string reply = it == files_.end()
                                    ? "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
            // The size comes from the string, not from a terminator, so the NUL bytes of a binary
            // archive are sent as well.
            platform_loopback_send_all(c, reply.data(), reply.size(), 65536, 1000, 10000, nullptr);
            platform_loopback_close_after_reply(c);
        }
    }
    // Read by the serving thread without a lock, which holds only as long as nothing changes it
    // after the constructor.
    std::map<std::string, std::string> files_;
    int fd_ = -1, port_ = 0;
    // Atomic, like the counter below, because the test's thread and the serving thread both use
    // it.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::string sha256_hex(const std::string& data) {
    uint8_t d[32];
    psx_sha256_compute(data.data(), data.size(), d);
    char h[65];
    // Each call writes two digits and a terminator that the next call overwrites. The last one, at
    // offset 62, leaves its terminator in h[64], the final byte of the buffer.
    for (int i = 0; i < 32; ++i) std::snprintf(h + 2 * i, 3, "%02x", d[i]);
    return h;
}

// Keeps the program folder and the packs inside one temporary folder per test. A test that needs
// the server sets `site_base` or `api_base` itself, since the port is known only once the server
// is running.
class Toolchain : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.program_dir = (root_.path() / "prog").string();
        settings_.repository = "maker/packs";
        fs::create_directories(settings_.program_dir);
    }
    // A pack folder whose programs hand over to the machine's own cmake, clang and lld, in a
    // tar.gz.
    std::string make_pack(const std::string& version) {
        const fs::path src = root_.path() / ("src-" + version) / "cmake-clang";
        fs::create_directories(src / "bin");
        // These are scripts rather than links because an archive link that leads out of the
        // staging folder is refused. `exec` with "$@" passes the arguments on unchanged and
        // returns the real tool's exit code.
        for (const char* tool : {"cmake", "clang", "ld.lld"}) {
            std::ofstream(src / "bin" / tool) << "#!/bin/sh\nexec '" << platform_which(tool) << "' \"$@\"\n";
            fs::permissions(src / "bin" / tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        }
        // The tests expect this version again as the name of the installed folder and as the
        // current version in the update check.
        std::ofstream(src / "velloch-toolchain.json") << "{\"name\": \"pack\", \"version\": \"" << version << "\"}\n";
        const fs::path tgz = root_.path() / ("pack-" + version + ".tar.gz");
        // Changing to the parent folder first makes the entry names start with cmake-clang/
        // instead of the full temporary path.
        const std::string cmd = "cd '" + src.parent_path().string() + "' && tar -czf '" + tgz.string() + "' cmake-clang";
        // EXPECT is needed here because the ASSERT macros return without a value, which a function
        // returning a string cannot do.
        EXPECT_TRUE(platform_run_program({"/bin/sh", "-c", cmd}, 60000).exit_code == 0);
        return read_text(tgz);
    }
    // Maps the two download paths of a release, the archive and its .sha256 file. The digest is a
    // separate argument so that a test can publish one that does not belong to the pack.
    std::map<std::string, std::string> release(const std::string& pack, const std::string& digest) {
        const std::string at = "/maker/packs/releases/latest/download/" + settings_.asset;
        return {{at, pack}, {at + ".sha256", digest + "  " + settings_.asset + "\n"}};
    }
    fs::path base() const { return shared_toolchain_base(settings_); }
    // Counts the visible entries, so one installed pack gives 2: its version folder and the
    // "latest" link. A base folder that does not exist sets `ec` and gives 0.
    size_t installed() const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(base(), ec); !ec && it != fs::directory_iterator(); ++it)
            n += it->path().filename().string()[0] != '.';
        return n;
    }
    TempDir root_;
    ToolchainSettings settings_;
    char err_[512] = {};
};

// Parts compare as numbers, so 1.10 is above 1.9, and a leading v or V is ignored. A missing part
// ranks below a zero, so 1.0 is older than 1.0.0. Each pair is also compared the other way round,
// which must give the opposite sign.
TEST(ToolchainVersion, ReleaseOrderAndMinimum) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"1.0.14", "v1.0.14", 0}, {"1.0.15", "1.0.14", 1}, {"1.0", "1.0.0", -1}, {"1.0.0", "1.0.0.1", -1},
                 {"V2", "1.9.9", 1},        {"1.10", "1.9", 1},       {"", "0", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(toolchain_version_compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(toolchain_version_compare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    TempDir d;
    std::ofstream(d.path() / "velloch-toolchain.json") << "{\"version\": \"v1.0.13\"}";
    EXPECT_FALSE(pack_meets_min_version(d.path().string()));  // the default minimum is 1.0.14
    for (const char* off : {"off", "NONE", "0"}) {
        kv_test::ScopedSwitch min("VELLOCH_TOOLCHAIN_MIN_VERSION", off);
        EXPECT_TRUE(pack_meets_min_version(d.path().string())) << off;
    }
    kv_test::ScopedSwitch min("VELLOCH_TOOLCHAIN_MIN_VERSION", "1.0.0");
    // Replaces the marker written above. 1.0 has one part fewer than the minimum 1.0.0 and
    // therefore falls short of it.
    std::ofstream(d.path() / "velloch-toolchain.json") << "{\"version\": \"1.0\"}";
    EXPECT_FALSE(pack_meets_min_version(d.path().string()));
}

TEST_F(Toolchain, APackFromTheServerInstallsAndIsReady) {
    const std::string pack = make_pack("1.0.15");
    PackServer server(release(pack, sha256_hex(pack)));
    settings_.site_base = server.base();
    EXPECT_EQ(host_toolchain_is_ready(settings_), 0);
    EXPECT_EQ(host_ensure_toolchain_with_progress(settings_, 0, nullptr, err_, sizeof err_, nullptr, nullptr), 0);
    EXPECT_NE(std::string(err_).find("No portable toolchain found"), std::string::npos) << err_;
    EXPECT_EQ(server.requests(), 0);  // mode 0 downloads nothing
    ASSERT_EQ(host_ensure_toolchain_with_progress(settings_, 1, nullptr, err_, sizeof err_, nullptr, nullptr), 1) << err_;
    EXPECT_TRUE(fs::is_symlink(base() / "latest"));
    EXPECT_TRUE(fs::exists(base() / "1.0.15" / "bin" / "cmake"));
    EXPECT_FALSE(fs::exists(base() / ".staging-host"));
    EXPECT_EQ(host_toolchain_is_ready(settings_), 1);
    // The active path goes through the link rather than the version folder, so it stays the same
    // when a newer pack is installed.
    EXPECT_EQ(toolchain_active_bin(), (base() / "latest" / "bin").string());

    // A newer pack replaces the older install; "latest" follows it.
    const std::string newer = make_pack("1.0.16");
    const fs::path archive = root_.path() / "newer.tar.gz";
    // The temporary stream is closed at the end of this statement, so the archive is complete on
    // disk before the install opens it.
    std::ofstream(archive, std::ios::binary) << newer;
    ASSERT_EQ(host_install_toolchain_from_archive(settings_, archive.c_str(), nullptr, nullptr, err_, sizeof err_), 1) << err_;
    EXPECT_FALSE(fs::exists(base() / "1.0.15"));
    // The link target is relative, just the name of the version folder beside it.
    EXPECT_EQ(fs::read_symlink(base() / "latest"), "1.0.16");
    EXPECT_EQ(installed(), 2u);  // 1.0.16 and latest
}

TEST_F(Toolchain, TheProjectPointsAtTheActivePackUntilARepair) {
    settings_.project_root = (root_.path() / "proj").string();
    const fs::path archive = root_.path() / "p.tar.gz";
    std::ofstream(archive, std::ios::binary) << make_pack("1.0.15");
    ASSERT_EQ(host_install_toolchain_from_archive(settings_, archive.c_str(), nullptr, nullptr, err_, sizeof err_), 1) << err_;
    const fs::path pointer = fs::path(settings_.project_root) / "toolchain" / ".kelvaroth-bin";
    EXPECT_EQ(read_text(pointer), (base() / "1.0.15" / "bin").string() + "\n");
    // The readiness check does more than answer: it rewrites the project's pointer from the
    // version folder to the "latest" link.
    ASSERT_EQ(host_toolchain_is_ready(settings_), 1);
    EXPECT_EQ(read_text(pointer), (base() / "latest" / "bin").string() + "\n");

    // A pack whose compiler no longer runs is removed and the project forgets it.
    std::ofstream(base() / "1.0.15" / "bin" / "clang") << "#!/bin/sh\nexit 1\n";
    // Overwriting the script kept its execute permission, so it still starts and the failure comes
    // from its exit code 1.
    EXPECT_EQ(host_toolchain_is_ready(settings_), 0);
    EXPECT_NE(host_toolchain_repair_note(), nullptr);
    EXPECT_FALSE(fs::exists(pointer));
}

TEST_F(Toolchain, ADigestThatDoesNotMatchInstallsNothing) {
    const std::string pack = make_pack("1.0.15");
    // The digest of the pack plus one byte is well formed but wrong, so the refusal comes from the
    // comparison and not from an unreadable digest file.
    PackServer server(release(pack, sha256_hex(pack + "x")));
    settings_.site_base = server.base();
    EXPECT_EQ(host_download_and_install_toolchain(settings_, nullptr, nullptr, err_, sizeof err_), 0);
    EXPECT_NE(std::string(err_).find("does not match the published"), std::string::npos) << err_;
    EXPECT_EQ(installed(), 0u);
    EXPECT_FALSE(fs::exists(base() / ".staging-host"));
}

TEST_F(Toolchain, AnArchiveEntryLeavingTheStagingFolderIsRefused) {
    // A link that points out of the staging folder, and a name that climbs out of it.
    fs::create_directories(root_.path() / "src-evil");
    const std::string pack = make_pack("1.0.15");
    const fs::path src = root_.path() / "src-1.0.15" / "cmake-clang";
    // make_pack leaves its source folder in place, so the link can be added there and the folder
    // packed again under another name.
    fs::create_symlink("/etc", src / "escape");
    const fs::path tgz = root_.path() / "evil.tar.gz";
    ASSERT_EQ(platform_run_program({"/bin/sh", "-c", "cd '" + src.parent_path().string() + "' && tar -czf '" +
                                                         tgz.string() + "' cmake-clang"},
                                   60000)
                  .exit_code,
              0);
    EXPECT_EQ(host_install_toolchain_from_archive(settings_, tgz.c_str(), nullptr, nullptr, err_, sizeof err_), 0);
    EXPECT_NE(std::string(err_).find("leaves the staging folder"), std::string::npos) << err_;
    EXPECT_EQ(installed(), 0u);

    const fs::path dotdot = root_.path() / "dotdot.tar.gz";
    // From cmake-clang, ../../ leads to the temporary root, where src-evil was created above.
    // --absolute-names keeps tar from stripping the ../ parts, without which the entry would no
    // longer climb out.
    ASSERT_EQ(platform_run_program({"/bin/sh", "-c", "cd '" + src.string() + "' && tar -czf '" + dotdot.string() +
                                                         "' --absolute-names ../../src-evil"},
                                   60000)
                  .exit_code,
              0);
    EXPECT_EQ(host_install_toolchain_from_archive(settings_, dotdot.c_str(), nullptr, nullptr, err_, sizeof err_), 0);
    EXPECT_NE(std::string(err_).find("leaves the staging folder: ../../src-evil"), std::string::npos) << err_;
    // Still 0 after both attempts, so a refused archive leaves neither a version folder nor a
    // "latest" link.
    EXPECT_EQ(installed(), 0u);
}

TEST_F(Toolchain, TheUpdateCheckReadsTheLatestTag) {
    const std::string pack = make_pack("1.0.15");
    const fs::path archive = root_.path() / "p.tar.gz";
    std::ofstream(archive, std::ios::binary) << pack;
    ASSERT_EQ(host_install_toolchain_from_archive(settings_, archive.c_str(), nullptr, nullptr, err_, sizeof err_), 1) << err_;
    // Only the API path is served. The pack itself was installed from a file, which gives the
    // check a current version to compare with the tag.
    PackServer server(std::map<std::string, std::string>{{"/repos/maker/packs/releases/latest", "{\"tag_name\": \"v1.0.16\", \"assets\": []}"}});
    settings_.api_base = server.base();
    char cur[64], latest[64];
    EXPECT_EQ(host_toolchain_update_available(settings_, cur, sizeof cur, latest, sizeof latest), 1);
    EXPECT_STREQ(cur, "1.0.15");
    // The tag is returned as published, with its v, while the current version has none. The
    // comparison ignores that difference.
    EXPECT_STREQ(latest, "v1.0.16");
    kv_test::ScopedSwitch skip("VELLOCH_TOOLCHAIN_SKIP_UPDATE", "1");
    EXPECT_EQ(host_toolchain_update_available(settings_, cur, sizeof cur, latest, sizeof latest), 0);
    // The buffer still held v1.0.16 from the call before, so the skipped check must have cleared
    // it.
    EXPECT_STREQ(latest, "");
}

}  // namespace
}  // namespace ovl_test
