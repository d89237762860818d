// Times key strokes through the X11 keyboard backend: run it on an X
// display, e.g. tests/support/with-xvfb build/.../companion_key_stroke_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/keyboard.hpp"
#include "core/keyboard_backend.hpp"

// Measures how long each send_key call takes on the X11 backend and prints the median, two high
// percentiles and the maximum in microseconds. The stroke count comes from the first argument, 500
// by default; text that is no number becomes 0 and ends in the usage message. Strokes alternate
// between two actions, and the first failed one ends the run without figures.
int main(int argc, char** argv) {
    const int strokes = argc > 1 ? std::atoi(argv[1]) : 500;
    const auto keys = companion::keyboard_for(companion::keyboard::DisplayServer::x11);
    if (strokes <= 0 || !keys->permission()) {
        std::fprintf(stderr, "usage: %s [strokes]; needs an X display with XTEST\n", argv[0]);
        return 2;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(strokes));
    for (int i = 0; i < strokes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto sent = keys->send_key(i % 2 == 0 ? "next" : "previous");
        const auto end = std::chrono::steady_clock::now();
        if (!sent) {
            std::fprintf(stderr, "stroke failed: %s\n", sent.error().c_str());
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::ranges::sort(micros);
    // Works only on sorted times, and rounds the index down: with 500 strokes, 0.5 gives index 249
    // and 0.99 gives 494.
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("key strokes: %d, median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", strokes, at(0.5),
                at(0.9), at(0.99), micros.back());
    return 0;
}
