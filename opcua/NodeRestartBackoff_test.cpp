#include "opcua/NodeRestartBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvik::nodelib {
namespace {

using namespace std::chrono_literals;

// Events at times in seconds from the first start: a helper came up, or a pause is asked for (after
// a helper ended or a start failed) and must be the one given.
struct TStep {
    int At;
    bool Up;
    long long Pause = 0;  // seconds, when asked for
};

TEST(NodeRestartBackoff, DoublesToAMinuteAndStartsOverOnlyAfterAMinuteUp) {
    struct Case {
        const char* Name;
        std::vector<TStep> Steps;
    };
    const std::vector<Case> cases = {
        {"quick ends double",
         {{0, true}, {5, false, 1}, {6, true}, {7, false, 2}, {9, true}, {10, false, 4}}},
        {"failed starts double up to a minute",
         {{0, true},
          {1, false, 1},
          {2, false, 2},
          {4, false, 4},
          {8, false, 8},
          {16, false, 16},
          {32, false, 32},
          {64, false, 60},
          {124, false, 60}}},
        {"a minute up starts over",
         {{0, true}, {1, false, 1}, {2, true}, {3, false, 2}, {5, true}, {65, false, 1}}},
        // The time up is the helper's, not the time since the last good start.
        {"failed starts after a long run still double",
         {{0, true}, {300, false, 1}, {301, false, 2}, {303, false, 4}, {307, false, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TRestartBackoff backoff;
        const auto origin = TRestartBackoff::TClock::now();
        for (const TStep& step : c.Steps) {
            const auto at = origin + std::chrono::seconds(step.At);
            if (step.Up)
                backoff.Started(at);
            else
                EXPECT_EQ(backoff.Next(at), std::chrono::seconds(step.Pause)) << "at " << step.At;
        }
    }
}

}  // namespace
}  // namespace orvik::nodelib
