// Background overlay compilation. The child runs in a process group of its own that dies with
// this process; a watcher thread reads its output, a publication thread prepares announced
// modules off the main thread, and the main thread's per-frame poll commits them and judges
// the run. Failed runs back off exponentially; three in a row mark the feature degraded.
#include "overlays/compile/autocompile.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "overlays/loader/overlay_loader.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kv::ovl {

namespace {

// One run starts in autocompile_request, which spawns the compiler and two threads and moves the
// state from 0 to 1. The watcher cuts the child's output into lines and queues announced paths in
// raw; the publisher turns each into a prepared module in ready; autocompile_poll_main commits it.
// When input has ended and raw is empty, the publisher sets state 2, and the next poll joins the
// threads, judges the run and returns to 0. The queues and per-run counters are shared under
// s_lock, with s_cv waking the publisher. A command must be configured before a request has an
// effect.
struct PublishNode {
    PsxOverlayPublished* prepared = nullptr;
    std::string path;
};

// Everything that autocompile_reset throws away at once. The counters of the whole process last
// from run to run, while autocompile_request clears the per-run ones before each start.
struct Run {
    // Settings.
    std::string cmd;
    std::vector<std::string> argv;  // the command as run
    std::string cwd, cache_dir, captures;
    // Holds the first reason reported; an empty text means not degraded.
    char degraded[600] = {};
    // Set by both configure calls, even with an empty command. Polling and shutdown do nothing
    // until then.
    bool configured_once = false;

    // Whole-process counters.
    uint32_t runs = 0, fails = 0, consecutive = 0, rescans = 0, shard_fail_total = 0;
    // A time on the now_ms clock before which no new run starts; 0 means no wait.
    uint64_t retry_not_before = 0;
    bool reported_broken = false;

    // Per-run, under `lock`.
    uint32_t shard_ok = 0, shard_fail = 0, shard_skipped = 0, shard_seen = 0;
    uint32_t drops = 0, parse_fail = 0, load_fail = 0, ready_highwater = 0;
    uint32_t prepare_count = 0, prepare_fail = 0, prepare_retry = 0, prepare_giveup = 0;
    uint64_t prepare_total_us = 0, prepare_max_us = 0, prepare_last_us = 0;
    // commit_active covers the time in which the main thread commits a module without holding the
    // lock. input_done means the watcher has reaped the child and no more lines will come. stop
    // makes the publisher give up early.
    bool commit_active = false, input_done = false, stop = false;
    // Counts modules that have left raw but are not yet in ready or given up, so that the end of a
    // run is not seen too early.
    int preparing = 0;
    std::string line;
    bool line_overflow = false;
    std::string out;  // the last 8192 bytes the child wrote
    std::deque<PublishNode> raw, ready;

