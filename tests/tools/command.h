// Runs one of the command-line tools as a child process: standard input from a pipe the
// test writes to, standard output and standard error collected (standard error on a
// pseudo-terminal when the test asks for one), signals, and a bounded wait for the end.
#ifndef RUDP_TESTS_TOOLS_COMMAND_H
#define RUDP_TESTS_TOOLS_COMMAND_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

class Command {
public:
    using Clock = std::chrono::steady_clock;

    // Starts argv[0] (a path) with the rest as arguments.
    explicit Command(const std::vector<std::string>& argv, bool stderrTerminal = false) {
        signal(SIGPIPE, SIG_IGN);  // a child that has ended must not end the test
        int in[2], out[2], err[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::string slaveName;
        if (stderrTerminal) {
            err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) return;
            slaveName = ptsname(err[0]);
        } else if (pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A ThreadSanitizer build sleeps a second before it exits unless told otherwise;
        // the tests time the program, not that.
        std::vector<std::string> env;
        bool tsanSet = false;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.compare(0, 13, "TSAN_OPTIONS=") == 0) {
                entry += ":atexit_sleep_ms=0";
                tsanSet = true;
            }
            env.push_back(entry);
        }
        if (!tsanSet) env.push_back("TSAN_OPTIONS=atexit_sleep_ms=0");
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        m_start = Clock::now();
        m_pid = fork();
        if (m_pid == 0) {
            struct sigaction dfl;
            sigemptyset(&dfl.sa_mask);
            dfl.sa_flags = 0;
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGPIPE, &dfl, nullptr);
            sigaction(SIGINT, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int errFd = err[1];
            if (stderrTerminal) errFd = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(errFd, 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (err[1] >= 0) close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~Command() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_in, m_out, m_err}) {
            if (fd >= 0) close(fd);
        }
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    bool Started() const { return m_pid > 0 && m_out >= 0 && m_err >= 0; }

    void Write(const std::string& text) {
        size_t at = 0;
        while (m_in >= 0 && at < text.size()) {
            ssize_t n = write(m_in, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    void Signal(int sig) {
        if (m_pid > 0 && !m_ended) kill(m_pid, sig);
    }

    // Collects output until done() holds or the child has ended, for at most ms.
    bool WaitUntil(const std::function<bool()>& done, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (m_ended || Clock::now() > end) return done();
            Pump(20);
        }
        return true;
    }
    // Waits for the end for at most ms; false when it has not ended (it is killed later).
    bool Wait(int ms) { return WaitUntil([this] { return m_ended; }, ms); }

    // The exit status, or 128 + the signal that ended it; -1 while it runs.
    int ExitCode() const { return m_code; }
    // Seconds from the start to the end (or to now while it runs).
    double Seconds() const {
        return std::chrono::duration<double>((m_ended ? m_endTime : Clock::now()) - m_start).count();
    }
    std::string out;
    std::string err;

private:
    void Pump(int ms) {
        ReadOnce(ms);
        int status = 0;
        if (!m_ended && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_ended = true;
            m_endTime = Clock::now();
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What is still in the pipes.
            for (int k = 0; k < 50 && (m_out >= 0 || m_err >= 0); ++k) ReadOnce(20);
        }
    }
    // Reads what either pipe has within ms; a pipe at its end is closed.
    void ReadOnce(int ms) {
        pollfd p[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(p, 2, ms) <= 0) return;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0 || p[i].fd < 0) continue;
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            } else {
                // End of the pipe, or EIO on a terminal whose other side is gone.
                close(p[i].fd);
                (i == 0 ? m_out : m_err) = -1;
            }
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_ended = false;
    int m_code = -1;
    Clock::time_point m_start;
    Clock::time_point m_endTime;
};

#endif // RUDP_TESTS_TOOLS_COMMAND_H
