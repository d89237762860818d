/*
 * Finds the icon theme folder that belongs to the running program by testing for the icon file
 * itself, first beside the installation and then in the build tree. Failures end as empty paths or
 * false rather than exceptions from the file system queries.
 */
#include "app/icon_theme.hpp"

#include "app/build_config.hpp"

#include <system_error>

namespace companion::app {
namespace {

bool holds_icon(const std::filesystem::path& folder, std::string_view icon_name) {
    std::error_code error;
    const auto file = folder / "hicolor" / "32x32" / "apps" / (std::string(icon_name) + ".png");
    return std::filesystem::is_regular_file(file, error);
}

// Compares whole path components, so with folder /a/build, /a/build/app gives "app" and is inside,
// while /a/build2/app gives "../build2/app" and is not. Only the folder is resolved here; path
// must already be absolute and free of symlinks.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code error;
    const auto canonical_folder = std::filesystem::canonical(folder, error);
    if (error) return false;
    const auto relative = path.lexically_relative(canonical_folder);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

IconThemePlaces built_icon_theme_places() {
    return {build::installed_icon_theme, build::build_tree, build::build_icon_theme};
}

std::string icon_theme_path(const std::filesystem::path& executable, const IconThemePlaces& places,
                            std::string_view icon_name) {
    if (executable.empty()) return {};
    // Resolved against the executable's folder: /opt/x/bin/app with ../share/icons gives
    // /opt/x/share/icons.
    const auto installed = (executable.parent_path() / places.installed).lexically_normal();
    if (holds_icon(installed, icon_name)) return installed.string();
    // The tree's path is compiled in: it is only trusted for a program that
    // runs from that very tree, never for an installed copy of the program.
    if (!places.build_tree.empty() && is_inside(executable, places.build_tree) &&
        holds_icon(places.build_copy, icon_name)) {
        return places.build_copy.lexically_normal().string();
    }
    return {};
}

std::filesystem::path running_executable() {
    std::error_code error;
    // On Linux this link names the running binary. A failed read returns an empty path, which
    // icon_theme_path answers with an empty string.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace companion::app
