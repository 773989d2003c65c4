// The measuring core: time, CPU, the rows and how one case is run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench.h"

namespace rudp_bench {

// Seconds on a clock that never jumps back. Its zero point is arbitrary, so only differences
// between two calls mean anything.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// User plus system time since the start of whatever who names: RUSAGE_SELF for all threads of the
// process, RUSAGE_THREAD for the calling one.
double CpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Division rounded up: kFragment bytes give 1, one byte more gives 2, and 0 gives 0.
size_t Fragments(size_t size) { return (size + kFragment - 1) / kFragment; }

// Uses a larger unit only when it divides evenly, so nothing is rounded: 65536 is "64 KB", 1536
// stays "1536 B".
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

// Every row of the case still reaches the result, with the reason in place of figures.
void FailRows(std::vector<Row>& mine, std::vector<Row>& rows, const std::string& why) {
    for (Row& r : mine) {
        r.error = why;
        rows.push_back(r);
    }
}

// Takes the samples by value because it sorts them; the row keeps its order of measurement.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    if (q == 0.5) {
        const size_t n = v.size();
        // An even count averages the middle two: 1, 2, 3, 10 give 2.5.
        return n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
    // Nearest rank, counted from 1: with q = 0.99 and 50 samples, 49.5 rounds up to 50, the
    // largest sample. A q of 0 would give rank 0, which is raised to 1.
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    if (rank == 0) rank = 1;
    return v[rank - 1];
}

void Finish(Row& r) {
    if (r.samples.empty()) return;
    r.median = Percentile(r.samples, 0.5);
    r.p99 = Percentile(r.samples, 0.99);
    // Millions of bytes per second, from the median: 1048576 bytes in 10 ms give about 104.9.
    if (r.size > 0 && r.median > 0) r.mbps = static_cast<double>(r.size) / r.median / 1e6;
    r.cpuPerMsg = r.cpu / static_cast<double>(r.samples.size());
}

// Calls once until the budget is used up or it fails. Samples taken before a failure stay in the
// row beside the error. cpuLess may be empty; otherwise it returns a running total of CPU seconds
// that are not to be charged to the row.
void Measure(Row& row, const Budget& b, int cpuWho, const Once& once, const std::function<double()>& cpuLess) {
    for (int i = 0; i < b.warmup; ++i) {
        double s = 0;
        std::string error;
        if (!once(&s, &error)) {
            row.error = error + " (warm-up)";
            return;
        }
    }
    // The starting values are read after the warm-up, so connection set-up and first-use costs
    // stay out of the CPU figure.
    const double cpu0 = CpuSeconds(cpuWho);
    const double less0 = cpuLess ? cpuLess() : 0.0;
    const double t0 = Now();
    for (;;) {
        double s = 0;
        std::string error;
        if (!once(&s, &error)) {
            row.error = error + " at message " + std::to_string(row.samples.size() + 1);
            break;
        }
        row.samples.push_back(s);
        const int n = static_cast<int>(row.samples.size());
        const double elapsed = Now() - t0;
        // Either maximum ends the case alone, while the minimums have to be met together. Time is
        // checked between messages, so one slow message can run past maxTime.
        if (n >= b.maxCount || elapsed >= b.maxTime || (n >= b.minCount && elapsed >= b.minTime)) break;
    }
    row.cpu = CpuSeconds(cpuWho) - cpu0;
    if (cpuLess) row.cpu -= cpuLess() - less0;
    // Reached without an error only through one of the maximums. The remark goes in front of the
    // existing note.
    if (!row.samples.empty() && static_cast<int>(row.samples.size()) < b.minCount && row.error.empty()) {
        char cap[64];
        snprintf(cap, sizeof(cap), "n below %d: %g s cap", b.minCount, b.maxTime);
        row.note = row.note.empty() ? std::string(cap) : std::string(cap) + "; " + row.note;
    }
}

// broken is a reference to the caller's flag: when measure sets it during one row, the following
// rows see it and are marked without being run.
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
