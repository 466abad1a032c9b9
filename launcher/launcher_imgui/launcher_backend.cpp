/*
 * Runs the launcher window from start to result: it builds the font atlas on a worker thread,
 * opens the window, fills one static model and loops over events, gamepads and drawing until the
 * model gets an exit code or a quit is requested. The atlas passes from s_pending to the ImGui
 * context, so it has to be joined and taken before that context is created. Each pass polls
 * g_pads, which binding sync, capture and the final launch preparation all read. The theme, panel
 * table and asset paths used by the drawing code also come from here.
 */
#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "config/switches.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui/launcher_debug.h"
#include "launcher/launcher_imgui/launcher_emoji.h"
#include "launcher/launcher_imgui/launcher_ui.h"
#include "platform/platform.h"

// Points at the theme owned by launcher_backend_run's caller, so it is set only while that
// function runs and is null again afterwards.
const LauncherTheme* g_th = nullptr;
LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_cart[5], g_verdict_ok,
    g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;
// Holds the result of the last poll, with the first g_pad_count entries valid. The size has to
// match the limit of 8 passed to launcher_input_poll.
LauncherPad g_pads[8];
int g_pad_count = 0;

namespace {

// Filled only when a run ends with result 3 and a prepared path exists. Each new run empties it
// first, so a stale path is not handed out.
char g_last_relaunch_exe[512];
// Cleared at the start of each backend run and set by the first pad press that is not consumed by
// a binding capture.
bool s_pad_nav_armed = false;

constexpr LauncherTheme kThemePsx = {
    {0.039f, 0.047f, 0.078f, 1}, {0.063f, 0.078f, 0.122f, 1}, {0.071f, 0.094f, 0.149f, 1},
    {0.110f, 0.153f, 0.251f, 1}, {0.086f, 0.114f, 0.180f, 1}, {0.129f, 0.176f, 0.271f, 1},
    {0.157f, 0.196f, 0.282f, 1}, {0.180f, 0.490f, 1.000f, 1}, {0.102f, 0.353f, 0.839f, 1},
    {1, 1, 1, 1},                {0.180f, 0.490f, 1.000f, 1}, {0.910f, 0.925f, 0.961f, 1},
    {0.494f, 0.541f, 0.639f, 1}, {0.275f, 0.890f, 0.608f, 1}, {0.961f, 0.698f, 0.235f, 1},
    {0.220f, 0.882f, 0.902f, 1}, {0, 0, 0, 0.18f},
    4, 8, 16, 24, 6, 14, 44, 18, 34, 13, 2.5f, 0};

constexpr LauncherTheme kThemeFallback = {
    {0.039f, 0.051f, 0.086f, 1}, {0.071f, 0.090f, 0.145f, 1}, {0.078f, 0.102f, 0.157f, 1},
    {0.125f, 0.165f, 0.243f, 1}, {0.106f, 0.137f, 0.208f, 1}, {0.145f, 0.188f, 0.278f, 1},
    {0.169f, 0.208f, 0.314f, 1}, {0.604f, 0.361f, 1.000f, 1}, {0.431f, 0.247f, 0.812f, 1},
    {1, 1, 1, 1},                {0.604f, 0.361f, 1.000f, 1}, {0.925f, 0.933f, 0.965f, 1},
    {0.529f, 0.565f, 0.659f, 1}, {0.275f, 0.890f, 0.608f, 1}, {0.961f, 0.698f, 0.235f, 1},
    {0.220f, 0.882f, 0.902f, 1}, {0, 0, 0, 0.18f},
    4, 8, 16, 24, 6, 14, 44, 18, 34, 13, 2.5f, 1};

// Other consoles' colour sets: only their scanline flags are fixed.
LauncherTheme other_theme(const LauncherColor& accent, int scanlines) {
    // Copies the fallback set, so anything not overridden below follows a change made there. The
    // deep accent is 70% of the accent: red 0.45 becomes 0.315.
    LauncherTheme t = kThemeFallback;
    t.accent = t.eyebrow = accent;
    t.accent_deep = {accent.r * 0.7f, accent.g * 0.7f, accent.b * 0.7f, 1};
    t.scanlines = scanlines;
    return t;
}

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Inclusive first/last pairs ended by a zero. ImGui keeps the pointer until the atlas is built, so
// these arrays need static lifetime.
const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
const ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0, 0x25FF,
                                 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};

