// Lossy links, the soak variant (label "soak", built with -DRUDP_SOAK=ON): longer runs
// of mixed sizes up to 1 MB under each condition, several threads included, ten seeds
// each. A failure names the seed of its run, which RUDP_TEST_SEED replays as the first.
#include "client/lossy_link.h"

using lossy_link::Condition;
using lossy_link::Impair;

namespace {

const std::vector<size_t> kLong = {0,     1,      500,    1320,   1321,    2640,   20000,  65536,  131072,
                                   500000, 1000000, 999999, 3,      700000,  1320 * 503, 1320 * 504, 0, 40000};

const Condition kConditions[] = {
    {"OnePercentEachWay", Impair(0.01), Impair(0.01), kLong},
    {"TenPercentEachWay", Impair(0.10), Impair(0.10), kLong},
    {"ThirtyPercentEachWay", Impair(0.30), Impair(0.30), kLong},
    {"FortyPercentToThePeerOnly", Impair(0.40), Impair(0.0), kLong},
    {"FortyPercentToTheSessionOnly", Impair(0.0), Impair(0.40), kLong},
    {"DuplicationReorderingDelay", Impair(0.05, 0.3, 10, 40), Impair(0.05, 0.3, 10, 40), kLong},
    {"FourThreadsThirtyPercent", Impair(0.30), Impair(0.30), {0, 1321, 300000, 50, 20000, 1000000}, 4},
};

class LossyLinkSoak : public ::testing::TestWithParam<Condition> {};

// Ten runs of each condition, each with a seed of its own derived from the first.
TEST_P(LossyLinkSoak, EveryMessageArrivesOnceAndIntactBothWays) {
    const uint32_t first = rudp_test::TestSeed();
    for (uint32_t run = 0; run < 10 && !HasFailure(); ++run) {
        Condition c = GetParam();
        c.seed = first + run * 7919u;
        lossy_link::RunCondition(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, LossyLinkSoak, ::testing::ValuesIn(kConditions),
                         [](const ::testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

}  // namespace
