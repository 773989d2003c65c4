// rudp-bench: what a message costs through the library on loopback, next to what the
// machine itself allows. What every part of the benchmark shares: the rows and how a
// case is measured, the settings, small socket helpers, and the cases themselves.
//
// One run measures, in this order (main.cpp):
//   - limits with plain UDP sockets (limits.cpp);
//   - TCP request and answer (tcp.cpp);
//   - ENet reliable packets, when the benchmark was built with it (enet.cpp);
//   - the library against the reference peer run as a child process, so that
//     getrusage(RUSAGE_SELF) counts the library's threads (and this program's) only
//     (library.cpp, library_session.cpp);
// and then prints the table or JSON (report.cpp).
#ifndef RUDP_BENCH_H
#define RUDP_BENCH_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rudp_bench {

// ---------------------------------------------------------------------------------------
// Time, CPU and text (measure.cpp)

double Now();
void SleepSeconds(double s);
// who: RUSAGE_SELF (every thread of the process) or RUSAGE_THREAD (the caller only).
double CpuSeconds(int who);

inline constexpr size_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};
inline constexpr size_t kRecvSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};
inline constexpr size_t kFragment = 1320;        // largest fragment of a message
inline constexpr size_t kFragmentPacket = 1368;  // a PACK_DATA carrying a full fragment
inline constexpr size_t kAnswerPacket = 36;      // a PACK_ACK listing one fragment
inline constexpr size_t kPingSize = 64;
// The posted-messages rows: this many 64-byte messages queued back to back, then flushed.
inline constexpr int kPostedMessages = 10000;
inline constexpr const char* kPostedRow = "rudp PostData 10,000 x 64 B, then Flush";
inline constexpr const char* kEnetPostedRow = "ENet 10,000 x 64 B reliable, then all acknowledged";

size_t Fragments(size_t size);
std::string SizeText(size_t size);
std::string TimeText(double s);
void Progress(const std::string& what);

// ---------------------------------------------------------------------------------------
// Settings

// How long one case runs: at least minCount messages and minTime seconds, at most
// maxTime seconds (whatever the count) or maxCount messages; warmup messages first.
struct Budget {
    double minTime;
    int minCount;
    double maxTime;
    int maxCount;
    int warmup;
};

struct Settings {
    bool quick = false;
    bool json = false;
    bool skipTcp = false;
    bool skipEnet = false;
    bool skipScale = false;
    bool skipOutgoing = false; // the outgoing sessions of one server object (outgoing.cpp)
    bool skipLoss = false;
    bool skipServer = false;
    bool skipFlood = false;
    bool skipPath = false;     // the paths with a bottleneck (path.cpp)
    bool skipPathTcp = false;  // their rows through TUN devices, TCP among them (path_tcp.cpp)
    bool skipConnects = false; // the server's connect-flood row
    bool skipExtended = false; // the extended group, legacy and extended sessions beside ENet (extended.cpp)
    bool skipLimits = false;   // --only: the UDP limit rows
    bool skipLibrary = false;  // --only: the library's send, receive and session rows
    bool exchangeRows = false; // --only exchange: the interleaved 64-byte rows alone
    bool enetRows = true;      // the ENet rows of the plain group (--only without enet: off)
    int cores = 0;             // --cores: pinned to the first this many allowed cores (0: not pinned)
    std::string peerPath = RUDP_BENCH_PEER_PATH;

    Budget limit{1.0, 200, 3.0, 200000, 20};
    Budget stream{1.0, 50, 4.0, 200000, 5};   // TCP
    Budget message{2.0, 20, 6.0, 100000, 2};  // library and ENet
    Budget paused{2.0, 20, 8.0, 100000, 1};   // library with 50 ms pauses
    // Connect, Close and the first message of a fresh session. The count is capped
    // because the peer keeps every closed session for 10 s and takes at most 4096.
    Budget exchange{2.0, 20, 6.0, 1000, 2};
    double cpuWindow = 2.0;  // blocked and idle rows

    void Quick() {
        quick = true;
        limit = Budget{0.2, 100, 1.0, 100000, 10};
        stream = Budget{0.25, 20, 1.0, 100000, 3};
        message = Budget{0.4, 10, 1.5, 100000, 1};
        paused = Budget{0.4, 10, 2.0, 100000, 1};
        exchange = Budget{0.4, 10, 1.5, 300, 1};
        cpuWindow = 1.0;
    }
};

// ---------------------------------------------------------------------------------------
// Rows and measuring (measure.cpp)

struct Row {
    std::string group;  // limit, tcp, enet, rudp
    std::string name;
    size_t size = 0;
    std::vector<double> samples;  // seconds per message
    double cpu = 0;               // CPU seconds over the measured messages
    std::string cpuScope;         // whose CPU: "process" or "client thread"
    double corePercent = -1;      // rows that measure only the share of one core
    int lost = 0;                 // bursts whose answer never came (retried)
    // Compared with a raw UDP round trip taken right before each of its messages, in the
    // same case (Measure does it): x ping is the median over the medians of the two.
    bool pingRatio = false;
    std::vector<double> pingSamples;  // those round trips, seconds
    std::string enetPeer;         // name of the ENet row it is compared with (same size and condition)
    std::string condition;        // what the link does (the loss rows: "1 % loss each way")
    double aggregateMBps = 0;     // rows of many senders at once: what all of them moved per second
    std::string note;
    std::string error;
    bool skipped = false;

    // Filled by Finish.
    double median = 0, p99 = 0, mbps = 0, cpuPerMsg = 0;
    double xLimit = 0, xPing = 0, xEnet = 0;  // 0: not applicable
};

Row MakeRow(const std::string& group, const std::string& name, size_t size, const std::string& cpuScope,
            const std::string& note);