struct Fonts {
    std::string base, jp, symbols, emoji;
};

Fonts launcher_fonts() {
    return {asset("assets/fonts/LatoLatin-Regular.ttf"), asset("assets/fonts/NotoSansJP-Subset.ttf"),
            asset("assets/fonts/NotoSansSymbols2-Regular.ttf"), asset("assets/fonts/OpenMoji-black-glyf.ttf")};
}

// Font files are mapped, not read: a build touches only the pages of its glyphs (the CJK
// collection is about 19 MB). Mappings stay for the process, as the atlas keeps pointing at its
// inputs and a rebuild adds them again.
std::mutex s_font_maps_lock;
// Path to mapped address and length. Only successful mappings are entered, so a font that failed
// to map is tried again on the next build.
std::vector<std::pair<std::string, std::pair<const void*, size_t>>> s_font_maps;

ImFont* add_font(ImFontAtlas* atlas, const std::string& path, float size, const ImFontConfig* cfg,
                 const ImWchar* ranges) {
    const void* data = nullptr;
    size_t n = 0;
    {
        // Held across both lookup and insertion, so two threads adding the same font cannot map it
        // twice.
        std::lock_guard<std::mutex> hold(s_font_maps_lock);
        for (const auto& [p, map] : s_font_maps)
            if (p == path) std::tie(data, n) = map;
        if (!data && (data = platform_map_file(path.c_str(), &n))) s_font_maps.push_back({path, {data, n}});
    }
    // ImGui takes the length as an int, so a larger file is refused here instead of being cut by
    // the cast below.
    if (!data || n > size_t(INT32_MAX)) return nullptr;
    ImFontConfig c = *cfg;
    // The bytes belong to the mapping. With ownership left on, the atlas would pass them to its
    // own free function when cleared.
    c.FontDataOwnedByAtlas = false;
    return atlas->AddFontFromMemoryTTF(const_cast<void*>(data), int(n), size, &c, ranges);
}

// Rasterises the launcher's fonts into `atlas` (no ImGui context or GL needed).
void build_atlas(ImFontAtlas* atlas, float size, const Fonts& f) {
    atlas->Clear();
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    // The base font has to come first, because merged fonts add their glyphs to the font before
    // them. If its file is unusable, ImGui's built-in font takes its place, so the merges below
    // still have a target.
    ImFont* base = add_font(atlas, f.base, size, &cfg, kRanges);
    if (!base) {
        ImFontConfig d;
        d.SizePixels = size;
        base = atlas->AddFontDefault(&d);
    }
    ImFontConfig merge = cfg;
    merge.MergeMode = true;
    add_font(atlas, f.jp, size, &merge, atlas->GetGlyphRangesJapanese());
    // Set after the Japanese font was added, so only the symbol font is snapped to whole pixels.
    merge.PixelSnapH = true;
    add_font(atlas, f.symbols, size, &merge, kSymbolRanges);
    // Emoji code points lie above U+FFFF, beyond this ImGui's 16-bit glyph ranges: the
    // monochrome emoji font has nothing it could add here.
    emoji_atlas_build(base, size);
    atlas->Build();
    // The back-end uploads RGBA: converted here, so a worker thread does that too.
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsRGBA32(&px, &w, &h);
}

// The first atlas is built on a worker thread while the window and its GL context open (the
// CJK glyphs make it the largest start-up cost); it is joined before the ImGui context exists.
struct PendingAtlas {
    std::thread worker;
    ImFontAtlas* atlas = nullptr;
    float size = 0;
    // The join comes before the delete because the worker writes into the atlas. Destroying a
    // thread that is still joinable would also end the process.
    ~PendingAtlas() {  // started but never taken: the launcher did not open
        if (worker.joinable()) worker.join();
        if (atlas) IM_DELETE(atlas);
    }
};
PendingAtlas s_pending;

