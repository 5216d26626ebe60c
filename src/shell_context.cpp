/*
 * Gathers what the shell needs to start the app into one Context: identity strings, main window
 * settings, content security policy, icon and window permissions. The icon is drawn in code while
 * the Context is built. Assets are looked up later, each time the stored callback runs, and a path
 * that isn't found gives nullopt.
 */
#include "app/shell_context.hpp"

#include "assets/assets.hpp"

#include <cmath>

namespace app {

namespace {

// 32 × 32 RGBA: a dark tile with an accent-blue bar chart.
std::vector<unsigned char> window_icon() {
    constexpr int kSize = 32;
    std::vector<unsigned char> px(kSize * kSize * 4);
    const int bars[4] = {10, 18, 14, 24};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            unsigned char* p = &px[static_cast<std::size_t>((y * kSize + x) * 4)];
            const bool corner = (x < 2 || x > 29) && (y < 2 || y > 29);
            p[0] = 0x1a, p[1] = 0x1a, p[2] = 0x1a, p[3] = corner ? 0 : 0xff;
            // Each bar has a six-pixel slot, four drawn and two blank, and stands on row 27. At x
            // = 11, bar is 1, so its 18 rows run from y = 10 to 27. The x >= 4 test is needed
            // because -3 / 6 also truncates to 0.
            const int bar = (x - 4) / 6;
            if (x >= 4 && x < 28 && (x - 4) % 6 < 4 && bar < 4 && y >= 28 - bars[bar] && y < 28) {
                p[0] = 0x55, p[1] = 0x99, p[2] = 0xff;
            }
        }
    }
    return px;
}

}  // namespace

shell::Context build_shell_context() {
    shell::Context ctx;
    ctx.identifier = std::string(kAppIdentifier);
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kContextVersion);
    ctx.main_window = shell::WindowConfig{"main", "index.html", "kestrix2", 1400, 800, 800, 400, true, false, true};
    ctx.csp = std::string(kContentSecurityPolicy);
    ctx.asset = [](std::string_view path) -> std::optional<shell::ServedAsset> {
        auto file = assets::find(path);
        if (!file) return std::nullopt;
        shell::ServedAsset served{std::move(file->bytes), std::move(file->mime), {}};
        // An empty digest is left out, so the list holds at most one entry.
        if (!file->script_digest.empty()) served.script_digests.push_back(std::move(file->script_digest));
        return served;
    };
    ctx.icon_rgba = window_icon();
    // Both sizes must match kSize in window_icon, which fixes the buffer at 4096 bytes.
    ctx.icon_width = 32;
    ctx.icon_height = 32;
    // The page may close, hide, show, move, resize, retitle and pin its own window, and read its
    // size and position.
    ctx.window_permissions = {"close",        "hide",         "show",          "set_always_on_top",
                              "set_position", "set_size",     "set_title",     "inner_size",
                              "outer_position"};
    return ctx;
}

}  // namespace app
