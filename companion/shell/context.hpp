// What the shell is started with: identity, windows, the page's origin and
// policy, and the packaged assets. Built once, before the event loop starts.
#pragma once

#include "shell/asset_table.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace shell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // path of the packaged page, e.g. "index.html"
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorated = true;
    bool centred = true;
    bool visible = true;
    bool focused = true;
    bool zoom_hotkeys = false;
    bool file_drop = true;
    // Composite the page with OpenGL (WebKit's default). Off, the web content process draws in
    // software and keeps no GL compositor thread, nor the shader code that
    // it compiles at start-up: the lighter choice for a small, still page.
    bool hardware_acceleration = true;
};

struct Icon {
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
    int width = 0;
    int height = 0;
};

struct Package {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain application id
    std::string package_name;
    std::string description;
    std::string author;
};

struct Context {
    Package package;
    std::vector<WindowConfig> windows;
    // The page's policy before the shell adds the script hash sources.
    std::string content_security_policy;
    const AssetTable* assets = nullptr;
    // When set, pages load from this origin (a development server) instead of
    // the packaged assets, and only this origin may call the bridge.
    std::string dev_origin;
    Icon window_icon;
    // A folder of icon themes (hicolor/<size>/apps/<package_name>.png) that the
    // host drawing the tray item is pointed at, so that it finds the icon of a
    // program that is not installed; empty when there is none.
    std::string icon_theme_path;
};

}  // namespace shell
