// Times key strokes through the portal keyboard: the companion's portal
// backend against the test portal on a private dbus-daemon, on this machine.
// Each stroke is send_key as the application calls it (the access check,
// then NotifyKeyboardKeycode press and release, each answered before the
// next goes); the floor is one bare D-Bus round trip to the same portal
// (org.freedesktop.DBus.Peer.Ping). Prints one JSON line, in microseconds.
//
// Usage: vavezev_portal_stroke [strokes]
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/keyboard.hpp"
#include "core/keyboard_portal.hpp"
#include "support/private_bus.hpp"
#include "support/test_portal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

std::string summary(std::vector<double> micros) {
    std::ranges::sort(micros);
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    char line[200];
    std::snprintf(line, sizeof line, "{\"n\":%zu,\"p50\":%.1f,\"p95\":%.1f,\"p99\":%.1f,\"max\":%.1f}", micros.size(),
                  at(0.5), at(0.95), at(0.99), micros.back());
    return line;
}

std::vector<double> timed(int count, const std::function<void(int)>& run) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        run(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    const int strokes = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (strokes <= 0) die("usage: vavezev_portal_stroke [strokes]");

    companion::testing::PrivateBus bus;
    companion::testing::TestPortal portal(bus.address(), {});
    const auto backend = companion::keyboard::portal_backend_on(bus.address());
    const companion::Keyboard keys(backend);
    keys.request_permission();
    if (!backend->wait_for(companion::keyboard::PortalBackend::Access::granted, std::chrono::seconds(10))) {
        die("the test portal gave no session");
    }

    GError* error = nullptr;
    GDBusConnection* ping = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (ping == nullptr) die(std::string("cannot connect: ") + error->message);

    // Warm both paths before timing.
    const auto stroke = [&](int i) {
        if (auto sent = keys.send_key(i % 2 == 0 ? "next" : "previous"); !sent) die("stroke failed: " + sent.error());
    };
    const auto round_trip = [&](int) {
        GVariant* reply = g_dbus_connection_call_sync(ping, "org.freedesktop.portal.Desktop",
                                                      "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Peer",
                                                      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                      nullptr);
        if (reply == nullptr) die("ping failed");
        g_variant_unref(reply);
    };
    timed(100, stroke);
    timed(100, round_trip);
    const auto stroke_us = timed(strokes, stroke);
    const auto floor_us = timed(strokes, round_trip);
    if (portal.keys().size() != static_cast<std::size_t>(2 * (strokes + 100))) die("keys went missing");

    std::printf("{\"stroke_us\":%s,\"round_trip_us\":%s}\n", summary(stroke_us).c_str(), summary(floor_us).c_str());
    keys.close();
    g_object_unref(ping);
    return 0;
}
