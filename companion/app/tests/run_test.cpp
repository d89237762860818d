// The context is built on a thread of its own with an 8 MiB stack.
#include "app/run.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The factory notes its own thread's stack, name and identity through captured references. The
// checks run after the call has returned, with the factory's writes finished.
TEST(ContextThread, RunsTheConstructorOnANamedThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    std::array<char, 16> name{};
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto context = companion::app::create_context_on_thread([&]() -> std::expected<shell::Context, std::string> {
        other_thread = !pthread_equal(pthread_self(), caller);
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        // Sixteen bytes hold the longest thread name Linux allows, 15 characters and the closing
        // null.
        pthread_getname_np(pthread_self(), name.data(), name.size());
        shell::Context made;
        made.package.product_name = "made";
        return made;
    });
    ASSERT_TRUE(context);
    EXPECT_EQ(context->package.product_name, "made");
    EXPECT_TRUE(other_thread);
    // At least 8 MiB, not exactly: the thread library may give more than was asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name.data(), "ctx-create");
}

// A returned error comes back as it was, and a thrown exception comes back as an error holding its
// what() text.
TEST(ContextThread, PassesOnAFailureOrAnException) {
    auto failed = companion::app::create_context_on_thread(
        []() -> std::expected<shell::Context, std::string> { return std::unexpected(std::string("no page")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no page");

    // An exception that left the thread's function would end the process through std::terminate,
    // so it has to be caught on that thread and turned into a value.
    auto thrown = companion::app::create_context_on_thread(
        []() -> std::expected<shell::Context, std::string> { throw std::runtime_error("broken table"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "broken table");
}

}  // namespace

namespace {

TEST(KeyboardChoice, FollowsTheDisplayTheWindowsAreOn) {
    using companion::keyboard::DisplayServer;
    // With no display there is no server to name either, so "none" shares the answer of "other".
    const std::vector<std::pair<shell::DisplayKind, DisplayServer>> cases = {
        {shell::DisplayKind::x11, DisplayServer::x11},
        {shell::DisplayKind::wayland, DisplayServer::wayland},
        {shell::DisplayKind::other, DisplayServer::other},
        {shell::DisplayKind::none, DisplayServer::other},
    };
    for (const auto& [display, server] : cases) {
        EXPECT_EQ(companion::app::display_server(display), server) << static_cast<int>(display);
    }
}

// The keyboard's session is given back however the process ends.
TEST(ExitTasks, RunOnceBeforeTheProcessEnds) {
    // The block runs in a child process, so the exit does not end the test run. The pattern fixes
    // the order, first registered first run, the reverse of std::atexit; the closing $ lets
    // nothing follow the second line.
    EXPECT_EXIT(
        {
            shell::at_exit([] { std::fputs("first task\n", stderr); });
            shell::at_exit([] { std::fputs("second task\n", stderr); });
            shell::exit_process(7);
        },
        ::testing::ExitedWithCode(7), "first task\nsecond task\n$");
}

}  // namespace
