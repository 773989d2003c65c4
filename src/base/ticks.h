// Arithmetic of 32-bit millisecond tick counts, with no clock and nothing of the operating
// system: the protocol core times everything with it from the ticks its driver hands in.
// Differences are unsigned, so a wrap of the tick count does no harm.
#ifndef RUDP_BASE_TICKS_H
#define RUDP_BASE_TICKS_H

#include <cstdint>

// Time from start to now.
inline uint32_t TickElapsed(uint32_t now, uint32_t start) { return now - start; }

// A limit has passed once more than limit has elapsed since start: the one form of the
// test wherever a time limit is checked.
inline bool TickPassed(uint32_t now, uint32_t start, uint32_t limit) { return TickElapsed(now, start) > limit; }

// Milliseconds from now until more than limit will have passed since start; 0 once it has.
inline uint32_t UntilPassed(uint32_t now, uint32_t start, uint32_t limit) {
    const uint32_t elapsed = TickElapsed(now, start);
    return elapsed > limit ? 0 : limit - elapsed + 1;
}

#endif  // RUDP_BASE_TICKS_H
