// Lossy links, the quick variant: each condition once with a run of mixed sizes from
// 0 B to 1 MB. lossy_link_soak_test.cpp holds the long variant (label "soak").
#include "client/lossy_link.h"

using lossy_link::Condition;
using lossy_link::Impair;

namespace {

const std::vector<size_t> kMixed = {0, 1, 1320, 1321, 65536, 1000000, 7000};

const Condition kConditions[] = {
    {"OnePercentEachWay", Impair(0.01), Impair(0.01), kMixed},
    {"TenPercentEachWay", Impair(0.10), Impair(0.10), kMixed},
    {"ThirtyPercentEachWay", Impair(0.30), Impair(0.30), kMixed},
    {"ThirtyPercentToThePeerOnly", Impair(0.30), Impair(0.0), kMixed},
    {"ThirtyPercentToTheSessionOnly", Impair(0.0), Impair(0.30), kMixed},
    {"DuplicationBothWays", Impair(0.0, 0.25, 0, 0), Impair(0.0, 0.25, 0, 0), kMixed},
    {"ReorderingAndDelay", Impair(0.02, 0.05, 5, 20), Impair(0.02, 0.05, 5, 20), kMixed},
    {"ThreeThreadsOnOneSessionTenPercent", Impair(0.10), Impair(0.10), {0, 1321, 300000, 50, 20000}, 3},
};

class LossyLink : public ::testing::TestWithParam<Condition> {};

TEST_P(LossyLink, EveryMessageArrivesOnceAndIntactBothWays) { lossy_link::RunCondition(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Conditions, LossyLink, ::testing::ValuesIn(kConditions),
                         [](const ::testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

}  // namespace
