// Background overlay compilation: one compile run at a time as a child process whose output
// lines announce finished modules and the run's result; announced modules are prepared on a
// publication thread and committed to the loader on the main thread, one per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "overlays/capture/code_provider.h"

namespace kv::ovl {

// A command text the user configured (run by /bin/sh -c) or an argument vector the program
// built (run directly); cwd empty = the program's own.
void autocompile_configure(const char* cmd, const char* cwd);
void autocompile_configure_argv(const std::vector<std::string>& argv, const char* cwd);
void autocompile_set_cache_paths(const char* cache_dir, const char* captures);
int autocompile_configured(void);
int autocompile_busy(void);
int autocompile_toolchain_available(void);
int autocompile_request(void);
void autocompile_poll_main(void);
void autocompile_shutdown(void);
int autocompile_status_json(char* buf, int size);
const char* autocompile_degraded_reason(void);
void autocompile_set_degraded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void json_escape_into(char* dst, int dst_len, const char* src, int len);
int code_provider_init(const char* backend, int gcc_available);

// "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u" with only name=digits fields after it.
bool parse_shard_result(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped);

struct AutocompileCounters {
    int state;  // 0 idle, 1 running, 2 done
    uint32_t runs, fails, consecutive_fails, rescans;
    int exit_code;
    uint32_t shard_ok, shard_fail, shard_skipped, shard_result_seen, shard_fail_total;
    uint32_t publish_drops, publish_parse_fail, publish_load_fail, publish_prepare_count;
    uint64_t retry_ms;
};
AutocompileCounters autocompile_counters(void);
// The last bytes the compile child wrote.
std::string autocompile_output_tail(void);
// The clock back-off and retries read (tests replace it; null restores the host's).
void autocompile_set_clock(uint64_t (*now_ms)(void));
// Back to a fresh process: any run killed, counters and settings cleared (tests).
void autocompile_reset(void);

}  // namespace kv::ovl
