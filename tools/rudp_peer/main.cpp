// rudp-peer: the server end of the protocol on the command line.
//
//   rudp-peer [--bind ADDR] [--port N] [--echo | --discard] [--loss-in P] [--loss-out P]
//             [--seed N] [--close-after N] [--prefix-magic HEX] [--window N] [--pcap FILE]
//             [--ack-pace-ms MS] [--resend-ms MS] [--keepalive-ms MS] [--silence-ms MS]
//             [--max-sessions N] [--quiet | --verbose] [--version]
//
// Prints "rudp-peer listening on ADDR:PORT" once the socket is bound. SIGINT closes every
// session with the close exchange and then exits; a second SIGINT, or SIGTERM, exits at once.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "peer.h"
#include "rudp.h"

namespace {

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminate = 0;

void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }
void OnTerminate(int) { g_terminate = 1; }

void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-peer [options]\n"
            "  --bind ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
            "  --port N            UDP port (default 0: an ephemeral port, printed)\n"
            "  --echo | --discard  send every complete message back (default), or drop it\n"
            "  --loss-in P         throw away this share (0..1) of arriving datagrams\n"
            "  --loss-out P        throw away this share (0..1) of outgoing datagrams\n"
            "  --seed N            seed of the simulated loss (default 1)\n"
            "  --close-after N     close each session after N messages (and their echoes)\n"
            "  --prefix-magic HEX  expect and write an 8-byte prefix (magic, length) on\n"
            "                      every datagram, as the event_procs example does\n"
            "  --window N          echo fragments sent ahead of acknowledgement (0: all)\n"
            "  --pcap FILE         record every datagram sent and received into FILE, a\n"
            "                      pcap capture (raw IPv4) for Wireshark or tshark; the\n"
            "                      dissector is tools/wireshark/rudp.lua\n"
            "  --ack-pace-ms MS    pacing of acknowledgements of arriving fragments (500)\n"
            "  --resend-ms MS      resend interval of unacknowledged echo fragments (500)\n"
            "  --keepalive-ms MS   keep-alive after this long without sending (10000)\n"
            "  --silence-ms MS     a session silent this long is dropped (30000)\n"
            "  --max-sessions N    sessions held at once, closed ones still lingering\n"
            "                      included (4096); a connect beyond them is ignored\n"
            "  --quiet | --verbose nothing but the listening line / one line per session event;\n"
            "                      a message is named by its number in the session, from 1\n"
            "  --version           print the version and exit\n"
            "SIGINT closes all sessions and exits; a second SIGINT or SIGTERM exits at once.\n");
}

bool ParseNumber(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    PeerOptions options;
    bool quiet = false;
    options.verbosity = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double min, double max) {
            double v = 0;
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], min, max, &v)) {
                fprintf(stderr, "rudp-peer: %s needs a number from %g to %g\n", a.c_str(), min, max);
                exit(2);
            }
            ++i;
            return v;
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            printf("rudp-peer %s\n", RUDP_VERSION_STRING);
            return 0;
        } else if (a == "--bind" && i + 1 < argc) {
            options.bindAddress = argv[++i];
        } else if (a == "--port") {
            options.port = static_cast<uint16_t>(value(0, 65535));
        } else if (a == "--echo") {
            options.echo = true;
        } else if (a == "--discard") {
            options.echo = false;
        } else if (a == "--loss-in") {
            options.lossIn = value(0, 1);
        } else if (a == "--loss-out") {
            options.lossOut = value(0, 1);
        } else if (a == "--seed") {
            options.seed = static_cast<uint32_t>(value(0, 4294967295.0));
        } else if (a == "--close-after") {
            options.closeAfter = static_cast<uint32_t>(value(0, 4294967295.0));
        } else if (a == "--window") {
            options.sendWindow = static_cast<uint32_t>(value(0, 1e7));
        } else if (a == "--pcap" && i + 1 < argc) {
            options.pcapPath = argv[++i];
        } else if (a == "--ack-pace-ms") {
            options.ackPaceMs = static_cast<uint32_t>(value(0, 2147483647.0));
        } else if (a == "--resend-ms") {
            options.resendMs = static_cast<uint32_t>(value(0, 2147483647.0));
        } else if (a == "--keepalive-ms") {
            options.keepAliveMs = static_cast<uint32_t>(value(1, 2147483647.0));
        } else if (a == "--silence-ms") {
            options.silenceMs = static_cast<uint32_t>(value(1, 2147483647.0));
        } else if (a == "--max-sessions") {
            options.maxSessions = static_cast<size_t>(value(1, 1e7));
        } else if (a == "--prefix-magic" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long v = strtoul(argv[++i], &end, 16);
            if (end == argv[i] || *end != '\0' || v > 0xFFFFFFFFul) {
                fprintf(stderr, "rudp-peer: --prefix-magic needs a 32-bit hexadecimal word\n");
                return 2;
            }
            options.prefix = true;
            options.prefixMagic = static_cast<uint32_t>(v);
        } else if (a == "--quiet") {
            quiet = true;
            options.verbosity = 0;
        } else if (a == "--verbose") {
            quiet = false;
            options.verbosity = 1;
        } else {
            fprintf(stderr, "rudp-peer: unknown or incomplete option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CRudpPeer peer(options);
    std::string error;
    if (!peer.Start(&error)) {
        fprintf(stderr, "rudp-peer: %s\n", error.c_str());
        return 1;
    }
    printf("rudp-peer listening on %s:%u (%s)\n", options.bindAddress.c_str(), peer.Port(),
           options.echo ? "echo" : "discard");
    fflush(stdout);

    // The peer works on its own thread; this one waits for a signal.
    bool closing = false;
    unsigned waitedMs = 0;
    const unsigned closeLimitMs = options.closeGiveUpMs + 1000;
    while (!g_terminate && g_interrupts < 2) {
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
    peer.Stop();

    const PeerCounters c = peer.Counters();
    if (!quiet) {
        fprintf(stderr,
                "rudp-peer: %llu sessions, %llu messages in (%llu bytes), %llu echoed; datagrams %llu in, "
                "%llu out, %llu ignored, %llu/%llu lost in/out by simulation, %llu fragments resent\n",
                static_cast<unsigned long long>(c.sessionsOpened), static_cast<unsigned long long>(c.messagesIn),
                static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.messagesEchoed),
                static_cast<unsigned long long>(c.datagramsIn), static_cast<unsigned long long>(c.datagramsOut),
                static_cast<unsigned long long>(c.ignored), static_cast<unsigned long long>(c.lostIn),
                static_cast<unsigned long long>(c.lostOut), static_cast<unsigned long long>(c.fragmentsResent));
    }
    return 0;
}
