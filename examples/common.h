// Helpers shared by the example programs: names and texts of the result codes, a
// collector of echoed messages on the session's receive queue, and a send time-out
// procedure that keeps a slow but moving transfer going. Uses the public header only,
// as any application would.
#ifndef RUDP_EXAMPLES_COMMON_H
#define RUDP_EXAMPLES_COMMON_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rudp.h"

namespace rudp_example {

struct ErrorInfo {
    const char* name;
    const char* text;
};

// Every result code by value: its name, and the library's text for it.
inline ErrorInfo Describe(int code) {
    static const char* const kNames[] = {
        "ESUCCESS",   "EINVALIDEVENT", "ECONNECTED", "ECREATESOCKET",   "ECREATETHREAD", "EBINDSOCKET",
        "EINVALIDPARAM", "EALLOCBUFFER", "ESENDTO",  "ENOMEMORY",       "ESENDREFUSED",  "ERECVFROM",
        "EREJECTED",  "ETIMEOUT",      "ECONNECTREFUSED", "EHANDSHAKE", "ESTATE",        "EQUEUEFULL",
    };
    const char* text = CRudpSession::ResultText(static_cast<CRudpSession::_enErrorCode>(code));
    if (code < 0 || code >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return ErrorInfo{"E?", text};
    return ErrorInfo{kNames[code], text};
}

inline std::string ErrorString(int code) {
    const ErrorInfo e = Describe(code);
    return std::string(e.name) + " (" + std::to_string(code) + "): " + e.text;
}

// Messages sent and waiting for their echo, checked in order as the session's receive
// queue hands them over. The session sends one message at a time and the peer echoes
// in arrival order, so echoes come back in the order sent. Empty messages put nothing
// on the wire and get no echo, so they are never expected. Turns the session's receive
// queue on; register no EVENT_DATA procedure beside it.
class EchoCollector {
public:
    explicit EchoCollector(CRudpSession& session, unsigned long queueBytes = 64ul << 20) : m_session(session) {
        m_session.SessionQueueLimits(64ul << 20, queueBytes);
    }
    void Expect(const char* data, size_t len) {
        if (len == 0) return;
        std::lock_guard<std::mutex> g(m_lock);
        m_expected.emplace_back(data, data + len);
    }
    // Takes back the last expectation, for a message that could not be sent.
    void Unexpect(size_t len) {
        if (len == 0) return;
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_expected.empty()) m_expected.pop_back();
    }
    struct Reply {
        std::vector<char> bytes;
        bool intact = false;
        bool unexpected = false;
    };
    // Waits for the next reply; false when none came for idleMs (or the session has
    // ended and nothing is left).
    bool Next(Reply* out, int idleMs) {
        unsigned int len = 0;
        CRudpSession::_enErrorCode rc = CRudpSession::EINVALIDPARAM;
        while (rc == CRudpSession::EINVALIDPARAM) {
            rc = m_session.Receive(m_buffer.data(), static_cast<unsigned>(m_buffer.size()), &len,
                                   static_cast<unsigned long>(idleMs));
            if (rc == CRudpSession::EINVALIDPARAM) m_buffer.resize(len);  // the size needed
        }
        if (rc != CRudpSession::ESUCCESS) return false;
        Reply r;
        r.bytes.assign(m_buffer.data(), m_buffer.data() + len);
        std::lock_guard<std::mutex> g(m_lock);
        if (m_expected.empty()) {
            r.unexpected = true;
        } else {
            r.intact = m_expected.front() == r.bytes;
            m_expected.pop_front();
        }
        *out = std::move(r);
        return true;
    }
    // Takes a reply that is already there, without waiting.
    bool Poll(Reply* out) { return Next(out, 0); }
    size_t Outstanding() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_expected.size();
    }

private:
    CRudpSession& m_session;
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
    std::mutex m_lock;  // guards m_expected
    std::deque<std::vector<char>> m_expected;
};

