// Reassembly store of one incoming message. Fragments 0, 1, 2 ... that come in order go
// one after the other into the run block, so an undisturbed message ends as one block in
// index order: the message itself. Any other fragment (past a gap, or reordered) goes
// into a side page, and its slot into a table of chunks sorted by index; a fragment that
// fills the gap still joins the run. Memory follows the fragments that arrive and never
// the count a packet claims: the run block and the side pages grow only within what the
// held fragments are counted at (their bytes plus kHeldFragmentOverhead each), and the
// table holds a slot per side fragment. A delivered message keeps nothing: every index
// below the count is then present.
#include "core/frame_container.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A side page: its header, then cap bytes of fragments.
struct SidePage {
    SidePage* next;
};
// What a page of cap bytes costs.
constexpr uint64_t PageCost(uint64_t cap) { return cap + sizeof(SidePage) + kAllocatorSlack; }
// A side page holds at most this much beyond the fragment that opens it.
constexpr uint64_t kMaxSidePage = 256u << 10;
// Chunks the table has room for before it first grows (later chunks are at least half
// full, so its growth is within their slots' share).
constexpr size_t kFirstChunks = 4;

using Chunk = std::vector<CHeldSlot>;

bool SlotBefore(const CHeldSlot& slot, uint32_t index) { return slot.index < index; }

}  // namespace

struct CFrameContainer::Impl {
    // The run: fragments 0 .. runCount - 1 in index order, runBytes of runCap.
    char* run = nullptr;
    uint64_t runBytes = 0;
    uint64_t runCap = 0;
    uint32_t runCount = 0;
    // Fragments held on the side, ascending by index, all at or above runCount.
    std::vector<Chunk> table;
    uint32_t sideCount = 0;
    SidePage* pages = nullptr;  // the newest first
    char* pageAt = nullptr;     // free room of the newest page
    uint64_t pageLeft = 0;
    uint64_t pagesCost = 0;     // the run block and the side pages with their headers

    uint64_t heldBytes = 0;
    uint64_t heldCost = 0;
    uint32_t maxBytes = kMaxHeldBytes;
    uint64_t maxCost = HeldCostBound(kMaxHeldBytes);

    ~Impl() { Release(); }

    void Release() {
        free(run);
        run = nullptr;
        runBytes = runCap = 0;
        while (pages != nullptr) {
            SidePage* next = pages->next;
            free(pages);
            pages = next;
        }
        pageAt = nullptr;
        pageLeft = 0;
        pagesCost = 0;
        std::vector<Chunk>().swap(table);
        sideCount = 0;
        heldBytes = heldCost = 0;
    }

    // Room the run block and the pages may take in all with held bytes and fragments
    // counted (a fragment held in the run needs no slot, so its whole share is room).
    uint64_t PageBudget(uint64_t bytes, uint64_t inRun, uint64_t onSide) const {
        const uint64_t budget = bytes + inRun * kHeldFragmentOverhead + onSide * kHeldPageShare;
        return budget > kFixedCost ? budget - kFixedCost : 0;
    }

