// The seed of a randomized test: RUDP_TEST_SEED when it is set (to replay a failed
// run), else a fresh one. Print it with the failure: SCOPED_TRACE(SeedNote(seed)).
#ifndef RUDP_TESTS_SUPPORT_TEST_SEED_H
#define RUDP_TESTS_SUPPORT_TEST_SEED_H

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace rudp_test {

inline uint32_t TestSeed() {
    if (const char* env = std::getenv("RUDP_TEST_SEED")) return static_cast<uint32_t>(std::strtoul(env, nullptr, 0));
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(t ^ (t >> 32)) | 1u;
}

inline std::string SeedNote(uint32_t seed) {
    return "seed " + std::to_string(seed) + " (RUDP_TEST_SEED=" + std::to_string(seed) + " replays it)";
}

}  // namespace rudp_test

#endif  // RUDP_TESTS_SUPPORT_TEST_SEED_H
