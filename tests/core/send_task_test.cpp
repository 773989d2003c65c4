// Fragment arithmetic and the bookkeeping of one outgoing message.
#include "core/send_task.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct CountCase {
    uint32_t length;
    uint32_t fragments;
    uint32_t lastLen;  // length of the last fragment
};

// The last fragment carries length - 1320 * (n - 1) bytes.
uint32_t LastFragment(uint32_t length, uint32_t n) { return n == 0 ? 0 : length - 1320u * (n - 1); }

TEST(FragmentCount, TableOfLengths) {
    const CountCase cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {1319, 1, 1319},
        {1320, 1, 1320},
        {1321, 2, 1},
        {2640, 2, 1320},
        {2641, 3, 1},
        {4294967160u, 3253763, 1320},  // 1320 * 3253763, the largest multiple below 2^32
        {UINT32_MAX, 3253764, 135},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.length);
        const uint32_t n = FragmentCount(c.length);
        EXPECT_EQ(c.fragments, n);
        EXPECT_EQ(c.lastLen, LastFragment(c.length, n));
    }
}

char* Buffer() { return static_cast<char*>(malloc(64)); }

TEST(SendTask, NewTaskHasZeroedSlots) {
    CSendTask task(4, 0xABCD1234u);
    ASSERT_TRUE(task.IsValid());
    EXPECT_EQ(0xABCD1234u, task.m_msgId);
    EXPECT_EQ(4u, task.m_count);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(0, task.m_slots[i].acked);
        EXPECT_EQ(0u, task.m_slots[i].lastSent);
        EXPECT_EQ(0u, task.m_slots[i].sends);
        EXPECT_EQ(0, task.m_slots[i].packetLen);
        EXPECT_EQ(nullptr, task.m_slots[i].packetStart);
        EXPECT_EQ(nullptr, task.m_slots[i].bufferStart);
    }
}

TEST(SendTask, SetSlotKeepsAckAndSendStamp) {
    CSendTask task(2, 1);
    task.m_slots[1].acked = 1;
    task.m_slots[1].lastSent = 4242;
    task.m_slots[1].sends = 1;
    char* buf = Buffer();
    task.SetSlot(1, 60, buf, buf + 8);
    EXPECT_EQ(1, task.m_slots[1].acked);
    EXPECT_EQ(4242u, task.m_slots[1].lastSent);
    EXPECT_EQ(1u, task.m_slots[1].sends);
    EXPECT_EQ(60, task.m_slots[1].packetLen);
    EXPECT_EQ(buf, task.m_slots[1].bufferStart);
    EXPECT_EQ(buf + 8, task.m_slots[1].packetStart);
    EXPECT_EQ(nullptr, task.m_slots[0].bufferStart);  // the other slot is untouched
    // The destructor releases buf (and skips slot 0); the leak checker watches.
}

// A task with an adopted block frees the block, not the slots' buffers inside it;
// released, the block leaves the task and its slots without buffers.
TEST(SendTask, AdoptedBlockBelongsToTheTaskUntilReleased) {
    struct Case {
        const char* name;
        bool release;
    };
    const Case cases[] = {{"freed with the task", false}, {"released before the end", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* block = static_cast<char*>(malloc(3 * 64));
        ASSERT_NE(nullptr, block);
        char* released = nullptr;
        {
            CSendTask task(3, 5);
            task.AdoptArena(block, 3 * 64);
            for (uint32_t i = 0; i < 3; ++i) task.SetSlot(i, 48, block + 64 * i, block + 64 * i + 8);
            EXPECT_EQ(block, task.m_arena);
            if (c.release) {
                size_t size = 0;
                released = task.ReleaseArena(&size);
                EXPECT_EQ(block, released);
                EXPECT_EQ(3u * 64u, size);
                EXPECT_EQ(nullptr, task.m_arena);
                for (uint32_t i = 0; i < 3; ++i) {
                    EXPECT_EQ(nullptr, task.m_slots[i].bufferStart);
                    EXPECT_EQ(nullptr, task.m_slots[i].packetStart);
                }
                size_t again = 7;
                EXPECT_EQ(nullptr, task.ReleaseArena(&again));
                EXPECT_EQ(0u, again);
            }
        }
        // The leak checker (and a double free) watches both ends.
        free(released);
    }
}

TEST(SendTask, QueryAckedCountsEverySlot) {
    {
        CSendTask empty(0, 9);
        EXPECT_TRUE(empty.IsValid());
        uint32_t count = 99, acked = 99;
        EXPECT_TRUE(empty.QueryAcked(&count, &acked));
        EXPECT_EQ(0u, count);
        EXPECT_EQ(0u, acked);
    }
    CSendTask task(4, 9);
    for (uint32_t i = 0; i < 4; ++i) {
        char* buf = Buffer();
        task.SetSlot(i, 48, buf, buf);
    }
    uint32_t count = 0, acked = 0;
    EXPECT_FALSE(task.QueryAcked(&count, &acked));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(0u, acked);

    // Acknowledged slots behind the first unacknowledged one count as well.
    task.m_slots[1].acked = 1;
    task.m_slots[3].acked = 1;
    EXPECT_FALSE(task.QueryAcked(&count, &acked));
    EXPECT_EQ(2u, acked);

    task.m_slots[0].acked = 1;
    task.m_slots[2].acked = 1;
    EXPECT_TRUE(task.QueryAcked(&count, &acked));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(4u, acked);
}

}  // namespace
