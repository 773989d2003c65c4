// The round-trip estimator's resend timer (RFC 6298): the RTO of the samples with its
// floor, the back-off on repeated loss with its bound, and its reset by a fresh sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/rtt.h"

namespace {

TEST(RttTimer, RtoOfTheSamplesWithItsFloor) {
    struct Row {
        const char* name;
        std::vector<uint64_t> samplesUs;
        uint32_t rtoUs;    // SRTT + max(G, 4 RTTVAR), at least the floor
        uint32_t timerMs;  // in whole ms, rounded up
    };
    const Row rows[] = {
        {"none yet: no RTO, the fixed interval", {}, 0, 500},
        // SRTT 100 ms, RTTVAR 50 ms.
        {"one sample", {100000}, 300000, 300},
        // SRTT 20000, then RTTVAR 10000 -> 7500 -> 5625 (each |SRTT - R| is 0).
        {"steady samples narrow the variation", {20000, 20000, 20000}, 20000 + 4 * 5625, 43},
        // SRTT 20000 + (40000 - 20000) / 8 = 22500; RTTVAR 10000 + (20000 - 10000) / 4 = 12500.
        {"a late sample widens it", {20000, 40000}, 22500 + 4 * 12500, 73},
        // RTTVAR goes down to nearly 0: half the round trip is the margin.
        {"a steady path keeps half its round trip", std::vector<uint64_t>(40, 20000), 30000, 30},
        // SRTT 100 us, RTTVAR 50 us: 100 + max(1000, 200) = 1100 us, below the floor.
        {"a loopback round trip takes the floor", {100}, CRttEstimator::kRtoFloorUs, 5},
        // RTTVAR halves towards 0: G alone is left above SRTT, still below the floor.
        {"steady loopback samples", std::vector<uint64_t>(40, 1000), CRttEstimator::kRtoFloorUs, 5},
        // SRTT 4 ms, RTTVAR 2 ms: 4 + max(2, 8) = 12 ms, above the floor.
        {"a few milliseconds", {4000}, 12000, 12},
        // 4000 + 4 * 1500 = 10000 us (SRTT 4000, RTTVAR 2000 -> 1500).
        {"a timer of whole milliseconds exactly", {4000, 4000}, 10000, 10},
        // 4000 + 4 * 1125 = 8500 us: 8.5 ms, rounded up.
        {"rounded up to the millisecond", {4000, 4000, 4000}, 8500, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CRttEstimator e;
        for (uint64_t s : r.samplesUs) e.Sample(s);
        EXPECT_EQ(r.rtoUs, e.RtoUs());
        EXPECT_EQ(r.timerMs, e.TimerMs(500));
    }
}

TEST(RttTimer, BackOffDoublesOncePerTimerUpToItsBoundAndASampleResetsIt) {
    struct Step {
        uint32_t at;       // tick count
        char what;         // 'b' a timer ran out, 's' a sample of 100 ms, 'l' a look
        uint32_t timerMs;  // the timer after the step
    };
    struct Row {
        const char* name;
        std::vector<uint64_t> samplesUs;  // before the steps
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"doubles per timer's length, not per fragment of the flight, up to 3 s",
         {100000},  // RTO 300 ms
         {{1000, 'l', 300},
          {1000, 'b', 600},
          {1005, 'b', 600},   // another fragment of the same flight
          {1600, 'b', 600},   // not more than the timer since the last doubling
          {1601, 'b', 1200},
          {2802, 'b', 2400},
          {5203, 'b', 3000},  // bounded
          {8204, 'b', 3000},
          {8300, 's', 250}}},  // a fresh sample: the RTO of the samples (RTTVAR 37.5 ms)
        {"before any sample the fixed interval backs off",
         {},
         {{0, 'b', 1000}, {1001, 'b', 2000}, {3002, 'b', 3000}, {6003, 'b', 3000}, {6100, 's', 300}}},
        {"a timer already past the bound stays as it is",
         {4000000},  // RTO 12 s
         {{0, 'b', 12000}, {12001, 'b', 12000}, {12002, 's', 10000}}},  // SRTT 4 s, RTTVAR 1.5 s
        {"across the wrap of the tick count",
         {100000},
         {{0xFFFFFF00u, 'b', 600}, {0xFFFFFF00u + 601u, 'b', 1200}, {0xFFFFFF00u + 1802u, 'b', 2400}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CRttEstimator e;
        for (uint64_t s : r.samplesUs) e.Sample(s);
        for (const Step& st : r.steps) {
            SCOPED_TRACE(std::to_string(st.at) + st.what);
            if (st.what == 'b') e.BackOff(st.at, 500);
            if (st.what == 's') e.Sample(r.samplesUs.empty() ? 100000 : r.samplesUs.back());
            EXPECT_EQ(st.timerMs, e.TimerMs(500));
        }
    }
}

TEST(RttTimer, ResetForgetsSamplesAndBackOff) {
    CRttEstimator e;
    e.Sample(50000);
    e.BackOff(0, 500);
    ASSERT_NE(0u, e.Doublings());
    e.Reset();
    EXPECT_EQ(0u, e.Doublings());
    EXPECT_EQ(0u, e.RtoUs());
    EXPECT_EQ(500u, e.TimerMs(500));
}

}  // namespace