    // The watcher sets it back to -1 after reaping the child, and shutdown signals the group only
    // while it is positive.
    int pid = -1;
    std::thread watcher, publisher;
};

// On the heap so that autocompile_reset can replace it. Threads keep a reference to the object, so
// they must be joined first.
Run* s_run = new Run;
std::mutex s_lock;
std::condition_variable s_cv;
// 0 is idle, 1 running and 2 done, matching kStates. Only the main thread's calls bring it back to
// 0, after joining both threads.
std::atomic<int> s_state{0};
std::atomic<int> s_exit_code{-1};
// Mirrors whether ready holds a module, so it is 0 or 1.
std::atomic<int> s_ready_count{0};
uint64_t (*s_now)(void) = nullptr;

uint64_t now_ms() { return s_now ? s_now() : platform_mono_ms(); }

// Must be called without s_lock, because it takes the lock itself for the output tail and
// std::mutex is not recursive.
void note_failure() {
    Run& r = *s_run;
    ++r.fails;
    if (r.consecutive < 31) ++r.consecutive;
    const uint32_t n = r.consecutive;
    // The wait doubles with each failure in a row: 1 s after the first, 2 s after the second, 256
    // s after the ninth. The tenth would give 512 s and is held at 300 s. Limiting the shift keeps
    // the product far inside 64 bits.
    const uint32_t shift = n - 1 < 18 ? n - 1 : 18;
    uint64_t wait = 1000ull << shift;
    if (wait > 300000) wait = 300000;
    r.retry_not_before = now_ms() + wait;
    // The warning is printed once; reported_broken is not cleared by a later success, only by
    // autocompile_reset.
    if (n >= 3 && !r.reported_broken) {
        r.reported_broken = true;
        const int code = s_exit_code.load();
        autocompile_set_degraded(
            "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native code, so "
            "overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in game.toml: every path "
            "in it must resolve from the process working directory.",
            n, code);
        std::string tail;
        {
            std::lock_guard<std::mutex> lk(s_lock);
            tail = r.out.size() > 8191 ? r.out.substr(r.out.size() - 8191) : r.out;
        }
        std::printf(
            "kelvaroth: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
            "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
            "  frame times will be far worse than this build is capable of.\n"
            "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
            "  process working directory, and the code generator and C compiler it names must exist.\n"
            "  Last compiler output:\n%s%s",
            n, code, tail.empty() ? "    (no output captured)\n" : tail.c_str(),
            !tail.empty() && tail.back() != '\n' ? "\n" : "");
        std::fflush(stdout);
    }
}

// One complete output line of the child, under the lock.
void child_line_locked(Run& r) {
    // An overlong line is counted and not parsed, as its cut-off text could pass for a valid
    // result or path.
    if (r.line_overflow) {
        ++r.parse_fail;
        return;
    }
    const std::string& l = r.line;
    uint32_t ok, failed, skipped;
    // A later result line replaces the figures of an earlier one.
    if (parse_shard_result(l.c_str(), &ok, &failed, &skipped)) {
        r.shard_ok = ok;
        r.shard_fail = failed;
        r.shard_skipped = skipped;
        r.shard_seen = 1;
        return;
    }
    // sizeof counts the closing zero, hence the minus one. The blank at the end belongs to the
    // prefix, so what follows is the path; an empty path is ignored.
    static const char kPub[] = "PSX_SHARD_PUBLISHED ";
    if (l.compare(0, sizeof kPub - 1, kPub) == 0 && l.size() > sizeof kPub - 1) {
        const std::string path = l.substr(sizeof kPub - 1);
        if (path.size() > 767) {
            ++r.parse_fail;
            return;
        }
        // An exception leaving a std::thread would end the whole program. Running out of memory is
        // counted as a drop instead, and one drop makes the run count as failed.
        try {
            r.raw.push_back(PublishNode{nullptr, path});
        } catch (...) {
            ++r.drops;
            return;
        }
        // One wake-up is enough, since only the publisher waits on s_cv.
        s_cv.notify_one();
    }
}

// Owns the pipe and the child: it reads to the end, closes fd and reaps pid, so on a normal start
// nobody else may do so.
void watch_thread(int fd, int pid) {
    Run& r = *s_run;
    char buf[1024];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Taken only after read has returned, so the main thread is not held up while the child is
        // silent.
        std::lock_guard<std::mutex> lk(s_lock);
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\r') continue;
            if (c == '\n') {
                child_line_locked(r);
                r.line.clear();
                r.line_overflow = false;
                continue;
            }
            if (r.line.size() >= 1023) r.line_overflow = true;
            else r.line += c;
        }
        // The raw bytes are kept beside the parsed lines, for the failure message and for the
        // second search in autocompile_poll_main.
        r.out.append(buf, size_t(n));
        if (r.out.size() > 8192) r.out.erase(0, r.out.size() - 8192);
    }
    close(fd);
    const int code = platform_wait_child(pid);
    {
        std::lock_guard<std::mutex> lk(s_lock);
        // Output that stops in the middle of a line points to a child that was cut off, so the
        // rest is counted as a parse failure and not read.
        if (!r.line.empty() || r.line_overflow) ++r.parse_fail;
        r.line.clear();
        r.line_overflow = false;
        if (r.pid == pid) r.pid = -1;
    }
    // Stored before input_done is set: that flag lets the publisher report state 2, after which
    // the main thread reads the exit code.
    s_exit_code.store(code);
    {
        std::lock_guard<std::mutex> lk(s_lock);
        r.input_done = true;
    }
    s_cv.notify_all();
}

