// rudp-bench: what a message costs through the library on loopback, next to what the
// machine itself allows.
//
//   rudp-bench [--quick] [--json] [--skip tcp,enet,scale,outgoing,loss,server,flood,path,path-tcp,connects,extended]
//              [--only LIST]
//              [--cores N] [--peer PATH]
//
// Progress goes to standard error, the table (or JSON) to standard output.
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"

using namespace rudp_bench;

namespace {

// Turns the command line into a Settings object, pins the process if asked, then runs the chosen
// groups of rows one after another. Each group gets the same settings and the same vector of rows.
// Once the groups are through, Finish works out the figures of each row, Ratios goes over the
// whole set, and the result is printed as JSON or as a table. Two child roles are served before
// any option is read, because their arguments are not options of the benchmark. A bad option or a
// failed pinning ends the run with status 2 before anything is measured.
void Usage(FILE* out) {
    fprintf(out,
            "usage: rudp-bench [--quick] [--json] [--skip tcp,enet,scale,outgoing,loss,server,flood,path,path-tcp,\n"
            "                  connects,extended] [--only LIST] [--cores N] [--peer PATH]\n"
            "  --quick       about four minutes instead of about twelve\n"
            "  --json        machine-readable output instead of the table\n"
            "  --skip LIST   leave out rows: tcp, enet, scale, outgoing, loss, server, flood, path (path-tcp too),\n"
            "                path-tcp, connects, extended (comma-separated)\n"
            "  --only LIST   run only these: limits, tcp, enet, exchange, library, scale, outgoing, loss, server, flood,\n"
            "                path (path-tcp too), path-tcp, connects, extended (comma-separated)\n"
            "  --cores N     pin the benchmark and its peers to the first N cores it may use\n"
            "  --peer PATH   the rudp-peer binary (default: the one built with this program)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The ENet server of the server rows runs as a child: this program again.
    if (argc == 3 && std::string(argv[1]) == "--serve-enet") return ServeEnet(atoi(argv[2]));
    // The flows of the TUN rows run as children inside a network namespace: this program again.
    if (argc >= 3 && std::string(argv[1]) == "--tun-role") return RunTunRole(argc, argv);
    Settings cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            cfg.Quick();
        } else if (a == "--json") {
            cfg.json = true;
        } else if (a == "--skip" && i + 1 < argc) {
            // The commas around the list make the searches match whole words: "--skip path-tcp"
            // becomes ",path-tcp,", which holds neither ",path," nor ",tcp,". A word that names no
            // group has no effect. Each flag here is assigned, not added to, so a second --skip
            // replaces the choice of the first.
            const std::string list = std::string(",") + argv[++i] + ",";
            cfg.skipTcp = list.find(",tcp,") != std::string::npos;
            cfg.skipEnet = list.find(",enet,") != std::string::npos;
            cfg.skipScale = list.find(",scale,") != std::string::npos;
            cfg.skipOutgoing = list.find(",outgoing,") != std::string::npos;
            cfg.skipLoss = list.find(",loss,") != std::string::npos;
            cfg.skipServer = list.find(",server,") != std::string::npos;
            cfg.skipFlood = list.find(",flood,") != std::string::npos;
            cfg.skipPath = list.find(",path,") != std::string::npos;
            // The TUN rows belong to the path group, so skipping path skips them too, while
            // "path-tcp" alone leaves the relay's path rows in.
            cfg.skipPathTcp = cfg.skipPath || list.find(",path-tcp,") != std::string::npos;
            cfg.skipConnects = list.find(",connects,") != std::string::npos;
            cfg.skipExtended = list.find(",extended,") != std::string::npos;
        } else if (a == "--only" && i + 1 < argc) {
            const std::string list = std::string(",") + argv[++i] + ",";
            // Same whole-word match as for --skip, but inverted: a group not named is skipped.
            // With "--only path-tcp", skipPath becomes true while skipPathTcp and skipEnet become
            // false.
            const auto has = [&](const char* w) { return list.find(std::string(",") + w + ",") != std::string::npos; };
            cfg.skipLimits = !has("limits");
            cfg.skipTcp = !has("tcp");
            // The loss, scale, outgoing, server, path and extended groups hold ENet rows of their own.
            cfg.skipEnet = !has("enet") && !has("loss") && !has("scale") && !has("server") && !has("path") &&
                           !has("path-tcp") && !has("outgoing") && !has("extended");
            // Keeps ENet's own group apart from the ENet rows inside other groups. With "--only
            // loss", skipEnet is false, so the loss group may add its ENet rows, but enetRows is
            // false and RunEnet below is not called.
            cfg.enetRows = has("enet");
            cfg.exchangeRows = has("exchange");
            cfg.skipLibrary = !has("library");
            cfg.skipScale = !has("scale");
            cfg.skipOutgoing = !has("outgoing");
            cfg.skipLoss = !has("loss");
            cfg.skipServer = !has("server");
            cfg.skipFlood = !has("flood");
            cfg.skipPath = !has("path");
            cfg.skipPathTcp = !has("path") && !has("path-tcp");
            cfg.skipConnects = !has("connects");
            cfg.skipExtended = !has("extended");
        } else if (a == "--cores" && i + 1 < argc) {
            cfg.cores = atoi(argv[++i]);
        } else if (a == "--peer" && i + 1 < argc) {
            cfg.peerPath = argv[++i];
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            // An option that needs a value but stands last, such as a closing "--cores", fails its
            // i + 1 < argc test and ends up here as well.
            fprintf(stderr, "rudp-bench: unknown or incomplete option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // Writing to a pipe or socket whose other end has gone now fails with EPIPE instead of killing
    // the whole run.
    signal(SIGPIPE, SIG_IGN);
    // Only a warning, since rows that do not start the peer can still be measured.
    if (access(cfg.peerPath.c_str(), X_OK) != 0)
        fprintf(stderr, "rudp-bench: warning: %s is not executable; the library rows will fail\n",
                cfg.peerPath.c_str());

    std::string pinned = "not pinned";
    // A count of 0 or less leaves the affinity mask as it is, and the header then says "not
    // pinned".
    if (cfg.cores > 0) {
        // The first N cores of those this process may use; the peers inherit the mask.
        cpu_set_t allowed;
        cpu_set_t mine;
        CPU_ZERO(&mine);
        int taken = 0;
        pinned.clear();
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            // Walks the core numbers upwards and counts only the allowed ones. With cores 2, 3 and
            // 6 allowed and N = 2 it takes 2 and 3, and pinned reads "cores 2,3". With fewer than
            // N allowed it takes those there are.
            for (int c = 0; c < CPU_SETSIZE && taken < cfg.cores; ++c) {
                if (!CPU_ISSET(c, &allowed)) continue;
                CPU_SET(c, &mine);
                pinned += (taken++ == 0 ? "cores " : ",") + std::to_string(c);
            }
        }
        // taken is also 0 when the allowed mask could not be read. The mask is set on the calling
        // thread and inherited by threads and children created later, so this has to come before
        // the first group runs.
        if (taken == 0 || sched_setaffinity(0, sizeof(mine), &mine) != 0) {
            fprintf(stderr, "rudp-bench: cannot pin to %d cores\n", cfg.cores);
            return 2;
        }
    }

    const double start = Now();
    std::vector<Row> rows;
    if (!cfg.skipLimits) RunUdpLimits(cfg, rows);
    if (!cfg.skipTcp) RunTcp(cfg, rows);
    if (!cfg.skipEnet && cfg.enetRows) RunEnet(cfg, rows);
    // The exchange rows are part of the library group but can also be asked for alone: "--only
    // exchange" runs them without the send, receive and session rows below.
    if (!cfg.skipLibrary || cfg.exchangeRows) RunExchangeRows(cfg, rows);
    if (!cfg.skipLibrary) {
        RunLibrarySend(cfg, rows);
        RunLibraryReceive(cfg, rows);
        RunLibrarySession(cfg, rows);
        // Runs only when both the library and ENet's own group are wanted, so "--only enet" leaves
        // it out.
        if (!cfg.skipEnet && cfg.enetRows) RunEnetPosted(cfg, rows);
    }
    if (!cfg.skipScale) RunScaleRows(cfg, rows);
    if (!cfg.skipOutgoing) RunOutgoingRows(cfg, rows);
    if (!cfg.skipLoss) RunLossRows(cfg, rows);
    if (!cfg.skipServer) RunServerRows(cfg, rows);
    if (!cfg.skipFlood) RunFloodRows(cfg, rows);
    if (!cfg.skipPath) RunPathRows(cfg, rows);
    if (!cfg.skipPathTcp) RunTunPathRows(cfg, rows);
    if (!cfg.skipConnects) RunConnectFloodRows(cfg, rows);
    if (!cfg.skipExtended) RunExtendedRows(cfg, rows);
    // Fills in medians, percentiles and CPU per message from the raw samples. This comes before
    // Ratios, so that it gets finished rows.
    for (Row& r : rows) Finish(r);
    Ratios(rows);
    const double seconds = Now() - start;

    utsname un{};
    uname(&un);
    char when[32] = "";
    const time_t t = time(nullptr);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", localtime(&t));
    char header[400];
    // snprintf cuts the header at 399 characters if, for instance, the list of cores is very long.
    snprintf(header, sizeof(header), "rudp-bench %s: loopback 127.0.0.1, %u cores (%s), Linux %s, %s run, %.0f s, ENet %s",
             when, std::thread::hardware_concurrency(), pinned.c_str(), un.release, cfg.quick ? "quick" : "default",
             seconds, EnetVersion().c_str());
    if (cfg.json)
        PrintJson(cfg, rows, header, seconds);
    else
        PrintTable(cfg, rows, header);
    // Failed rows do not change the exit status; their reason is in the error field of the row.
    return 0;
}
