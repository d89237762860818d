// Where the program's own icon theme is, for the host that draws the tray item.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace companion::app {

// The places an icon theme of the program's may be.
struct IconThemePlaces {
    // Of an installed program: relative to the folder of its executable.
    std::filesystem::path installed;
    // Of a program run from the build tree that made it: the tree, and the
    // copy of the icon theme laid out in it at build time.
    std::filesystem::path build_tree;
    std::filesystem::path build_copy;
};

// The places this build installs and lays out the icons.
IconThemePlaces built_icon_theme_places();

// The first place that holds `icon_name` (hicolor/32x32/apps/<icon_name>.png)
// for the program at `executable`: the installed place, then the build tree's
// copy if the program runs from that tree. "" when neither does.
std::string icon_theme_path(const std::filesystem::path& executable, const IconThemePlaces& places,
                            std::string_view icon_name);

// The running program's executable ("" when the system does not say).
std::filesystem::path running_executable();

}  // namespace companion::app
