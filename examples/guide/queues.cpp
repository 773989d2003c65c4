// The guide's queues program (docs/03-sending-and-receiving.md): posts messages without
// waiting, flushes them, takes the echoes with Receive and asks the session how it ended.
// Usage: guide_queues PORT (a peer that echoes, on 127.0.0.1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rudp.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: guide_queues PORT\n");
        return 2;
    }
    CRudpSession session;
    // Turn the receive queue on (1 MB) before connecting; no EVENT_DATA procedure.
    session.SessionQueueLimits(64ul << 20, 1ul << 20);
    CRudpSession::_enErrorCode rc = session.Connect("127.0.0.1", static_cast<unsigned short>(atoi(argv[1])));
    if (rc != CRudpSession::ESUCCESS) {
        fprintf(stderr, "connect: %s\n", CRudpSession::ResultText(rc));
        return 1;
    }

    // PostData copies each message into the send queue and returns at once.
    const int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) {
        std::string text = "message " + std::to_string(i);
        rc = session.PostData(text.data(), static_cast<unsigned int>(text.size()));
        if (rc != CRudpSession::ESUCCESS) {
            fprintf(stderr, "post: %s\n", CRudpSession::ResultText(rc));
            return 1;
        }
    }
    // Flush waits until every message posted so far has been acknowledged.
    rc = session.Flush(10000);
    printf("flush: %s\n", CRudpSession::ResultText(rc));

    // Receive takes the peer's messages in order, waiting up to the given milliseconds.
    std::vector<char> buffer(1024);
    int intact = 0;
    for (int i = 0; i < kMessages; ++i) {
        unsigned int length = 0;
        rc = session.Receive(buffer.data(), static_cast<unsigned int>(buffer.size()), &length, 5000);
        if (rc != CRudpSession::ESUCCESS) {
            fprintf(stderr, "receive: %s\n", CRudpSession::ResultText(rc));
            break;
        }
        if (std::string(buffer.data(), length) == "message " + std::to_string(i)) ++intact;
    }
    printf("%d of %d echoes intact\n", intact, kMessages);

    session.Close();
    // After the end: the state, and why it ended (ESUCCESS: a close exchange).
    const bool closed = session.GetState() == CRudpSession::STATE_CLOSED;
    printf("closed: %s, end reason: %s\n", closed ? "yes" : "no", CRudpSession::ResultText(session.EndReason()));
    return intact == kMessages && closed && session.EndReason() == CRudpSession::ESUCCESS ? 0 : 1;
}
