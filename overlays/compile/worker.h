// The overlay worker: sets the overlay machinery up once at start-up, on a thread of its own,
// when the game description turns the overlay cache on: the capture store and its history,
// the loader with its cache and block list, the compiler tier and command, background
// compilation and autocapture.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kv::ovl {

struct OverlayWorkerConfig {
    std::filesystem::path program_dir;
    std::filesystem::path project_root;
    std::string game_id;
    uint32_t codegen_hash = 0;
    std::vector<uint32_t> native_block;
    std::string backend;   // "gcc", "tcc", "auto", "auto-no-gcc" or empty
    std::string gcc_cmd;   // [runtime] overlay_autocompile_cmd (empty = none)
    std::string tcc_cmd;   // [runtime] overlay_autocompile_cmd_tcc
    bool capture_history = false;
    std::string persist_dir;  // project-relative
    const char* game_toml = nullptr;
};

// What the worker decided (for the start-up messages and tests).
struct OverlayWorkerResult {
    std::string capture_path;
    std::string cache_dir;
    int backend = 0;                 // 1 gcc, 3 tcc
    std::vector<std::string> argv;   // the built command, empty when a configured text is used
    std::string command;             // the configured text, empty when the built command is used
    bool autocompile = false;
};

// The worker's body; throws std::runtime_error when the capture path is refused twice.
OverlayWorkerResult overlay_worker_run(const OverlayWorkerConfig& cfg);

// The worker on its own thread: any exception is kept and rethrown by join().
class OverlayWorker {
public:
    void start(OverlayWorkerConfig cfg);
    void join();  // rethrows the worker's exception
    bool started() const { return started_; }

private:
    std::thread thread_;
    std::exception_ptr error_;
    bool started_ = false;
};

// Reads ".kelvaroth.env" / ".env" style files (Algorithms of the worker): the two capture keys.
struct CaptureEnv {
    std::string captures, root;
    std::filesystem::path base;
    bool found = false;
};
CaptureEnv overlay_capture_env_from_files(const std::filesystem::path& project_root,
                                          const std::filesystem::path& program_dir);
// The compile command the worker builds for a compiler ("gcc" or "tcc").
std::vector<std::string> overlay_built_command(const std::filesystem::path& program_dir, const std::string& captures,
                                               const char* game_toml, const std::string& cache_dir,
                                               const char* compiler);

}  // namespace kv::ovl
