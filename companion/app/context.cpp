/*
 * Assembles the shell's startup configuration from build constants, the embedded icon pixels and
 * the packaged page. Nearly everything is fixed at build time; the icon theme path alone is worked
 * out at run time, from where the executable lies.
 */
#include "app/context.hpp"

#include "app/build_config.hpp"
#include "app/icon_theme.hpp"

#include "window_icon.hpp"

#include <cstdint>

namespace companion::app {

// 32 x 32 pixels at 4 bytes each is 4096 bytes. The dimensions given to the shell in make_context
// rely on this size.
static_assert(window_icon_rgba.size() == 32 * 32 * 4, "icons/32x32.rgba is not 32 x 32 RGBA");

std::string content_security_policy() {
    // The relay origin becomes a second allowed source in connect-src, so the page can connect
    // only to its own origin and the relay. The trailing space before it separates the two
    // sources.
    return std::string("default-src 'self'; img-src 'self' data:; connect-src 'self' ") + build::relay_origin +
           "; style-src 'self' 'unsafe-inline'";
}

std::expected<shell::Context, std::string> make_context() {
    shell::Context context;
    context.package = {
        .product_name = "Redivivi Vavezev",
        .version = build::version,
        .identifier = "org.redivivi.vavezev",
        .package_name = "rizavera-vozirar",
        .description = "Redivivi Vavezev desktop companion",
        .author = "Redivivi",
    };
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Redivivi Vavezev";
    main.page = "index.html";
    main.width = 520;
    main.height = 720;
    main.min_width = 460;
    main.min_height = 640;
    main.resizable = true;
    main.decorated = true;
    main.centred = true;
    main.visible = true;
    main.focused = true;
    main.zoom_hotkeys = false;
    main.file_drop = true;
    // One small page that changes only when the session does: software
    // drawing starts sooner and weighs much less than a GL compositor.
    main.hardware_acceleration = false;
    context.windows.push_back(main);

    context.content_security_policy = content_security_policy();
    // The table has static storage duration, so this pointer stays valid for the whole run.
    context.assets = &packaged_page;
    context.dev_origin = build::dev_origin;
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(window_icon_rgba.data());
    context.window_icon = {{rgba, window_icon_rgba.size()}, 32, 32};
    // Needs package_name to be set already, since it is the icon's file name without the
    // extension. The result is empty when no theme folder holds that icon.
    context.icon_theme_path =
        icon_theme_path(running_executable(), built_icon_theme_places(), context.package.package_name);
    return context;
}

}  // namespace companion::app
