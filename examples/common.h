// Helpers shared by the example programs: names and explanations of the result codes,
// a collector of echoed messages, and a send time-out procedure that keeps a slow but
// moving transfer going. Uses the public header only, as any application would.
#ifndef RUDP_EXAMPLES_COMMON_H
#define RUDP_EXAMPLES_COMMON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Every result code, by value.
inline const ErrorInfo& Describe(int code) {
    static const ErrorInfo kTable[] = {
        {"ESUCCESS", "success"},
        {"EINVALIDEVENT", "event kind outside 0..6"},
        {"ECONNECTED", "the session is already connected or still ending"},
        {"ECREATESOCKET", "the UDP socket could not be created"},
        {"ECREATETHREAD", "the session's worker thread could not be started"},
        {"EBINDSOCKET", "the UDP socket could not be bound"},
        {"EINVALIDPARAM", "invalid argument (the address must be dotted IPv4, not 255.255.255.255)"},
        {"EALLOCBUFFER", "a packet buffer could not be prepared"},
        {"ESENDTO", "the socket refused the datagram"},
        {"ENOMEMORY", "out of memory"},
        {"ESENDREFUSED", "the send filter refused the datagram"},
        {"ERECVFROM", "receive error on the socket"},
        {"EREJECTED", "the peer rejected the request"},
        {"ETIMEOUT", "timed out: no answer from the peer in time"},
        {"ECONNECTREFUSED", "the connect request could not be sent"},
        {"EHANDSHAKE", "the peer refused the connect request or answered it wrongly"},
        {"ESTATE", "the session is not established (closed by the peer, or never connected)"},
    };
    static const ErrorInfo kUnknown = {"E?", "unknown result code"};
    if (code < 0 || code >= static_cast<int>(sizeof(kTable) / sizeof(kTable[0]))) return kUnknown;
    return kTable[code];
}

inline std::string ErrorString(int code) {
    const ErrorInfo& e = Describe(code);
    return std::string(e.name) + " (" + std::to_string(code) + "): " + e.text;
}

// Messages sent and waiting for their echo, checked in order as EVENT_DATA brings them.
// The session sends one message at a time and the peer echoes in arrival order, so
// echoes come back in the order sent. Empty messages put nothing on the wire and get
// no echo, so they are never expected.
class EchoCollector {
public:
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
    // EVENT_DATA procedure; user is the collector. Runs on the session's worker.
    static int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<EchoCollector*>(user);
        auto* rec = static_cast<CRudpSession::_stData*>(data);
        std::lock_guard<std::mutex> g(self->m_lock);
        Reply r;
        r.bytes.assign(rec->data, rec->data + rec->len);
        if (self->m_expected.empty()) {
            r.intact = false;
            r.unexpected = true;
        } else {
            r.intact = self->m_expected.front() == r.bytes;
            self->m_expected.pop_front();
        }
        self->m_replies.push_back(std::move(r));
        self->m_changed.notify_all();
        return 0;
    }
    struct Reply {
        std::vector<char> bytes;
        bool intact = false;
        bool unexpected = false;
    };
    // Waits for the next reply; false when none came for idleMs.
    bool Next(Reply* out, int idleMs) {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_changed.wait_for(g, std::chrono::milliseconds(idleMs), [&] { return !m_replies.empty(); })) return false;
        *out = std::move(m_replies.front());
        m_replies.pop_front();
        return true;
    }
    // Takes a reply that is already there, without waiting.
    bool Poll(Reply* out) { return Next(out, 0); }
    size_t Outstanding() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_expected.size();
    }

private:
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_expected;
    std::deque<Reply> m_replies;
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