void publish_main() {
    Run& r = *s_run;
    for (;;) {
        PublishNode node;
        {
            std::unique_lock<std::mutex> lk(s_lock);
            s_cv.wait(lk, [&] { return r.stop || !r.raw.empty() || r.input_done; });
            // Paths still queued are worked off before the end is announced. After a stop the
            // state is left to autocompile_shutdown or to the failed start, which set it to 0
            // themselves.
            if (r.stop || (r.raw.empty() && r.input_done)) {
                if (!r.stop) s_state.store(2);
                return;
            }
            // At most one module ahead of the main thread.
            s_cv.wait(lk, [&] { return r.stop || (!r.commit_active && r.ready.empty()); });
            if (r.stop) return;
            node = std::move(r.raw.front());
            r.raw.pop_front();
            // Done under the same lock as the removal from raw, so the poll cannot find the queues
            // empty while a module is on its way.
            ++r.preparing;
        }
        PsxOverlayPublished* p = nullptr;
        uint64_t us = 0;
        // A module gets three attempts with 100 ms between them, so one that cannot be loaded
        // costs at least 200 ms. A stop ends the attempts early.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt) {
                {
                    std::lock_guard<std::mutex> lk(s_lock);
                    if (r.stop) break;
                    ++r.prepare_retry;
                }
                platform_sleep_micros(100000);
            }
            const uint64_t t0 = platform_mono_us();
            p = overlay_loader_prepare_published(node.path.c_str());
            // Overwritten on each attempt, so the recorded time is that of the last one, without
            // the pauses.
            us = platform_mono_us() - t0;
            if (p) break;
        }
        std::unique_lock<std::mutex> lk(s_lock);
        --r.preparing;
        ++r.prepare_count;
        r.prepare_total_us += us;
        r.prepare_last_us = us;
        if (us > r.prepare_max_us) r.prepare_max_us = us;
        // A module given up is not retried in this run. load_fail makes the run count as failed,
        // while the loop goes on with the next path.
        if (!p) {
            ++r.prepare_fail;
            ++r.prepare_giveup;
            ++r.load_fail;
            continue;
        }
        // Nobody will commit the module after a stop, so this thread has to discard it, and does
        // so without the lock.
        if (r.stop) {
            lk.unlock();
            overlay_loader_discard_prepared(p);
            return;
        }
        s_cv.wait(lk, [&] { return r.stop || r.ready.empty(); });
        if (r.stop) {
            lk.unlock();
            overlay_loader_discard_prepared(p);
            return;
        }
        node.prepared = p;
        r.ready.push_back(std::move(node));
        s_ready_count.store(1);
        if (r.ready_highwater < 1) r.ready_highwater = 1;
    }
}

// Empties both queues; false while a commit or a preparation is in progress.
bool publish_discard_all() {
    Run& r = *s_run;
    std::deque<PublishNode> raw, ready;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        // A module being committed or prepared belongs to another step and is in neither queue, so
        // emptying now would miss it.
        if (r.commit_active || r.preparing) return false;
        raw.swap(r.raw);
        ready.swap(r.ready);
        s_ready_count.store(0);
    }
    // Discarded outside the lock. Entries of raw hold only a path and need no such step.
    for (PublishNode& n : ready) overlay_loader_discard_prepared(n.prepared);
    s_cv.notify_all();
    return true;
}

// The caller must not hold s_lock, since both threads need it to finish. The joinable tests make a
// second call harmless.
void join_threads() {
    Run& r = *s_run;
    if (r.publisher.joinable()) r.publisher.join();
    if (r.watcher.joinable()) r.watcher.join();
}

// The first word of a command text (quoted or up to the first blank).
std::string first_token(const std::string& cmd) {
    // For "my tool" -x the closing quote is at 8, so 7 characters from 1 give my tool. Without
    // quotes the text ends at the first blank, or at the end of the command.
    if (!cmd.empty() && cmd[0] == '"') {
        const size_t q = cmd.find('"', 1);
        return cmd.substr(1, q == std::string::npos ? std::string::npos : q - 1).substr(0, 259);
    }
    return cmd.substr(0, cmd.find(' ')).substr(0, 259);
}

