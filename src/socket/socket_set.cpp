// The epoll calls of a server loop's wait.
#include "socket/socket_set.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

bool CSocketSet::Open() {
    // A second call keeps the descriptor already open, and with it the watches added so far.
    if (m_fd >= 0) return true;
    m_fd = epoll_create1(EPOLL_CLOEXEC);
    return m_fd >= 0;
}

void CSocketSet::Close() {
    if (m_fd >= 0) close(m_fd);
    // Back to -1, so a repeated Close, as from the destructor, cannot close a number the system
    // has since given to another descriptor.
    m_fd = -1;
}

bool CSocketSet::Add(int fd, uint64_t tag) {
    if (m_fd < 0 || fd < 0) return false;
    epoll_event ev{};
    // Level-triggered, as EPOLLET is not set: a socket left with unread datagrams is reported
    // again by the next Wait.
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void CSocketSet::Remove(const CListenSocket& socket) {
    if (m_fd < 0 || socket.Handle() < 0) return;
    epoll_event ev{};  // ignored, but older kernels want one
    (void)epoll_ctl(m_fd, EPOLL_CTL_DEL, socket.Handle(), &ev);
}

bool CSocketSet::Remove(int fd) {
    if (m_fd < 0 || fd < 0) return false;
    epoll_event ev{};
    return epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, &ev) == 0;
}

int CSocketSet::Wait(uint64_t* tags, uint32_t* events, int limitMs) {
    if (m_fd < 0) return -1;
    epoll_event ready[kMaxReady];
    const int n = epoll_wait(m_fd, ready, kMaxReady, limitMs);
    // A signal counts as an empty wait, so the caller simply goes round again.
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        tags[i] = ready[i].data.u64;
        if (events != nullptr) events[i] = ready[i].events;
    }
    return n;
}
