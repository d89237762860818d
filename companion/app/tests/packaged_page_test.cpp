// The product's packaged page and context: every file of the page build is
// packaged byte for byte, documents carry the policy with the script's hash,
// and the window is configured as the application expects.
#include "app/build_config.hpp"
#include "app/context.hpp"

#include <gtest/gtest.h>
#include "shell/tests/page_files.hpp"

#include <filesystem>

namespace {

namespace fs = std::filesystem;
const fs::path dist = PAGE_DIST_DIR;

using shell::testing::read;
using shell::testing::sha256_source;

// Lists regular files only, at any depth, in whatever order the directory iterator gives them.
std::vector<fs::path> dist_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

// Spelled out here rather than taken from content_security_policy(), so that a change there fails
// a test. It has no script-src, because that part is added with the script hashes when a document
// is served.
const std::string expected_policy_base = std::string("default-src 'self'; img-src 'self' data:; connect-src 'self' ") +
                                         companion::app::build::relay_origin + "; style-src 'self' 'unsafe-inline'";

TEST(PackagedPage, HoldsEveryBuiltFileByteForByte) {
    auto files = dist_files();
    // Without this an empty page build would pass, as the loop would check nothing.
    ASSERT_FALSE(files.empty());
    bool script = false, style = false;
    for (const auto& path : files) {
        // Turns a path on disk into the key a request uses: index.html in the page build becomes
        // "/index.html", with forward slashes.
        const std::string key = "/" + fs::relative(path, dist).generic_string();
        script |= key.starts_with("/assets/index-") && key.ends_with(".js");
        style |= key.starts_with("/assets/index-") && key.ends_with(".css");
        auto served = shell::serve(packaged_page, key, "p");
        ASSERT_TRUE(served) << key;
        // A key that is not packaged is answered with index.html, as the next test shows, so a
        // result alone proves nothing; its path has to be the one asked for.
        EXPECT_EQ(served->path, key);
        EXPECT_EQ(served->bytes, read(path)) << key;
    }
    EXPECT_TRUE(script);
    EXPECT_TRUE(style);
}

TEST(PackagedPage, ServesTheDocumentWithThePolicyAndTheScriptHash) {
    std::string hashes;
    for (const auto& path : dist_files()) {
        if (path.extension() != ".js") continue;
        // One space between hashes and none before the first, the form in which they follow 'self'
        // in script-src.
        if (!hashes.empty()) hashes += ' ';
        hashes += sha256_source(read(path));
    }
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(packaged_page.script_hashes, hashes);

    const std::string policy = expected_policy_base + "; script-src 'self' " + hashes;
    // The first three requests lead to the document itself. The last two match no packaged file
    // and fall back to it, even the one that looks like a script.
    for (const char* request : {"/", "/index.html", "/index", "/assets/index-missing.js", "/r/unknown"}) {
        auto served = shell::serve(packaged_page, request, companion::app::content_security_policy());
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->path, "/index.html") << request;
        EXPECT_EQ(served->content_type, "text/html") << request;
        EXPECT_EQ(served->bytes, read(dist / "index.html")) << request;
        EXPECT_EQ(served->content_security_policy, policy) << request;
    }
}

TEST(PackagedPage, ScriptsAndStyleSheetsHaveTheirTypesAndNoPolicy) {
    for (const auto& path : dist_files()) {
        const std::string key = "/" + fs::relative(path, dist).generic_string();
        auto served = shell::serve(packaged_page, key, companion::app::content_security_policy());
        ASSERT_TRUE(served);
        if (path.extension() == ".js") {
            EXPECT_EQ(served->content_type, "text/javascript");
        }
        if (path.extension() == ".css") {
            EXPECT_EQ(served->content_type, "text/css");
        }
        // Tested by what the file is not, so a kind of file that the page build gains later is
        // covered too.
        if (path.extension() != ".html") {
            EXPECT_FALSE(served->content_security_policy) << key;
        }
    }
}

TEST(Context, DescribesTheApplicationAndItsMainWindow) {
    auto context = companion::app::make_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->package.product_name, "Redivivi Vavezev");
    EXPECT_EQ(context->package.version, "0.1.0");
    EXPECT_EQ(context->package.package_name, "rizavera-vozirar");
    EXPECT_EQ(context->package.description, "Redivivi Vavezev desktop companion");
    EXPECT_EQ(context->package.author, "Redivivi");
    EXPECT_EQ(context->content_security_policy, expected_policy_base);
    // Compares addresses: the context points at the one packaged page and holds no copy.
    EXPECT_EQ(context->assets, &packaged_page);

    // Asserted, because the next line reads the first window.
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& main = context->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Redivivi Vavezev");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(520, 720));
    EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(460, 640));
    EXPECT_TRUE(main.resizable && main.decorated && main.centred && main.visible && main.focused);
    EXPECT_FALSE(main.zoom_hotkeys);

    EXPECT_EQ(context->window_icon.width, 32);
    EXPECT_EQ(context->window_icon.height, 32);
    // Four bytes for each pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(context->window_icon.rgba.size(), 4096u);
    // The length is given explicitly because pixel data may hold zero bytes, which would end a C
    // string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context->window_icon.rgba.data()), 4096),
              read(WINDOW_ICON_RGBA));

    // This test runs from the build tree: the tray's icon theme is its copy.
    ASSERT_FALSE(context->icon_theme_path.empty());
    // Reads the icon through the path in the context, which proves that the folder really holds it
    // and not only that some path was given.
    EXPECT_EQ(read(fs::path(context->icon_theme_path) / "hicolor/32x32/apps/rizavera-vozirar.png"), read(ICON_PNG));
}

}  // namespace
