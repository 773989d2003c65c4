// Diagnostic trace lines, built in only with the RUDP_TRACE option. Each line goes to
// standard output, begins with the address of the object that writes it and ends
// with a carriage return and a line feed.
#ifndef RUDP_SESSION_TRACE_H
#define RUDP_SESSION_TRACE_H

#if defined(RUDP_TRACE) && RUDP_TRACE
#include <cstdio>
#define RUDP_TRACE_LINE(fmt, ...)                                                                                      \
    do {                                                                                                               \
        std::printf(fmt "\r\n", __VA_ARGS__);                                                                          \
        std::fflush(stdout);                                                                                           \
    } while (0)
#else
#define RUDP_TRACE_LINE(fmt, ...)                                                                                      \
    do {                                                                                                               \
    } while (0)
#endif

#endif // RUDP_SESSION_TRACE_H
