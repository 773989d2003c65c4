// The report: ratios to the limits of the same run, then the table or JSON on stdout.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"

namespace rudp_bench {

// Compares each measured row with reference rows of the same run and prints the result as a text
// table or as JSON. Ratios must run before either printer and after the medians and CPU times are
// filled in, because it writes the ratios and some notes into the rows in place. A ratio that is
// not above zero counts as absent: the table shows a dash for it and the JSON null.
void Ratios(std::vector<Row>& rows) {
    for (Row& r : rows) {
        if (r.median <= 0) continue;
        // Not for the rows of many senders (a message's time is not a burst's) nor the
        // interleaved ping (a limit itself).
        const bool ownLimit = r.group == "exchange" && r.name.rfind("UDP", 0) == 0;
        // Both names are tried in order and a later match overwrites an earlier one. A row of 80
        // us against a plain burst of 50 us and a batched one of 40 us gets 1.6 first and ends
        // with 2.0; without a batched row, 1.6 stays.
        if (r.group != "limit" && r.aggregateMBps <= 0 && !ownLimit) {
            // The batched burst where there is one: it leaves the way the library sends.
            for (const std::string name : {"UDP burst + answer", "UDP burst + answer, batched"})
                for (const Row& l : rows)
                    if (l.group == "limit" && l.name == name && l.size == r.size && l.median > 0)
                        r.xLimit = r.median / l.median;
        }
        // Only against round trips taken in the same case, beside each message: a ping of
        // another moment of the run saw other load.
        const double ping = Percentile(r.pingSamples, 0.5);
        if (r.pingRatio && ping > 0) r.xPing = r.median / ping;
        // Name, size and condition must all match. Both forms read the same way, above 1 meaning
        // slower than ENet: since throughput runs opposite to time, that division is turned round,
        // so 100 MB/s here against ENet's 200 gives 2.0.
        if (!r.enetPeer.empty()) {
            for (const Row& e : rows)
                if (e.name == r.enetPeer && e.size == r.size && e.condition == r.condition && e.median > 0) {
                    // Many senders at once: time per MB moved by all of them, not per message.
                    if (r.aggregateMBps > 0 && e.aggregateMBps > 0)
                        r.xEnet = e.aggregateMBps / r.aggregateMBps;
                    else
                        r.xEnet = r.median / e.median;
                }
        }
    }
    // The interleaved 64-byte exchange: against the ping of the same rounds, time and CPU.
    const Row* inter = nullptr;
    // The last matching row wins. The pointer leads into rows, so the vector must not grow or be
    // reordered while it is in use. The positive median makes it usable as a divisor below.
    for (const Row& r : rows)
        if (r.group == "exchange" && r.name.rfind("UDP", 0) == 0 && r.median > 0) inter = &r;
    for (Row& r : rows) {
        if (r.group != "exchange" || inter == nullptr || &r == inter || r.median <= 0) continue;
        // Replaces any ping ratio set in the first loop.
        r.xPing = r.median / inter->median;
        if (inter->cpuPerMsg > 0) {
            char b[96];
            // CPU times are in seconds, hence the 1e6: 6 us against a ping of 4 us reads "CPU
            // 1.50x the ping's (4.0 us)".
            snprintf(b, sizeof(b), "CPU %.2fx the ping's (%.1f us)", r.cpuPerMsg / inter->cpuPerMsg,
                     inter->cpuPerMsg * 1e6);
            r.note = r.note.empty() ? b : r.note + "; " + b;
        }
    }
}

namespace {

// fmt must take exactly one double. Text beyond 31 characters is cut.
std::string Fixed(double v, const char* fmt) {
    char b[32];
    snprintf(b, sizeof(b), fmt, v);
    return b;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast below matters where char is signed: bytes from 0x80 up would be negative
            // there and be taken for control characters.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            out += b;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v, bool present) {
    // JSON has no form for NaN or infinity, so they become null too. The present flag lets a
    // caller tell a value that was not measured from a real zero.
    if (!present || !std::isfinite(v)) return "null";
    char b[40];
    snprintf(b, sizeof(b), "%.9g", v);
    return b;
}

}  // namespace

// Each row takes the first layout that fits: skipped, share of a core, no samples, or full. The
// order matters, since a row with a core share is printed as such even when it has no samples. All
// layouts keep the header's column widths.
void PrintTable(const Settings& cfg, const std::vector<Row>& rows, const std::string& header) {
    printf("%s\n\n", header.c_str());
    printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s %8s  %s\n", "case", "size", "n", "median", "p99", "MB/s",
           "CPU/msg", "x limit", "x ping", "x ENet", "note");
    std::string group;
    for (const Row& r : rows) {
        // A blank line parts the groups, with none before the first. Only neighbouring rows are
        // compared, so rows of one group must stand together.
        if (r.group != group) {
            if (!group.empty()) printf("\n");
            group = r.group;
        }
        const std::string size = r.size == 0 ? "-" : SizeText(r.size);
        std::string note = r.note;
        // The error goes in front of the note, so what was noted before a failure still shows.
        if (!r.error.empty()) note = "FAILED: " + r.error + (note.empty() ? "" : "; " + note);
        if (r.skipped) {
            printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s %8s  skipped: %s\n", r.name.c_str(), size.c_str(), "-",
                   "-", "-", "-", "-", "-", "-", "-", note.c_str());
            continue;
        }
        // A negative value marks a row without a core share; zero is a valid result.
        if (r.corePercent >= 0) {
            printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s %8s  %s\n", r.name.c_str(), size.c_str(), "-", "-", "-",
                   "-", (Fixed(r.corePercent, "%.2f") + "% core").c_str(), "-", "-",
                   r.xEnet > 0 ? Fixed(r.xEnet, r.xEnet < 0.1 ? "%.2g" : "%.2f").c_str() : "-", note.c_str());
            continue;
        }
        if (r.samples.empty()) {
            printf("%-30s %6s %6s %10s %10s %9s %12s %8s %8s %8s  %s\n", r.name.c_str(), size.c_str(), "0", "-", "-",
                   "-", "-", "-", "-", "-", note.c_str());
            continue;
        }
        // Rows without a size have no MB/s. ENet ratios below 0.1 switch to two significant
        // digits: 0.0123 prints as 0.012, where two decimals would leave 0.01.
        printf("%-30s %6s %6zu %10s %10s %9s %12s %8s %8s %8s  %s\n", r.name.c_str(), size.c_str(), r.samples.size(),
               TimeText(r.median).c_str(), TimeText(r.p99).c_str(), r.size > 0 ? Fixed(r.mbps, "%.1f").c_str() : "-",
               TimeText(r.cpuPerMsg).c_str(), r.xLimit > 0 ? Fixed(r.xLimit, "%.2f").c_str() : "-",
               r.xPing > 0 ? Fixed(r.xPing, "%.2f").c_str() : "-", r.xEnet > 0 ? Fixed(r.xEnet, r.xEnet < 0.1 ? "%.2g" : "%.2f").c_str() : "-",
               note.c_str());
    }
    // The literals form one format string, so the arguments must follow its order: n, t, T and w
    // for each budget, then the session limit and the window. A new placeholder needs its argument
    // at the same position.
    printf(
        "\nmedian, p99: time per message (99th percentile by nearest rank). MB/s: size / median, 1 MB = 10^6 B.\n"
        "CPU/msg: getrusage over the measured messages / n; the library rows count the whole process\n"
        "(the library's worker and the calling thread; the peer is a child process), the others the\n"
        "client thread only (RUSAGE_THREAD); rows whose note says \"both ends\" add the peer's process\n"
        "(the library's) or count both hosts (ENet's). %% core: process CPU / wall time over the window.\n"
        "x limit: median / median of the UDP burst + answer, batched row of the same size; x ping: median / median\n"
        "of raw UDP round trips taken right before each of the row's messages (the exchange rows: the\n"
        "interleaved ping); x ENet: median / the ENet row of the same size and link, in the same run.\n"
        "%s run, each case: at least n messages and t seconds, at most T seconds (after w warm-up messages):\n"
        "  limits n=%d t=%g T=%g w=%d; TCP n=%d t=%g T=%g w=%d; ENet and library n=%d t=%g T=%g w=%d;\n"
        "  library with 50 ms pauses n=%d t=%g T=%g w=%d; Connect, Close, first SendData n=%d t=%g T=%g w=%d\n"
        "  (at most %d sessions); blocked window %g s; idle rows one keep-alive period (10 s).\n",
        cfg.quick ? "quick" : "default", cfg.limit.minCount, cfg.limit.minTime, cfg.limit.maxTime, cfg.limit.warmup,
        cfg.stream.minCount, cfg.stream.minTime, cfg.stream.maxTime, cfg.stream.warmup, cfg.message.minCount,
        cfg.message.minTime, cfg.message.maxTime, cfg.message.warmup, cfg.paused.minCount, cfg.paused.minTime,
        cfg.paused.maxTime, cfg.paused.warmup, cfg.exchange.minCount, cfg.exchange.minTime, cfg.exchange.maxTime,
        cfg.exchange.warmup, cfg.exchange.maxCount, cfg.cpuWindow);
}

