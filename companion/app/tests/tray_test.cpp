// The tray item's menu and what its entries do.
#include "app/tray.hpp"

#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace {

using companion::app::on_tray_menu;
using companion::app::setup_tray;
using companion::app::testing::ExitRequested;
using companion::app::testing::FakeApp;

TEST(Tray, HoldsShowAboveQuitAndTheTooltip) {
    FakeApp app;
    // These are ASSERTs because the lines below look into the item and index its menu; going on
    // without them would read what is not there.
    ASSERT_TRUE(setup_tray(app));
    ASSERT_TRUE(app.tray);
    ASSERT_EQ(app.tray->menu.size(), 2u);
    EXPECT_EQ(app.tray->menu[0].id, "show");
    EXPECT_EQ(app.tray->menu[0].text, "Show Redivivi Vavezev");
    EXPECT_TRUE(app.tray->menu[0].enabled);
    EXPECT_EQ(app.tray->menu[1].id, "quit");
    EXPECT_EQ(app.tray->menu[1].text, "Quit");
    EXPECT_TRUE(app.tray->menu[1].enabled);
    EXPECT_EQ(app.tray->tooltip, "Redivivi Vavezev");
    EXPECT_TRUE(app.tray->on_menu);
}

// The fake refuses the item with the given text, which must reach the caller with nothing added.
TEST(Tray, ASetupFailureIsPassedOnUnchanged) {
    FakeApp app;
    app.tray_error = "no tray";
    auto result = setup_tray(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no tray");
}

// "other" stands first in the list, so taking the first window instead of looking up "main" would
// fail here. The log also fixes the order: show, then focus.
TEST(Tray, ShowPresentsThenFocusesTheMainWindowOnly) {
    FakeApp app;
    app.windows.emplace_back("other", app.window_log);
    app.windows.emplace_back("main", app.window_log);
    on_tray_menu(app, "show");
    EXPECT_EQ(app.window_log, (std::vector<std::string>{"main:show", "main:focus"}));
}

TEST(Tray, ShowWithoutAMainWindowDoesNothing) {
    FakeApp app;
    app.windows.emplace_back("other", app.window_log);
    on_tray_menu(app, "show");
    EXPECT_TRUE(app.window_log.empty());
}

// The fake's exit throws ExitRequested, so the code can be read without ending the test process.
TEST(Tray, QuitExitsWithZero) {
    FakeApp app;
    try {
        on_tray_menu(app, "quit");
        FAIL() << "quit did not exit";
    } catch (const ExitRequested& exit) {
        EXPECT_EQ(exit.code, 0);
    }
}

TEST(Tray, OtherIdsDoNothing) {
    FakeApp app;
    app.windows.emplace_back("main", app.window_log);
    // Ids are compared exactly: another case, a trailing space or a window's name is no match. A
    // mistaken quit would show as an exception, a mistaken show in the window log.
    for (const char* id : {"Show", "SHOW", "Quit", "QUIT", "show ", "", "main", "exit"}) {
        EXPECT_NO_THROW(on_tray_menu(app, id)) << id;
    }
    EXPECT_TRUE(app.window_log.empty());
}

}  // namespace
