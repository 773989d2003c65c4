// The reference peer as a child process of the benchmark.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library.h"

namespace rudp_bench {

// Runs the peer as a child process, learns its port from its standard output, samples its CPU time
// and memory through /proc and ends it. Start adds default arguments and hands over to
// StartCommand, which forks, executes and waits for the line naming the port. Stop also reaps the
// child, so CPU and memory must be read before it.
bool PeerProcess::Start(const std::string& path, const std::vector<std::string>& options, std::string* error) {
    std::vector<std::string> args = {path, "--bind", "127.0.0.1", "--port", "0", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    return StartCommand(args, -1, error);
}

bool PeerProcess::StartCommand(const std::vector<std::string>& args, int cpu, std::string* error) {
    int out[2];
    // Close-on-exec drops both pipe ends in the new program; the copy dup2 puts on stdout does not
    // inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // The pointers lead into copy, so its strings must not change before execv.
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            (void)sched_setaffinity(0, sizeof(set), &set);
        }
        dup2(out[1], STDOUT_FILENO);
        execv(copy[0].c_str(), argv.data());
        fprintf(stderr, "rudp-bench: cannot run %s: %s\n", copy[0].c_str(), strerror(errno));
        // _exit leaves stdio buffers copied from the parent unflushed; the parent sees end of file
        // and reports no port.
        _exit(127);
    }
    // With this end still open in the parent, a dead child would give no end of file and the loop
    // would run its full 5 seconds.
    close(out[1]);

    std::string text;
    const double deadline = Now() + 5.0;
    while (text.find('\n') == std::string::npos && Now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    const size_t at = text.find("listening on ");
    const size_t colon = at == std::string::npos ? std::string::npos : text.find(':', at);
    m_port = colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(text.c_str() + colon + 1));
    if (m_port == 0) {
        *error = copy[0] + " did not report a usable port";
        Stop();
        return false;
    }
    return true;
}

void PeerProcess::Stop() {
    // A second call does nothing. Without this, kill with -1 would signal every process it may
    // reach, and with 0 the whole process group.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    const double deadline = Now() + 3.0;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        SleepSeconds(0.01);
    }
    m_pid = -1;
}

// CPU seconds of every thread of the process so far.
double PeerProcess::CpuSeconds() const {
    double total = 0;
    bool any = false;
    const std::string dir = "/proc/" + std::to_string(Pid()) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
            if (f == nullptr) continue;
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1) {
                total += static_cast<double>(ns) * 1e-9;
                any = true;
            }
            fclose(f);
        }
        closedir(d);
    }
    if (any) return total;
    // Without schedstat: user and system time in clock ticks.
    FILE* f = fopen(("/proc/" + std::to_string(Pid()) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char line[1024] = "";
    const bool read = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // The command name stands in parentheses and may hold spaces or ")" itself, so fields count
    // from the last one: p + 2 is the state letter, and ten more fields precede user and system
    // time.
    const char* p = read ? strrchr(line, ')') : nullptr;
    unsigned long long ut = 0, st = 0;
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return 0;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident bytes of the process.
double PeerProcess::Rss() const {
    FILE* f = fopen(("/proc/" + std::to_string(Pid()) + "/statm").c_str(), "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int got = fscanf(f, "%llu %llu", &size, &resident);
    fclose(f);
    // statm counts pages: 2560 resident pages of 4096 bytes give 10485760.
    return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace rudp_bench