// Unlike the table, every row gets the same keys whatever its state, and times stay in plain
// seconds.
void PrintJson(const Settings& cfg, const std::vector<Row>& rows, const std::string& header, double seconds) {
    printf("{\n  \"header\": %s,\n  \"quick\": %s,\n  \"seconds\": %.1f,\n  \"rows\": [\n", JsonString(header).c_str(),
           cfg.quick ? "true" : "false", seconds);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // Without samples, the median, p99, MB/s and CPU fields become null instead of a
        // misleading zero.
        const bool has = !r.samples.empty();
        // The last placeholder is the comma between objects. It is left out after the final row,
        // as JSON allows no trailing comma.
        printf(
            "    {\"group\": %s, \"case\": %s, \"size\": %zu, \"n\": %zu, \"median_s\": %s, \"p99_s\": %s, "
            "\"mb_per_s\": %s, \"cpu_s_per_msg\": %s, \"cpu_scope\": %s, \"core_percent\": %s, "
            "\"ratio_limit\": %s, \"ratio_ping\": %s, \"ratio_enet\": %s, \"skipped\": %s, \"error\": %s, \"note\": %s}%s\n",
            JsonString(r.group).c_str(), JsonString(r.name).c_str(), r.size, r.samples.size(),
            JsonNumber(r.median, has).c_str(), JsonNumber(r.p99, has).c_str(),
            JsonNumber(r.mbps, has && r.size > 0).c_str(), JsonNumber(r.cpuPerMsg, has).c_str(),
            JsonString(r.cpuScope).c_str(), JsonNumber(r.corePercent, r.corePercent >= 0).c_str(),
            JsonNumber(r.xLimit, r.xLimit > 0).c_str(), JsonNumber(r.xPing, r.xPing > 0).c_str(),
            JsonNumber(r.xEnet, r.xEnet > 0).c_str(),
            r.skipped ? "true" : "false", r.error.empty() ? "null" : JsonString(r.error).c_str(),
            JsonString(r.note).c_str(), i + 1 < rows.size() ? "," : "");
    }
    printf("  ]\n}\n");
}

}  // namespace rudp_bench
