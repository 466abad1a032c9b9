// The PSX_* environment switches: one table of name, reading rule, default and help line.
// The environment is read once, at start-up (or on the first query of a program that does
// not call switches_read_environment); tests set values directly with switch_set. Owners
// still cache what they need on hot paths and keep their own range clamps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace kv {

// How a switch's text is read. An empty value counts as unset, except where the rule says so.
enum class SwitchRule : uint8_t {
    // Only the first character decides. "0", "00" and "0x1" are all off, while "2", "no", "false"
    // and "off" are all on, so a switch of this rule is turned off with a digit and not with a
    // word. An empty value counts as unset and brings back the default: with KernelBless, whose
    // default is "1", an empty PSX_KERNEL_BLESS leaves the feature on. As the first enumerator it
    // has the value 0, so a zero-initialised SwitchInfo would carry this rule.
    kFlag,          // off when the value begins with "0", else on (the usual rule)
    // Stricter than kFlag: "1" and "10" are on, but "2", "yes", "true" and a "1" behind a blank
    // are off. It suits switches that must stay off unless asked for in one definite way; every
    // row that uses it has the default "0", apart from IdleSkip, which takes its default from
    // game.toml. Moving a row from here to kFlag would make "2" or "yes" start switching it on,
    // although its default and its name stay the same.
    kFirstIsOne,    // on only when the value begins with "1"
    // The whole text is compared, not just its start, so "00", "0x0" and a "0" followed by a blank
    // are on here though kFlag reads them as off. Words are on as well: PSX_DEVTRACE=no arms the
    // device-event trace. The rule serves both default states, "1" for SpuSampleEvents and "0" for
    // ParityTrace and Devtrace, so the default must be read from the row and cannot be inferred
    // from the rule.
    kNotExactZero,  // off only for exactly "0"
    // One character settles it: "1", "true" and "Yes" are on, while "0", "no" and "2" are off. An
    // empty value is a real answer here and not a missing one, so switch_is_set reports it as set
    // and the caller's fallback is not used. For AudioShadow, the one row with this rule, an empty
    // PSX_AUDIO_SHADOW therefore turns the mix off even where the configuration asks for it; only
    // removing the variable hands the choice back to the configuration.
    kYesLetter,     // on when the first character is one of 1 O o T t Y y; empty is off
    // The whole word must match once the blanks around it are dropped, unlike the rules that look
    // at one character. " Yes " and "TRUE" are on, but "10", "y" and "2" are off, and so is any
    // word outside the four accepted ones. An empty value counts as unset, so it gives the
    // default. DevInput is the one row that uses this rule, with the default "0".
    kWord,          // on for 1, on, yes or true (any case, blanks around ignored)
    // The text is never looked at, so PSX_NO_LAUNCHER=0 skips the launcher just as
    // PSX_NO_LAUNCHER=1 does. The one way to have such a switch off is not to have the variable at
    // all; a test does that by passing nullptr to switch_set, because an empty string would turn
    // the switch on. The rows with this rule show the word "unset" as their default, which
    // describes that state and is not a value one could type to reach it.
    kPresent,       // on when set at all, even to an empty value
    // Reading stops at the first character that is not a decimal digit: "12abc" gives 12, "010"
    // gives 10, and "0x10" gives 0 because the x ends the number. Hexadecimal addresses therefore
    // belong under kNumber. The ranges in the help lines, such as at least 32 for RecursionLimit,
    // are no part of this rule, so an owner has to expect a number outside its range and clamp it.
    // Some rows use the number as an on/off choice, with any non-zero value meaning on.
    kInt,           // a decimal whole number (what its leading digits give)
    // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10, where kInt would give 0,
    // 10 and 10. It serves rows that take guest addresses or offsets, along with the overlay
    // interrupt counts. An address typed without its prefix is still a valid number, only a
    // different one: "80010000" is read as decimal and means 0x4C4DB10, not 0x80010000. A decimal
    // count padded with a leading zero changes its value in the same way.
    kNumber,        // a whole number in C notation (0x hexadecimal, 0 octal)
    // ScanlineStrength is the one row with this rule, and switch_real_or is the one query for it.
    // There is no variant that falls back to the table, so the caller has to bring the value for
    // an unset switch, which fits a row whose default is the parenthesised "([video])". The range
    // 0 to 1 stands only in the help line; a value such as "1.5" is a readable fraction, so
    // keeping it in range is the owner's task.
    kReal,          // a decimal fraction
    // Nothing is parsed for the owner: switch_text hands over the string, or nullptr when the
    // switch is unset or empty, and never the table's default. For NetDelay the "2" in the table
    // is thus what the help shows, while the owner must hold the working default itself, and a
    // change has to be made in both places. Switches that need exactly "1" are listed here too,
    // because no on/off rule is that narrow: kFirstIsOne would also accept "10".
    kText,          // text its owner reads
};

