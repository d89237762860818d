// The system's URL launcher: through the desktop portal's OpenURI when the
// session bus has one, so that the URL (the phone remote's holds its token)
// stays off every command line started from here; else GIO's default
// handler. The bus is a private one, the default browser a script that
// writes down what it was given.
#include "shell/opener.hpp"

#include "support/private_bus.hpp"
#include "support/test_portal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using companion::testing::PrivateBus;
using companion::testing::TestPortal;

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for the fake browser to write what it was opened with.
std::optional<std::string> opened_with(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto text = read_file(file); text && !text->empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// A desktop whose only https handler is a script, set up before GIO first
// reads its application database or the session bus address.
fs::path fake_desktop(const PrivateBus& bus) {
    const fs::path home = fs::path(::testing::TempDir()) / ("url-launcher-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "data/applications");
    fs::create_directories(home / "config");
    const fs::path browser = home / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (home / "opened").string() << ".part'\nmv '"
                           << (home / "opened").string() << ".part' '" << (home / "opened").string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(home / "data/applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(home / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    return home;
}

TEST(UrlLauncher, UsesThePortalWhereThereIsOneAndGioOtherwise) {
    PrivateBus bus;
    const fs::path home = fake_desktop(bus);
    const std::string url = "https://relay.example.org/r/abc123#phone-token";
    struct Case {
        const char* name;
        std::optional<bool> portal_with_open_uri;  // none: no portal on the bus
        bool through_portal;
    };
    const Case cases[] = {
        {"a portal with OpenURI", true, true},
        {"a portal without OpenURI", false, false},
        {"no portal", std::nullopt, false},
    };
    const auto launch = shell::system_url_launcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(home / "opened");
        std::unique_ptr<TestPortal> portal;
        if (c.portal_with_open_uri) {
            TestPortal::Options options;
            options.open_uri = *c.portal_with_open_uri;
            portal = std::make_unique<TestPortal>(bus.address(), options);
        }
        const auto launched = launch(url);
        ASSERT_TRUE(launched) << launched.error();
        if (c.through_portal) {
            ASSERT_TRUE(portal->wait_for_call("OpenURI"));
            const auto calls = portal->calls();
            const gchar* parent = nullptr;
            const gchar* uri = nullptr;
            g_variant_get_child(calls.back().arguments, 0, "&s", &parent);
            g_variant_get_child(calls.back().arguments, 1, "&s", &uri);
            EXPECT_STREQ(parent, "");
            EXPECT_EQ(std::string(uri), url);
            EXPECT_FALSE(fs::exists(home / "opened")) << "the browser was started from here as well";
        } else {
            EXPECT_EQ(opened_with(home / "opened"), url);
            if (portal) {
                EXPECT_TRUE(portal->methods().empty());
            }
        }
    }
    fs::remove_all(home);
}

}  // namespace