// EVENT_CLOSED procedure: records that the session has ended.
struct ClosedFlag {
    mutable std::mutex lock;
    bool closed = false;
    static int OnClosed(CRudpSession::_enEventType, void*, int, void* user) {
        auto* self = static_cast<ClosedFlag*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->closed = true;
        return 0;
    }
    bool Closed() const {
        std::lock_guard<std::mutex> g(lock);
        return closed;
    }
};

// EVENT_SENDTIMEOUT procedure: keeps SendData waiting while acknowledgements still come
// in, and for at most limitSeconds without any, and not at all once the session has
// ended (closed is set) or the application asks it to stop. Also hands the progress to a callback.
struct SendWatch {
    unsigned limitSeconds = 30;
    const ClosedFlag* closed = nullptr;
    const std::atomic<bool>* stop = nullptr;  // set: give up at the next report (Ctrl-C)
    unsigned stalledSeconds = 0;
    unsigned lastAcked = 0;
    void (*progress)(unsigned acked, unsigned total, void* user) = nullptr;
    void* progressUser = nullptr;

    void Reset() {
        stalledSeconds = 0;
        lastAcked = 0;
    }
    // Meant for a session with SessionSendTimeOut(1): called about once a second.
    static int OnSendTimeout(CRudpSession::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<SendWatch*>(user);
        auto* rec = static_cast<CRudpSession::_stSendTimeout*>(data);
        if (rec->retryCount == 0) self->Reset();
        if (rec->ackedCount > self->lastAcked) {
            self->lastAcked = rec->ackedCount;
            self->stalledSeconds = 0;
        } else {
            ++self->stalledSeconds;
        }
        if (self->progress != nullptr) self->progress(rec->ackedCount, rec->totalCount, self->progressUser);
        const bool ended = (self->closed != nullptr && self->closed->Closed()) ||
                           (self->stop != nullptr && self->stop->load());
        rec->goOn = !ended && self->stalledSeconds < self->limitSeconds ? 1 : 0;
        return 0;
    }
};

// The statistics of a session as a few indented lines.
inline std::string StatsText(const CRudpSession::_stStats& s) {
    char text[1024];
    const double resentShare =
        s.fragmentsSent == 0 ? 0.0 : 100.0 * static_cast<double>(s.fragmentsResent) / static_cast<double>(s.fragmentsSent);
    snprintf(text, sizeof(text),
             "  datagrams   sent %llu (%llu bytes), received %llu (%llu bytes)\n"
             "  fragments   sent %llu, resent %llu (%.1f %%)\n"
             "  acks        sent %llu, received %llu\n"
             "  dropped     malformed %llu, foreign %llu, other session %llu, oversized %llu, filtered %llu\n"
             "  messages    sent %llu, delivered %llu\n"
             "  round trip  %.3f ms smoothed, %.3f ms variation, %.3f ms last (%u samples)\n",
             s.datagramsSent, s.bytesSent, s.datagramsReceived, s.bytesReceived, s.fragmentsSent, s.fragmentsResent,
             resentShare, s.acksSent, s.acksReceived, s.droppedMalformed, s.droppedForeign, s.droppedOtherSession,
             s.droppedOversized, s.droppedFiltered, s.messagesSent, s.messagesDelivered, s.srttUs / 1000.0,
             s.rttVarUs / 1000.0, s.lastRttUs / 1000.0, s.rttSamples);
    return text;
}

// The same in one line, for a report each second.
inline std::string StatsLine(const CRudpSession::_stStats& s) {
    char text[256];
    snprintf(text, sizeof(text), "datagrams %llu out, %llu in; fragments %llu, resent %llu; rtt %.3f ms (+-%.3f)",
             s.datagramsSent, s.datagramsReceived, s.fragmentsSent, s.fragmentsResent, s.srttUs / 1000.0,
             s.rttVarUs / 1000.0);
    return text;
}

} // namespace rudp_example

#endif // RUDP_EXAMPLES_COMMON_H
