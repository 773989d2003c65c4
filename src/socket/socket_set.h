// The sockets one server loop waits on (epoll): the listening socket, the loop's wake-up
// descriptor and the sockets of its own of each outgoing session. A wait costs the same
// whatever the number of sockets, and reports only those that are ready, each by the tag
// it was added with.
#ifndef RUDP_SOCKET_SOCKET_SET_H
#define RUDP_SOCKET_SOCKET_SET_H

#include <cstdint>

#include "socket/listen_socket.h"

class CSocketSet {
public:
    // Most descriptors one Wait reports; the rest stay ready for the next.
    static constexpr int kMaxReady = 64;

    CSocketSet() = default;
    ~CSocketSet() { Close(); }
    CSocketSet(const CSocketSet&) = delete;
    CSocketSet& operator=(const CSocketSet&) = delete;

    // False when the system gives no epoll descriptor.
    bool Open();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Watches a descriptor (the wake-up one) or a socket for datagrams to read; false
    // when the system refuses (out of memory, or the limit of watches).
    bool Add(int fd, uint64_t tag);
    bool Add(const CListenSocket& socket, uint64_t tag) { return Add(socket.Handle(), tag); }
    // Stops watching it; before the socket is closed.
    void Remove(const CListenSocket& socket);
    // Stops watching a descriptor; false when it was not watched (or the system refused).
    bool Remove(int fd);
    // Waits until something is ready or limitMs passed (-1: no limit): the tags of what
    // is ready in tags (at most kMaxReady), their number (0: the limit, or a signal); -1
    // on a hard error.
    int Wait(uint64_t* tags, int limitMs) { return Wait(tags, nullptr, limitMs); }
    // The same, with what each is ready for (EPOLLIN, EPOLLERR, ...) in events when given.
    int Wait(uint64_t* tags, uint32_t* events, int limitMs);

private:
    int m_fd = -1;
};

#endif  // RUDP_SOCKET_SOCKET_SET_H