    // The chunk that holds index or would: the last whose first slot is not above it.
    size_t ChunkFor(uint32_t index) const {
        size_t lo = 0, hi = table.size();
        while (hi - lo > 1) {
            const size_t mid = lo + (hi - lo) / 2;
            if (table[mid].front().index <= index) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    bool OnSide(uint32_t index) const {
        if (table.empty()) return false;
        const Chunk& c = table[ChunkFor(index)];
        const auto it = std::lower_bound(c.begin(), c.end(), index, SlotBefore);
        return it != c.end() && it->index == index;
    }

    // Appends len bytes to the run; false for want of memory.
    bool AppendToRun(const char* bytes, uint32_t len) {
        if (len == 0) return true;
        const uint64_t need = runBytes + len;
        if (need > runCap) {
            // As large as the fragments held with this one allow, and at least what it needs.
            const uint64_t budget =
                PageBudget(heldBytes + len, static_cast<uint64_t>(runCount) + 1, sideCount);
            const uint64_t others = pagesCost - (run == nullptr ? 0 : runCap + kAllocatorSlack);
            uint64_t cap = budget > others + kAllocatorSlack ? budget - others - kAllocatorSlack : 0;
            if (cap < need) cap = need;
            if (cap > kMaxHeldBytes) cap = need > kMaxHeldBytes ? need : kMaxHeldBytes;
            char* grown = static_cast<char*>(realloc(run, static_cast<size_t>(cap)));
            if (grown == nullptr) return false;
            pagesCost = others + cap + kAllocatorSlack;
            run = grown;
            runCap = cap;
        }
        memcpy(run + runBytes, bytes, len);
        runBytes = need;
        return true;
    }

    // A copy of len bytes in a side page, or null for want of memory (never for len 0).
    const char* PlaceOnSide(const char* bytes, uint32_t len) {
        if (len == 0) return "";
        if (pageLeft < len) {
            const uint64_t budget = PageBudget(heldBytes + len, runCount, static_cast<uint64_t>(sideCount) + 1);
            uint64_t cap = budget > pagesCost + PageCost(0) ? budget - pagesCost - PageCost(0) : 0;
            if (cap > kMaxSidePage + len) cap = kMaxSidePage + len;
            if (cap < len) cap = len;
            SidePage* page = static_cast<SidePage*>(malloc(sizeof(SidePage) + static_cast<size_t>(cap)));
            if (page == nullptr) return nullptr;
            page->next = pages;
            pages = page;
            pageAt = reinterpret_cast<char*>(page + 1);
            pageLeft = cap;
            pagesCost += PageCost(cap);
        }
        char* at = pageAt;
        memcpy(at, bytes, len);
        pageAt += len;
        pageLeft -= len;
        return at;
    }

    // Takes a slot for a side fragment into the table; false for want of memory.
    bool Insert(const CHeldSlot& slot) {
        try {
            if (table.empty()) {
                table.reserve(kFirstChunks);
                table.emplace_back();
            }
            size_t at = ChunkFor(slot.index);
            if (table[at].size() >= kSlotsPerChunk) {
                // A full chunk is split; each half keeps room for as many again.
                Chunk upper;
                upper.reserve(kSlotsPerChunk);
                upper.assign(table[at].begin() + kSlotsPerChunk / 2, table[at].end());
                table.insert(table.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(upper));
                table[at].resize(kSlotsPerChunk / 2);
                if (slot.index >= table[at + 1].front().index) ++at;
            }
            Chunk& c = table[at];
            c.insert(std::lower_bound(c.begin(), c.end(), slot.index, SlotBefore), slot);
        } catch (const std::bad_alloc&) {
            if (table.size() == 1 && table[0].empty()) table.clear();
            return false;
        }
        return true;
    }

    static const uint64_t kFixedCost;
};

// The store's own part, its table's first room included: kept out of the room that
// the run block and the pages may take, so that all it holds stays within the count.
const uint64_t CFrameContainer::Impl::kFixedCost =
    sizeof(CFrameContainer::Impl) + kFirstChunks * sizeof(Chunk) + 2 * kAllocatorSlack;

CFrameContainer::CFrameContainer(uint32_t count, uint32_t maxBytes)
    : m_frames(new (std::nothrow) Impl), m_count(count), m_received(0), m_delivered(0) {
    if (m_frames != nullptr) {
        m_frames->maxBytes = maxBytes;
        m_frames->maxCost = HeldCostBound(maxBytes);
    }
}

CFrameContainer::~CFrameContainer() { delete m_frames; }

int CFrameContainer::AddFrame(int32_t index, const char* bytes, uint32_t len) {
    if (index < 0 || static_cast<uint32_t>(index) >= m_count) return -1;
    if (m_delivered != 0) return 0;  // a repeat of a delivered message
    if (m_frames == nullptr) return -1;
    Impl& f = *m_frames;
    const uint32_t key = static_cast<uint32_t>(index);
    if (key < f.runCount || f.OnSide(key)) return 0;  // a repeat: the first copy stays
    const uint64_t cost = static_cast<uint64_t>(len) + kHeldFragmentOverhead;
    if (f.heldBytes + len > f.maxBytes || f.heldCost + cost > f.maxCost) return -1;
    if (key == f.runCount) {
        if (!f.AppendToRun(bytes, len)) return -1;
        ++f.runCount;
    } else {
        const char* copy = f.PlaceOnSide(bytes, len);
        if (copy == nullptr) return -1;
        // On failure the copy's room stays in the page, within what the page was counted at.
        if (!f.Insert(CHeldSlot{copy, key, len})) return -1;
        ++f.sideCount;
    }
    f.heldBytes += len;
    f.heldCost += cost;
    ++m_received;
    return 0;
}

void CFrameContainer::MarkDelivered() {
    m_delivered = 1;
    if (m_frames != nullptr) m_frames->Release();
}

uint64_t CFrameContainer::HeldBytes() const { return m_frames == nullptr ? 0 : m_frames->heldBytes; }

uint64_t CFrameContainer::HeldCost() const { return m_frames == nullptr ? 0 : m_frames->heldCost; }

bool CFrameContainer::IsComplete() const { return m_received == m_count; }

bool CFrameContainer::IsPresent(uint32_t index) const {
    if (m_delivered != 0) return index < m_count;
    return m_frames != nullptr && index < m_count && (index < m_frames->runCount || m_frames->OnSide(index));
}

int32_t CFrameContainer::TotalLength() const {
    if (!IsComplete() || m_delivered != 0) return -1;
    const uint64_t total = m_frames == nullptr ? 0 : m_frames->heldBytes;
    return total > INT32_MAX ? -1 : static_cast<int32_t>(total);
}

bool CFrameContainer::InOneBlock() const {
    return IsComplete() && m_delivered == 0 && m_frames != nullptr && m_frames->runCount == m_count;
}

char* CFrameContainer::Assemble() const {
    const int32_t total = TotalLength();
    if (total < 0) return nullptr;
    char* out = static_cast<char*>(malloc(total == 0 ? 1 : static_cast<size_t>(total)));
    if (out == nullptr) return nullptr;
    if (m_frames != nullptr) {
        // The run, then the side fragments: complete, they are the indices after it in order.
        size_t at = 0;
        if (m_frames->runBytes != 0) memcpy(out, m_frames->run, static_cast<size_t>(m_frames->runBytes));
        at = static_cast<size_t>(m_frames->runBytes);
        for (const Chunk& c : m_frames->table) {
            for (const CHeldSlot& slot : c) {
                if (slot.len != 0) memcpy(out + at, slot.bytes, slot.len);
                at += slot.len;
            }
        }
    }
    return out;
}

char* CFrameContainer::TakeMessage(int32_t* len) {
    const int32_t total = TotalLength();
    if (total < 0) return nullptr;
    char* message = nullptr;
    if (InOneBlock() && m_frames->run != nullptr) {
        Impl& f = *m_frames;
        // Handed over as it is, with the little room it keeps past the message (within the
        // held fragments' count): fitting it first would cost the allocator's reuse of it.
        message = f.run;
        f.run = nullptr;
        f.runCap = 0;
    } else {
        message = Assemble();
        if (message == nullptr) return nullptr;
    }
    *len = total;
    MarkDelivered();
    return message;
}

uint32_t CFrameContainer::PresentFrom(uint32_t first, uint32_t* array, uint32_t max) const {
    uint32_t n = 0;
    if (m_delivered != 0) {
        for (uint32_t index = first; index < m_count && n < max; ++index) array[n++] = index;
        return n;
    }
    if (m_frames == nullptr) return 0;
    const Impl& f = *m_frames;
    for (uint32_t index = first; index < f.runCount && n < max; ++index) array[n++] = index;
    if (f.table.empty()) return n;
    for (size_t c = f.ChunkFor(first); c < f.table.size() && n < max; ++c) {
        const Chunk& chunk = f.table[c];
        for (auto it = std::lower_bound(chunk.begin(), chunk.end(), first, SlotBefore); it != chunk.end() && n < max;
             ++it) {
            array[n++] = it->index;
        }
    }
    return n;
}
