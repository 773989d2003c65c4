// The reassembly store: ordering, repeats, bounds, lengths and memory.
#include "transfer/frame_container.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sanitizers.h"

namespace {

// Exercises the fragment store by itself, with short strings as fragments and no session or
// socket. Add, Present and Assembled turn its pointer-and-length calls into plain values and free
// the arrays it hands out. Fragments go in by index in whatever order; AddFrame answers 0 for a
// stored fragment and for a repeat, -1 for a refused one. Only once all indexes below the count
// are held do TotalLength and Assemble give a result.
int Add(CFrameContainer& store, int32_t index, const std::string& bytes) {
    return store.AddFrame(index, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Passing null makes PresentList allocate the array, which the caller must free. With n of 0 a
// null list still gives an empty vector, and free accepts null.
std::vector<uint32_t> Present(const CFrameContainer& store) {
    uint32_t n = 0;
    uint32_t* list = store.PresentList(&n, nullptr);
    std::vector<uint32_t> out(list, list + n);
    free(list);
    return out;
}

// The null check comes first because TotalLength is -1 for an incomplete message, which as a
// size_t would be a huge length.
std::string Assembled(const CFrameContainer& store) {
    char* message = store.Assemble();
    if (message == nullptr) return "<null>";
    std::string out(message, static_cast<size_t>(store.TotalLength()));
    free(message);
    return out;
}

TEST(FrameContainer, ReorderedFragmentsAssembleInIndexOrder) {
    CFrameContainer store(3);
    EXPECT_EQ(0, Add(store, 2, "cc"));
    EXPECT_FALSE(store.IsComplete());
    EXPECT_EQ(-1, store.TotalLength());
    EXPECT_EQ(nullptr, store.Assemble());
    EXPECT_EQ(0, Add(store, 0, "aaaa"));
    EXPECT_EQ(std::vector<uint32_t>({0, 2}), Present(store));
    EXPECT_FALSE(store.IsComplete());
    EXPECT_EQ(0, Add(store, 1, "b"));
    EXPECT_TRUE(store.IsComplete());
    EXPECT_EQ(3u, store.Received());
    EXPECT_EQ(7, store.TotalLength());
    EXPECT_EQ("aaaabcc", Assembled(store));
    EXPECT_EQ(std::vector<uint32_t>({0, 1, 2}), Present(store));

    // Given an array of its own, the caller gets that same pointer back and has nothing to free.
    uint32_t own[3] = {99, 99, 99};
    uint32_t n = 0;
    EXPECT_EQ(own, store.PresentList(&n, own));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(1u, own[1]);

    EXPECT_FALSE(store.IsDelivered());
    store.MarkDelivered();
    EXPECT_TRUE(store.IsDelivered());
}

TEST(FrameContainer, RepeatKeepsFirstCopy) {
    CFrameContainer store(2);
    EXPECT_EQ(0, Add(store, 1, "first"));
    EXPECT_EQ(0, Add(store, 1, "SECOND-COPY"));  // released at once
    // A repeat also answers 0, so the unchanged count is what shows that it was not stored.
    EXPECT_EQ(1u, store.Received());
    EXPECT_EQ(0, Add(store, 0, "x"));
    EXPECT_EQ(2u, store.Received());
    EXPECT_EQ("xfirst", Assembled(store));
}

TEST(FrameContainer, EmptyMessageIsCompleteAtOnce) {
    CFrameContainer store(0);
    EXPECT_TRUE(store.IsComplete());
    EXPECT_EQ(0, store.TotalLength());
    char* message = store.Assemble();
    // A complete message of no bytes still yields a pointer, since null stands for an incomplete
    // one.
    EXPECT_NE(nullptr, message);
    free(message);
    // Starts at 7 so that the 0 below proves PresentList wrote it.
    uint32_t n = 7;
    EXPECT_EQ(nullptr, store.PresentList(&n, nullptr));
    EXPECT_EQ(0u, n);
    // Index 0 is not below a count of 0.
    EXPECT_EQ(-1, Add(store, 0, "zz"));
    EXPECT_EQ(0u, store.Received());
}

TEST(FrameContainer, IndexOutsideCountIsRejected) {
    CFrameContainer store(2);
    EXPECT_EQ(-1, Add(store, 2, "past"));
    EXPECT_EQ(-1, Add(store, -1, "neg"));
    EXPECT_EQ(-1, Add(store, INT32_MAX, "far"));
    EXPECT_EQ(0u, store.Received());
    EXPECT_FALSE(store.IsPresent(2));
    EXPECT_TRUE(Present(store).empty());
}

// The bytes held for one message stop at the store's limit (for a real store the
// largest EVENT_DATA length): a fragment that would pass it is refused like one that
// cannot be stored, and the message never completes.
TEST(FrameContainer, HeldBytesStopAtTheLimit) {
    struct Step {
        int32_t index;
        std::string bytes;
        int result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t held;
        bool complete;
    };
    // With a limit of 10, 4 + 4 + 2 bytes just fit, while 4 + 4 + 3 = 11 is refused and leaves 8
    // held.
    const Case cases[] = {
        {"up to the limit exactly", {{0, "aaaa", 0}, {1, "bbbb", 0}, {2, "cc", 0}}, 10, true},
        {"one byte past the limit", {{0, "aaaa", 0}, {1, "bbbb", 0}, {2, "ccc", -1}}, 8, false},
        {"a repeat costs nothing", {{0, "aaaa", 0}, {0, "aaaa", 0}, {1, "bbbbbb", 0}}, 10, false},
        {"one fragment above the limit", {{0, "0123456789a", -1}, {1, "b", 0}, {2, "c", 0}}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrameContainer store(3, 10);
        for (const Step& step : c.steps) EXPECT_EQ(step.result, Add(store, step.index, step.bytes)) << step.bytes;
        EXPECT_EQ(c.held, store.HeldBytes());
        EXPECT_EQ(c.complete, store.IsComplete());
        // The one complete case fills the limit, hence the fixed 10; a complete case of another
        // length would need its own total.
        EXPECT_EQ(c.complete ? 10 : -1, store.TotalLength());
    }
}

TEST(FrameContainer, PresentFromListsInPieces) {
    CFrameContainer store(10);
    for (int32_t i : {9, 1, 4, 6, 0}) ASSERT_EQ(0, Add(store, i, "q"));
    uint32_t list[2];
    // The next piece starts one past the last index listed: from 0 come 0 and 1, from 2 come 4 and
    // 6, from 7 comes 9, from 10 nothing.
    ASSERT_EQ(2u, store.PresentFrom(0, list, 2));
    EXPECT_EQ(0u, list[0]);
    EXPECT_EQ(1u, list[1]);
    ASSERT_EQ(2u, store.PresentFrom(2, list, 2));
    EXPECT_EQ(4u, list[0]);
    EXPECT_EQ(6u, list[1]);
    ASSERT_EQ(1u, store.PresentFrom(7, list, 2));
    EXPECT_EQ(9u, list[0]);
    EXPECT_EQ(0u, store.PresentFrom(10, list, 2));
}

// A store for the largest count a packet can claim, with its last fragment present.
void HugeCountStore() {
    const uint32_t count = 0x7FFFFFFFu;
    CFrameContainer store(count);
    // Reports by exit code, not by an EXPECT, because the function also runs in a child process
    // judged by its exit status. count - 1 is 2147483646, which still fits the int32_t index.
    if (Add(store, static_cast<int32_t>(count - 1), "end") != 0) std::exit(2);
    if (store.IsComplete() || store.Received() != 1 || !store.IsPresent(count - 1)) std::exit(3);
    uint32_t n = 0;
    uint32_t* list = store.PresentList(&n, nullptr);
    if (n != 1 || list == nullptr || list[0] != count - 1) std::exit(4);
    free(list);
}

TEST(FrameContainer, HugeDeclaredCountAllocatesLittle) {
    // Run here directly too, so sanitized builds, which leave out the child below, still cover it.
    HugeCountStore();
#ifndef RUDP_TEST_SANITIZED
    // In a child whose address space may grow by only 256 MiB: arrays sized by the
    // count (gigabytes) cannot be had there, so the store must do without them.
    EXPECT_EXIT(
        {
            unsigned long pages = 0;
            FILE* f = std::fopen("/proc/self/statm", "r");
            if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::exit(10);
            std::fclose(f);
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (256ul << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0) std::exit(11);
            HugeCountStore();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
