// rudp-peer: the server end of the protocol on the command line.
//
//   rudp-peer [-4 | -6] [--bind HOST] [--port N] [--echo | --discard] [--output FILE] [--loss-in P] [--loss-out P]
//             [--seed N] [--close-after N] [--prefix-magic HEX] [--window N] [--pcap FILE]
//             [--ack-pace-ms MS] [--resend-ms MS] [--keepalive-ms MS] [--silence-ms MS]
//             [--max-sessions N] [--extensions LIST] [--quiet | --verbose] [--version]
//
// `rudp-peer --help` and its manual page (man/rudp-peer.1) describe the options and
// the exit codes.
// Prints "rudp-peer listening on ADDR:PORT" once the socket is bound. SIGINT closes every
// session with the close exchange and then exits; a second SIGINT, or SIGTERM, exits at once.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extensions_option.h"
#include "peer.h"
#include "rudp.h"

namespace {

// Written by the signal handlers and read by the wait loop in main; volatile sig_atomic_t is the
// type a handler may store to. SIGINT is counted, not flagged, because the first one starts an
// orderly close and the second ends the wait.
volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminate = 0;

// The handlers just record the signal: closing sessions or printing from here could deadlock on a
// lock the interrupted code holds, so main's loop does that work. SIGINT is blocked while this
// runs, so the read, add and store are not split by another SIGINT.
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }
void OnTerminate(int) { g_terminate = 1; }

// The defaults quoted here are typed by hand, not read from PeerOptions, so a changed default has
// to be changed here too. A new option touches four places: this text, the enum, the kLong table
// and the switch in ParseArgs.
void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-peer [options]\n"
            "The server end of the rudp protocol: accepts sessions, echoes or discards each\n"
            "message. Options take their value as --opt VALUE or --opt=VALUE.\n"
            "\n"
            "  --bind HOST         name or address to listen on (default 127.0.0.1): IPv4,\n"
            "                      IPv6, or :: for both families on one socket\n"
            "  -4, -6              resolve HOST to its IPv4 or its IPv6 address only\n"
            "                      (default: the first address it has)\n"
            "  --port N            UDP port (default 0: an ephemeral port, printed)\n"
            "  --echo | --discard  send every complete message back (default), or drop it\n"
            "  --output FILE       write every complete message to FILE (- for standard\n"
            "                      output, the listening line then goes to stderr), in\n"
            "                      the order they complete; the messages are then not\n"
            "                      echoed unless --echo is given too. With rudp-send\n"
            "                      --no-echo --file F on the other end, FILE becomes a copy\n"
            "                      of F\n"
            "  --loss-in P         throw away this share (0..1) of arriving datagrams\n"
            "  --loss-out P        throw away this share (0..1) of outgoing datagrams\n"
            "  --seed N            seed of the simulated loss (default 1)\n"
            "  --close-after N     close each session after its Nth message: later messages\n"
            "                      are not taken in, the close begins once the echoes are done\n"
            "  --prefix-magic HEX  expect and write an 8-byte prefix (magic, length) on\n"
            "                      every datagram, as the event_procs example does\n"
            "  --window N          echo fragments sent ahead of acknowledgement (default 0: the congestion window alone)\n"
            "  --pcap FILE         record every datagram sent and received into FILE, a\n"
            "                      pcap capture (raw IP) for Wireshark or tshark; the\n"
            "                      dissector is tools/wireshark/rudp.lua\n"
            "  --ack-pace-ms MS    pacing of acknowledgements of arriving fragments (500)\n"
            "  --resend-ms MS      resend interval of unacknowledged echo fragments (500)\n"
            "  --keepalive-ms MS   keep-alive after this long without sending (10000)\n"
            "  --silence-ms MS     a session silent this long is dropped (30000)\n"
            "  --max-sessions N    sessions held at once, closed ones still lingering\n"
            "                      included (4096); a connect beyond them is ignored\n"
            "  --extensions LIST   what to offer clients that ask (CRudpServer::Extensions):\n"
            "                      all (default), none, a list of window,packing,timers, or\n"
            "                      their sum (window 1, packing 2, timers 4); --verbose\n"
            "                      names what each session agreed\n"
            "  -q, --quiet         nothing but the listening line\n"
            "  -v, --verbose       one line per session event; a message is named by its\n"
            "                      number in the session, from 1\n"
            "  -V, --version       print the version and exit\n"
            "  -h, --help          print this help and exit\n"
            "\n"
            "SIGINT (Ctrl-C) closes all sessions with the close exchange and exits; a second\n"
            "SIGINT or SIGTERM exits at once.\n"
            "\n"
            "Exit codes:\n"
            "  0  ended by a signal as above, or --help, --version\n"
            "  1  could not start: HOST unknown, the port cannot be bound, or the --pcap\n"
            "     or --output file cannot be written; or a message could not be written\n"
            "     to the --output file\n"
            "  2  a wrong option or value, or options that exclude each other (--echo and\n"
            "     --discard, --quiet and --verbose)\n");
}

