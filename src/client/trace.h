// Diagnostic trace lines, built in only with the RUDP_TRACE option. Each line begins with
// the address of the object that writes it and goes through the session's WriteLog: to
// its log procedure when one is set, else to standard output (with a carriage return and
// a line feed). session is the CSession the line belongs to.
#ifndef RUDP_CLIENT_TRACE_H
#define RUDP_CLIENT_TRACE_H

#if defined(RUDP_TRACE) && RUDP_TRACE
#define RUDP_TRACE_LINE(session, fmt, ...) (session)->Trace(fmt, __VA_ARGS__)
#else
#define RUDP_TRACE_LINE(session, fmt, ...)                                                                             \
    do {                                                                                                               \
    } while (0)
#endif

#endif // RUDP_CLIENT_TRACE_H
