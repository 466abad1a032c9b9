/*
 * Checks what is left behind when a process ends by a bad memory access, a signal, a fatal halt or
 * a plain exit. The ending happens in a forked child made by run_child, since it would otherwise
 * take the test program down with it. The parent waits for the child, reads its report file, and
 * compares the wait status and fixed pieces of the text with what that ending calls for. JsonCheck
 * then walks the text of most reports from start to end to prove it is still JSON. The last test
 * needs no child and calls the escaping routine directly.
 */
#include "host/crash_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/core/debug_tap.h"
#include "host/session.h"
#include "platform/platform.h"
#include "runtime/gpu/gpu_services.h"
#include "tests/support/temp_dir.h"

namespace {

// Minimal JSON well-formedness check: the report must stay parseable whatever text goes in.
class JsonCheck {
public:
    explicit JsonCheck(const std::string& t) : t_(t) {}
    // The final position test refuses trailing text: after a complete value, anything but white
    // space leaves i_ short of the end.
    bool ok() {
        ws();
        if (!value()) return false;
        ws();
        return i_ == t_.size();
    }

private:
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    // compare() stops at the end of the text, so a cut-off word such as "nul" simply fails to
    // match. i_ moves only on a match.
    bool lit(const char* s) {
        const size_t n = std::strlen(s);
        if (t_.compare(i_, n, s) != 0) return false;
        i_ += n;
        return true;
    }
    bool str() {
        if (i_ >= t_.size() || t_[i_] != '"') return false;
        // A raw byte below 0x20 fails the check, which is how a line feed that reached the report
        // unescaped would show up.
        for (++i_; i_ < t_.size(); ++i_) {
            const unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c < 0x20) return false;
            // The character after a backslash is skipped unseen, so an escaped quote does not end
            // the string. If the backslash is the last character, the loop runs out and the string
            // counts as unterminated.
            if (c == '\\') {
                ++i_;
                continue;
            }
            if (c == '"') {
                ++i_;
                return true;
            }
        }
        return false;
    }
    // Also the fallback of value() for any character it does not know: nothing is consumed then,
    // i_ stays at s and the result is false.
    bool num() {
        const size_t s = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '.')) ++i_;
        return i_ > s;
    }
    // Shared by objects and arrays. On entry i_ stands on the opening bracket, and `item` must
    // consume exactly one element. A comma has to be followed by another element, so "[1,]" fails
    // when item() meets the bracket.
    template <typename F>
    bool list(char close, F item) {
        ++i_;
        ws();
        // The empty list needs its own test before the loop, because item() would fail on the
        // closing bracket.
        if (i_ < t_.size() && t_[i_] == close) return ++i_, true;
        for (;;) {
            ws();
            if (!item()) return false;
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == close) return ++i_, true;
            return false;
        }
    }
    bool value() {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '{':
                return list('}', [&] {
                    if (!str()) return false;
                    ws();
                    if (i_ >= t_.size() || t_[i_] != ':') return false;
                    ++i_;
                    ws();
                    return value();
                });
            case '[': return list(']', [&] { return value(); });
            case '"': return str();
            case 'n': return lit("null");
            case 't': return lit("true");
            case 'f': return lit("false");
            default: return num();
        }
    }
    // Only a reference is kept, so the text must outlive the checker.
    const std::string& t_;
    size_t i_ = 0;
};

struct ChildRun {
    // The raw value from waitpid(), to be read through the WIFEXITED and WIFSIGNALED families of
    // macros.
    int status = 0;
    std::string report;
};

