/*
 * Reads the process's thread, descriptor and memory figures from /proc, opens loopback UDP
 * sockets, and records session events for tests to wait on. The /proc readers keep no state and
 * report zero or an empty set when their source cannot be opened, so a zero can also mean a failed
 * read. In the recorder, Proc stores each event under m_mu and then notifies m_cv, while the Wait
 * methods sleep on that condition variable until their own predicate holds or the time-out passes.
 */
#include "support/session_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace rudp_test {

namespace {

size_t CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

size_t CountThreads() { return CountEntries("/proc/self/task"); }

std::set<int> ThreadIds() {
    std::set<int> ids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..", which atoi would turn into a false id 0.
        if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
    }
    closedir(d);
    return ids;
}

uint64_t ResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            uint64_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        // Drops the rest of the line so that the next read starts at a key. A line "VmRSS: 1234
        // kB" gives 1234 * 1024 = 1263616 bytes.
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

// The directory stream's own descriptor is counted alike on every call.
size_t CountOpenFds() { return CountEntries("/proc/self/fd"); }

size_t CountOpenSockets() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = readdir(d)) {
        char path[300];
        char target[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%s", e->d_name);
        const ssize_t len = readlink(path, target, sizeof(target) - 1);
        // A socket's link reads like "socket:[12345]". For "." and ".." readlink fails with -1, so
        // they need no check of their own.
        if (len > 0 && strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
    return n;
}

// F_GETFD only reads the descriptor's flags, so the probe leaves the descriptor unchanged.
bool FdIsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

int OpenLoopbackSocket(int recvTimeoutMs, uint16_t* port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the memset, so the kernel picks a free port; LocalPort reads it
    // back below.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    timeval tv;
    tv.tv_sec = recvTimeoutMs / 1000;
    // 1500 ms becomes 1 s and 500000 us. A time-out of 0 makes receives block without limit.
    tv.tv_usec = (recvTimeoutMs % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (port != nullptr) *port = LocalPort(s);
    return s;
}

uint16_t LocalPort(int sock) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    socklen_t len = sizeof(a);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int EventRecorder::Proc(CRudpSession::_enEventType kind, void* data, int len, void* user) {
    EventRecorder* self = static_cast<EventRecorder*>(user);
    switch (kind) {
        case CRudpSession::EVENT_CLOSED: {
            std::lock_guard<std::mutex> lock(self->m_mu);
            // The counter is atomic for Closed(), yet it is raised under the lock: otherwise a
            // WaitClosed between its check and its sleep could miss the notification.
            self->m_closed.fetch_add(1);
        }
            self->m_cv.notify_all();
            return 0;
        case CRudpSession::EVENT_CONNECT: {
            ConnectCall c;
            // A token of -1 records that the event carried no data or fewer than 4 bytes.
            c.token = data != nullptr && len >= 4 ? *static_cast<int32_t*>(data) : -1;
            c.len = len;
            c.thread = std::this_thread::get_id();
            {
                std::lock_guard<std::mutex> lock(self->m_mu);
                self->m_connects.push_back(c);
            }
            self->m_cv.notify_all();
            // Runs with m_mu released, so the callback may call the recorder's readers without
            // deadlock. Its result becomes the event's result.
            return self->onConnect ? self->onConnect(c.token) : 0;
        }
        case CRudpSession::EVENT_DATA: {
            const CRudpSession::_stData* d = static_cast<const CRudpSession::_stData*>(data);
            {
                std::lock_guard<std::mutex> lock(self->m_mu);
                self->m_data.emplace_back(d->data, d->data + d->len);
                ++self->m_dataTotal;
            }
            self->m_cv.notify_all();
            return 0;
        }
        case CRudpSession::EVENT_SENDTIMEOUT:
        case CRudpSession::EVENT_SENDFILTER:
        case CRudpSession::EVENT_RESERVE:
        case CRudpSession::EVENT_RECVFILTER:
            return 0;
    }
    return 0;
}

bool EventRecorder::WaitClosed(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    // n is a total since the recorder was built, not a count from this call.
    return m_cv.wait_for(lock, timeout, [&] { return m_closed.load() >= n; });
}

std::vector<EventRecorder::ConnectCall> EventRecorder::ConnectCalls() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_connects;
}

std::optional<std::vector<char>> EventRecorder::WaitData(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    if (!m_cv.wait_for(lock, timeout, [&] { return !m_data.empty(); })) return std::nullopt;
    // Takes the oldest message out, so each one is handed over once; m_dataTotal stays as it is,
    // and DataCount still includes messages already taken.
    std::vector<char> d = std::move(m_data.front());
    m_data.pop_front();
    return d;
}

size_t EventRecorder::DataCount() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_dataTotal;
}

}  // namespace rudp_test
