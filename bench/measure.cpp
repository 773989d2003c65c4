// The measuring core: time, CPU, the rows and how one case is run.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench.h"

namespace rudp_bench {

// Times operations one at a time and turns the samples into the figures of a row. Measure calls
// the given operation until its budget is used up, collecting one duration per call and the CPU
// spent over the loop; Finish later derives median, p99, throughput and CPU per message from them.
// Rows marked with pingRatio get a raw UDP round trip before each operation, from one echo partner
// shared by the whole run. A failure is written into the row instead of ending the program, so the
// other rows still run.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// User plus system time. With RUSAGE_THREAD the figure is that of the calling thread, so both
// readings of a difference must then be taken on the same thread.
double CpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Rounds up: kFragment bytes make one fragment, one byte more makes two, and an empty message
// makes none.
size_t Fragments(size_t size) { return (size + kFragment - 1) / kFragment; }

// Uses a larger unit only when it divides evenly: 2048 gives "2 KB", but 1536 stays "1536 B".
std::string SizeText(size_t size) {
    if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) return std::to_string(size / (1024 * 1024)) + " MB";
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KB";
    return std::to_string(size) + " B";
}

std::string TimeText(double s) {
    char b[32];
    if (s < 1e-3)
        snprintf(b, sizeof(b), "%.1f us", s * 1e6);
    else if (s < 1.0)
        snprintf(b, sizeof(b), "%.2f ms", s * 1e3);
    else
        snprintf(b, sizeof(b), "%.2f s", s);
    return b;
}

Row MakeRow(const std::string& group, const std::string& name, size_t size, const std::string& cpuScope,
            const std::string& note) {
    Row r;
    r.group = group;
    r.name = name;
    r.size = size;
    r.cpuScope = cpuScope;
    r.note = note;
    return r;
}

std::vector<Row> RowsPerSize(const std::string& group, const std::string& name, const std::string& note) {
    std::vector<Row> v;
    for (size_t size : kSizes) v.push_back(MakeRow(group, name, size, "client thread", note));
    return v;
}

// Appends the rows even though they have no samples, so a case that could not start still shows up
// with its reason.
void FailRows(std::vector<Row>& mine, std::vector<Row>& rows, const std::string& why) {
    for (Row& r : mine) {
        r.error = why;
        rows.push_back(r);
    }
}

// Takes the samples by value, so sorting leaves the caller's order alone. The median averages the
// two middle values of an even count: 1, 2, 3, 4 gives 2.5. Other quantiles use the nearest rank:
// for 150 samples and q = 0.99 the rank is ceil(148.5) = 149, so v[148]. With fewer than 100
// samples the p99 is simply the largest.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    if (q == 0.5) {
        const size_t n = v.size();
        return n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    if (rank == 0) rank = 1;
    return v[rank - 1];
}

void Finish(Row& r) {
    if (r.samples.empty()) return;
    r.median = Percentile(r.samples, 0.5);
    r.p99 = Percentile(r.samples, 0.99);
    // Megabytes of 10^6 bytes per second, from the median: 1048576 bytes in 0.01 s give about
    // 104.9. Rows without a size keep their value.
    if (r.size > 0 && r.median > 0) r.mbps = static_cast<double>(r.size) / r.median / 1e6;
    r.cpuPerMsg = r.cpu / static_cast<double>(r.samples.size());
}