// Runs `body` in a child process whose working folder is a fresh temporary folder and
// returns its wait status and the report it left there.
ChildRun run_child(const std::function<void()>& body) {
    TempDir dir;
    // The child inherits a copy of any unwritten stdio buffers and would write them a second time
    // in std::exit().
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Setup failures leave through _exit() with codes of their own. That skips the exit
        // handlers and keeps them apart from the statuses the tests expect.
        if (chdir(dir.path().c_str()) != 0) _exit(99);
        if (psx_crash_trace_install_handlers() != 0) _exit(98);
        body();
        // std::exit() runs the exit handlers but does not destroy local objects, so the child
        // leaves `dir` and its folder to the parent.
        std::exit(0);
    }
    ChildRun r;
    // The report may be read only after the child has ended, and before `dir` goes out of scope on
    // return.
    waitpid(pid, &r.status, 0);
    r.report = TempDir::read(dir / kv::host::kRunReportName);
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HostCrashReport, HostCrashLeavesReportWithItsOrigin) {
    const ChildRun r = run_child([] {
        psx_crash_trace_set_exit_origin("during_test");
        // volatile keeps the compiler from reasoning about the constant address and dropping the
        // store. The same 0x10 must come back as the fault address, padded to sixteen digits.
        volatile uintptr_t where = 0x10;
        *reinterpret_cast<volatile int*>(where) = 1;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_TRUE(has(r.report, "  \"reason\": \"seh\",\n")) << r.report.substr(0, 400);
    EXPECT_TRUE(has(r.report, "  \"exit_origin\": \"during_test\",\n"));
    EXPECT_TRUE(has(r.report, "\"access\": \"write\""));
    EXPECT_TRUE(has(r.report, "\"fault_addr\": \"0x0000000000000010\""));
    // 0x0B is 11, the number of SIGSEGV on Linux.
    EXPECT_TRUE(has(r.report, "\"code\": \"0x0000000B\""));
    // The fault is in this program's own code, named by its path.
    EXPECT_TRUE(has(r.report, "    \"module\": \"" + platform_exe_path().string() + "\",\n"));
    EXPECT_FALSE(has(r.report, "\"module_base\": \"0x0\",\n"));
    EXPECT_TRUE(has(r.report, "  \"native_stack\": {\n"));  // the second write completed
    EXPECT_TRUE(JsonCheck(r.report).ok()) << r.report;
}

TEST(HostCrashReport, SoftExitSignalsEndWithStatusZeroAtTheSafePoint) {
    const std::pair<int, const char*> cases[] = {
        {SIGINT, "signal_sigint"}, {SIGTERM, "signal_sigterm"}, {SIGHUP, "signal_soft"}};
    for (const auto& [sig, origin] : cases) {
        SCOPED_TRACE(origin);
        // Before C++20 a lambda cannot capture a structured binding, so it gets a plain copy.
        const int s = sig;
        const ChildRun r = run_child([s] {
            // raise() returns only after the handler has run, so the pending flag can be read at
            // once. Codes 97 and 96 tell which step went wrong if the status is not 0.
            raise(s);
            // The handler only records the request; nothing has ended yet.
            if (!psx_host_soft_exit_pending()) _exit(97);
            psx_host_soft_exit_poll();
            _exit(96);  // not reached
        });
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        EXPECT_TRUE(has(r.report, "  \"reason\": \"atexit\",\n"));
        EXPECT_TRUE(has(r.report, std::string("  \"exit_origin\": \"") + origin + "\",\n"));
        EXPECT_TRUE(JsonCheck(r.report).ok());
    }
}

TEST(HostCrashReport, VerticalBlankIsTheSafePointOfARun) {
    struct Case {
        int sig;  // 0: none pending
        int status;
        const char* origin;
    };
    const Case cases[] = {{0, 7, "unknown"}, {SIGINT, 0, "signal_sigint"}, {SIGTERM, 0, "signal_sigterm"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        const int sig = c.sig;
        const ChildRun r = run_child([sig] {
            gpu_set_vblank_callback(kv::host::vblank_frame);
            // The report's frame number is compared below, so counting starts from zero: the first
            // tick makes it 1 and the second 2.
            s_frame_count = 0;
            gpu_vblank_tick();  // a frame without a request goes on
            if (s_frame_count != 1) _exit(97);
            if (sig) raise(sig);
            gpu_vblank_tick();
            // Status 7 proves that both ticks returned. With a signal pending, the second tick
            // ends the process with 0 instead.
            std::exit(7);  // reached only without a request
        });
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), c.status);
        // Reason and origin are matched as one piece, which also fixes their order and that
        // nothing stands between them.
        EXPECT_TRUE(has(r.report, std::string("  \"reason\": \"atexit\",\n  \"exit_origin\": \"") + c.origin + "\",\n"));
        EXPECT_TRUE(has(r.report, "  \"frame\": 2,\n"));  // the frame that ended the run is counted
    }
}

TEST(HostCrashReport, NormalExitReportsAtexitWithoutCpu) {
    const ChildRun r = run_child([] { std::exit(0); });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_TRUE(has(r.report, "  \"reason\": \"atexit\",\n  \"exit_origin\": \"unknown\",\n"));
    EXPECT_TRUE(has(r.report, "  \"cpu\": null,\n"));
    // Nothing has run in the child that would fill these registers, so they are reported with
    // address zero; the entries must still be present.
    EXPECT_TRUE(has(r.report, "\"ra\":{\"addr\":\"0x00000000\""));
    EXPECT_TRUE(has(r.report, "\"s0\":{\"addr\":\"0x00000000\""));
    EXPECT_TRUE(has(r.report, ",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}"));
    EXPECT_TRUE(JsonCheck(r.report).ok());
}

TEST(HostCrashReport, FatalHaltWritesOnceAndExitKeepsIt) {
    struct Case {
        const char* message;
        std::string reason;
    };
    // The expected reasons are written as they stand in the file, escapes included. The line feed
    // inside the second message vanishes, joining the quote to "then". The third message has
    // nothing left after that and gets "(unknown)", while a null pointer gets "(fatal)".
    const Case cases[] = {
        {nullptr, "(fatal)"},
        {"GPU said \"no\"\nthen \\ stopped", "GPU said \\\"no\\\"then \\\\ stopped"},
        {"\n", "(unknown)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const char* msg = c.message;
        const ChildRun r = run_child([msg] {
            psx_crash_trace_set_exit_origin("origin \"quoted\"");
            psx_fatal_halt(msg);
        });
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        // The halt ends in an ordinary exit, whose handler would report "atexit". Finding the
        // halt's own reason shows that the first report was not overwritten.
        EXPECT_TRUE(has(r.report, "  \"reason\": \"" + c.reason + "\",\n")) << r.report.substr(0, 200);
        EXPECT_TRUE(has(r.report, "  \"exit_origin\": \"origin \\\"quoted\\\"\",\n"));
        EXPECT_TRUE(JsonCheck(r.report).ok());
    }
}

TEST(HostCrashReport, AbortReportsItsSignalAndDiesByIt) {
    const ChildRun r = run_child([] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    // Unlike the soft-exit signals, this one must still kill the process after the report is
    // written, so that the parent sees the true cause. SIGABRT is 6 on Linux, hence "signal_6".
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_TRUE(has(r.report, "  \"reason\": \"signal_6\",\n"));
    EXPECT_TRUE(JsonCheck(r.report).ok());
}

TEST(HostCrashReport, JsonEscapeRules) {
    struct Case {
        const char* in;
        unsigned char min;
        bool blank;
        size_t cap;
        const char* out;
    };
    // Characters below `min` are dropped, or turned into a space when `blank` is set; with 0x21
    // the space itself falls below the limit and comes out as a space again. `cap` includes the
    // terminator, so 4 leaves room for "abc". After "ab" only one place is free, too little for a
    // two-character escape.
    const Case cases[] = {
        {"plain", 0x20, false, 64, "plain"},
        {"a\"b\\c", 0x20, false, 64, "a\\\"b\\\\c"},
        {"line\nfeed\ttab", 0x20, false, 64, "linefeedtab"},
        {"a b\nc", 0x21, true, 64, "a b c"},
        {"abcdef", 0x20, false, 4, "abc"},
        {"ab\"", 0x20, false, 4, "ab"},  // an escape pair that does not fit is left out whole
        {"", 0x20, false, 4, ""},
    };
    for (const Case& c : cases) {
        // No `cap` in the table may exceed this size, as json_escape is told `cap` and not the
        // real length.
        char buf[64];
        kv::host::json_escape(buf, c.cap, c.in, c.min, c.blank);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

}  // namespace