void start_font_atlas(float size) {
    // This guard lets recomp_launcher_prepare and recomp_launcher_run_window both call here. The
    // second call keeps the first atlas and its size, and does not assign over a running thread,
    // which would terminate the process.
    if (s_pending.atlas) return;  // already under way
    s_pending.atlas = IM_NEW(ImFontAtlas)();
    s_pending.size = size;
    // The font paths are resolved on the calling thread and moved into the closure, so the worker
    // does not call asset itself.
    s_pending.worker = std::thread([atlas = s_pending.atlas, size, fonts = launcher_fonts()] {
        build_atlas(atlas, size, fonts);
    });
}

// The atlas built ahead (null when none was started) and its font size; the caller owns it.
ImFontAtlas* take_font_atlas(float* size = nullptr) {
    // Joining first guarantees a finished atlas. Clearing the pointer below lets a later
    // start_font_atlas begin again and keeps the destructor from deleting what the caller now
    // owns.
    if (s_pending.worker.joinable()) s_pending.worker.join();
    if (size) *size = s_pending.size;
    ImFontAtlas* a = s_pending.atlas;
    s_pending.atlas = nullptr;
    return a;
}

// Brings the atlas, its textures and the style in line with the theme. It needs a current ImGui
// context and GL context, and has to run between frames, since ImGui locks the atlas from NewFrame
// until the frame ends. `prebuilt` skips only the rasterising; the emoji upload and the style are
// still done.
void apply_scale(const LauncherPlatform* p, const LauncherTheme* th, const Fonts& f, bool first, bool prebuilt) {
    ImGuiIO& io = ImGui::GetIO();
    if (!prebuilt) build_atlas(io.Fonts, th->font_size, f);
    emoji_atlas_upload();
    if (first)
        std::fprintf(stderr, "[rui] color emoji backend: %s; flags: %s\n", recomp_emoji_backend_name(),
                     recomp_emoji_flags_available() ? "bundled sheet" : "provider");
    // The first frame's back-end set-up uploads the atlas itself; only a rebuild replaces it.
    if (!first) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }

    // Starts from a fresh style instead of the current one, so repeated calls give the same result
    // and leave nothing over from an earlier build.
    ImGuiStyle st;
    ImGui::StyleColorsDark(&st);
    st.WindowPadding = ImVec2(th->gap_lg, th->gap_lg);
    st.WindowRounding = st.ChildRounding = th->radius_lg;
    st.ChildBorderSize = 1;
    st.FramePadding = ImVec2(th->gap_md, th->gap_sm);
    st.FrameRounding = st.GrabRounding = th->radius_sm;
    st.FrameBorderSize = 1;
    st.ItemSpacing = ImVec2(th->gap_md, th->gap_sm);
    ImVec4* c = st.Colors;
    c[ImGuiCol_WindowBg] = v4(th->bg);
    c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = v4(th->panel);
    c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = v4(th->control);
    c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ButtonHovered] = c[ImGuiCol_Header] =
        c[ImGuiCol_HeaderHovered] = c[ImGuiCol_ScrollbarGrabHovered] = v4(th->control_hover);
    c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] = v4(th->border);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = v4(th->accent);
    c[ImGuiCol_Text] = v4(th->text);
    c[ImGuiCol_TextDisabled] = v4(th->text_muted);
    c[ImGuiCol_NavHighlight] = v4(th->focus);  // the nav cursor colour of this ImGui
    ImGui::GetStyle() = st;
    (void)p;
    if (first) launcher_boot_timing_mark("rui:fonts_built");
}

// A gamepad button press arms gamepad navigation (an idle pad never steals focus).
bool is_pad_press(const SDL_Event& e) {
    // Raw joystick buttons count too, so a pad without an SDL controller mapping can arm
    // navigation. Stick and trigger movement does not.
    return e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_JOYBUTTONDOWN;
}

}  // namespace

LauncherTheme launcher_theme_for(const char* id) {
    if (!id) return kThemeFallback;
    // Compares only the prefix and ignores case: "PSX" and "ps1" both match "ps", and "gbc"
    // matches "gb". A null or unmatched id gets the fallback set.
    auto pre = [&](const char* p) { return strncasecmp(id, p, std::strlen(p)) == 0; };
    if (pre("ps")) return kThemePsx;
    if (pre("snes") || pre("sfc")) return other_theme({0.45f, 0.40f, 0.85f, 1}, 1);
    if (pre("nes") || pre("fc")) return other_theme({0.85f, 0.20f, 0.25f, 1}, 1);
    if (pre("n64")) return other_theme({0.20f, 0.65f, 0.35f, 1}, 0);
    if (pre("gb")) return other_theme({0.55f, 0.70f, 0.20f, 1}, 0);
    return kThemeFallback;
}

