// One outgoing message: the packet buffers of its fragments and their acknowledgement.
#include "core/send_task.h"

#include <cstdlib>

#include "packet/packet.h"

uint32_t FragmentCount(uint32_t length) {
    const uint32_t full = length / static_cast<uint32_t>(kMaxFragment);
    return full + (length % static_cast<uint32_t>(kMaxFragment) != 0 ? 1u : 0u);
}

bool CutMessage(CSendTask& task, int32_t sessionId, const char* data, uint32_t length) {
    const uint32_t count = task.m_count;
    if (count == 0) return true;
    char* headers = static_cast<char*>(malloc(static_cast<size_t>(count) * kDataHeaderLen));
    if (headers == nullptr) return false;
    free(task.m_headers);
    task.m_headers = headers;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = FragmentLength(i, count, length);
        char* header = headers + static_cast<size_t>(i) * kDataHeaderLen;
        CRudpPackBuilder builder(header, kDataHeaderLen);
        builder.serial = 0;  // the serial block is drawn when the message is taken up
        builder.sessionId = sessionId;
        const int packetLen = builder.BuildDataHeader(task.m_msgId, static_cast<int32_t>(i), static_cast<int32_t>(count), len);
        task.SetSlot(i, packetLen, nullptr, header);
        task.m_slots[i].body = data + static_cast<size_t>(i) * static_cast<size_t>(kMaxFragment);
    }
    return true;
}

void PlaceWhole(CSendTask& task, uint32_t index, char* bufferStart, char* packetStart) {
    SendSlot& slot = task.m_slots[index];
    if (slot.body == nullptr) return;
    CopyPacket(SlotPack(slot), packetStart);
    task.SetSlot(index, slot.packetLen, bufferStart, packetStart);
}

uint32_t TakeSerialBlock(CSendTask& task, uint32_t next) {
    task.SetSerials(next);
    return next + task.m_count;
}

CSendTask::CSendTask(uint32_t count, uint32_t msgId) : m_msgId(msgId), m_count(count), m_slots(nullptr) {
    if (count != 0) m_slots = static_cast<SendSlot*>(calloc(count, sizeof(SendSlot)));
}

CSendTask::~CSendTask() {
    free(m_headers);
    free(m_arena);
    if (m_slots == nullptr || m_arena != nullptr) {
        free(m_slots);
        return;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        free(m_slots[i].bufferStart);
        m_slots[i].bufferStart = nullptr;
    }
    free(m_slots);
}

void CSendTask::AdoptArena(char* arena, size_t size) {
    free(m_arena);
    m_arena = arena;
    m_arenaSize = size;
}

char* CSendTask::ReleaseArena(size_t* size) {
    char* arena = m_arena;
    *size = m_arenaSize;
    m_arena = nullptr;
    m_arenaSize = 0;
    for (uint32_t i = 0; arena != nullptr && i < m_count; ++i) {
        m_slots[i].bufferStart = nullptr;
        m_slots[i].packetStart = nullptr;
    }
    return arena;
}

void CSendTask::SetSlot(uint32_t index, int32_t packetLen, char* bufferStart, char* packetStart) {
    SendSlot& slot = m_slots[index];
    slot.packetLen = packetLen;
    slot.bufferStart = bufferStart;
    slot.packetStart = packetStart;
    slot.body = nullptr;
}

void CSendTask::SetSerials(uint32_t first) {
    for (uint32_t i = 0; i < m_count; ++i) PutU32(m_slots[i].packetStart + kOffSerial, first + i);
}

bool CSendTask::MarkAck(uint32_t index, CCongestion& cc, uint64_t nowUs, uint32_t minRttUs) {
    if (index >= m_count || m_slots[index].acked != 0) return false;
    SendSlot& slot = m_slots[index];
    slot.acked = 1;
    ++m_ackedCount;
    if (slot.sends == 1) m_backoffDoublings = 0;
    // The sending the acknowledgement is taken for: the last, unless shown otherwise.
    uint64_t ackedSend = slot.lastSendNumber;
    if (nowUs != 0 && minRttUs != 0 && slot.sends != 0 && nowUs > slot.firstSentUs) {
        // Reordering shown: a fragment sent once that one sent after it overtook, or a
        // resend acknowledged too soon to have been the copy that arrived (the first
        // sending's is then assumed).
        const uint64_t rtt = nowUs - slot.firstSentUs;
        const bool overtaken = slot.sends == 1 && m_ackOrder.Overtaken(slot.firstSendNumber, nowUs);
        const bool spurious = slot.sends > 1 && nowUs - slot.lastSentUs < minRttUs;
        if ((overtaken || spurious) && rtt > minRttUs) cc.Reordered(rtt - minRttUs, nowUs);
        if (spurious) {
            cc.SpuriousResend(slot.lastSendNumber);
            ackedSend = slot.firstSendNumber;
        }
    }
    // Which sending arrived is unknown for one sent more than once: the first is assumed,
    // which shows fewer fragments passed by it.
    if (slot.sends != 0) m_ackOrder.Acked(slot.firstSendNumber, nowUs);
    if (slot.lost != 0) {
        // Already out of the flight; its loss reduced the window.
        slot.lost = 0;
    } else if (slot.sends != 0 && m_inFlight != 0) {
        --m_inFlight;
        cc.Acked(ackedSend);
    }
    return true;
}

bool CSendTask::QueryAcked(uint32_t* count, uint32_t* acked) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_slots[i].acked != 0) ++n;
    }
    *count = m_count;
    *acked = n;
    return n == m_count;
}