namespace {

// The raw round trip that rows with pingRatio stand beside: 64 bytes to an echo thread
// with blocking receives and back, as the limit row's ping-pong, started on first use
// and kept for the run.
class CPingPartner {
public:
    CPingPartner() {
        m_echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        // Any failure during setup returns with m_ok still false and no thread started; RoundTrip
        // then reports failure, and the destructor closes whichever sockets were opened.
        if (m_echo < 0 || m_client < 0 || bind(m_echo, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        sockaddr_in to = Loopback(LocalPort(m_echo));
        if (connect(m_client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return;
        SetRecvTimeout(m_echo, 0.2);  // only so that the thread sees the stop flag
        SetRecvTimeout(m_client, 1.0);
        m_thread = std::thread([this] {
            char buf[256];
            while (!m_stop.load()) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                const ssize_t n = recvfrom(m_echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n > 0)
                    (void)sendto(m_echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
        m_ok = true;
    }
    ~CPingPartner() {
        m_stop = true;
        // The thread must have ended before its socket is closed. It notices the flag when its
        // receive returns, at the latest after the 0.2 s timeout.
        if (m_thread.joinable()) m_thread.join();
        if (m_echo >= 0) close(m_echo);
        if (m_client >= 0) close(m_client);
    }
    // One round trip; false when the echo did not come within a second.
    bool RoundTrip(double* seconds) {
        if (!m_ok) return false;
        char out[kPingSize] = {};
        const uint32_t id = ++m_next;
        PutWord(out, id);
        const double t0 = Now();
        if (send(m_client, out, sizeof(out), 0) != static_cast<ssize_t>(sizeof(out))) return false;
        char back[kPingSize];
        for (;;) {
            const ssize_t n = recv(m_client, back, sizeof(back), 0);
            if (n < 0) return false;
            // A late echo of an earlier ping carries another number and is passed over, so it
            // cannot be taken for the answer to this one.
            if (n >= 4 && GetWord(back) == id) break;
        }
        *seconds = Now() - t0;
        return true;
    }

private:
    int m_echo = -1;
    int m_client = -1;
    bool m_ok = false;
    uint32_t m_next = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

CPingPartner& PingPartner() {
    // Built on the first call, so a run without pingRatio rows has no echo thread beside its
    // measurements.
    static CPingPartner partner;
    return partner;
}

}  // namespace

void Measure(Row& row, const Budget& b, int cpuWho, const Once& once, const std::function<double()>& cpuLess) {
    for (int i = 0; i < b.warmup; ++i) {
        double s = 0;
        std::string error;
        if (!once(&s, &error)) {
            row.error = error + " (warm-up)";
            return;
        }
    }
    // The baselines are read after the warm-up, so its CPU does not count. cpuLess, if given,
    // returns a running total of CPU that is not the row's own; its growth over the loop is
    // subtracted at the end.
    const double cpu0 = CpuSeconds(cpuWho);
    const double less0 = cpuLess ? cpuLess() : 0.0;
    double pingCpu = 0;
    const double t0 = Now();
    for (;;) {
        double s = 0;
        std::string error;
        if (row.pingRatio) {
            const double c0 = CpuSeconds(cpuWho);
            double rtt = 0;
            if (!PingPartner().RoundTrip(&rtt)) {
                row.error = "interleaved ping lost at message " + std::to_string(row.samples.size() + 1);
                break;
            }
            // Sums the CPU of the pings, to be taken off the row's total; their time still counts
            // towards the budget.
            pingCpu += CpuSeconds(cpuWho) - c0;
            row.pingSamples.push_back(rtt);
        }
        if (!once(&s, &error)) {
            row.error = error + " at message " + std::to_string(row.samples.size() + 1);
            break;
        }
        row.samples.push_back(s);
        const int n = static_cast<int>(row.samples.size());
        const double elapsed = Now() - t0;
        // maxCount or maxTime ends the loop alone, the two minimums only together. With minCount
        // 20, minTime 1 s and maxTime 10 s, 20 samples after 0.4 s go on, while 8 samples after 10
        // s stop and get the note below. The check follows a completed call, so a long operation
        // can run past maxTime.
        if (n >= b.maxCount || elapsed >= b.maxTime || (n >= b.minCount && elapsed >= b.minTime)) break;
    }
    row.cpu = CpuSeconds(cpuWho) - cpu0 - pingCpu;
    if (cpuLess) row.cpu -= cpuLess() - less0;
    if (!row.samples.empty() && static_cast<int>(row.samples.size()) < b.minCount && row.error.empty()) {
        char cap[64];
        snprintf(cap, sizeof(cap), "n below %d: %g s cap", b.minCount, b.maxTime);
        row.note = row.note.empty() ? std::string(cap) : std::string(cap) + "; " + row.note;
    }
}

// broken is a reference, read again before each row: measure has to set that same variable when
// the connection is lost. The remaining rows then get an error without being tried, but are still
// appended.
void MeasureOnOneConnection(std::vector<Row>& mine, std::vector<Row>& rows, const bool& broken,
                            const std::function<void(Row&)>& measure) {
    for (Row& r : mine) {
        if (broken)
            r.error = "connection lost in an earlier case";
        else
            measure(r);
        rows.push_back(r);
    }
}

void Progress(const std::string& what) {
    fprintf(stderr, "rudp-bench: %s\n", what.c_str());
    fflush(stderr);
}

}  // namespace rudp_bench