// X(id, name, rule, default, help). A default in parentheses names where the value comes
// from when the switch is unset; the owner passes that value to the *_or queries.
#define KV_SWITCHES(X)                                                                                            \
    /* Guest core */                                                                                              \
    X(ForceInterp, "PSX_FORCE_INTERP", kFlag, "0", "interpret every RAM page from 64 KiB up")                      \
    X(ShellwinInterp, "PSX_SHELLWIN_INTERP", kFlag, "0", "interpret RAM 0x30000-0x5AFFF (the BIOS shell's window)") \
    X(KernelBless, "PSX_KERNEL_BLESS", kFlag, "1", "run unchanged BIOS kernel code in RAM as translated code")     \
    X(EventStepConservative, "PSX_EVENT_STEP_CONSERVATIVE", kFirstIsOne, "0",                                     \
      "step device events one by one instead of in spans")                                                        \
    X(RecursionLimit, "PSX_RECURSION_LIMIT", kInt, "256", "nesting limit of interpreted RAM calls (at least 32)")  \
    X(DirtyEntryPoll, "PSX_DIRTY_ENTRY_POLL", kFlag, "1", "check for interrupts on entering interpreted RAM code")  \
    X(FailFastUnknownDispatch, "PSX_FAIL_FAST_UNKNOWN_DISPATCH", kFlag, "1",                                      \
      "halt on a jump to an address that has no code")                                                            \
    X(ExcClearResumeLatch, "PSX_EXC_CLEAR_RESUME_LATCH", kInt, "1",                                               \
      "clear the safe resume address during each exception delivery (0 keeps it)")                               \
    X(SameThreadRestore, "PSX_SAME_THREAD_RESTORE", kText, "(automatic)",                                         \
      "register restore mode after an exception, 0 to 3")                                                         \
    X(DeferSwitch, "PSX_DEFER_SWITCH", kFlag, "1", "defer a thread switch asked for inside translated code")       \
    X(Icache, "PSX_ICACHE", kFlag, "1", "model the instruction cache")                                            \
    X(IdleSkip, "PSX_IDLE_SKIP", kFirstIsOne, "(game.toml)", "skip guest idle loops")                              \
    X(MixedOwner, "PSX_MIXED_OWNER", kFlag, "1",                                                                  \
      "leave translated code called from the interpreter when the host stack runs low")                           \
    X(MixedStackKb, "PSX_MIXED_STACK_KB", kInt, "700", "host stack limit of that check, in KiB (at least 64)")     \
    X(PreciseSlice, "PSX_PRECISE_SLICE", kFirstIsOne, "0", "run precise time slices")                             \
    X(PreciseAlways, "PSX_PRECISE_ALWAYS", kFirstIsOne, "0", "run every time slice precisely")                    \
    X(PreciseMargin, "PSX_PRECISE_MARGIN", kInt, "0", "cycle margin of precise slices")                           \
    X(SpuSampleEvents, "PSX_SPU_SAMPLE_EVENTS", kNotExactZero, "1", "pump audio between vertical blanks")         \
    X(LoadDelay, "PSX_LOAD_DELAY", kFlag, "1", "charge the load delay of timed RAM loads")                        \
    X(MmioWait, "PSX_MMIO_WAIT", kFlag, "1", "charge I/O wait states")                                            \
    X(PollProof, "PSX_POLL_PROOF", kInt, "0", "extra cycles charged for every timed RAM load")                    \
    X(KelpCardEvcbProtect, "PSX_KELP_CARD_EVCB_PROTECT", kFirstIsOne, "0",                                        \
      "keep a signalled memory-card event from being set back to waiting")                                        \
    X(HleScheduler, "PSX_HLE_SCHEDULER", kFlag, "(game.toml)", "deterministic guest thread scheduler")             \
    X(FiberStackKb, "PSX_FIBER_STACK_KB", kInt, "1024", "guest thread stack size in KiB (at least 256)")          \
    X(XprobeWatch, "PSX_XPROBE_WATCH", kText, "", "guest addresses the crossing probe watches (C numbers)")        \
    X(XprobeFrameTrip, "PSX_XPROBE_FRAME_TRIP", kInt, "(armed value)", "crossings per frame that trip the probe")  \
    X(XprobeStkKb, "PSX_XPROBE_STK_KB", kInt, "(armed value)", "host stack use in KiB that trips the probe")       \
    X(XprobeWarmup, "PSX_XPROBE_WARMUP", kInt, "(armed value)", "frames before the probe may trip")               \
    /* GPU, presentation */                                                                                       \
    X(PollhackVblank, "PSX_POLLHACK_VBLANK", kFirstIsOne, "0", "fire a vertical blank every 1000 GPU status polls") \
    X(NetVramDirtyVerify, "PSX_NET_VRAM_DIRTY_VERIFY", kFlag, "0", "verify the VRAM dirty tracking")              \
    X(Screen, "PSX_SCREEN", kText, "(settings)", "screen colour table by name")                                   \
    X(GlForceFail, "PSX_GL_FORCE_FAIL", kInt, "0",                                                                \
      "make the OpenGL start fail: 1 at once, 2 by asking for version 9.9")                                       \
    X(GlPresentProbe, "PSX_GL_PRESENT_PROBE", kFirstIsOne, "0", "read back a pixel after each OpenGL present")    \
    X(GlInterpDiag, "PSX_GL_INTERP_DIAG", kFlag, "0", "report OpenGL frame blending")                             \
    X(GlForceCpuPresent, "PSX_GL_FORCE_CPU_PRESENT", kFlag, "0", "OpenGL shows the CPU scan-out")                  \
    X(VkLoseDevice, "PSX_VK_LOSE_DEVICE", kInt, "0", "Vulkan: the n-th work submission reports a lost device")   \
    X(FrameBlend, "PSX_FRAME_BLEND", kFirstIsOne, "0", "blend each software-presented frame with the last")        \
    X(WsForce2d, "PSX_WS_FORCE_2D", kFirstIsOne, "0", "widescreen: count every frame as full-screen 2D")         \
    X(GeometryCorrection, "PSX_GEOMETRY_CORRECTION", kFlag, "([video])", "geometry correction")                    \
    X(PerspectiveTexturing, "PSX_PERSPECTIVE_TEXTURING", kFlag, "([video])", "perspective-correct texturing")      \
    X(PgxpCpuMode, "PSX_PGXP_CPU_MODE", kFlag, "([video])", "PGXP CPU mode")                                       \
    X(Scanlines, "PSX_SCANLINES", kFlag, "([video])", "scanlines")                                                 \
    X(ScanlineStrength, "PSX_SCANLINE_STRENGTH", kReal, "([video])", "scanline strength, 0 to 1")                  \
    X(LowLatencyInput, "PSX_LOW_LATENCY_INPUT", kInt, "([video])", "low-latency input (non-zero: on)")             \
    X(Vsync, "PSX_VSYNC", kInt, "([video])", "vertical sync mode")                                                 \
    X(Smooth60fps, "PSX_SMOOTH_60FPS", kInt, "([video])", "60 FPS smoothing (non-zero: on)")                       \
    X(FrameInterpolation, "PSX_FRAME_INTERPOLATION", kInt, "([video])", "frame interpolation (non-zero: on)")      \
    X(FrameInterpolationFps, "PSX_FRAME_INTERPOLATION_FPS", kInt, "([video])",                                    \
      "frame interpolation output rate (0: display rate, else at least 90)")                                      \
    /* Sound, pads, cards, CD-ROM */                                                                              \
    X(AudioLegacy, "KELVAROTH_AUDIO_LEGACY", kFlag, "0", "queue audio straight to the device (push path)")         \
    X(AudioShadow, "PSX_AUDIO_SHADOW", kYesLetter, "([audio] spu_hq)", "high-quality shadow mix")                  \
    X(YulCardUnstick, "PSX_YUL_CARD_UNSTICK", kFlag, "1", "pulse the SIO interrupt after a torn-off card read")    \
    X(DevInput, "PSX_DEV_INPUT", kWord, "0", "connect pad 1 whatever its input device")                           \
    X(SioPadSyncRx, "PSX_SIO_PAD_SYNC_RX", kFirstIsOne, "0", "acknowledge delay in synchronous pad receive")        \
    X(CdDmaTrace, "PSX_CD_DMA_TRACE", kFlag, "0", "trace every CD-ROM DMA word")                                  \
    X(RbCdBisect, "PSX_RB_CD_BISECT", kText, "", "log CD-ROM commands and per-tick state for bisection (LOW-HIGH ticks)") \
    X(RbCdBisectArm, "PSX_RB_CD_BISECT_ARM", kText, "48", "netplay: ticks of CD bisect lines after a media resume (1-4095)") \
    /* Save states */                                                                                             \
    X(Rewind, "PSX_REWIND", kFlag, "(settings)", "rewind capture")                                                \
    X(RewindInterval, "PSX_REWIND_INTERVAL", kInt, "(settings, else 15)", "frames between rewind captures (1-60)") \
    X(RewindFmvInterval, "PSX_REWIND_FMV_INTERVAL", kInt, "4", "rewind interval during movies (1-16)")            \
    X(RewindDepth, "PSX_REWIND_DEPTH", kInt, "(settings, else 50)", "rewind captures kept (4-200)")               \
    X(LoadSlot, "PSX_LOAD_SLOT", kText, "", "save-state slot to load at start")                                  \
    X(PostLoadProbe, "PSX_POST_LOAD_PROBE", kFirstIsOne, "0", "report the 300 frames after a state load")          \
    /* Mods, in-game text translation */                                                                          \
    X(Lang, "PSX_LANG", kText, "(settings)", "language of the in-game text translation (jp or off: none)")        \
    X(XlateCapture, "PSX_XLATE_CAPTURE", kText, "(off)", "capture untranslated text: 1 on, 0 off")               \
    X(XlateAllowNul, "PSX_XLATE_ALLOW_NUL", kFirstIsOne, "0", "translate texts that hold control codes")         \
    X(XlateLe, "PSX_XLATE_LE", kFirstIsOne, "0", "write translated Shift-JIS codes low byte first")               \
    X(Xdelta3, "KELVAROTH_XDELTA3", kText, "(beside the program)", "the VCDIFF decoder program of derived discs") \
    /* Debugger: traces, rings and the freeze watchdog */                                                         \
    X(DebugTraces, "PSX_DEBUG_TRACES", kFlag, "0", "install the debugger's traces, rings and freeze watchdog")     \
    X(FntraceAll, "PSX_FNTRACE_ALL", kFlag, "0", "record every dispatch in the function trace")                   \
    X(FntraceArm, "PSX_FNTRACE_ARM", kText, "", "function-trace targets: addresses, all, or 0 to clear")          \
    X(ParityTrace, "PSX_PARITY_TRACE", kNotExactZero, "0", "arm the parity and device-event traces at start")     \
    X(ParityTcb, "PSX_PARITY_TCB", kNumber, "0", "parity trace: record only this guest thread (0: all)")          \
    X(ParityTrigger, "PSX_PARITY_TRIGGER", kNumber, "0", "parity trace: freeze at the first event of this value") \
    X(ParityWatch, "PSX_PARITY_WATCH", kText, "", "parity trace: up to six guest word addresses to watch")        \
    X(Devtrace, "PSX_DEVTRACE", kNotExactZero, "0", "arm the device-event trace at start")                        \
    X(DebugFmvQuiet, "PSX_DEBUG_FMV_QUIET", kFlag, "1", "allow the movie-quiet mode of the frame recorder")       \
    X(DisplayRing, "PSX_DISPLAY_RING", kFlag, "1", "copy each recorded frame's picture and VRAM")                 \
    X(ReadWatch, "PSX_READ_WATCH", kText, "", "debug server: guest RAM read window lo,hi the recorder watches")  \
    X(RecordFrame, "PSX_RECORD_FRAME", kText, "", "debug server: frame whose watched reads are recorded")         \
    X(PcProbe, "PSX_PC_PROBE", kText, "", "debug server: guest addresses of the PC probe")                        \
    X(QzIntroProbe, "PSX_QZ_INTRO_PROBE", kText, "", "debug server: PC-probe preset number (0: none)")            \
    X(FnFilter, "PSX_FN_FILTER", kText, "", "debug server: function-entry filter lo,hi")                          \
    /* Host */                                                                                                    \
    X(Headless, "PSX_HEADLESS", kFlag, "0", "no window and no dialogs")                                           \
    X(NoLauncher, "PSX_NO_LAUNCHER", kPresent, "unset", "skip the launcher (any value, even empty or 0)")          \
    X(FrameLimit, "PSX_FRAME_LIMIT", kInt, "0", "end the run after this many frames (0: no limit)")              \
    X(Netplay, "PSX_NETPLAY", kFlag, "0", "netplay: play a match (see --netplay)")                                \
    /* Netplay settings (override the defaults; the --net-* options win over them) */                          \
    X(NetSlot, "PSX_NET_SLOT", kText, "0", "netplay: this peer's seat (0 hosts)")                                 \
    X(NetSlots, "PSX_NET_SLOTS", kText, "2", "netplay: number of seats (2, or 3 with a spectating host)")          \
    X(NetInputPlayer, "PSX_NET_INPUT_PLAYER", kText, "-1", "netplay: local player (0 or 1) whose devices play")    \
    X(NetDelay, "PSX_NET_DELAY", kText, "2", "netplay: input delay in frames (0 to 20)")                          \
    X(NetPrediction, "PSX_NET_PREDICTION", kText, "4", "netplay: rollback prediction window (2 to 16)")           \
    X(NetSessionId, "PSX_NET_SESSION_ID", kText, "1", "netplay: session id both peers use")                       \
    X(NetBind, "PSX_NET_BIND", kText, "0.0.0.0:7777", "netplay: local UDP address:port")                         \
    X(NetPeer, "PSX_NET_PEER", kText, "", "netplay: the peer's address:port")                                    \
    X(NetTransport, "PSX_NET_TRANSPORT", kText, "", "netplay: ice or lan (lower or upper case; else direct)")     \
    X(NetForceTurn, "PSX_NET_FORCE_TURN", kText, "", "netplay: ICE through relays only (0 turns it off)")          \
    X(NetLobbyUrl, "PSX_NET_LOBBY_URL", kText, "", "netplay: the online lobby server (ws://host:port/path)")      \
    X(NetStunHost, "PSX_NET_STUN_HOST", kText, "", "netplay ICE: STUN server host")                              \
    X(NetStunPort, "PSX_NET_STUN_PORT", kText, "", "netplay ICE: STUN server port")                              \
    X(NetTurnHost, "PSX_NET_TURN_HOST", kText, "", "netplay ICE: TURN server host (with user and password)")     \
    X(NetTurnPort, "PSX_NET_TURN_PORT", kText, "", "netplay ICE: TURN server port (3478)")                       \
    X(NetTurnUser, "PSX_NET_TURN_USER", kText, "", "netplay ICE: TURN user name")                                \
    X(NetTurnPass, "PSX_NET_TURN_PASS", kText, "", "netplay ICE: TURN password")                                 \
    X(NetAllowStunOnly, "PSX_NET_ALLOW_STUN_ONLY", kFlag, "0", "netplay ICE: start without a TURN server")        \
    X(NetMode, "PSX_NET_MODE", kText, "", "netplay: delay (lockstep) or rollback")                               \
    X(NetGuestMemcard, "PSX_NET_GUEST_MEMCARD", kText, "", "netplay: share the guest's card as the host's slot 2")  \
    X(NetHostSpectates, "PSX_NET_HOST_SPECTATES", kText, "", "netplay: the host runs the match without playing")   \
    X(NetStarvationEnterFrames, "PSX_NET_STARVATION_ENTER_FRAMES", kText, "4",                                   \
      "netplay: failed admissions in a row that latch starvation (0-64)")                                       \
    X(NetStarvationExitFrames, "PSX_NET_STARVATION_EXIT_FRAMES", kText, "3",                                     \
      "netplay: good runway checks in a row that clear it (0-64)")                                              \
    X(NetStarvationExitHrLead, "PSX_NET_STARVATION_EXIT_HR_LEAD", kText, "0",                                    \
      "netplay: extra remote lead beyond the delay needed to clear it (0-64)")                                  \
    X(NetStarvationRecoveryBurst, "PSX_NET_STARVATION_RECOVERY_BURST", kText, "0",                               \
      "netplay: catch-up frames granted when it clears (0-64)")                                                 \
    X(NetCatchupCap, "PSX_NET_CATCHUP_CAP", kText, "0", "netplay: most catch-up frames (0-64; 0: none)")          \
    X(NetDelaySyncDiag, "PSX_NET_DELAY_SYNC_DIAG", kText, "", "netplay: starvation lines (else PSX_NET_STARVATION_DIAG)") \
    X(NetStarvationDiag, "PSX_NET_STARVATION_DIAG", kFlag, "0", "netplay: starvation lines")                     \
    X(NetDiag, "PSX_NET_DIAG", kFlag, "0", "netplay: write saves/netplay/net_diag.jsonl")                        \
    X(NetDiagHz, "PSX_NET_DIAG_HZ", kText, "2", "netplay: records per second of that file (1-30)")               \
    X(RbPadLog, "PSX_RB_PAD_LOG", kText, "", "netplay: pad edge log (exactly 1)")                                 \
    X(RbPadTrace, "PSX_RB_PAD_TRACE", kText, "", "netplay: pad trace with Start verdicts (exactly 1)")            \
    X(NetSnapInterval, "PSX_NET_SNAP_INTERVAL", kText, "16", "netplay rollback: a snapshot every N ticks (1-32)")  \
    X(NetSnapDense, "PSX_NET_SNAP_DENSE", kText, "8", "netplay rollback: newest ticks off the interval kept (0-24)") \
    X(NetFmvSnapInterval, "PSX_NET_FMV_SNAP_INTERVAL", kText, "", "netplay rollback: snapshot interval while video media plays (1-16; 2 with media key frames, else 4)") \
    X(NetFmvMediaKf, "PSX_NET_FMV_MEDIA_KF", kText, "", "netplay rollback: episodes into video media load the initiator's key frame (0: off)") \
    X(RbeInventGraceMs, "RBE_RB_INVENT_GRACE_MS", kText, "", "netplay rollback: wait before inventing (else PSX_RB_)") \
    X(RbInventGraceMs, "PSX_RB_INVENT_GRACE_MS", kText, "8", "netplay rollback: ms to wait before inventing (0-200)") \
    X(RbeZeroDelay, "RBE_RB_ZERO_DELAY", kText, "", "netplay rollback: zero-delay consumption (else PSX_RB_)")  \
    X(RbZeroDelay, "PSX_RB_ZERO_DELAY", kText, "0", "netplay rollback: 1 plays wire tick T+D at guest tick T (no cushion)") \
    X(RbeTimesync, "RBE_RB_TIMESYNC", kText, "", "netplay rollback: timesync pacing (else PSX_RB_)")           \
    X(RbTimesync, "PSX_RB_TIMESYNC", kText, "1", "netplay rollback: 0 turns timesync pacing and mispredict debt off") \
    X(RbeAutoDelay, "RBE_RB_AUTO_DELAY", kText, "", "netplay rollback: auto delay (else PSX_RB_)")             \
    X(RbAutoDelay, "PSX_RB_AUTO_DELAY", kText, "1", "netplay rollback: 0 turns the host's auto delay off")      \
    X(RbeGap1Invent, "RBE_RB_GAP1_INVENT", kText, "", "netplay rollback: gap-1 invention (else PSX_RB_)")      \
    X(RbGap1Invent, "PSX_RB_GAP1_INVENT", kText, "1", "netplay rollback: 0 replaces the gap-1 grace by the tip-stale rule") \
    X(RbeGap1GraceMs, "RBE_RB_GAP1_GRACE_MS", kText, "", "netplay rollback: fixed gap-1 grace (else PSX_RB_)")  \
    X(RbGap1GraceMs, "PSX_RB_GAP1_GRACE_MS", kText, "(adaptive)", "netplay rollback: fixed gap-1 grace cap in ms (0-40)") \
    X(RbeAdaptDelay, "RBE_RB_ADAPT_DELAY", kText, "", "netplay rollback: adaptive delay bump (else PSX_RB_)")   \
    X(RbAdaptDelay, "PSX_RB_ADAPT_DELAY", kText, "1", "netplay rollback: 0 turns the delay bump on prediction-cap freezes off") \
    X(RbeCrossOsPacingDiag, "RBE_CROSS_OS_PACING_DIAG", kText, "", "netplay rollback: pacing report every second (else PSX_NETPLAY_)") \
    X(NetCrossOsPacingDiag, "PSX_NETPLAY_CROSS_OS_PACING_DIAG", kText, "", "netplay rollback: pacing report every second (exactly 1)") \
    X(RbHcSilent, "PSX_RB_HC_SILENT", kText, "1", "netplay rollback: confirmed-tick mispredicts only fix history")  \
    X(RbSpuDigRegsOnly, "PSX_RB_SPU_DIG_REGS_ONLY", kText, "", "netplay rollback: SPU RAM out of the SPU digest (exactly 1)") \
    X(RbSpuParts, "PSX_RB_SPU_PARTS", kText, "", "netplay rollback: SPU part digests in the live digest log (exactly 1)") \
    X(RbChainMinAhead, "PSX_RB_CHAIN_MIN_AHEAD", kText, "(6, or input delay - 1)", "netplay rollback: confirmed ticks past a proven tip before the next span chains (1-64)") \
    X(RbChainMaxHops, "PSX_RB_CHAIN_MAX_HOPS", kText, "(1 with media, else 2)", "netplay rollback: spans per ownership chain (0-64, 0: unlimited)") \
    X(RbChainMaxTicks, "PSX_RB_CHAIN_MAX_TICKS", kText, "(8 with media, else 48)", "netplay rollback: ticks an ownership chain may cover (1-512)") \
    X(RbChainSuppressTicks, "PSX_RB_CHAIN_SUPPRESS_TICKS", kText, "48", "netplay rollback: no chain for this many ticks after one (0-256)") \
    X(RbChainSuppressMs, "PSX_RB_CHAIN_SUPPRESS_MS", kText, "800", "netplay rollback: no chain for this many ms after one (0-5000)") \
    X(RbSelfcheck, "PSX_RB_SELFCHECK", kText, "", "rollback self-check: reload and replay windows in a single-player run") \
    X(RbSelfcheckInterval, "PSX_RB_SELFCHECK_INTERVAL", kText, "600", "self-check: frames between windows (120-1000000)") \
    X(RbSelfcheckSpan, "PSX_RB_SELFCHECK_SPAN", kText, "32", "self-check: frames per window (4-120)")             \
    X(RbSelfcheckFault, "PSX_RB_SELFCHECK_FAULT", kText, "0", "self-check: non-zero injects a fault after replay 1") \
    X(RbSelfcheckPrime, "PSX_RB_SELFCHECK_PRIME", kText, "1", "self-check: warm-up replays before replay 1 (0-4)")  \
    X(RbSelfcheckMash, "PSX_RB_SELFCHECK_MASH", kText, "0", "self-check: non-zero mashes buttons")                 \
    X(RbSelfcheckMashRate, "PSX_RB_SELFCHECK_MASH_RATE", kText, "75", "self-check: percent of choices that press (1-100)") \
    X(RbSelfcheckMashSeed, "PSX_RB_SELFCHECK_MASH_SEED", kText, "12648430", "self-check: mash generator seed")     \
    X(StartBisect, "PSX_START_BISECT", kText, "", "netplay: every Start sample at each stage (exactly 1)")        \
    X(StartBisectSpin, "PSX_START_BISECT_SPIN", kText, "", "netplay: also while the barrier waits (exactly 1)")   \
    X(StartConsumer, "PSX_START_CONSUMER", kText, "", "netplay: the Start bit each pad port receives (exactly 1)") \
    X(StartBisectNoGcUpdate, "PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", kText, "", "netplay: no gamepad refresh while the barrier waits (exactly 1)") \
    X(NetplayTiming, "PSX_NETPLAY_TIMING", kFlag, "0", "netplay: guest time, barrier wait and present gaps in the [FPS] line") \
    X(StartBisectNoCatchup, "PSX_START_BISECT_NO_CATCHUP", kText, "", "netplay: no catch-up frames (exactly 1)") \
    X(StartBisectNoTipholdCapture, "PSX_START_BISECT_NO_TIPHOLD_CAPTURE", kText, "", "netplay: no local sampling while the rollback tip is held (exactly 1)") \
    X(StartBisectNoReplayProduce, "PSX_START_BISECT_NO_REPLAY_PRODUCE", kText, "", "netplay: the local tip is not produced during rollback replays (exactly 1)") \
    /* Netplay link simulator (received datagrams only) */                                                      \
    X(RnetSimLatencyMs, "RNET_SIM_LATENCY_MS", kInt, "0", "netplay: added receive delay in ms (at most 2000)")      \
    X(RnetSimLossPct, "RNET_SIM_LOSS_PCT", kInt, "0", "netplay: percentage of received datagrams dropped (<= 90)") \
    X(RnetSimJitterMs, "RNET_SIM_JITTER_MS", kInt, "0", "netplay: spread of that delay in ms (at most the delay)")  \
    X(RnetSimSeed, "RNET_SIM_SEED", kInt, "1592594996", "netplay: link simulator seed (0 gives the default)")      \
    X(RnetIceNoRelayFallback, "RNET_ICE_NO_RELAY_FALLBACK", kFlag, "0", "netplay ICE: no automatic TURN fallback")  \
    X(RnetIceRelayFallbackMs, "RNET_ICE_RELAY_FALLBACK_MS", kInt, "5000",                                        \
      "netplay ICE: ms without a connection before the TURN fallback (2000..60000)")                             \
    X(RnetIceRelayPrivateMs, "RNET_ICE_RELAY_PRIVATE_MS", kInt, "2500",                                          \
      "netplay ICE: earlier fallback when every remote candidate is private (1000..30000)")                     \
    X(RnetIceRelayDeadMs, "RNET_ICE_RELAY_DEAD_MS", kInt, "6000",                                                \
      "netplay ICE: ms after completion without a datagram before the fallback (2000..30000)")                  \
    X(RnetChatFilter, "RNET_CHAT_FILTER", kText, "1",                                                            \
      "lobby chat filter: a value starting with 0, F, f, N or n switches it off")                                \
    X(ExitHalt, "PSX_EXIT_HALT", kFlag, "0", "halt for inspection when the guest program returns")                 \
    X(BiosHle, "PSX_BIOS_HLE", kFlag, "(game.toml)", "answer BIOS calls natively")                                 \
    X(BiosHleKeepIntro, "PSX_BIOS_HLE_KEEP_INTRO", kFlag, "(game.toml)", "keep the BIOS intro with BIOS HLE")      \
    X(OverlayRegionFloor, "PSX_OVERLAY_REGION_FLOOR", kNumber, "(game text end)",                                 \
      "RAM offset from which code counts as overlay (at least 0x10000)")                                          \
    /* Compiled overlays */                                                                                      \
    X(OverlayBackend, "PSX_OVERLAY_BACKEND", kText, "(game.toml)", "overlay compiler: gcc, tcc, auto or auto-no-gcc") \
    X(NativeBlock, "PSX_NATIVE_BLOCK", kText, "", "guest addresses never run from compiled overlays")             \
    X(OverlayNativeOff, "PSX_OVERLAY_NATIVE_OFF", kFlag, "0", "run no compiled overlay code")                     \
    X(OverlayIrqSuppress, "PSX_OVERLAY_IRQ_SUPPRESS", kFlag, "0", "no interrupt checks inside overlay code")        \
    X(OverlayIrqRatelimit, "PSX_OVERLAY_IRQ_RATELIMIT", kNumber, "0", "one overlay interrupt check in N")          \
    X(OverlayIrqBudget, "PSX_OVERLAY_IRQ_BUDGET", kNumber, "0", "at most one overlay interrupt check per N cycles") \
    X(OverlayIrqNoCdrom, "PSX_OVERLAY_IRQ_NO_CDROM", kFlag, "0", "skip overlay checks when only CD-ROM is pending") \
    X(OverlayIrqDeferCdrom, "PSX_OVERLAY_IRQ_DEFER_CDROM", kFlag, "0", "deliver CD-ROM interrupts after overlay code") \
    X(OverlayIrqPostPump, "PSX_OVERLAY_IRQ_POST_PUMP", kFlag, "0", "check interrupts after each overlay call")     \
    X(OverlayUnitDefer, "PSX_OVERLAY_UNIT_DEFER", kText, "1", "overlay calls from the interpreter as one unit (0/n: off)") \
    X(OverlayDiff, "PSX_OVERLAY_DIFF", kFlag, "0", "compare overlay code with the interpreter")                   \
    X(OverlayDiffAddr, "PSX_OVERLAY_DIFF_ADDR", kNumber, "0", "the one guest function to compare")               \
    X(OverlayFpLog, "PSX_OVERLAY_FP_LOG", kFlag, "0", "register fingerprints around overlay calls")               \
    X(OverlayCacheInventory, "PSX_OVERLAY_CACHE_INVENTORY", kFlag, "0", "list the overlay cache on standard error") \
    X(OverlayImageWarm, "PSX_OVERLAY_IMAGE_WARM", kText, "1", "pre-map small overlay modules after 5 s (0/n: off)") \
    X(OverlayCaptures, "PSX_OVERLAY_CAPTURES", kText, "", "path of the latest overlay capture file")            \
    X(OverlayCaptureRoot, "PSX_OVERLAY_CAPTURE_ROOT", kText, "", "folder whose game-id subfolder holds the captures") \
    X(OverlayAutocompileCmd, "PSX_OVERLAY_AUTOCOMPILE_CMD", kText, "", "overlay compile command (replaces game.toml's)") \
    X(OverlayAutocompileOff, "PSX_OVERLAY_AUTOCOMPILE_OFF", kFlag, "0", "no background overlay compilation")      \
    X(OverlayAutocompileCwd, "PSX_OVERLAY_AUTOCOMPILE_CWD", kText, "(project root)", "working folder of the overlay compiler") \
    X(ToolchainMinVersion, "VELLOCH_TOOLCHAIN_MIN_VERSION", kText, "1.0.14", "lowest toolchain pack version (0, off or none: any)") \
    X(ToolchainSkipUpdate, "VELLOCH_TOOLCHAIN_SKIP_UPDATE", kFlag, "0", "no toolchain pack update check")            \
    X(ToolchainApiBase, "PSX_TOOLCHAIN_API_BASE", kText, "", "releases interface of the toolchain pack (empty: none)") \
    X(ToolchainSiteBase, "PSX_TOOLCHAIN_SITE_BASE", kText, "", "release downloads of the toolchain pack (empty: none)") \
    X(ToolchainRepo, "PSX_TOOLCHAIN_REPO", kText, "", "owner/name of the toolchain pack's repository")             \
    X(CodegenProjectRoot, "GLIMMERAXRECOMP_PROJECT_ROOT", kText, "", "project folder of the code generator (else searched)") \
    X(CodegenBuildDir, "GLIMMERAXRECOMP_BUILD_DIR", kText, "", "build folder the rebuild uses (else searched)")    \
    X(CodegenForceSetup, "GLIMMERAXRECOMP_FORCE_SETUP", kFlag, "0", "open the set-up wizard even when sources exist") \
    X(CodegenJobTimeout, "PSX_CODEGEN_JOB_TIMEOUT", kInt, "14400", "seconds a code-generation child may run")     \
    X(VellochPython, "VELLOCH_PYTHON", kText, "", "Python interpreter for the code generator (first choice)")      \
    X(PythonPath, "PYTHON", kText, "", "Python interpreter for the code generator (second choice)")              \
    X(VellochToolchainDir, "VELLOCH_TOOLCHAIN_DIR", kText, "", "toolchain pack, or a folder holding packs")        \
    X(KelvarothToolchainDir, "KELVAROTH_TOOLCHAIN_DIR", kText, "", "the same (set by the generator's result)")      \
    X(ToolchainDir, "TOOLCHAIN_DIR", kText, "", "the same, third choice")                                          \
    X(WdqToolchainDir, "WDQ_TOOLCHAIN_DIR", kText, "", "the same, fourth choice")                                  \
    X(VellochToolchainCache, "VELLOCH_TOOLCHAIN_CACHE", kText, "", "first toolchain cache folder")                  \
    X(VellochDataHome, "VELLOCH_DATA_HOME", kText, "", "data folder whose toolchains/cmake-clang-v1 holds packs")    \
    X(CmakePath, "CMAKE", kText, "", "cmake program for the rebuild")                                             \
    X(FastForwardSpeed, "PSX_FAST_FORWARD_SPEED", kText, "4", "fast-forward multiplier: 2 to 16, or max")          \
    X(RumbleTrace, "PSX_RUMBLE_TRACE", kFlag, "0", "print every pad rumble change")                               \
    X(RuntimePerfDiag, "PSX_RUNTIME_PERF_DIAG", kFlag, "0", "periodic runtime performance report")                \
    X(RuntimePerfDiagMs, "PSX_RUNTIME_PERF_DIAG_MS", kText, "5000", "interval of that report in ms")              \
    X(BenchWindow, "PSX_BENCH_WINDOW", kText, "", "frames START:END of the one-shot benchmark line")              \
    X(FpsTelemetry, "PSX_FPS_TELEMETRY", kFlag, "0", "frame-rate readout on at start")                             \
    X(LauncherBootTiming, "PSX_LAUNCHER_BOOT_TIMING", kPresent, "unset", "print start-up timing marks")            \
    X(LngBootTiming, "LNG_BOOT_TIMING", kPresent, "unset", "the same as PSX_LAUNCHER_BOOT_TIMING")               \
    X(LngScript, "LNG_SCRIPT", kText, "", "scripted launcher run: commands separated by ';'")                      \
    X(LngSmokeFrames, "LNG_SMOKE_FRAMES", kInt, "0", "close the launcher after N frames")                          \
    X(LngForceScale, "LNG_FORCE_SCALE", kText, "", "a value above 1.0 forces the launcher's display scale")        \
    X(LngNavAlways, "LNG_NAV_ALWAYS", kFirstIsOne, "0", "keep the launcher's navigation cursor visible")          \
    X(LngForceUsableBounds, "LNG_FORCE_USABLE_BOUNDS", kText, "", "WxH: the display area the launcher fits in")    \
    /* Test switches (their names begin with KV_TEST_; --help lists them apart) */                               \
    X(TestAspect, "KV_TEST_ASPECT", kText, "", "set the display aspect W:H as a widescreen mod would")             \
    X(TestSkipFmv, "KV_TEST_SKIP_FMV", kFlag, "0", "skip movies automatically as a mod would")                    \
    X(TestScreenshot, "KV_TEST_SCREENSHOT", kText, "", "FRAME:PATH: one screenshot when the run reaches FRAME")     \
    X(TestScreenshotHoldMs, "KV_TEST_SCREENSHOT_HOLD_MS", kInt, "0", "keep the screenshot frame shown for N ms")  \
    X(TestLobbyScript, "KV_TEST_LOBBY_SCRIPT", kText, "", "walk the netplay lobby callbacks from a file of steps") \
    X(TestLanScript, "KV_TEST_LAN_SCRIPT", kText, "", "walk a LAN lobby through the netplay callbacks from a file of steps") \
    X(TestLanDir, "KV_TEST_LAN_DIR", kText, "", "folder of the LAN lobby state file instead of the executable's")   \
    X(TestPadScript1, "KV_TEST_PAD_SCRIPT_1", kText, "", "player 1's pad from a file of FRAME BUTTONS lines")       \
    X(TestPadScript2, "KV_TEST_PAD_SCRIPT_2", kText, "", "player 2's pad from such a file")                       \
    X(TestVirtualPad, "KV_TEST_VIRTUAL_PAD", kText, "", "launcher: one virtual game controller pressing FRAME:BUTTON[,FRAME:BUTTON] (SDL button names)") \
    X(TestRbSnapFail, "KV_TEST_RB_SNAP_FAIL", kText, "", "netplay rollback: snapshots from this tick on get no memory") \
    X(TestRbSnapCorrupt, "KV_TEST_RB_SNAP_CORRUPT", kText, "", "netplay rollback: the first snapshot loaded from this tick on, of a tick just replayed, comes out with one RAM byte altered") \
    X(TestRbDigestFlip, "KV_TEST_RB_DIGEST_FLIP", kText, "", "netplay rollback: the digest sent for this tick is altered") \
    X(TestRbRamFlip, "KV_TEST_RB_RAM_FLIP", kText, "", "netplay rollback: one RAM byte (0x1F0000) flipped at this live tick (TICK+: each time the tick runs)") \
    X(TestRbResimFlip, "KV_TEST_RB_RESIM_FLIP", kText, "", "netplay rollback: one RAM byte (0x1F0000) flipped each time a replay runs this tick (never live)") \
    X(TestRbFollowRefuse, "KV_TEST_RB_FOLLOW_REFUSE", kText, "", "netplay rollback: the first N BEGINs from the peer are refused (snapshot missing)") \
    X(TestRbFollowLockstep, "KV_TEST_RB_FOLLOW_LOCKSTEP", kText, "", "netplay rollback: the first N tip-extend BEGINs a follower gets while holding its tip, and the first N otherwise, are taken as arriving inside the media lockstep window") \
    X(TestRbExtendRereplay, "KV_TEST_RB_EXTEND_REREPLAY", kText, "", "netplay rollback: the first N span extensions an initiator sends name a re-replay") \
    X(TestRbReplayStall, "KV_TEST_RB_REPLAY_STALL", kText, "", "netplay rollback: the first replay stops admitting this many ticks past its load") \
    X(TestRbHoldTip, "KV_TEST_RB_HOLD_TIP", kFlag, "0", "netplay rollback: every verified tip is held (input confirmed past it neither chains nor goes live)") \
    X(TestRbCommitLate, "KV_TEST_RB_COMMIT_LATE", kFlag, "0", "netplay rollback: the peer's first COMMIT that reaches a held tip owing a re-replay is taken once that re-replay runs (a late datagram)") \
    X(TestNetSaveLoad, "KV_TEST_NET_SAVE_LOAD", kText, "", "netplay host: slot 0 is saved in a barrier at this tick, then loaded in one") \
    X(TestSaveAt, "KV_TEST_SAVE_AT", kText, "", "slot 0 is saved when the run reaches this frame (as the save hotkey does)") \
    X(TestRbMediaKfMiss, "KV_TEST_RB_MEDIA_KF_MISS", kFlag, "0", "netplay rollback: a media key-frame probe is answered as a miss (the key frame is sent)")