// One row per message size.
std::vector<Row> RowsPerSize(const std::string& group, const std::string& name, const std::string& note);
// Marks every row of a case as failed and hands it on.
void FailRows(std::vector<Row>& mine, std::vector<Row>& rows, const std::string& why);

// q = 0.5: the median; otherwise by nearest rank.
double Percentile(std::vector<double> v, double q);
void Finish(Row& r);

// One message of a case: stores its time in *sample; false with *error set on failure.
using Once = std::function<bool(double* sample, std::string* error)>;

// Runs warm-up messages and then the measured ones within the budget. CPU is taken with
// getrusage(cpuWho) over the measured messages, less what cpuLess (CPU seconds of some
// part of the process that is not measured, such as a relay thread) grew by meanwhile.
// A row with pingRatio takes a raw UDP round trip to an echo thread of this process
// before each measured message (row.pingSamples); its CPU is not counted in the row's.
void Measure(Row& row, const Budget& b, int cpuWho, const Once& once,
             const std::function<double()>& cpuLess = nullptr);

// Measures the rows of one connection in turn and hands each on; once a message has
// set broken, the rows after it fail unmeasured.
void MeasureOnOneConnection(std::vector<Row>& mine, std::vector<Row>& rows, const bool& broken,
                            const std::function<void(Row&)>& measure);

// ---------------------------------------------------------------------------------------
// Sockets (sockets.cpp)

sockaddr_in Loopback(uint16_t port);
uint16_t LocalPort(int fd);
// Socket buffers of the given size, or as large as the system allows.
void SetBuffers(int fd, int bytes);
void SetRecvTimeout(int fd, double seconds);
// Words of the benchmark's own datagrams, in host order.
void PutWord(char* p, uint32_t v);
uint32_t GetWord(const char* p);

// ---------------------------------------------------------------------------------------
// The cases: each appends its rows, in the order printed.

void RunUdpLimits(const Settings& cfg, std::vector<Row>& rows);       // limits.cpp
// The lossy relay's own limit: batched bursts of each size through it without loss.
void RunRelayLimit(const Settings& cfg, const std::vector<size_t>& sizes, std::vector<Row>& rows);  // limits.cpp
void RunTcp(const Settings& cfg, std::vector<Row>& rows);             // tcp.cpp
void RunEnet(const Settings& cfg, std::vector<Row>& rows);            // enet.cpp
struct RelayDirection;
// The ENet rows `mine` within the budget, through a lossy relay dropping as *relayed
// says each way (null: directly); appended to rows.
void RunEnetRows(const Settings& cfg, const Budget& budget, const RelayDirection* relayed, std::vector<Row>& mine,
                 std::vector<Row>& rows);                              // enet.cpp
// ENet under the scale cases: for each count, that many client hosts on threads of their
// own send messages of messageSize back to back to one server host for the window.
void RunEnetScale(const Settings& cfg, const std::vector<int>& counts, size_t messageSize, std::vector<Row>& mine,
                  std::vector<Row>& rows, bool largeBuffers);            // enet.cpp
// ENet's counterpart of the posted-messages row: kPostedMessages reliable packets of 64 B
// queued on one peer, then serviced until every one is acknowledged; the server host
// discards them.
void RunEnetPosted(const Settings& cfg, std::vector<Row>& rows);  // enet.cpp
std::string EnetVersion();                                            // "not built in" without it
void RunLibrarySend(const Settings& cfg, std::vector<Row>& rows);     // library.cpp
void RunLibraryReceive(const Settings& cfg, std::vector<Row>& rows);  // library.cpp
void RunLibrarySession(const Settings& cfg, std::vector<Row>& rows);  // library_session.cpp
void RunScaleRows(const Settings& cfg, std::vector<Row>& rows);       // scale.cpp
// n client sessions of one CRudpServer (its Connect) on one loop against ENet's one host.
void RunOutgoingRows(const Settings& cfg, std::vector<Row>& rows);    // outgoing.cpp
void RunLossRows(const Settings& cfg, std::vector<Row>& rows);        // loss.cpp
void RunServerRows(const Settings& cfg, std::vector<Row>& rows);      // server_rows.cpp
// The ENet server of the server rows: rudp-bench --serve-enet PEERS, until SIGTERM.
int ServeEnet(int peers);                                             // server_rows.cpp
void RunFloodRows(const Settings& cfg, std::vector<Row>& rows);       // flood.cpp
void RunConnectFloodRows(const Settings& cfg, std::vector<Row>& rows); // connect_flood.cpp
void RunExchangeRows(const Settings& cfg, std::vector<Row>& rows);    // exchange.cpp
void RunPathRows(const Settings& cfg, std::vector<Row>& rows);        // path.cpp
// The path group's rows through TUN devices between two network namespaces: the emulator
// alone, TCP alone, and the library and ENet each against one TCP flow (path_tcp.cpp).
void RunTunPathRows(const Settings& cfg, std::vector<Row>& rows);     // path_tcp.cpp
// rudp-bench --tun-role ROLE ARGS: one flow of those rows, run inside a namespace.
int RunTunRole(int argc, char** argv);                                // path_tcp.cpp
// The extended group: each row as a legacy session and asking for every extension,
// beside ENet doing the same work.
void RunExtendedRows(const Settings& cfg, std::vector<Row>& rows);    // extended.cpp

// ---------------------------------------------------------------------------------------
// Report (report.cpp)

// Fills x limit and x ping from the limit rows of the same run.
void Ratios(std::vector<Row>& rows);
void PrintTable(const Settings& cfg, const std::vector<Row>& rows, const std::string& header);
void PrintJson(const Settings& cfg, const std::vector<Row>& rows, const std::string& header, double seconds);

}  // namespace rudp_bench

#endif  // RUDP_BENCH_H
