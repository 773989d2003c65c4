// Driving a server loop in virtual time: the steps a loop thread takes, at ticks the
// test chooses.
#ifndef RUDP_TESTS_SERVER_VIRTUAL_LOOP_H
#define RUDP_TESTS_SERVER_VIRTUAL_LOOP_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "server/server.h"

// An address of port on 127.0.0.9, never bound: what the loop sends there goes nowhere.
inline sockaddr_in Address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000009u);
    a.sin_port = htons(port);
    return a;
}

// What other threads handed over, then the timers due at now.
inline void StepLoop(CServerLoop& loop, uint32_t now) {
    loop.m_nowUs = uint64_t(now) * 1000u;
    loop.TakeInbox(now);
    loop.RunTimers(now);
}

// One datagram from from at now, then a step.
inline void DatagramIn(CServerLoop& loop, std::vector<char>& p, const CEndpoint& from, uint32_t now) {
    loop.m_nowUs = uint64_t(now) * 1000u;
    loop.TakeIn(p.data(), static_cast<long>(p.size()), from, now);
    StepLoop(loop, now);
}

// Time passes by ms from *now, every timer run when it falls due (at most steps steps).
inline void AdvanceLoop(CServerLoop& loop, uint32_t* now, uint32_t ms, int steps = 1000000) {
    const uint32_t end = *now + ms;
    for (int guard = 0; guard < steps && static_cast<int32_t>(end - *now) > 0; ++guard) {
        const int next = loop.UntilNextTimer(*now);
        const uint32_t left = end - *now;
        *now += (next < 0 || static_cast<uint32_t>(next) > left) ? left : (next == 0 ? 1u : static_cast<uint32_t>(next));
        StepLoop(loop, *now);
    }
}

#endif  // RUDP_TESTS_SERVER_VIRTUAL_LOOP_H