// ---- panel registry ---------------------------------------------------------------------------

bool avail_identity(const LauncherModel* m);
bool avail_save(const LauncherModel* m);
bool avail_tpak(const LauncherModel* m);
bool avail_input(const LauncherModel* m);
bool avail_system(const LauncherModel* m);
bool avail_solar(const LauncherModel* m);
void panel_game_draw(LauncherModel*, const LauncherTheme*);
void panel_controller_draw(LauncherModel*, const LauncherTheme*);
void panel_identity_draw(LauncherModel*, const LauncherTheme*);
void panel_save_draw(LauncherModel*, const LauncherTheme*);
void panel_tpak_draw(LauncherModel*, const LauncherTheme*);
void panel_video_draw(LauncherModel*, const LauncherTheme*);
void panel_audio_draw(LauncherModel*, const LauncherTheme*);
void panel_input_draw(LauncherModel*, const LauncherTheme*);
void panel_system_draw(LauncherModel*, const LauncherTheme*);
void panel_solar_draw(LauncherModel*, const LauncherTheme*);
void panel_hotkeys_draw(LauncherModel*, const LauncherTheme*);
void panel_controller_config_draw(LauncherModel*, const LauncherTheme*);

namespace {
// A null fourth field means the panel has no condition, while "solar" is shown only if avail_solar
// agrees. The row with the null name ends the walk in launcher_panel_find, so new panels go above
// it.
const LauncherPanel kPanelRegistry[] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 2, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
    {nullptr, 0, 0, nullptr, nullptr},
};
}  // namespace

const LauncherPanel* launcher_panels_all(void) { return kPanelRegistry; }

// The match is exact and case-sensitive; null and unknown names both give null, which
// launcher_panel_available accepts and reports as unavailable.
const LauncherPanel* launcher_panel_find(const char* name) {
    if (!name) return nullptr;
    for (const LauncherPanel* p = kPanelRegistry; p->name; ++p)
        if (std::strcmp(p->name, name) == 0) return p;
    return nullptr;
}

bool launcher_panel_available(const LauncherPanel* panel, const LauncherModel* m) {
    if (!panel) return false;
    return !panel->available || panel->available(m);
}

// ---- assets and texts -------------------------------------------------------------------------

std::string asset(const char* relative) {
    // Backslashes become slashes first, so the absolute test has one form to check. "C:\img\a.tga"
    // turns into "C:/img/a.tga" and is returned as it is, while "assets/a.tga" is placed under the
    // program's directory.
    std::string rel = relative ? relative : "";
    for (char& c : rel)
        if (c == '\\') c = '/';
    // Absolute means a leading slash or a letter, a colon and a slash; `| 0x20` folds ASCII
    // capitals to lower case. "C:a.tga" fails the test and is treated as relative.
    const bool absolute = !rel.empty() && (rel[0] == '/' || (rel.size() >= 3 && ((rel[0] | 0x20) >= 'a' &&
                                                                                   (rel[0] | 0x20) <= 'z') &&
                                                            rel[1] == ':' && rel[2] == '/'));
    if (absolute) return rel;
    std::string base;
    // SDL allocates this string, so it is released with SDL_free. When SDL has no base path the
    // result stays relative to the working directory.
    if (char* b = SDL_GetBasePath()) {
        base = b;
        SDL_free(b);
    }
    for (char& c : base)
        if (c == '\\') c = '/';
    if (!base.empty() && !rel.empty() && base.back() != '/') base += '/';
    return base + rel;
}

const char* launcher_i18n_language(void) { return "en"; }
// Texts pass through untranslated; null becomes an empty string, so callers can use the result
// without a check.
const char* launcher_i18n_text(const char* text) { return text ? text : ""; }
const char* launcher_backend_name(void) { return "Dear ImGui"; }

