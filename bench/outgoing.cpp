// Outgoing rows: n client sessions of one CRudpServer, opened with its Connect and served
// by one loop, sending 1 KB messages to a second CRudpServer of this process that answers
// each with 8 bytes; each session sends its next message when the answer to the last has
// come. The counterpart is ENet in its best form for many peers: one client host with n
// peers serviced by one thread, against one server host that answers each message with
// 8 bytes (RunEnetScale). Both count the CPU of the whole process: both ends.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "library.h"
#include "rudp_server.h"

namespace rudp_bench {

namespace {

// Measures many sessions in lockstep: each has one message under way, and the arrival of its
// answer triggers the next send from inside the data callback. Outgoing sets up both servers,
// opens the sessions, starts them all with one message each and then merely sleeps while the
// callbacks keep the traffic going. Connector holds the state shared between that thread and the
// callback, guarded by its lock. Closing the window takes the same lock, so the samples are copied
// while no callback is changing them.
constexpr size_t kOutgoingMessage = 1024;

// The answering end keeps no state per session: it replies to the session named in the event, and
// that reply is what lets the other end send again.
struct Answerer {
    CRudpServer* server = nullptr;
    static int OnData(CRudpServer::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<Answerer*>(user);
        const auto* d = static_cast<const CRudpServer::_stData*>(data);
        static const char answer[8] = {};
        (void)self->server->PostData(d->sessionId, answer, sizeof(answer));
        return 0;
    }
};

struct Connector {
    CRudpServer* server = nullptr;
    std::vector<char> msg = std::vector<char>(kOutgoingMessage, 'x');
    std::mutex lock;
    std::vector<double> sentAt;      // by slot of the session
    std::unordered_map<int, int> slotOf;  // session identifier -> slot, filled before the window
    // The reverse of slotOf: slot -> session identifier. Both are filled while connecting and only
    // read during the window.
    std::vector<int> ids;
    std::vector<double> times;
    std::atomic<bool> running{false};
    // Counts answers received, not messages sent.
    std::atomic<uint64_t> messages{0};
    // Keeps the first failure only.
    std::string failure;