void check_option_paths(const std::string& cmd) {
    const Run& r = *s_run;
    for (const char* opt : {"--recompiler", "--runtime-include"}) {
        const size_t at = cmd.find(opt);
        if (at == std::string::npos) continue;
        size_t i = at + std::strlen(opt);
        while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '=')) ++i;
        std::string value;
        if (i < cmd.size() && cmd[i] == '"') {
            const size_t q = cmd.find('"', i + 1);
            value = cmd.substr(i + 1, q == std::string::npos ? std::string::npos : q - i - 1);
        } else {
            value = cmd.substr(i, cmd.find(' ', i) == std::string::npos ? std::string::npos : cmd.find(' ', i) - i);
        }
        value = value.substr(0, 259);
        // A relative path is resolved from cwd because the child is started there: tools/rc with
        // cwd /game is tested as /game/tools/rc.
        const std::string resolved = value.empty() || value[0] == '/' || r.cwd.empty() ? value : r.cwd + "/" + value;
        if (access(resolved.c_str(), F_OK) == 0) continue;
        autocompile_set_degraded(
            "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will fail and "
            "overlay execution will stay in the interpreter. Fix the path in [runtime] overlay_autocompile_cmd, or build "
            "the recompiler where it points.",
            opt, value.c_str(), resolved.c_str());
        std::printf("kelvaroth: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
                    opt, value.c_str(), resolved.c_str());
    }
}

// A missing interpreter is only reported here; a later request still tries to start and fails with
// its own back-off.
void check_interpreter(const std::string& token) {
    const std::string full = platform_which(token.c_str());
    if (!full.empty()) {
        std::printf("kelvaroth: overlay autocompile interpreter: %s\n", full.c_str());
        return;
    }
    autocompile_set_degraded(
        "overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and overlay "
        "execution will stay in the interpreter.",
        token.c_str());
    std::printf("kelvaroth: overlay autocompile interpreter '%s' does not resolve on PATH — every compile run will fail.\n",
                token.c_str());
}

int request() { return autocompile_request(); }

const CodeProvider s_gcc{"gcc", &autocompile_configured, &request, &autocompile_busy, &autocompile_poll_main};

}  // namespace

bool parse_shard_result(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
    unsigned a = 0, b = 0, c = 0;
    int used = -1;
    // %n is not counted by sscanf, and it is reached only if the third number was read; used then
    // gives the position behind it.
    if (std::sscanf(line, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &a, &b, &c, &used) != 3 || used < 0)
        return false;
    if (std::strncmp(line, "PSX_SHARD_RESULT", 16) != 0) return false;
    const char* p = line + used;
    // Further name=number pairs are allowed, so the child may add fields. With ok=5 failed=0
    // skipped=2 ms=40 the result is 5, 0 and 2, while ms=4x makes the whole line invalid.
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        if (!*p) break;
        const char* name = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
        if (p == name || *p != '=') return false;
        ++p;
        const char* digits = p;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (p == digits) return false;
        if (*p && *p != ' ' && *p != '\t' && *p != '\r') return false;
    }
    if (ok) *ok = a;
    if (failed) *failed = b;
    if (skipped) *skipped = c;
    return true;
}

void autocompile_set_degraded(const char* fmt, ...) {
    Run& r = *s_run;
    // The first reason stays, as later ones are often only its consequences.
    if (r.degraded[0]) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r.degraded, sizeof r.degraded, fmt, ap);
    va_end(ap);
}

const char* autocompile_degraded_reason(void) { return s_run->degraded[0] ? s_run->degraded : nullptr; }