// ---- the frame loop ---------------------------------------------------------------------------

int launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* th) {
    // Returns the model's exit code, which is not 0 on return. Needs an open platform with a
    // current GL context, an initialised model with its bindings loaded, and a theme that outlives
    // the call.
    launcher_boot_timing_mark("rui:backend_run:begin");
    IMGUI_CHECKVERSION();
    float prebuilt_size = 0;
    ImFontAtlas* prebuilt = take_font_atlas(&prebuilt_size);
    // An atlas without fonts is dropped. The context is then created with null and owns an atlas
    // of its own, which the first apply_scale fills.
    if (prebuilt && prebuilt->Fonts.Size == 0) {
        IM_DELETE(prebuilt);
        prebuilt = nullptr;
    }
    ImGui::CreateContext(prebuilt);
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Stops ImGui from reading and writing its own window layout file.
    io.IniFilename = nullptr;
    s_pad_nav_armed = false;
    const char* nav_always_text = kv::switch_text(kv::Switch::LngNavAlways);
    const bool nav_always = nav_always_text && nav_always_text[0] == '1';

    g_th = th;
    ImGui_ImplSDL2_InitForOpenGL(p->window, p->gl_context);
    ImGui_ImplOpenGL3_Init("#version 330");
    launcher_boot_timing_mark("rui:imgui_gl_ready");

    launcher_views_reset();
    const LauncherSystemProfile* prof = m->profile;
    const std::string box = (m->box_art_path && *m->box_art_path) ? asset(m->box_art_path)
                                                                   : asset("assets/img/boxart.tga");
    launcher_texture_load(&g_boxart, box.c_str());
    {
        const std::string pad_path =
            asset((std::string("assets/img/") + (prof && prof->pad_image ? prof->pad_image : "pad.tga")).c_str());
        // Byte 16 of the 18-byte TGA header is the pixel depth. A 32-bit image carries its own
        // alpha and loads directly; any other depth, or an unreadable file, takes the colour-key
        // path.
        unsigned char hdr[18] = {};
        size_t got = 0;
        if (std::FILE* f = std::fopen(pad_path.c_str(), "rb")) {
            got = std::fread(hdr, 1, sizeof hdr, f);
            std::fclose(f);
        }
        if (got == 18 && hdr[16] == 32)
            launcher_texture_load(&g_pad, pad_path.c_str());
        else
            launcher_texture_load_colorkey(&g_pad, pad_path.c_str(), 24);
    }
    auto img = [](LauncherTexture* t, const char* name) {
        launcher_texture_load(t, asset((std::string("assets/img/") + name).c_str()).c_str());
    };
    if (prof && prof->pad_image_analog) img(&g_pad_analog, prof->pad_image_analog);
    if (prof && prof->pad_image_digital) img(&g_pad_digital, prof->pad_image_digital);
    const char* brand = prof ? prof->brand_image : nullptr;
    // Three cases: no profile or a null name loads the default mark, an empty name loads no brand
    // image, and any other name is loaded from assets/img.
    if (!prof || !brand) brand = "brand_mark.tga";
    if (*brand) img(&g_brand, brand);
    if (m->accessory_slots > 0) {
        const char* carts[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga", "cart_green.tga"};
        for (int i = 0; i < 5; ++i) img(&g_cart[i], carts[i]);
    }
    img(&g_verdict_ok, "verdict_ok.tga");
    img(&g_verdict_warn, "verdict_warn.tga");
    img(&g_verdict_bad, "verdict_bad.tga");
    img(&g_verdict_none, "verdict_none.tga");
    img(&g_memcard, "memcard.tga");
    if (!recomp_emoji_flags_load(asset("assets/img/flags.png").c_str()))
        std::fprintf(stderr, "[rui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider\n");
    launcher_boot_timing_mark("rui:textures_loaded");

    const Fonts fonts = launcher_fonts();

    launcher_debug_init();
    const int smoke = int(kv::switch_int_or(kv::Switch::LngSmokeFrames, 0));
    const char* fs_text = kv::switch_text(kv::Switch::LngForceScale);
    // Only a number above 1 turns this on: "1.5" does, while "1", "0" or text that is no number
    // does not.
    const bool force_scale = fs_text && *fs_text && std::atof(fs_text) > 1.0;

    // No real scale is negative, and first_build forces the first build in any case.
    float built_scale = -1.0f;
    bool first_build = true, first_swap = true;
    int frames = 0;
    while (m->exit_code == 0 && !p->quit_requested) {
        // Counts presented frames: with a limit of 3, frames 0, 1 and 2 are drawn and the fourth
        // pass leaves with code 2.
        if (smoke > 0 && frames >= smoke) {
            m->exit_code = 2;
            break;
        }
        launcher_debug_pad_frame(frames);
        SDL_Event e;
        // Waits up to 16 ms for the first event, which keeps an idle launcher from spinning, then
        // drains the queue without waiting so that a burst of input is handled within one frame.
        bool have = SDL_WaitEventTimeout(&e, 16) != 0;
        while (have) {
            if (e.type == SDL_QUIT ||
                (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
                p->quit_requested = true;
            // Checked per event because routing one may end the capture. While it runs ImGui sees
            // nothing, so the key or button being bound does not also move the focus or press a
            // widget. Quit is tested above, so the window can still be closed during a capture.
            if (launcher_capture_in_progress(m)) {
                launcher_capture_route_event(m, &e, g_pads, g_pad_count);
            } else {
                if (is_pad_press(e)) s_pad_nav_armed = true;
                ImGui_ImplSDL2_ProcessEvent(&e);
            }
            have = SDL_PollEvent(&e) != 0;
        }
        launcher_platform_refresh_metrics(p);
        // Done before NewFrame because the atlas may not change inside a frame.
        if (first_build || p->display_scale != built_scale || emoji_atlas_dirty()) {
            // The atlas built ahead is used only on the first build and only if its font size fits
            // this theme. Otherwise the same atlas is cleared and rasterised again.
            apply_scale(p, th, fonts, first_build, first_build && prebuilt && prebuilt_size == th->font_size);
            built_scale = p->display_scale;
            first_build = false;
        }
        // The poll comes first, so that the pad assignment and the capture checks work on this
        // frame's list.
        g_pad_count = launcher_input_poll(g_pads, 8, m->offers_gyro != 0);
        launcher_binds_sync_psx_pad_sources(m, g_pads, g_pad_count);
        launcher_capture_frame_checks(m, g_pads, g_pad_count);

        ImGui_ImplOpenGL3_NewFrame();
        // Has to be settled before the SDL back-end's NewFrame, which reads the pads only when
        // this flag is set. It stays off during a capture and while all inputs are being mapped in
        // turn, when presses are meant as bindings.
        if (!launcher_capture_in_progress(m) && !m->map_all_active && s_pad_nav_armed)
            io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
        else
            io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
        ImGui_ImplSDL2_NewFrame();
        // Placed between the two NewFrame calls: the SDL back-end has just written its own sizes,
        // and ImGui::NewFrame reads these.
        if (force_scale) {
            io.DisplaySize = ImVec2(float(p->window_w), float(p->window_h));
            io.DisplayFramebufferScale = ImVec2(p->display_scale, p->display_scale);
        }
        ImGui::NewFrame();
        // ImGui hides the focus highlight again when the mouse is used, so this is repeated each
        // frame.
        if (nav_always) GImGui->NavDisableHighlight = false;
        draw_ui(m, th, p->window_w, 0);
        ImGui::Render();
        glViewport(0, 0, p->pixel_w, p->pixel_h);
        glClearColor(th->bg.r, th->bg.g, th->bg.b, th->bg.a);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Runs before the swap, while the back buffer still holds the frame just drawn.
        launcher_debug_step(p, m);
        launcher_platform_present(p);
        if (first_swap) {
            launcher_boot_timing_mark("rui:first_swap");
            first_swap = false;
        }
        ++frames;
    }

    // The textures and the ImGui back-ends are released here because the GL context is still open;
    // the caller closes the platform only after this function returns. The back-ends also have to
    // go before the ImGui context they are attached to.
    launcher_input_shutdown();
    for (LauncherTexture* t : {&g_boxart, &g_pad, &g_pad_analog, &g_pad_digital, &g_brand, &g_wordmark, &g_verdict_ok,
                               &g_verdict_warn, &g_verdict_bad, &g_verdict_none, &g_memcard})
        launcher_texture_free(t);
    for (LauncherTexture& t : g_cart) launcher_texture_free(&t);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    if (prebuilt) IM_DELETE(prebuilt);  // a shared atlas outlives its context
    g_th = nullptr;
    // A quit request leaves the code at 0, which becomes 2 and counts as closing without a launch.
    if (m->exit_code == 0) m->exit_code = 2;
    // g_pads still holds the last poll, so the launch is prepared with the pads seen in the final
    // frame.
    if (m->exit_code == 1 || m->exit_code == 3) launcher_binds_prepare_psx_launch(m, g_pads, g_pad_count);
    return m->exit_code;
}

// ---- the entry point --------------------------------------------------------------------------

extern "C" void recomp_launcher_prepare(const char* system_id) {
    // Optional head start: recomp_launcher_run_window starts the atlas itself if this was not
    // called.
    start_font_atlas(launcher_theme_for(system_id).font_size);
}

extern "C" void recomp_launcher_set_preserve_sdl(int preserve) { launcher_platform_set_quit_sdl(preserve == 0); }

extern "C" int recomp_launcher_relaunch_exe(char* buf, size_t size) {
    // Returns 0 and leaves `buf` untouched when there is no path to relaunch; a path longer than
    // the buffer is cut and still terminated.
    if (!buf || size == 0 || !g_last_relaunch_exe[0]) return 0;
    std::snprintf(buf, size, "%s", g_last_relaunch_exe);
    return 1;
}

extern "C" int recomp_launcher_run_window(const char* title, RecompLauncherCSettings* settings,
                                          const RecompLauncherCDescriptor* desc, const char*, const char* disc_path,
                                          char* out_path, size_t out_size) {
    // Results: 0 to launch, 3 to launch through a relaunch, 1 when the user closed the window and
    // 2 when it could not be opened. The backend numbers its exits differently: its 1 becomes 0, 3
    // stays 3, and anything else becomes 1.
    g_last_relaunch_exe[0] = '\0';
    launcher_boot_timing_mark("rui:run_window:enter");
    const LauncherTheme theme = launcher_theme_for(desc ? desc->system_id : nullptr);
    start_font_atlas(theme.font_size);
    LauncherPlatform p;
    if (!launcher_platform_open(&p, title ? title : "Launcher", 1100, 880)) {
        // Takes the atlas back, which waits for the worker, so a later attempt starts with a fresh
        // one.
        if (ImFontAtlas* a = take_font_atlas()) IM_DELETE(a);
        return 2;
    }
    // The model is large (binding labels of eight players): it lives outside the stack.
    static LauncherModel model;
    // The model is static, so this clears what an earlier run in the same process left behind.
    std::memset(&model, 0, sizeof model);
    if (desc) {
        launcher_platform_set_icon(&p, desc->icon_path);
        launcher_model_init(&model, settings, desc, disc_path);
        launcher_binds_load(&model, desc->config_ini_path, desc->keybinds_ini_path);
    } else {
        launcher_model_init(&model, settings, nullptr, disc_path);
        launcher_binds_load(&model, nullptr, nullptr);
    }
    launcher_boot_timing_mark("rui:model+binds_ready");
    const int r = launcher_backend_run(&p, &model, &theme);
    launcher_platform_close(&p);
    // Leaving here skips the commit, so closing the window keeps the caller's settings and output
    // path as they were.
    if (r != 1 && r != 3) return 1;
    if (settings) launcher_model_commit(&model, settings);
    if (out_path && out_size) {
        // The path chosen in the model wins, then the disc path passed in; with neither, the
        // caller gets an empty string.
        const char* eff = launcher_model_effective_rom_path(&model);
        if (eff && *eff)
            std::snprintf(out_path, out_size, "%s", eff);
        else if (disc_path)
            std::snprintf(out_path, out_size, "%s", disc_path);
        else
            out_path[0] = '\0';
    }
    if (r == 1) return 0;
    // With no prepared path the result is still 3, and recomp_launcher_relaunch_exe then returns
    // 0.
    if (model.prepared_path[0]) std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", model.prepared_path);
    return 3;
}
