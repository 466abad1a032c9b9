#include "tests/disc/disc_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/disc/cd_ecc.h"
#include "tools/mkdisc/iso_image.h"
#include "tools/mkdisc/sector.h"

namespace fs = std::filesystem;

namespace disc_test {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void make_xa_audio_disc(const fs::path& stem) {
    std::vector<kv::disc::DiscFile> files;
    std::string text;
    for (int i = 0; i < 900; ++i) text += "line " + std::to_string(i) + " of the text file\n";
    files.push_back({"A.TXT", text});
    std::string exe(6000, '\0');
    for (size_t i = 0; i < exe.size(); ++i) exe[i] = char(i * 31 + 7);
    files.push_back({"SLES_123.45", exe});
    files.push_back({"SYSTEM.CNF", kv::disc::system_cnf_text("SLES_123.45", 4, 16, 0x801FFF00u)});
    kv::disc::DiscFile xa{"MUSIC.XA", std::string(2324 * 6, '\0')};
    for (size_t i = 0; i < xa.data.size(); ++i) xa.data[i] = char(i * 13 + 1);
    xa.form2 = true;
    xa.channels = 2;
    files.push_back(xa);
    kv::disc::DiscLayout layout;
    layout.volume_id = "KV TEST";
    std::string pcm(2352 * 37, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = char(i * 7 + (i >> 9) + 3);
    layout.audio_tracks.push_back(pcm);
    std::string err;
    if (!kv::disc::write_disc(stem, files, layout, err)) throw std::runtime_error(err);
}

void make_mode1_sector(uint8_t out[2352], uint32_t lba, const uint8_t* user) {
    std::memset(out, 0, 2352);
    std::memcpy(out, kv_cd_sync_pattern, 12);
    kv::disc::lba_to_bcd_msf(lba, out + 12);
    out[15] = 1;
    std::memcpy(out + 16, user, 2048);
    const uint32_t edc = kv::disc::edc_compute(out, 2064);
    for (int i = 0; i < 4; ++i) out[2064 + i] = uint8_t(edc >> (8 * i));
    kv_cd_ecc_generate(out);
}

void make_mode1_disc(const fs::path& stem, uint32_t sectors) {
    std::string bin(size_t(sectors) * 2352, '\0');
    uint8_t user[2048];
    for (uint32_t s = 0; s < sectors; ++s) {
        // Compressible, as real data mostly is, and different in every sector.
        for (uint32_t i = 0; i < 2048; ++i) user[i] = uint8_t("mode one sector "[i % 16] + (i / 64 == s % 32 ? s : 0));
        make_mode1_sector(reinterpret_cast<uint8_t*>(&bin[size_t(s) * 2352]), s, user);
    }
    fs::path b = stem, c = stem;
    b += ".bin";
    c += ".cue";
    write_all(b, bin);
    write_all(c, "FILE \"" + b.filename().string() + "\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
}

namespace {

pid_t start_command(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int finish_command(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, const fs::path& log) {
    return finish_command(start_command(argv, log));
}

std::vector<int> run_commands(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (const auto& c : commands) pids.push_back(start_command(c, {}));
    std::vector<int> status;
    for (pid_t p : pids) status.push_back(finish_command(p));
    return status;
}

std::string chdman_path() {
    for (const char* p : {"/usr/bin/chdman", "/usr/local/bin/chdman", "/usr/games/chdman"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

}  // namespace disc_test
