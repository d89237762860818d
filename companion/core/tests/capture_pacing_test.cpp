// When pictures are taken, on simulated time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/capture_pacing.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;

// Replays a scripted list of changes, key prompts and captures into a fresh CapturePacing, then
// compares the one due time it reports with the expected one. Times are plain milliseconds added
// to a default time point, so no clock is read and nothing sleeps. The rows of the table at the
// end each become a test. Their numbers agree on 60 ms of quiet after the last change, 400 ms of
// waiting at most, and 500 ms between pictures unless a key came in between.
struct Step {
    enum Kind { damage, prompt, capture } kind;
    int at_ms;
};

struct PacingCase {
    std::string name;
    std::vector<Step> steps;
    std::optional<int> due_ms;  // none: no picture wanted
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// its bytes.
void PrintTo(const PacingCase& c, std::ostream* out) {
    *out << c.name;
}

// A screen that changes every 20 ms from `from` to `to`.
std::vector<Step> drawing(int from, int to, std::vector<Step> before = {}) {
    // Both ends count: 1000 to 1100 gives six changes, the last at 1100, hence a due time of 1160.
    for (int at = from; at <= to; at += 20) {
        before.push_back({Step::damage, at});
    }
    return before;
}

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, NextPictureIsDueWhenExpected) {
    const CapturePacing::Time start{};
    CapturePacing pacing;
    for (const Step& step : GetParam().steps) {
        const auto at = start + std::chrono::milliseconds(step.at_ms);
        switch (step.kind) {
        case Step::damage: pacing.damaged(at); break;
        case Step::prompt: pacing.prompted(at); break;
        case Step::capture: pacing.captured(at); break;
        }
    }
    const auto due = pacing.due();
    if (GetParam().due_ms) {
        ASSERT_TRUE(due.has_value());
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*due - start).count(), *GetParam().due_ms);
    } else {
        EXPECT_FALSE(due.has_value());
    }
}

// The name generator turns each case name into part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pacing,
    ::testing::Values(
        PacingCase{"nothing_happened", {}, std::nullopt},
        PacingCase{"one_change_waits_until_quiet", {{Step::damage, 1000}}, 1060},
        PacingCase{"a_change_settling_later_waits_for_its_end", drawing(1000, 1100), 1160},
        PacingCase{"endless_changes_wait_at_most_the_limit", drawing(1000, 3000), 1400},
        PacingCase{"a_change_soon_after_a_picture_waits_for_the_gap",
                   {{Step::capture, 1000}, {Step::damage, 1010}}, 1500},
        PacingCase{"a_picture_leaves_nothing_due", {{Step::damage, 1000}, {Step::capture, 1060}}, std::nullopt},
        PacingCase{"a_key_that_changes_nothing_waits_the_limit", {{Step::prompt, 1000}}, 1400},
        PacingCase{"a_key_waits_for_drawing_that_starts_late", {{Step::prompt, 1000}, {Step::damage, 1250}}, 1310},
        PacingCase{"a_key_waits_for_its_drawing_to_end", {{Step::prompt, 1000}, {Step::damage, 1030}}, 1090},
        PacingCase{"a_key_waits_at_most_the_limit", drawing(1000, 3000, {{Step::prompt, 1000}}), 1400},
        PacingCase{"a_key_is_not_held_back_by_the_gap",
                   {{Step::capture, 1000}, {Step::prompt, 1010}, {Step::damage, 1020}}, 1080},
        PacingCase{"changes_before_a_key_do_not_count_as_its_drawing",
                   {{Step::damage, 990}, {Step::prompt, 1000}}, 1400},
        PacingCase{"a_picture_answers_the_key", {{Step::prompt, 1000}, {Step::capture, 1060}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace companion
