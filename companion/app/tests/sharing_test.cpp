// The tray's tooltip while sessions share their slides, and the screen each
// kind of display shares.
#include "app/sharing.hpp"

#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace {

using companion::app::screen_opener;
using companion::app::SharingTooltip;
using companion::app::testing::FakeApp;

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

TEST(SharingScreen, IsTheX11ScreenOnX11Only) {
    EXPECT_TRUE(screen_opener(shell::DisplayKind::x11));
    for (const auto display : {shell::DisplayKind::wayland, shell::DisplayKind::other, shell::DisplayKind::none}) {
        EXPECT_FALSE(screen_opener(display)) << static_cast<int>(display);
    }
}

}  // namespace