// Each enumerator's value is the position of its row in KV_SWITCHES, counted from zero:
// ForceInterp is 0, ShellwinInterp 1, KernelBless 2. Inserting, removing or moving a row renumbers
// the rows after it, so these numbers must not be saved to a file or sent to another program; the
// environment name is the stable key. Two rows with the same id fail to compile here, but two rows
// with the same name do not. The table has about 250 rows, close to what one byte could number,
// hence the 16-bit type.
enum class Switch : uint16_t {
// Takes all five columns because each row passes five, but keeps only the id: the ForceInterp row
// shrinks to "ForceInterp,". The comma is part of the expansion, since the rows themselves have no
// separator between them, and the last one is what lets kCount follow. Commas inside the quoted
// help texts do not split an argument. The rule column is a bare kFlag or kInt, which does not
// matter here, but an expansion that uses it must put SwitchRule:: in front, as the enum is
// scoped.
#define KV_SWITCH_ID(id, name, rule, dflt, help) id,
    // Writes one enumerator per row, so kCount, coming straight after the last, equals the number
    // of rows and is not a switch itself. A new switch needs only its row to gain an id. The table
    // is a single macro: every row line but the last must end in a backslash, and notes between
    // rows must use the slash-star form, because lines are joined before comments are removed and
    // a double-slash note would swallow all the rows after it.
    KV_SWITCHES(KV_SWITCH_ID)
#undef KV_SWITCH_ID
        kCount
};

