// event_procs: an application framing of its own around the library's packets.
//
// Every datagram gets an 8-byte prefix: a magic word and the length of the packet that
// follows, both little-endian. The library reserves the room for it (EVENT_RESERVE),
// the send filter writes it (EVENT_SENDFILTER) and the receive filter checks and strips
// it (EVENT_RECVFILTER). Messages come in through EVENT_DATA, the end through EVENT_CLOSED.
//
// The reference peer speaks the same framing when told the magic word:
//   rudp-peer --prefix-magic 4a4b4c4d        (prints the port it listens on)
//   event_procs 127.0.0.1 PORT
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rudp.h"

namespace {

constexpr unsigned kMagic = 0x4A4B4C4Du;
constexpr int kPrefix = 8;

void Put32(char* p, unsigned v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
unsigned Get32(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<unsigned>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

struct App {
    sockaddr_in peer{};             // whom we talk to; the receive filter checks senders
    std::atomic<int> echoes{0};     // written on the worker, read by main
    std::atomic<bool> closed{false};
};

// EVENT_RESERVE: 8 bytes of headroom in front of every packet the library builds.
int OnReserve(CRudpSession::_enEventType, void* data, int, void*) {
    *static_cast<int*>(data) = kPrefix;
    return 0;
}

// EVENT_SENDFILTER: base points at the headroom, pack at the packet. Fill the headroom
// and send it along: len covers headroom and packet.
int OnSend(CRudpSession::_enEventType, void* data, int, void*) {
    auto* f = static_cast<CRudpSession::_stSendFilter*>(data);
    Put32(f->base, kMagic);
    Put32(f->base + 4, static_cast<unsigned>(f->len));
    f->len += kPrefix;
    return 0;
}

// EVENT_RECVFILTER: with a filter registered the library no longer checks the sender,
// so the filter does; then it checks the prefix and hands on the packet behind it.
int OnRecv(CRudpSession::_enEventType, void* data, int, void* user) {
    auto* f = static_cast<CRudpSession::_stRecvFilter*>(data);
    const App* app = static_cast<const App*>(user);
    const auto* from = reinterpret_cast<const sockaddr_in*>(f->from);
    if (f->fromLen < static_cast<int>(sizeof(sockaddr_in)) || from->sin_port != app->peer.sin_port ||
        from->sin_addr.s_addr != app->peer.sin_addr.s_addr) {
        f->drop = true;  // not our peer
        return 0;
    }
    if (f->len < kPrefix || Get32(f->data) != kMagic || Get32(f->data + 4) != static_cast<unsigned>(f->len - kPrefix)) {
        f->drop = true;  // not our framing
        return 0;
    }
    f->data += kPrefix;
    f->len -= kPrefix;
    return 0;
}

// EVENT_DATA: a complete message; the buffer is the library's, so copy what you keep.
int OnData(CRudpSession::_enEventType, void* data, int, void* user) {
    auto* d = static_cast<CRudpSession::_stData*>(data);
    printf("echo: %.*s\n", d->len, d->data);
    fflush(stdout);
    ++static_cast<App*>(user)->echoes;
    return 0;
}

// EVENT_CLOSED: the session has ended, whoever ended it.
int OnClosed(CRudpSession::_enEventType, void*, int, void* user) {
    static_cast<App*>(user)->closed = true;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: event_procs HOST PORT   (peer: rudp-peer --prefix-magic %x)\n", kMagic);
        return 2;
    }
    App app;
    app.peer.sin_family = AF_INET;
    app.peer.sin_port = htons(static_cast<unsigned short>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &app.peer.sin_addr) != 1) {
        fprintf(stderr, "event_procs: %s is not a dotted IPv4 address\n", argv[1]);
        return 2;
    }

    CRudpSession session;
    // Register before Connect: the connect request already goes through the framing.
    session.SetEventProc(CRudpSession::EVENT_RESERVE, OnReserve, nullptr);
    session.SetEventProc(CRudpSession::EVENT_SENDFILTER, OnSend, nullptr);
    session.SetEventProc(CRudpSession::EVENT_RECVFILTER, OnRecv, &app);
    session.SetEventProc(CRudpSession::EVENT_DATA, OnData, &app);
    session.SetEventProc(CRudpSession::EVENT_CLOSED, OnClosed, &app);
    session.SessionTimeout(5);

    CRudpSession::_enErrorCode rc = session.Connect(argv[1], ntohs(app.peer.sin_port));
    if (rc != CRudpSession::ESUCCESS) {
        fprintf(stderr, "event_procs: Connect failed with code %d (is the peer started with --prefix-magic %x?)\n",
                rc, kMagic);
        return 1;
    }
    const char* lines[] = {"hello through my own framing", "a second message"};
    for (const char* text : lines) {
        std::string m = text;
        rc = session.SendData(&m[0], static_cast<unsigned>(m.size()));
        if (rc != CRudpSession::ESUCCESS) {
            fprintf(stderr, "event_procs: SendData failed: %s\n", CRudpSession::ResultText(rc));
            return 1;
        }
    }
    // The echoes arrive on the worker; give them a few seconds.
    for (int i = 0; i < 500 && app.echoes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.Close();
    printf("%d echo(es); session %s\n", app.echoes.load(), app.closed ? "closed (EVENT_CLOSED)" : "NOT closed");
    return app.echoes == 2 && app.closed ? 0 : 1;
}