// An empty or null command leaves argv empty, which switches the feature off:
// autocompile_configured then returns 0 and requests are refused.
void autocompile_configure(const char* cmd, const char* cwd) {
    Run& r = *s_run;
    r.configured_once = true;
    r.cmd = cmd ? std::string(cmd).substr(0, 4095) : std::string();
    r.cwd = cwd ? std::string(cwd).substr(0, 511) : std::string();
    r.argv.clear();
    if (r.cmd.empty()) return;
    // A command the user configured is a shell text of theirs; nothing of ours is spliced in.
    r.argv = {"/bin/sh", "-c", r.cmd};
    check_interpreter(first_token(r.cmd));
    check_option_paths(r.cmd);
}

// The words are kept separate and no shell is put in front, so nothing in them is expanded.
void autocompile_configure_argv(const std::vector<std::string>& argv, const char* cwd) {
    Run& r = *s_run;
    r.configured_once = true;
    r.cwd = cwd ? std::string(cwd).substr(0, 511) : std::string();
    r.argv = argv;
    r.cmd.clear();
    for (const std::string& a : argv) r.cmd += (r.cmd.empty() ? "" : " ") + ("\"" + a + "\"");
    if (argv.empty()) return;
    check_interpreter(argv[0]);
    check_option_paths(r.cmd);
}

void autocompile_set_cache_paths(const char* cache_dir, const char* captures) {
    s_run->cache_dir = cache_dir ? std::string(cache_dir).substr(0, 511) : std::string();
    s_run->captures = captures ? std::string(captures).substr(0, 511) : std::string();
}

int autocompile_configured(void) { return !s_run->argv.empty(); }
int autocompile_busy(void) { return s_state.load() != 0; }

int autocompile_toolchain_available(void) {
    // The search is done once per process; a compiler installed later is not noticed, and
    // autocompile_reset does not clear the answer.
    static int cached = -1;
    if (cached < 0) {
        cached = 0;
        for (const char* name : {"gcc", "cc", "clang"})
            if (platform_find_in_path(name)) {
                cached = 1;
                break;
            }
    }
    return cached;
}

// Returns 1 only if a child is running afterwards. Without a command, during a run or inside the
// back-off time it returns 0 and counts no failure; a start that fails is counted.
int autocompile_request(void) {
    Run& r = *s_run;
    if (r.argv.empty() || autocompile_busy()) return 0;
    if (r.retry_not_before && now_ms() < r.retry_not_before) return 0;
    // Leftovers of the former run go first, or they would be committed as part of the new one.
    if (!publish_discard_all()) return 0;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        r.shard_ok = r.shard_fail = r.shard_skipped = r.shard_seen = 0;
        r.drops = r.parse_fail = r.load_fail = r.ready_highwater = 0;
        r.prepare_count = r.prepare_fail = r.prepare_retry = r.prepare_giveup = 0;
        r.prepare_total_us = r.prepare_max_us = r.prepare_last_us = 0;
        r.commit_active = r.input_done = r.stop = false;
        r.line.clear();
        r.line_overflow = false;
        r.out.clear();
        s_exit_code.store(-1);
    }
    std::vector<std::string> env = {"PSX_OVERLAY_LIVE_AUTOCOMPILE=1", "PSX_OVERLAY_FLAVOR=0"};
    if (!r.cache_dir.empty()) env.push_back("PSX_OVERLAY_CACHE_DIR=" + r.cache_dir);
    if (!r.captures.empty()) env.push_back("PSX_OVERLAY_CAPTURES=" + r.captures);
    std::vector<std::string> argv = r.argv;
    // Resolved in a copy, so r.argv keeps the configured word and each request searches PATH
    // afresh.
    argv[0] = platform_which(argv[0].c_str());
    int fd = -1, err = 0;
    const int pid = argv[0].empty() ? -1 : platform_spawn_piped(argv, env, r.cwd.c_str(), &fd, &err);
    if (pid < 0) {
        std::fprintf(stderr, "kelvaroth: overlay compile %s could not start: %s\n", r.argv[0].c_str(),
                     argv[0].empty() ? "not found" : std::strerror(err));
        note_failure();
        return 0;
    }
    r.pid = pid;
    // Set before the threads start. A publisher that finished quickly could otherwise store 2
    // first and have it overwritten by this 1.
    s_state.store(1);
    ++r.runs;
    try {
        // Assigning to a thread that is still joinable would end the program; the state returns to
        // 0 only after both were joined, which the busy test above relies on.
        r.publisher = std::thread(publish_main);
        r.watcher = std::thread(watch_thread, fd, pid);
    } catch (...) {
        platform_kill_group(pid);
        {
            std::lock_guard<std::mutex> lk(s_lock);
            r.stop = true;
        }
        s_cv.notify_all();
        if (r.publisher.joinable()) r.publisher.join();
        // Without a watcher nobody else closes the pipe or reaps the child, so it is done here.
        if (!r.watcher.joinable()) {
            close(fd);
            platform_wait_child(pid);
        } else {
            r.watcher.join();
        }
        r.pid = -1;
        s_state.store(0);
        note_failure();
        return 0;
    }
    return 1;
}