// The fixed description of one switch: the columns of its table row without the id. It holds no
// current value; that comes from the switch_* queries. The strings are plain pointers that the
// struct does not own, and the table's literals they can point to live as long as the program. The
// fields stand in the same order as the columns, which matters for any list that fills them by
// position: three of the four are const char*, so swapping dflt and help would still compile.
struct SwitchInfo {
    // The exact environment name, and the text switch_by_name looks for. It cannot be built from
    // the id: NetCrossOsPacingDiag is PSX_NETPLAY_CROSS_OS_PACING_DIAG and PythonPath is PYTHON.
    // Nor do the names share one prefix, as KELVAROTH_, VELLOCH_, LNG_, RNET_, RBE_ and unprefixed
    // names such as CMAKE stand beside PSX_, so filtering on PSX_ would miss switches. The prefix
    // KV_TEST_ does carry meaning: it moves a switch into the separate test section of the help.
    const char* name;
    // Decides how the same text is understood, so changing it changes which values users can type.
    // With "2", a switch is on under kFlag, kNotExactZero and kPresent, off under kFirstIsOne,
    // kYesLetter and kWord, and is the number 2 under kInt and kNumber. It also decides whether an
    // empty value counts as set, and which query fits: switch_on for the on/off rules, switch_int
    // for the two whole-number rules, switch_real_or for kReal and switch_text for kText.
    SwitchRule rule;
    // Text in the form a user would type, not a parsed value. When unset, switch_int gives 256 for
    // RecursionLimit. A default in parentheses is only a note on where the value comes from: Vsync
    // has "([video])", so switch_int gives 0 and switch_on gives off, whatever the configuration
    // says. That also holds where the note contains a number, as in "(settings, else 15)" for
    // RewindInterval. Owners of such rows have to use the *_or queries and pass the real value.
    const char* dflt;
    // The description that switches_print_help prints; with one line per switch, it should not
    // contain a line break. The ranges in it are information for the user and nothing in the table
    // enforces them, so they have to be kept in step with the clamps in the owners' code. A note
    // such as "else PSX_RB_" on RbeTimesync is likewise only words: the table does not link the
    // two rows, and whoever reads the setting has to query RbeTimesync first and RbTimesync when
    // that one is unset.
    const char* help;
};

