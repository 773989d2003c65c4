// Lossy links, the quick variant: each condition once with a run of mixed sizes from
// 0 B to 1 MB. lossy_link_soak_test.cpp holds the long variant (label "soak").
#include "session/lossy_link.h"

using lossy_link::Condition;
using rudp_test::LinkImpairment;

namespace {

LinkImpairment Loss(double share) {
    LinkImpairment i;
    i.loss = share;
    return i;
}

LinkImpairment Shaken(double loss, double duplicate, uint32_t delayMs, uint32_t jitterMs) {
    LinkImpairment i;
    i.loss = loss;
    i.duplicate = duplicate;
    i.delayMs = delayMs;
    i.jitterMs = jitterMs;
    return i;
}

const std::vector<size_t> kMixed = {0, 1, 1320, 1321, 65536, 1000000, 7000};

const Condition kConditions[] = {
    {"OnePercentEachWay", Loss(0.01), Loss(0.01), kMixed},
    {"TenPercentEachWay", Loss(0.10), Loss(0.10), kMixed},
    {"ThirtyPercentEachWay", Loss(0.30), Loss(0.30), kMixed},
    {"ThirtyPercentToThePeerOnly", Loss(0.30), Loss(0.0), kMixed},
    {"ThirtyPercentToTheSessionOnly", Loss(0.0), Loss(0.30), kMixed},
    {"DuplicationBothWays", Shaken(0.0, 0.25, 0, 0), Shaken(0.0, 0.25, 0, 0), kMixed},
    {"ReorderingAndDelay", Shaken(0.02, 0.05, 5, 20), Shaken(0.02, 0.05, 5, 20), kMixed},
    {"ThreeThreadsOnOneSessionTenPercent", Loss(0.10), Loss(0.10), {0, 1321, 300000, 50, 20000}, 3},
};

class LossyLink : public ::testing::TestWithParam<Condition> {};

TEST_P(LossyLink, EveryMessageArrivesOnceAndIntactBothWays) { lossy_link::RunCondition(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Conditions, LossyLink, ::testing::ValuesIn(kConditions),
                         [](const ::testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

}  // namespace