// Commits at most one module per call, which limits the work in a frame. A run is judged only
// after its last module has been committed.
void autocompile_poll_main(void) {
    Run& r = *s_run;
    if (!r.configured_once) return;
    PublishNode node;
    bool have = false;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (!r.ready.empty()) {
            node = std::move(r.ready.front());
            r.ready.pop_front();
            s_ready_count.store(0);
            // Set together with the removal, so the publisher does not take the empty queue for
            // leave to prepare the next module.
            r.commit_active = true;
            have = true;
        }
    }
    if (have) {
        // Runs without the lock, so the watcher can go on emptying the child's pipe meanwhile.
        const int n = overlay_loader_commit_published(node.prepared);
        {
            std::lock_guard<std::mutex> lk(s_lock);
            if (n <= 0) ++r.load_fail;
            r.commit_active = false;
        }
        s_cv.notify_all();
        ++r.rescans;
    }
    if (s_state.load() != 2) return;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (!r.raw.empty() || !r.ready.empty() || r.preparing || r.commit_active) return;
    }
    join_threads();
    bool seen;
    uint32_t failed;
    bool bad;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (!r.shard_seen) {
            // child_line_locked accepts a result only at the start of a line. This second search
            // also finds one behind other text, such as note: PSX_SHARD_RESULT, if it is still in
            // the kept output.
            const size_t at = r.out.rfind("PSX_SHARD_RESULT");
            if (at != std::string::npos) {
                const std::string line = r.out.substr(at, r.out.find('\n', at) - at).substr(0, 255);
                uint32_t a, b, c;
                if (parse_shard_result(line.c_str(), &a, &b, &c)) {
                    r.shard_ok = a;
                    r.shard_fail = b;
                    r.shard_skipped = c;
                    r.shard_seen = 1;
                }
            }
        }
        seen = r.shard_seen;
        failed = r.shard_fail;
        if (seen) r.shard_fail_total += failed;
        bad = r.drops || r.load_fail || r.parse_fail;
    }
    s_state.store(0);
    overlay_loader_rescan();
    ++r.rescans;
    // Exit code 0 alone is not enough: a run without a result line, with failed=1, or with a
    // dropped, unreadable or unloadable module starts the back-off too. A good run clears the wait
    // but not the degraded reason.
    if (s_exit_code.load() != 0 || !seen || failed != 0 || bad) {
        note_failure();
    } else {
        r.consecutive = 0;
        r.retry_not_before = 0;
    }
}

// Killing the group closes the pipe, which ends the watcher's read, and stop wakes the publisher.
// Both steps are needed before joining, or the join could wait for the whole compile.
void autocompile_shutdown(void) {
    Run& r = *s_run;
    if (!r.configured_once) return;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        r.stop = true;
        if (r.pid > 0) platform_kill_group(r.pid);
    }
    s_cv.notify_all();
    join_threads();
    // After the join no preparation is under way, so the queues can be emptied.
    publish_discard_all();
    s_state.store(0);
}