// Gives the fixed row of a switch, not what the user set. The argument must be a real switch:
// kCount converts to no row, so a loop over the table runs from 0 up to but not including kCount
// and casts each number to Switch. There is no failure result, unlike switch_by_name, which
// returns false for a name it does not know; text from outside has to go through that function
// first, and its result can then be passed here.
const SwitchInfo& switch_info(Switch s);
// The switch of that environment name; false when there is none.
bool switch_by_name(std::string_view name, Switch* out);

// Reads every switch from the environment and names each value its rule cannot read cleanly
// on standard error. Called once at start-up; a later call reads the environment again.
void switches_read_environment();
// Tests and tools: gives a switch a value as the environment would (nullptr: unset).
void switch_set(Switch s, const char* value);

// Whether the switch is set (an empty value counts as unset, except for kYesLetter and kPresent).
bool switch_is_set(Switch s);
// The value as set, or nullptr when unset.
const char* switch_text(Switch s);
// On/off under the switch's rule; when unset, the table's default (off for a default in parentheses).
bool switch_on(Switch s);
// The same, with the caller's value when unset.
bool switch_on_or(Switch s, bool fallback);
// The number (kInt, kNumber) of a set switch, else the table's default (0 for one in parentheses).
int64_t switch_int(Switch s);
// The fallback replaces the table's default and does not add to it: with RecursionLimit unset, a
// fallback of 100 gives 100 and not 256. A set "0" is a value and wins, so PSX_VSYNC=0 gives 0
// even when the caller passes 1, while an empty PSX_VSYNC gives the 1. FrameInterpolationFps
// relies on that difference, since 0 there means the display rate. The 64-bit result keeps a
// number such as 0x80010000 positive; a caller that stores it in a narrower type should clamp it
// before converting.
int64_t switch_int_or(Switch s, int64_t fallback);
// The fraction (kReal) of a set switch, else the fallback.
double switch_real_or(Switch s, double fallback);

// The "Environment switches" section of --help: one line per switch, the test switches
// (names beginning with KV_TEST_) in a section of their own.
void switches_print_help(std::FILE* out);

}  // namespace kv
