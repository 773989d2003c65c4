// The reassembly store: ordering, repeats, bounds, lengths and memory.
#include "transfer/frame_container.h"

#include <gtest/gtest.h>
#include <malloc.h>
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

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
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

// Besides its bytes a held fragment costs kHeldFragmentOverhead against the bound, and
// what may be held in all is the bound plus the bookkeeping of as many full fragments as
// it fills (of 16 at least): a message of the bound in full fragments completes, one of
// tiny fragments stops far sooner.
TEST(FrameContainer, BookkeepingCountsAgainstTheBound) {
    struct Case {
        const char* name;
        uint32_t bound;
        uint32_t count;
        size_t bytes;       // of every fragment
        uint32_t held;      // fragments held before the first refusal
        bool complete;
    };
    const uint32_t full20 = 20 * kMaxFragment;
    const Case cases[] = {
        {"a message of the bound in full fragments", full20, 20, kMaxFragment, 20, true},
        {"one full fragment more is refused by its bytes", full20, 21, kMaxFragment, 20, false},
        {"empty fragments: as many as the bookkeeping allows", full20, 100000, 0,
         static_cast<uint32_t>(HeldCostBound(full20) / kHeldFragmentOverhead), false},
        {"one-byte fragments", full20, 100000, 1,
         static_cast<uint32_t>(HeldCostBound(full20) / (1 + kHeldFragmentOverhead)), false},
        {"a bound of 0 still takes an empty message of 16 empty fragments", 0, 16, 0, 16, true},
        {"but not a 17th", 0, 17, 0, 16, false},
        {"a short message cut finer than a sender cuts it", 100, 16, 6, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFrameContainer store(c.count, c.bound);
        const std::string bytes(c.bytes, 'b');
        uint32_t held = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            if (Add(store, static_cast<int32_t>(i), bytes) != 0) break;
            ++held;
        }
        EXPECT_EQ(c.held, held);
        EXPECT_EQ(c.held, store.Received());
        EXPECT_EQ(c.complete, store.IsComplete());
        EXPECT_EQ(static_cast<uint64_t>(held) * c.bytes, store.HeldBytes());
        EXPECT_EQ(static_cast<uint64_t>(held) * (c.bytes + kHeldFragmentOverhead), store.HeldCost());
        EXPECT_LE(store.HeldCost(), HeldCostBound(c.bound));
        // A repeat costs nothing and is no refusal.
        if (held > 0) {
            const uint64_t cost = store.HeldCost();
            EXPECT_EQ(0, Add(store, 0, bytes));
            EXPECT_EQ(cost, store.HeldCost());
        }
    }
}

// The bookkeeping figure is what malloc really spends on a held fragment, or more: for
// bytes held inside the map node and for bytes in an allocation of their own.
TEST(FrameContainer, BookkeepingFigureCoversTheAllocations) {
#ifdef RUDP_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators keep their own books";
#else
    for (size_t bytes : std::vector<size_t>{0, 1, 15, 16, 17, 100, 1000, kMaxFragment}) {
        SCOPED_TRACE(bytes);
        constexpr uint32_t kFragments = 2000;
        const std::string b(bytes, 'c');
        const size_t before = mallinfo2().uordblks;
        CFrameContainer store(kFragments);
        for (uint32_t i = 0; i < kFragments; ++i) ASSERT_EQ(0, Add(store, static_cast<int32_t>(i), b));
        const size_t grown = mallinfo2().uordblks - before;
        RecordProperty("heap bytes per fragment of " + std::to_string(bytes), static_cast<int>(grown / kFragments));
        EXPECT_LE(grown, store.HeldCost()) << grown / kFragments << " heap bytes per fragment";
        EXPECT_EQ(kFragments * (bytes + kHeldFragmentOverhead), store.HeldCost());
    }
#endif
}

// After delivery the store holds nothing and answers as one holding every fragment.
TEST(FrameContainer, DeliveredStoreKeepsNoFragments) {
    CFrameContainer store(600);
    const std::string full(kMaxFragment, 'd');
    for (int32_t i = 599; i >= 0; --i) ASSERT_EQ(0, Add(store, i, full));
    ASSERT_TRUE(store.IsComplete());
    EXPECT_EQ(600u * kMaxFragment, store.HeldBytes());
    store.MarkDelivered();
    EXPECT_TRUE(store.IsDelivered());
    EXPECT_EQ(0u, store.HeldBytes());
    EXPECT_EQ(0u, store.HeldCost());
    EXPECT_TRUE(store.IsComplete());
    EXPECT_EQ(600u, store.Received());
    EXPECT_TRUE(store.IsPresent(0));
    EXPECT_TRUE(store.IsPresent(599));
    EXPECT_FALSE(store.IsPresent(600));
    EXPECT_EQ(Range(0, 600), Present(store));
    uint32_t list[503];
    ASSERT_EQ(503u, store.PresentFrom(0, list, 503));
    EXPECT_EQ(502u, list[502]);
    ASSERT_EQ(97u, store.PresentFrom(503, list, 503));
    EXPECT_EQ(503u, list[0]);
    EXPECT_EQ(599u, list[96]);
    EXPECT_EQ(0u, store.PresentFrom(600, list, 503));
    // A repeat is taken as present and stores nothing; an index outside is refused.
    EXPECT_EQ(0, Add(store, 17, full));
    EXPECT_EQ(-1, Add(store, 600, full));
    EXPECT_EQ(0u, store.HeldBytes());
    EXPECT_EQ(600u, store.Received());
    // Its bytes are gone: nothing to assemble a second time.
    EXPECT_EQ(-1, store.TotalLength());
    EXPECT_EQ(nullptr, store.Assemble());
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