void json_escape_into(char* dst, int dst_len, const char* src, int len) {
    if (!dst || dst_len <= 0) return;
    int o = 0;
    for (int i = 0; src && i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        char piece[8];
        if (c == '\t') std::strcpy(piece, "\\t");
        else if (c == '\n') std::strcpy(piece, "\\n");
        else if (c == '\r') continue;
        else if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = char(c);
            piece[2] = 0;
        } else if (c < 0x20 || c >= 0x80) std::snprintf(piece, sizeof piece, "\\u%04x", c);
        else {
            piece[0] = char(c);
            piece[1] = 0;
        }
        const int n = int(std::strlen(piece));
        // A piece has at most six characters and is written whole or not at all, so the text never
        // ends inside an escape. A buffer shorter than nine bytes gets an empty string.
        if (o + n > dst_len - 8) break;
        std::memcpy(dst + o, piece, size_t(n));
        o += n;
    }
    dst[o] = 0;
}

// Returns what snprintf returns, the full length wanted; a value of size or more means the text
// was cut.
int autocompile_status_json(char* buf, int size) {
    Run& r = *s_run;
    static const char* const kStates[] = {"idle", "running", "done"};
    char reason[720], tail[2048];
    json_escape_into(reason, sizeof reason, r.degraded, int(std::strlen(r.degraded)));
    std::lock_guard<std::mutex> lk(s_lock);
    const std::string t = r.out.size() > 900 ? r.out.substr(r.out.size() - 900) : r.out;
    json_escape_into(tail, sizeof tail, t.c_str(), int(t.size()));
    const uint64_t now = now_ms();
    // The time left, not a point in time, and 0 once it has passed; the test also prevents the
    // unsigned subtraction from wrapping.
    const uint64_t retry = r.retry_not_before > now ? r.retry_not_before - now : 0;
    const int st = s_state.load();
    const bool cfg = r.configured_once;
    return std::snprintf(
        buf, size_t(size),
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%u,\"publish_ready\":%d,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%d,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        r.degraded[0] ? 1 : 0, reason, autocompile_configured(), kStates[st >= 0 && st <= 2 ? st : 0], r.runs, r.fails,
        r.rescans, s_exit_code.load(), r.consecutive, (unsigned long long)retry, r.shard_ok, r.shard_fail,
        r.shard_skipped, r.shard_fail_total, r.shard_seen, cfg ? s_ready_count.load() : 0, cfg ? r.ready_highwater : 0,
        cfg ? r.preparing : 0, cfg ? r.prepare_count : 0, cfg ? r.prepare_fail : 0, cfg ? r.prepare_retry : 0,
        cfg ? r.prepare_giveup : 0, (unsigned long long)(cfg ? r.prepare_total_us : 0),
        (unsigned long long)(cfg ? r.prepare_max_us : 0), (unsigned long long)(cfg ? r.prepare_last_us : 0), tail);
}

// The provider is installed whatever backend is asked for; only the returned choice depends on the
// arguments.
int code_provider_init(const char* backend, int gcc_available) {
    code_provider_install(&s_gcc);
    return overlay_backend_resolve(backend, gcc_available);
}

AutocompileCounters autocompile_counters(void) {
    Run& r = *s_run;
    std::lock_guard<std::mutex> lk(s_lock);
    const uint64_t now = now_ms();
    return AutocompileCounters{s_state.load(), r.runs, r.fails, r.consecutive, r.rescans, s_exit_code.load(),
                               r.shard_ok, r.shard_fail, r.shard_skipped, r.shard_seen, r.shard_fail_total, r.drops,
                               r.parse_fail, r.load_fail, r.prepare_count,
                               r.retry_not_before > now ? r.retry_not_before - now : 0};
}

std::string autocompile_output_tail(void) {
    std::lock_guard<std::mutex> lk(s_lock);
    return s_run->out;
}

// Null brings back the platform clock. The clock drives only the back-off, not the preparation
// times.
void autocompile_set_clock(uint64_t (*now)(void)) { s_now = now; }

// The shutdown has to come first: it joins the threads, which would otherwise go on using the
// deleted Run.
void autocompile_reset(void) {
    autocompile_shutdown();
    delete s_run;
    s_run = new Run;
    s_state.store(0);
    s_exit_code.store(-1);
    s_ready_count.store(0);
    s_now = nullptr;
}

}  // namespace kv::ovl
