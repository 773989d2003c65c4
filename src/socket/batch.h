// The message headers of a batch receive or send (recvmmsg, sendmmsg), each pointed at
// its own buffer and address slot: what the client's receive batch and the server's
// batches share.
#ifndef RUDP_SOCKET_BATCH_H
#define RUDP_SOCKET_BATCH_H

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

// Clears n headers and points header i at buffers[i] (size bytes each) and names[i].
template <unsigned N, size_t Size>
void LinkBatch(mmsghdr (&msgs)[N], iovec (&parts)[N], char (&buffers)[N][Size], sockaddr_in6 (&names)[N]) {
    memset(msgs, 0, sizeof(msgs));
    memset(names, 0, sizeof(names));
    for (unsigned i = 0; i < N; ++i) {
        parts[i].iov_base = buffers[i];
        parts[i].iov_len = Size;
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(names[i]);
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

#endif  // RUDP_SOCKET_BATCH_H
