// The window mode: the menu drawn by its Dear ImGui front end over a plain background, in the
// launcher's platform layer, driven by the keyboard, the mouse or a launcher script.
#include "tools/settings_menu/settings_menu.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cstdio>
#include <cstring>

#include "launcher/launcher_imgui/launcher_debug.h"
#include "launcher/launcher_imgui/launcher_platform.h"
#include "launcher/launcher_imgui/launcher_ui.h"
#include "launcher/launcher_imgui/runtime_ui_imgui.h"
#include "launcher/launcher_model.h"

namespace {

// Keys stand for the menu's input actions while no text is being edited.
int action_for_key(SDL_Keycode k, bool open) {
    // Returns -1 for a key without an action, which lets the event loop pass it to ImGui.
    switch (k) {
    case SDLK_UP: return RECOMP_RUNTIME_UI_INPUT_UP;
    case SDLK_DOWN: return RECOMP_RUNTIME_UI_INPUT_DOWN;
    case SDLK_LEFT: return RECOMP_RUNTIME_UI_INPUT_LEFT;
    case SDLK_RIGHT: return RECOMP_RUNTIME_UI_INPUT_RIGHT;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return RECOMP_RUNTIME_UI_INPUT_ACCEPT;
    case SDLK_BACKSPACE: return RECOMP_RUNTIME_UI_INPUT_BACK;
    // Escape steps back in an open menu and brings up a closed one.
    case SDLK_ESCAPE: return open ? RECOMP_RUNTIME_UI_INPUT_BACK : RECOMP_RUNTIME_UI_INPUT_MENU;
    case SDLK_TAB:
    case SDLK_F1: return RECOMP_RUNTIME_UI_INPUT_MENU;
    default: return -1;
    }
}

}  // namespace

// The window and its GL context come first, then the ImGui context, then the two back ends that
// need both. The caller keeps ownership of ui.
int settings_menu_window(RecompRuntimeUi* ui, int width, int height) {
    LauncherPlatform p;
    if (!launcher_platform_open(&p, "Settings menu", width, height)) {
        std::fprintf(stderr, "kv_settings_menu: the window could not be opened\n");
        return 1;
    }
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Stops ImGui from writing its layout file into the working directory.
    io.IniFilename = nullptr;
    ImGui_ImplSDL2_InitForOpenGL(p.window, p.gl_context);
    ImGui_ImplOpenGL3_Init("#version 330");
    const LauncherTheme theme = launcher_theme_for(ui->config.system_id);
    const std::string font = asset("assets/fonts/LatoLatin-Regular.ttf");
    // Opened first only to see whether it exists, because ImGui asserts on a font file it cannot
    // load.
    if (std::FILE* f = std::fopen(font.c_str(), "rb")) {
        std::fclose(f);
        io.Fonts->AddFontFromFileTTF(font.c_str(), theme.font_size);
    } else {
        std::fprintf(stderr, "[menu] no font at %s; using ImGui's own\n", font.c_str());
        ImFontConfig c;
        c.SizePixels = theme.font_size;
        io.Fonts->AddFontDefault(&c);
    }

    // The script runner stops the run by setting the model's exit code.
    static LauncherModel model;
    // The model is static, so a nonzero exit code left from an earlier call would end the loop at
    // once.
    std::memset(&model, 0, sizeof model);
    launcher_debug_init();
    recomp_runtime_ui_open(ui);
    while (model.exit_code == 0 && !p.quit_requested) {
        SDL_Event e;
        // Waits at most 16 ms, so an idle window still redraws about 60 times a second without
        // spinning. The inner loop then empties the queue before one frame is drawn.
        bool have = SDL_WaitEventTimeout(&e, 16) != 0;
        while (have) {
            if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
                p.quit_requested = true;
            // Asked again for each event, since the one before may have started or ended an edit.
            const bool editing = recomp_runtime_ui_wants_text_input(ui);
            const int action = e.type == SDL_KEYDOWN && !editing ? action_for_key(e.key.keysym.sym, ui->open) : -1;
            // A key that is a menu action is kept from ImGui so that it does not act twice. While
            // text is edited, all keys go to ImGui.
            if (action >= 0)
                recomp_runtime_ui_handle_input(ui, action, 1, e.key.repeat != 0);
            else
                ImGui_ImplSDL2_ProcessEvent(&e);
            have = SDL_PollEvent(&e) != 0;
        }
        // Done each frame, as the viewport below uses the pixel size and the window may have
        // changed.
        launcher_platform_refresh_metrics(&p);
        // Both back ends must start their frame before ImGui::NewFrame, which uses the input and
        // display size they supply.
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        recomp_runtime_ui_render_imgui(ui);
        ImGui::Render();
        glViewport(0, 0, p.pixel_w, p.pixel_h);
        glClearColor(0.22f, 0.36f, 0.42f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Runs after the drawing and before the present, so the script step finds the finished
        // frame. An exit code set here ends the loop after this frame is shown.
        launcher_debug_step(&p, &model);
        launcher_platform_present(&p);
    }
    // Teardown reverses the setup: the back ends need the ImGui context, and the renderer needs
    // the GL context that goes with the window.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    launcher_platform_close(&p);
    // The model's exit code ends the loop but is not returned; main still accounts for failed
    // saves.
    return 0;
}