// Reads the whole of text as a number within min..max, both ends included. On failure *out is left
// as it was. strtod also takes forms such as 1e3 or 2.5, and callers that cast to an integer drop
// the fraction.
bool ParseNumber(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    double v = strtod(text, &end);
    // An empty text leaves end at its start, and "12x" leaves end at the x. The range test is
    // written as a negated "inside", so that "nan", for which every comparison is false, is
    // refused too.
    if (end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

// The address of host to bind to, as a literal, in family (AF_UNSPEC: the first the
// resolver gives); false with the resolver's reason.
bool Resolve(const std::string& host, int family, std::string* address, std::string* error) {
    addrinfo hints{};
    hints.ai_family = family;
    // With the socket type fixed, the resolver does not list each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // EAI_SYSTEM means the real reason is in errno; other codes have their own text from
    // gai_strerror.
    if (rc != 0 || found == nullptr) {
        *error = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        return false;
    }
    // Sized for the longest IPv6 text, which leaves room for an IPv4 one.
    char text[INET6_ADDRSTRLEN] = "";
    // With AF_UNSPEC the first result may be of either family, so the result's own family, not the
    // requested one, chooses how its address is read.
    if (found->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, text, sizeof(text));
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
    }
    // The list can go now, since text holds its own copy of the address.
    freeaddrinfo(found);
    *address = text;
    return true;
}

// Parses the command line into *options; returns an exit code to end with, or -1 to go on.
// *output is the --output path (empty: none); *family the address family -4 or -6 asked for.
int ParseArgs(int argc, char** argv, PeerOptions* options, bool* quiet, std::string* output, int* family) {
    // Values from 256 up cannot collide with the characters getopt_long returns for short options.
    // The order must match the rows of kLong, because the error branch finds a row as optopt -
    // kOptBind; a new option goes at the same place in both.
    enum {
        kOptBind = 256, kOptPort, kOptEcho, kOptDiscard, kOptLossIn, kOptLossOut, kOptSeed, kOptCloseAfter,
        kOptPrefixMagic, kOptWindow, kOptPcap, kOptAckPace, kOptResend, kOptKeepAlive, kOptSilence,
        kOptMaxSessions, kOptOutput, kOptExtensions,
    };
    // The first 18 rows follow the enum's order. The last four options return their short letter,
    // so --quiet and -q share one case. The row of zeros ends the table.
    static const option kLong[] = {
        {"bind", required_argument, nullptr, kOptBind},
        {"port", required_argument, nullptr, kOptPort},
        {"echo", no_argument, nullptr, kOptEcho},
        {"discard", no_argument, nullptr, kOptDiscard},
        {"loss-in", required_argument, nullptr, kOptLossIn},
        {"loss-out", required_argument, nullptr, kOptLossOut},
        {"seed", required_argument, nullptr, kOptSeed},
        {"close-after", required_argument, nullptr, kOptCloseAfter},
        {"prefix-magic", required_argument, nullptr, kOptPrefixMagic},
        {"window", required_argument, nullptr, kOptWindow},
        {"pcap", required_argument, nullptr, kOptPcap},
        {"ack-pace-ms", required_argument, nullptr, kOptAckPace},
        {"resend-ms", required_argument, nullptr, kOptResend},
        {"keepalive-ms", required_argument, nullptr, kOptKeepAlive},
        {"silence-ms", required_argument, nullptr, kOptSilence},
        {"max-sessions", required_argument, nullptr, kOptMaxSessions},
        {"output", required_argument, nullptr, kOptOutput},
        {"extensions", required_argument, nullptr, kOptExtensions},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below name the option
    int c = 0;
    // getopt_long stores the row of a matched long option here and leaves it alone for a short
    // one, which is why name is taken from it only for values from kOptBind up.
    int at = 0;
    // Options that exclude each other are refused, whichever comes last.
    bool sawEcho = false, sawDiscard = false, sawQuiet = false, sawVerbose = false;
    while ((c = getopt_long(argc, argv, "qvVh46", kLong, &at)) != -1) {
        const char* name = c >= kOptBind ? kLong[at].name : "";
        // Set by whichever check fails; the test after the switch then prints the hint and returns
        // 2, so no case needs an error exit of its own.
        bool bad = false;
        // After a refusal this returns 0 and the case still stores it, which does no harm because
        // bad ends the run before the options are used. The format %.10g prints a limit such as
        // 4294967295 in full, where plain %g would give 4.29497e+09.
        auto value = [&](double min, double max) {
            double v = 0;
            if (!ParseNumber(optarg, min, max, &v)) {
                fprintf(stderr, "rudp-peer: --%s needs a number from %.10g to %.10g, not '%s'\n", name, min, max, optarg);
                bad = true;
            }
            return v;
        };
        switch (c) {
        case kOptBind: options->bindAddress = optarg; break;
        // Limiting the value before the cast keeps it within uint16_t; a fraction is cut off, so
        // 80.9 becomes 80.
        case kOptPort: options->port = static_cast<uint16_t>(value(0, 65535)); break;
        case kOptEcho:
            sawEcho = true;
            options->echo = true;
            break;
        case kOptDiscard:
            sawDiscard = true;
            options->echo = false;
            break;
        case kOptOutput:
            // An empty path stands for "no --output" in the rest of the program, so --output= has
            // to be refused here or it would be ignored silently.
            if (optarg[0] == '\0') {
                fprintf(stderr, "rudp-peer: --output needs a file name, or - for standard output\n");
                bad = true;
            }
            *output = optarg;
            break;
        case kOptLossIn: options->lossIn = value(0, 1); break;
        case kOptLossOut: options->lossOut = value(0, 1); break;
        // 4294967295 is the largest uint32_t and a double holds it exactly, so any accepted value
        // can be cast without overflow.
        case kOptSeed: options->seed = static_cast<uint32_t>(value(0, 4294967295.0)); break;
        case kOptCloseAfter: options->closeAfter = static_cast<uint32_t>(value(0, 4294967295.0)); break;
        case kOptWindow: options->sendWindow = static_cast<uint32_t>(value(0, 1e7)); break;
        case kOptPcap: options->pcapPath = optarg; break;
        case kOptExtensions:
            if (!rudp_example::ParseExtensions(optarg, &options->extensions)) {
                fprintf(stderr,
                        "rudp-peer: --extensions needs all, none, a list of window,packing,timers or a number from 0 "
                        "to 7, not '%s'\n",
                        optarg);
                bad = true;
            }
            break;
        case kOptAckPace: options->ackPaceMs = static_cast<uint32_t>(value(0, 2147483647.0)); break;
        case kOptResend: options->resendMs = static_cast<uint32_t>(value(0, 2147483647.0)); break;
        // Here and for --silence-ms the least value is 1, while the pacing and resend intervals
        // above also accept 0.
        case kOptKeepAlive: options->keepAliveMs = static_cast<uint32_t>(value(1, 2147483647.0)); break;
        case kOptSilence: options->silenceMs = static_cast<uint32_t>(value(1, 2147483647.0)); break;
        case kOptMaxSessions: options->maxSessions = static_cast<size_t>(value(1, 1e7)); break;
        // Parsed apart from the other numbers because it is hexadecimal; strtoul accepts it with
        // or without 0x.
        case kOptPrefixMagic: {
            char* end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so an older error
            // would otherwise be taken for this one.
            errno = 0;
            unsigned long v = strtoul(optarg, &end, 16);
            // strtoul accepts a minus sign and wraps the result, so a leading one is refused
            // explicitly. The upper limit matters where unsigned long has 64 bits: 123456789 in
            // hexadecimal has nine digits, converts without error and still does not fit 32 bits.
            if (end == optarg || *end != '\0' || errno != 0 || optarg[0] == '-' || v > 0xFFFFFFFFul) {
                fprintf(stderr, "rudp-peer: --prefix-magic needs a 32-bit hexadecimal word, not '%s'\n", optarg);
                bad = true;
            }
            options->prefix = true;
            options->prefixMagic = static_cast<uint32_t>(v);
            break;
        }
        // Verbosity is 0 by default already; what this option adds is the quiet flag, with which
        // main leaves out the closing message and the final counters.
        case 'q':
            sawQuiet = true;
            *quiet = true;
            options->verbosity = 0;
            break;
        case 'v':
            sawVerbose = true;
            *quiet = false;
            options->verbosity = 1;
            break;
        // Unlike the two pairs checked after the loop, -4 and -6 may both be given; the last one
        // counts.
        case '4': *family = AF_INET; break;
        case '6': *family = AF_INET6; break;
        // This and --help return at once: options further right are not looked at, while a bad one
        // further left has already ended the run with 2.
        case 'V': printf("rudp-peer %s\n", RUDP_VERSION_STRING); return 0;
        case 'h': Usage(stdout); return 0;
        default:  // '?': unknown, ambiguous, or a value missing or not wanted
            // For a long option with a missing or unwanted value, optopt holds that option's own
            // number. For example, --window without a value gives 265, and 265 - 256 is row 9 of
            // kLong, which says that a value is required.
            if (optopt >= kOptBind) {
                const bool wantsValue = kLong[optopt - kOptBind].has_arg == required_argument;
                fprintf(stderr, "rudp-peer: %s %s\n", argv[optind - 1], wantsValue ? "needs a value" : "takes no value");
            } else if (optopt != 0 && strchr("qvVh46", optopt) == nullptr) {
                fprintf(stderr, "rudp-peer: unknown option -%c\n", optopt);
            } else {
                // An unknown or ambiguous long name leaves optopt at 0, and --quiet=1 leaves it at
                // 'q', a known letter; both end up here, hence the double wording. The argument
                // just scanned is the one before optind.
                fprintf(stderr, "rudp-peer: unknown option, or a value where none belongs: %s\n", argv[optind - 1]);
            }
            bad = true;
            break;
        }
        if (bad) {
            fprintf(stderr, "rudp-peer --help lists the options\n");
            return 2;
        }
    }
    // Checked after the loop, when both halves of a pair have been seen. If both pairs clash, the
    // message names the echo one.
    const char* conflict = sawEcho && sawDiscard      ? "--echo and --discard"
                           : sawQuiet && sawVerbose ? "--quiet and --verbose"
                                                    : nullptr;
    if (conflict != nullptr) {
        fprintf(stderr, "rudp-peer: %s exclude each other\n", conflict);
        fprintf(stderr, "rudp-peer --help lists the options\n");
        return 2;
    }
    // A copy of the messages is what --output is for: no echo unless asked for too.
    if (!output->empty() && !sawEcho) options->echo = false;
    // GNU getopt_long moves plain arguments behind the options, so the first of them is at optind
    // even if it was typed before an option.
    if (optind < argc) {
        fprintf(stderr, "rudp-peer: takes no arguments besides options, not '%s'\n", argv[optind]);
        fprintf(stderr, "rudp-peer --help lists the options\n");
        return 2;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    PeerOptions options;
    bool quiet = false;
    options.verbosity = 0;
    std::string outputPath;
    int family = AF_UNSPEC;
    const int done = ParseArgs(argc, argv, &options, &quiet, &outputPath, &family);
    // Zero and above are exit codes, from --help, --version or an error; -1 means carry on.
    if (done >= 0) return done;
    // With the messages on standard output, every line of the peer's own goes to stderr.
    const bool toStdout = outputPath == "-";
    FILE* lines = toStdout ? stderr : stdout;
    if (toStdout) options.log = stderr;
    std::string address;
    std::string error;
    if (!Resolve(options.bindAddress, family, &address, &error)) {
        fprintf(stderr, "rudp-peer: cannot resolve %s: %s\n", options.bindAddress.c_str(), error.c_str());
        return 1;
    }
    // From here on the address is numeric, so the listening line shows what HOST resolved to, and
    // a colon in it is enough to recognise IPv6.
    options.bindAddress = address;

    // Installed before the peer starts and before the listening line is printed, so a script that
    // sends SIGINT on seeing that line gets the orderly close. A signal that arrives earlier stays
    // counted until the loop looks.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    // A reader that closes the pipe then causes a write error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    FILE* output = nullptr;
    if (toStdout) {
        output = stdout;
    } else if (!outputPath.empty()) {
        // An existing file is emptied here, before the peer starts.
        output = fopen(outputPath.c_str(), "wb");
        if (output == nullptr) {
            fprintf(stderr, "rudp-peer: cannot write %s: %s\n", outputPath.c_str(), strerror(errno));
            return 1;
        }
    }
    options.output = output;

    CRudpPeer peer(options);
    if (!peer.Start(&error)) {
        fprintf(stderr, "rudp-peer: %s\n", error.c_str());
        // Standard output is not opened here, so it is not closed here either; the same test
        // guards the close at the end.
        if (output != nullptr && output != stdout) fclose(output);
        return 1;
    }
    // ParseArgs has already settled echo, so --output f alone reads "discard, output to f", and
    // with --echo it reads "echo, output to f".
    const std::string mode = std::string(options.echo ? "echo" : "discard") +
                             (output == nullptr ? "" : ", output to " + (toStdout ? std::string("stdout") : outputPath));
    // An IPv6 address in brackets, so that the port stands apart: "[::1]:4000".
    const bool six = options.bindAddress.find(':') != std::string::npos;
    // The port is asked of the peer, not taken from the options, because with --port 0 the number
    // is known only after the bind.
    fprintf(lines, "rudp-peer listening on %s%s%s:%u (%s)\n", six ? "[" : "", options.bindAddress.c_str(), six ? "]" : "",
            peer.Port(), mode.c_str());
    // Into a pipe or file stdout is fully buffered, and a script waiting for this line would not
    // see it without the flush.
    fflush(lines);

    // The peer works on its own thread; this one waits for a signal.
    bool closing = false;
    unsigned waitedMs = 0;
    // One second more than the close give-up time, so sessions can reach their own limit first.
    // With closeGiveUpMs at 5000 the limit is 6000, and the loop stops once waitedMs reaches 6020,
    // after 301 sleeps of 20 ms.
    const unsigned closeLimitMs = options.closeGiveUpMs + 1000;
    // SIGTERM or a second SIGINT ends the wait whatever state the closes are in. If two SIGINTs
    // are counted before a pass begins, CloseAll is not called at all.
    while (!g_terminate && g_interrupts < 2) {
        // The closing flag makes this run once, although g_interrupts stays at 1 on later passes.
        if (g_interrupts == 1 && !closing) {
            closing = true;
            if (!quiet) fprintf(stderr, "rudp-peer: closing %zu session(s)\n", peer.SessionCount());
            peer.CloseAll();
            usleep(50 * 1000);  // let the peer's thread start the closes
        }
        if (closing) {
            if (peer.SessionCount() == 0 || waitedMs > closeLimitMs) break;
            waitedMs += 20;
        }
        usleep(20 * 1000);
    }
    // Stop comes before the counters are read and the output file is closed, because the peer's
    // thread works with both.
    peer.Stop();

    const PeerCounters c = peer.Counters();
    int exitCode = 0;
    bool writeFailed = c.outputErrors != 0;
    // fclose writes out what is still buffered, so a full disk may show up only here; it makes the
    // exit code 1 just as a failed message does.
    if (output != nullptr && output != stdout && fclose(output) != 0) writeFailed = true;
    if (writeFailed) {
        fprintf(stderr, "rudp-peer: %llu message(s) could not be written to %s\n",
                static_cast<unsigned long long>(c.outputErrors), toStdout ? "standard output" : outputPath.c_str());
        exitCode = 1;
    }
    if (!quiet) {
        // The summary goes to stderr, which keeps it out of messages written to standard output.
        // The casts make each counter match %llu whatever its integer type.
        fprintf(stderr,
                "rudp-peer: %llu sessions, %llu messages in (%llu bytes), %llu echoed; datagrams %llu in, "
                "%llu out, %llu ignored, %llu/%llu lost in/out by simulation, %llu fragments resent\n",
                static_cast<unsigned long long>(c.sessionsOpened), static_cast<unsigned long long>(c.messagesIn),
                static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.messagesEchoed),
                static_cast<unsigned long long>(c.datagramsIn), static_cast<unsigned long long>(c.datagramsOut),
                static_cast<unsigned long long>(c.ignored), static_cast<unsigned long long>(c.lostIn),
                static_cast<unsigned long long>(c.lostOut), static_cast<unsigned long long>(c.fragmentsResent));
    }
    return exitCode;
}
