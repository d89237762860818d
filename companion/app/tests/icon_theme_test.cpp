// Which icon theme folder the tray item names: the one installed beside the
// executable, or the build tree's copy for a program run from that tree.
#include "app/icon_theme.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using companion::app::icon_theme_path;
using companion::app::IconThemePlaces;

class IconTheme : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "icon-theme-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in the string itself, so afterwards
        // `pattern` is the path of the new folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    void touch(const fs::path& relative) {
        // An ofstream makes no folders and fails without a word when the parent is missing.
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << "x";
    }
    void theme_icon(const fs::path& icons, const std::string& name) {
        touch(icons / "hicolor" / "32x32" / "apps" / (name + ".png"));
    }

    fs::path root;
};

TEST_F(IconTheme, IsTheInstalledFolderElseTheBuildTreesCopyForAProgramRunFromTheTree) {
    theme_icon("usr/share/icons", "app");
    theme_icon("other/share/icons", "another-app");
    theme_icon("build/share/icons", "app");
    for (const char* program : {"usr/bin/app", "other/bin/app", "bare/bin/app", "build/companion/app",
                                "build/tests/e2e/probe", "build-other/bin/app"}) {
        touch(program);
    }
    // The installed place is taken from the executable's folder: usr/bin with ../share/icons leads
    // to usr/share/icons. From build/companion the same step already reaches the copy, but from
    // build/tests/e2e it leads to build/tests/share/icons, which does not exist, so that case
    // needs the build tree's rule.
    const IconThemePlaces places{"../share/icons", root / "build", root / "build/share/icons"};

    struct Case {
        std::string name;
        fs::path executable;
        fs::path expected;  // relative to the test's folder; empty: none
        std::string icon = "app";
    };
    // "build-other" begins with the same letters as "build", so a plain comparison of text
    // prefixes would accept it; only whole path components count.
    const std::vector<Case> cases = {
        {"installed", root / "usr/bin/app", "usr/share/icons"},
        {"installed beside the icons of another program only", root / "other/bin/app", ""},
        {"installed with no icons", root / "bare/bin/app", ""},
        {"run from the build tree, beside the copy", root / "build/companion/app", "build/share/icons"},
        {"run from deeper in the build tree", root / "build/tests/e2e/probe", "build/share/icons"},
        {"outside the build tree, in a folder named like it", root / "build-other/bin/app", ""},
        {"run from the build tree, an icon that is not there", root / "build/tests/e2e/probe", "", "missing"},
        {"unknown", "", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string found = icon_theme_path(test.executable, places, test.icon);
        // An empty expectation is kept apart because joining it to root would give the test folder
        // itself and not "".
        EXPECT_EQ(found, test.expected.empty() ? std::string() : (root / test.expected).string());
    }
}

}  // namespace