    int Slot(int id) const {
        const auto it = slotOf.find(id);
        return it == slotOf.end() ? -1 : it->second;
    }
    // Call with lock held. The time is taken before PostData, so a sample covers posting, the way
    // there and the answer's way back.
    void SendOne(size_t slot) {
        sentAt[slot] = Now();
        const auto rc = server->PostData(ids[slot], msg.data(), static_cast<unsigned>(msg.size()));
        if (rc != CRudpServer::ESUCCESS && failure.empty()) failure = "PostData failed";
    }
    static int OnData(CRudpServer::_enEventType, void* data, int, void* user) {
        auto* self = static_cast<Connector*>(user);
        const auto* d = static_cast<const CRudpServer::_stData*>(data);
        // Data that arrives before the window opens or after it closes is neither timed nor
        // answered with another message, which is how the exchange comes to rest.
        if (!self->running.load()) return 0;
        std::lock_guard<std::mutex> guard(self->lock);
        const int slot = self->Slot(d->sessionId);
        if (slot < 0) return 0;
        self->times.push_back(Now() - self->sentAt[static_cast<size_t>(slot)]);
        ++self->messages;
        self->SendOne(static_cast<size_t>(slot));
        return 0;
    }
};

void Outgoing(const Settings& cfg, int n, Row& r) {
    CRudpServer answering, connecting;
    Answerer answerer;
    answerer.server = &answering;
    Connector connector;
    connector.server = &connecting;
    answering.Loops(1);
    connecting.Loops(1);
    // The handlers are in place before Listen, so the first data event already finds them.
    answering.SetEventProc(CRudpServer::EVENT_DATA, &Answerer::OnData, &answerer);
    connecting.SetEventProc(CRudpServer::EVENT_DATA, &Connector::OnData, &connector);
    if (answering.Listen("127.0.0.1", 0) != CRudpServer::ESUCCESS || connecting.Listen("127.0.0.1", 0) != CRudpServer::ESUCCESS) {
        r.error = "Listen failed";
        return;
    }
    for (int i = 0; i < n; ++i) {
        int id = -1;
        const auto rc = connecting.Connect("127.0.0.1", answering.Port(), &id, 10000);
        if (rc != CRudpServer::ESUCCESS) {
            r.error = "Connect " + std::to_string(i + 1) + " of " + std::to_string(n) + " failed";
            return;
        }
        // The slot is the size of ids before the push, so the third session gets slot 2 and ids[2]
        // is its identifier.
        connector.slotOf[id] = static_cast<int>(connector.ids.size());
        connector.ids.push_back(id);
    }
    // SendOne writes sentAt by index, so it needs its full size before the first send.
    connector.sentAt.assign(static_cast<size_t>(n), 0.0);
    const double window = cfg.quick ? 1.0 : 3.0;
    // Read after all sessions are connected, so the cost of connecting stays out of the figures.
    const double c0 = CpuSeconds(RUSAGE_SELF), w0 = Now();
    {
        std::lock_guard<std::mutex> guard(connector.lock);
        // Set before the first send: an answer that found running false would be ignored, and its
        // session would never send again. The callback waits for the lock, so timing of further
        // messages starts once every session has sent its first.
        connector.running = true;
        for (size_t i = 0; i < connector.ids.size(); ++i) connector.SendOne(i);
    }
    SleepSeconds(window);
    double c1 = 0, w1 = 0;
    {
        std::lock_guard<std::mutex> guard(connector.lock);
        connector.running = false;
        // CPU and clock are read before the servers stop, so shutting down is not counted.
        c1 = CpuSeconds(RUSAGE_SELF);
        w1 = Now();
        r.samples = connector.times;
        if (r.error.empty()) r.error = connector.failure;
    }
    (void)connecting.Stop();
    (void)answering.Stop();
    const uint64_t messages = connector.messages.load();
    // Finish divides cpu by the number of samples; scaled this way, the result is the CPU per
    // counted message. The maximum with 1 avoids a division by zero when no answer came.
    r.cpu = (c1 - c0) * static_cast<double>(r.samples.size()) / std::max<double>(1.0, static_cast<double>(messages));
    const double mb = static_cast<double>(messages) * static_cast<double>(kOutgoingMessage) / 1e6;
    // Counts the 1 KB messages only, not the 8-byte answers.
    r.aggregateMBps = mb / (w1 - w0);
    char note[220];
    // For example, 30000 messages in 3.0 s with 0.6 s of CPU read as 10000 messages/s and 20.0 us
    // per message.
    snprintf(note, sizeof(note), "%d sessions on one loop: %.0f messages/s, CPU %.1f us per message (both ends), %.1f s", n,
             static_cast<double>(messages) / (w1 - w0), messages > 0 ? 1e6 * (c1 - c0) / static_cast<double>(messages) : 0.0,
             w1 - w0);
    r.note = note;
}

}  // namespace

void RunOutgoingRows(const Settings& cfg, std::vector<Row>& rows) {
    const std::vector<int> counts = {1, 10, 100, 1000};
    for (int n : counts) {
        Row r = LibRow("rudp " + std::to_string(n) + " outgoing sessions, one loop", kOutgoingMessage, "");
        r.group = "outgoing";
        // The same text as the name of the ENet row built below; change both together.
        r.enetPeer = "ENet " + std::to_string(n) + " peers, one host, 1 KB";
        r.cpuScope = "both ends";
        Progress("library, " + r.name);
        Outgoing(cfg, n, r);
        // Appended even when Outgoing failed, with the reason in its error.
        rows.push_back(r);
    }
    if (cfg.skipEnet) return;
    std::vector<Row> enet;
    for (int n : counts)
        enet.push_back(MakeRow("outgoing", "ENet " + std::to_string(n) + " peers, one host, 1 KB", kOutgoingMessage, "both ends", ""));
    // The rows in enet stand in the order of counts, one for each number of peers.
    RunEnetScale(cfg, counts, kOutgoingMessage, enet, rows, false);
}

}  // namespace rudp_bench
