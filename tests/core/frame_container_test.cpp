// The reassembly store: ordering, repeats, bounds, lengths and memory.
#include "core/frame_container.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sanitizers.h"

namespace {

int Add(CFrameContainer& store, int32_t index, const std::string& bytes) {
    return store.AddFrame(index, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The indices an acknowledgement lists, taken as the core takes them (PresentFrom).
std::vector<uint32_t> Present(const CFrameContainer& store) {
    std::vector<uint32_t> out(store.Received() + 1, 0xFFFFFFFFu);
    out.resize(store.PresentFrom(0, out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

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

    // No more than asked for, from where asked.
    uint32_t own[3] = {99, 99, 99};
    EXPECT_EQ(2u, store.PresentFrom(1, own, 3));
    EXPECT_EQ(1u, own[0]);
    EXPECT_EQ(2u, own[1]);
    EXPECT_EQ(99u, own[2]);
    EXPECT_EQ(1u, store.PresentFrom(0, own, 1));
    EXPECT_EQ(0u, own[0]);

    EXPECT_FALSE(store.IsDelivered());
    store.MarkDelivered();
    EXPECT_TRUE(store.IsDelivered());
}

TEST(FrameContainer, RepeatKeepsFirstCopy) {
    CFrameContainer store(2);
    EXPECT_EQ(0, Add(store, 1, "first"));
    EXPECT_EQ(0, Add(store, 1, "SECOND-COPY"));  // released at once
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
    EXPECT_NE(nullptr, message);
    free(message);
    uint32_t none[1] = {99};
    EXPECT_EQ(0u, store.PresentFrom(0, none, 1));
    EXPECT_EQ(99u, none[0]);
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
    if (Add(store, static_cast<int32_t>(count - 1), "end") != 0) std::exit(2);
    if (store.IsComplete() || store.Received() != 1 || !store.IsPresent(count - 1)) std::exit(3);
    uint32_t list[2] = {0, 0};
    if (store.PresentFrom(0, list, 2) != 1 || list[0] != count - 1) std::exit(4);
}

TEST(FrameContainer, HugeDeclaredCountAllocatesLittle) {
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


// Bytes of fragment i of a message cut at len(i): distinct per fragment and position, so
// that a fragment in the wrong place or a wrong copy shows.
std::string FragmentBytes(uint32_t i, size_t len) {
    std::string out(len, '\0');
    for (size_t k = 0; k < len; ++k) out[k] = static_cast<char>('A' + (i * 7 + k * 13) % 251);
    return out;
}

std::string Taken(CFrameContainer& store) {
    int32_t len = -7;
    char* message = store.TakeMessage(&len);
    if (message == nullptr) return "<null>";
    std::string out(message, static_cast<size_t>(len));
    free(message);
    return out;
}

// Whatever the order of arrival, repeats and all, the message comes out in index order,
// the same whether it leaves the store's own block or a copy, and only fragments that
// came in order from 0 leave without a copy. The cases cross what the store's structures
// hold in one piece: the run block grows many times, side fragments fill several pages
// (a page holds up to 256 KB) and many chunks of the sorted table (256 slots each).
TEST(FrameContainer, EveryArrivalOrderGivesTheMessageInIndexOrder) {
    enum Order { kInOrder, kReversed, kEvensThenOdds, kLastFirst, kGapFilledLate, kShuffled };
    struct Case {
        const char* name;
        Order order;
        uint32_t count;
        size_t (*len)(uint32_t);
        bool repeats;  // every fragment comes twice, the second copy different
        bool oneBlock;
    };
    auto full = [](uint32_t) -> size_t { return kMaxFragment; };
    auto mixed = [](uint32_t i) -> size_t { return i % 5 == 0 ? 0 : (i * 37) % 2001; };
    auto tiny = [](uint32_t i) -> size_t { return i % 3; };
    const Case cases[] = {
        {"in order, full fragments", kInOrder, 1000, full, false, true},
        {"in order, every length up to 2000 and empty ones", kInOrder, 1000, mixed, true, true},
        {"reversed, full fragments", kReversed, 1000, full, false, false},
        {"reversed, tiny fragments", kReversed, 3000, tiny, true, false},
        {"evens then odds", kEvensThenOdds, 1001, mixed, false, false},
        {"the last first", kLastFirst, 600, full, true, false},
        {"one fragment lost and resent at the end", kGapFilledLate, 800, full, true, false},
        {"shuffled", kShuffled, 1500, mixed, true, false},
        {"one fragment", kInOrder, 1, full, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> order;
        switch (c.order) {
        case kInOrder:
            order = Range(0, c.count);
            break;
        case kReversed:
            for (uint32_t i = c.count; i-- > 0;) order.push_back(i);
            break;
        case kEvensThenOdds:
            for (uint32_t i = 0; i < c.count; i += 2) order.push_back(i);
            for (uint32_t i = 1; i < c.count; i += 2) order.push_back(i);
            break;
        case kLastFirst:
            order.push_back(c.count - 1);
            for (uint32_t i = 0; i + 1 < c.count; ++i) order.push_back(i);
            break;
        case kGapFilledLate:
            for (uint32_t i = 0; i < c.count; ++i) {
                if (i != 40) order.push_back(i);
            }
            order.push_back(40);
            break;
        case kShuffled: {
            order = Range(0, c.count);
            uint32_t seed = 12345;
            for (uint32_t i = c.count - 1; i > 0; --i) {
                seed = seed * 1103515245u + 12345u;
                std::swap(order[i], order[(seed >> 8) % (i + 1)]);
            }
            break;
        }
        }
        std::string expected;
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            expected += FragmentBytes(i, c.len(i));
            bytes += c.len(i);
        }
        // Two stores fed alike: one hands its message over, the other assembles a copy.
        CFrameContainer taken(c.count), copied(c.count);
        for (size_t k = 0; k < order.size(); ++k) {
            const uint32_t i = order[k];
            for (CFrameContainer* store : {&taken, &copied}) {
                ASSERT_EQ(0, Add(*store, static_cast<int32_t>(i), FragmentBytes(i, c.len(i)))) << i;
                if (c.repeats) {
                    ASSERT_EQ(0, Add(*store, static_cast<int32_t>(i), FragmentBytes(i + 1, c.len(i))));
                }
            }
            EXPECT_EQ(k + 1 == order.size(), taken.IsComplete());
        }
        EXPECT_EQ(c.count, taken.Received());
        EXPECT_EQ(bytes, taken.HeldBytes());
        EXPECT_EQ(c.count * kHeldFragmentOverhead + bytes, taken.HeldCost());
        EXPECT_EQ(Range(0, c.count), Present(taken));
        EXPECT_EQ(static_cast<int32_t>(bytes), taken.TotalLength());
        EXPECT_EQ(c.oneBlock, taken.InOneBlock());
        EXPECT_EQ(expected, Assembled(copied));
        EXPECT_EQ(expected, Taken(taken));
        // Handed over, the store is delivered and holds nothing more.
        EXPECT_TRUE(taken.IsDelivered());
        EXPECT_EQ(0u, taken.HeldCost());
        EXPECT_EQ(Range(0, c.count), Present(taken));
        EXPECT_EQ("<null>", Taken(taken));
    }
}

// Fragments far apart in a store for the largest count a packet may claim, and the
// message that reversed arrival would build: the table follows the fragments held, and
// what malloc holds for them stays within what they are counted at.
TEST(FrameContainer, SparseAndReversedFragmentsCostWhatTheyAreCountedAt) {
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t step;   // indices taken, from the last down
        uint32_t taken;  // how many
        size_t bytes;
    };
    const Case cases[] = {
        {"one empty fragment in 10007 of the largest count", 0x7FFFFFFFu, 10007, 2000, 0},
        {"one full fragment in 10007 of 3253764", 3253764, 10007, 300, kMaxFragment},
        {"one short fragment in 257 of 3253764", 3253764, 257, 3000, 17},
        {"every index reversed, empty fragments", 20000, 1, 20000, 0},
        {"every index reversed, full fragments", 2000, 1, 2000, kMaxFragment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string b(c.bytes, 's');
        [[maybe_unused]] const size_t before = mallinfo2().uordblks;
        CFrameContainer store(c.count);
        std::vector<uint32_t> held;
        for (uint32_t k = 0; k < c.taken; ++k) {
            const uint32_t index = c.count - 1 - k * c.step;
            ASSERT_EQ(0, Add(store, static_cast<int32_t>(index), b));
            held.push_back(index);
        }
        std::reverse(held.begin(), held.end());
        EXPECT_EQ(held, Present(store));
        EXPECT_TRUE(store.IsPresent(held.front()));
        if (c.step > 1) {
            EXPECT_FALSE(store.IsPresent(held.front() + 1));
        }
        EXPECT_EQ(c.taken * (c.bytes + kHeldFragmentOverhead), store.HeldCost());
#ifndef RUDP_TEST_SANITIZED
        const size_t grown = mallinfo2().uordblks - before;
        RecordProperty(std::string("heap bytes: ") + c.name, static_cast<int>(grown));
        EXPECT_LE(grown, store.HeldCost()) << grown / c.taken << " heap bytes per fragment";
#endif
    }
}

// The bound's arithmetic at its ends, up to the largest EVENT_DATA length, in 64 bits.
TEST(FrameContainer, BoundArithmeticAtItsEnds) {
    struct Case {
        uint32_t maxBytes;
        uint64_t fragments;  // whose bookkeeping the bound allows
    };
    const Case cases[] = {
        {0, 16},
        {1, 16},
        {16 * kMaxFragment, 16},
        {16 * kMaxFragment + 1, 17},
        {1u << 30, 813441},                // 2^30 / 1320 = 813440.8
        {kMaxHeldBytes, 1626882},          // (2^31 - 1) / 1320 = 1626881.5
        {0xFFFFFFFFu, 3253764},            // what the count guard allows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        EXPECT_EQ(c.maxBytes + c.fragments * kHeldFragmentOverhead, HeldCostBound(c.maxBytes));
    }
    // Beyond 2^32 without wrapping, and within what EVENT_DATA's length holds plus 7 %.
    EXPECT_GT(HeldCostBound(0xFFFFFFFFu), uint64_t(0xFFFFFFFFu));
    EXPECT_LT(HeldCostBound(kMaxHeldBytes), uint64_t(kMaxHeldBytes) + kMaxHeldBytes / 100 * 7);
}

}  // namespace
