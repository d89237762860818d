// The tray's tooltip while sessions share their slides, and the screen each
// kind of display shares: on Wayland the monitor through the keyboard's
// portal session, here against a test portal on a bus of the test's own.
#include "app/sharing.hpp"

#include "core/keyboard_portal.hpp"
#include "fake_app.hpp"
#include "support/keyboard_recording.hpp"
#include "support/private_bus.hpp"
#include "support/test_portal.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using companion::app::screen_opener;
using companion::app::SharingTooltip;
using companion::app::testing::FakeApp;
using companion::keyboard::Backend;
using companion::keyboard::PortalBackend;
using companion::testing::PrivateBus;
using companion::testing::TestPortal;

constexpr auto deadline = 10s;

TEST(SharingTooltip, SaysSharingWhileAnySessionShares) {
    FakeApp app;
    SharingTooltip tooltip(app);
    const std::string sharing = "Sharing the slide show with your phone";
    const std::string idle = "Redivivi Vavezev";
    struct Step {
        bool sharing;
        std::vector<std::string> tooltips;  // all of them so far
    };
    const std::vector<Step> steps = {
        {true, {sharing}},                      // the first session shares
        {true, {sharing}},                      // and a newer one too
        {false, {sharing}},                     // the older one ends: still sharing
        {false, {sharing, idle}},               // the last one stops
        {true, {sharing, idle, sharing}},
        {false, {sharing, idle, sharing, idle}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        tooltip.changed(steps[i].sharing);
        EXPECT_EQ(app.tooltips, steps[i].tooltips);
    }
}

// The X11 screen on X11; the portal's monitor wherever the keys go through
// the portal; nothing where neither is.
TEST(SharingScreen, IsTheX11ScreenOnX11AndThePortalsWhereTheKeysGoThroughIt) {
    using Display = shell::DisplayKind;
    // Made, not asked: the portal is not reached.
    const std::shared_ptr<Backend> portal = companion::keyboard::portal_backend_on("unix:path=/nonexistent");
    const auto recording = std::make_shared<companion::keyboard::RecordingBackend>();
    struct Case {
        Display display;
        std::shared_ptr<Backend> keyboard;
        bool shares;
    };
    const std::vector<Case> cases = {
        {Display::x11, recording, true},
        {Display::wayland, portal, true},
        {Display::wayland, recording, false},
        {Display::other, recording, false},
        {Display::none, recording, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<bool>(screen_opener(cases[i].display, cases[i].keyboard)), cases[i].shares) << i;
    }
}

class PortalScreen : public ::testing::Test {
protected:
    void start_portal(TestPortal::Options options) { portal = std::make_unique<TestPortal>(bus.address(), options); }
    void TearDown() override { backend->close(); }

    PrivateBus bus;
    std::unique_ptr<TestPortal> portal;
    std::shared_ptr<PortalBackend> backend = companion::keyboard::portal_backend_on(bus.address());
};

// Allowed in the desktop's dialog: the stream of one session with the
// monitor and the keyboard becomes the screen source.
TEST_F(PortalScreen, TheMonitorAllowedInTheDialogIsOpened) {
    start_portal({.screen_cast = true});
    auto open = screen_opener(shell::DisplayKind::wayland, backend);
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(*opened, nullptr);
    EXPECT_TRUE(portal->wait_for_call("SelectSources", 1, deadline));
    EXPECT_TRUE(portal->wait_for_call("OpenPipeWireRemote", 1, deadline));
}

// Every way the screen does not come is the opener's failure (which the
// share turns into "stopped"): the dialog refused or cancelled, a desktop
// that cannot share its screen.
TEST_F(PortalScreen, ARefusalIsAFailureToOpen) {
    struct Case {
        const char* name;
        TestPortal::Options options;
    };
    const std::vector<Case> cases = {
        {"cancelled", {.start_response = 1, .screen_cast = true}},
        {"refused", {.start_response = 2, .screen_cast = true}},
        {"no screen cast", {.screen_cast = false}},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        backend = companion::keyboard::portal_backend_on(bus.address());
        start_portal(options);
        auto opened = screen_opener(shell::DisplayKind::wayland, backend)();
        ASSERT_FALSE(opened);
        EXPECT_FALSE(opened.error().empty());
        EXPECT_FALSE(portal->wait_for_call("OpenPipeWireRemote", 1, 0ms));
        backend->close();
        portal.reset();
    }
}

// A dialog left open past the opener's bound fails the opening; the answer
// that comes later is taken and dropped.
TEST_F(PortalScreen, ADialogUnansweredInTimeIsAFailureToOpen) {
    start_portal({.start_response = std::nullopt, .screen_cast = true});
    auto open = screen_opener(shell::DisplayKind::wayland, backend, 200ms);
    auto opening = std::async(std::launch::async, open);
    ASSERT_TRUE(portal->wait_for_call("Start", 1, deadline));
    ASSERT_EQ(opening.wait_for(deadline), std::future_status::ready);
    auto opened = opening.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "The screen was not shared in time");
    portal->answer_start(0);
    EXPECT_TRUE(portal->wait_for_call("OpenPipeWireRemote", 1, deadline));
}

}  // namespace
