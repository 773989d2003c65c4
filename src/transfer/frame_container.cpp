// Reassembly store of one incoming message. The frames sit in an ordered map keyed by
// index, so memory follows the fragments that arrive and never the count a packet claims;
// each holds a copy of its fragment bytes only (short ones inside the map node itself),
// and each is counted at its bytes plus kHeldFragmentOverhead against the bound. A
// delivered message keeps no frame: every index below the count is then present.
#include "transfer/frame_container.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

struct CFrameContainer::Impl {
    std::map<uint32_t, std::string> frames;
    uint64_t heldBytes = 0;
    uint64_t heldCost = 0;
    uint32_t maxBytes = kMaxHeldBytes;
    uint64_t maxCost = HeldCostBound(kMaxHeldBytes);
};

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
    const uint32_t key = static_cast<uint32_t>(index);
    if (m_frames->frames.count(key) != 0) return 0;  // a repeat: the first copy stays
    const uint64_t cost = static_cast<uint64_t>(len) + kHeldFragmentOverhead;
    if (m_frames->heldBytes + len > m_frames->maxBytes || m_frames->heldCost + cost > m_frames->maxCost) return -1;
    try {
        m_frames->frames.emplace(key, len == 0 ? std::string() : std::string(bytes, len));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    m_frames->heldBytes += len;
    m_frames->heldCost += cost;
    ++m_received;
    return 0;
}

void CFrameContainer::MarkDelivered() {
    m_delivered = 1;
    if (m_frames == nullptr) return;
    m_frames->frames.clear();
    m_frames->heldBytes = 0;
    m_frames->heldCost = 0;
}

uint64_t CFrameContainer::HeldBytes() const { return m_frames == nullptr ? 0 : m_frames->heldBytes; }

uint64_t CFrameContainer::HeldCost() const { return m_frames == nullptr ? 0 : m_frames->heldCost; }

bool CFrameContainer::IsComplete() const { return m_received == m_count; }

bool CFrameContainer::IsPresent(uint32_t index) const {
    if (m_delivered != 0) return index < m_count;
    return m_frames != nullptr && m_frames->frames.count(index) != 0;
}

int32_t CFrameContainer::TotalLength() const {
    if (!IsComplete() || m_delivered != 0) return -1;
    int64_t total = 0;
    if (m_frames != nullptr) {
        for (const auto& entry : m_frames->frames) {
            total += entry.second.size();
            if (total > INT32_MAX) return -1;
        }
    }
    return static_cast<int32_t>(total);
}

char* CFrameContainer::Assemble() const {
    const int32_t total = TotalLength();
    if (total < 0) return nullptr;
    // An empty message still asks for one byte, since calloc of zero may return null and null
    // means failure here.
    char* out = static_cast<char*>(calloc(total == 0 ? 1 : static_cast<size_t>(total), 1));
    if (out == nullptr) return nullptr;
    size_t at = 0;
    if (m_frames != nullptr) {
        // Key order is message order, so fragments that arrived as 2, 0, 1 are joined as 0, 1, 2.
        for (const auto& entry : m_frames->frames) {
            memcpy(out + at, entry.second.data(), entry.second.size());
            at += entry.second.size();
        }
    }
    return out;
}

// An array passed in needs room for m_received entries.
uint32_t* CFrameContainer::PresentList(uint32_t* n, uint32_t* array) const {
    *n = 0;
    if (m_received == 0) return nullptr;
    if (array == nullptr) {
        array = static_cast<uint32_t*>(malloc(static_cast<size_t>(m_received) * sizeof(uint32_t)));
        if (array == nullptr) return nullptr;
    }
    *n = PresentFrom(0, array, m_received);
    return array;
}

uint32_t CFrameContainer::PresentFrom(uint32_t first, uint32_t* array, uint32_t max) const {
    uint32_t n = 0;
    if (m_delivered != 0) {
        for (uint32_t index = first; index < m_count && n < max; ++index) array[n++] = index;
        return n;
    }
    if (m_frames == nullptr) return 0;
    for (auto it = m_frames->frames.lower_bound(first); it != m_frames->frames.end() && n < max; ++it) {
        array[n++] = it->first;
    }
    return n;
}
