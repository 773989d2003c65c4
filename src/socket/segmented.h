// Segmented sends (UDP_SEGMENT): a run of datagrams of one size, the last possibly
// shorter, handed to the kernel in one call that puts each on the wire on its own.
// Shared by the datagram channel and the reference peer; the calls stay with them.
#ifndef RUDP_SOCKET_SEGMENTED_H
#define RUDP_SOCKET_SEGMENTED_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "packet/packet.h"

// Limits of one segmented send: the kernel takes at most 64 segments, and together
// they must fit the 16-bit length of one UDP datagram. Over IPv4 that length counts the
// 20-byte IP header; over IPv6 the payload length leaves out its 40-byte header, so only
// the UDP header comes off.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytesV4 = 65507;
constexpr size_t kMaxSegmentedBytesV6 = 65527;
static_assert(kMaxSegmentedBytesV4 == 65535 - 20 - 8, "one UDP datagram over IPv4: 20 bytes of IP header, 8 of UDP");
static_assert(kMaxSegmentedBytesV6 == 65535 - 8, "one UDP datagram over IPv6: the payload length holds 8 bytes of UDP header");
// The limit for a run whose family is not known: the smaller one, which holds for both.
constexpr size_t kMaxSegmentedBytes = kMaxSegmentedBytesV4 < kMaxSegmentedBytesV6 ? kMaxSegmentedBytesV4 : kMaxSegmentedBytesV6;
// Which limit ends a run depends on the datagrams' length: 64 full data fragments would
// pass the byte limit, so a run is cut by its bytes as well as by its count.
static_assert(kMaxSegmentedBytesV4 / (kDataHeaderLen + kMaxFragment) < kMaxSegments,
              "full fragments reach the IPv4 byte limit before the segment limit");
static_assert(kMaxSegmentedBytesV6 / (kDataHeaderLen + kMaxFragment) < kMaxSegments,
              "full fragments reach the IPv6 byte limit before the segment limit");

// The byte limit of one segmented send to an address of family (AF_INET6, else IPv4's).
constexpr size_t SegmentLimit(int family) { return family == AF_INET6 ? kMaxSegmentedBytesV6 : kMaxSegmentedBytesV4; }

// True when a datagram of next bytes still joins a run of count datagrams holding total
// bytes within the limits of one segmented send of at most maxBytes.
constexpr bool JoinsSegmentRun(size_t count, size_t total, size_t next, size_t maxBytes = kMaxSegmentedBytes) {
    return count < kMaxSegments && total + next <= maxBytes;
}
// Bytes of the control message that carries the segment size.
constexpr size_t kSegmentControlLen = CMSG_SPACE(sizeof(uint16_t));

// How many of the n datagrams from at on make one segmented send: all of the first
// one's length (*segment), only the last shorter, within both limits. len(i) is the
// length of datagram i; an empty one never joins a run (nor starts one: *segment 0).
// maxBytes is the family's limit (SegmentLimit).
template <class Len>
size_t SegmentRun(size_t at, size_t n, Len len, size_t* segment, size_t maxBytes = kMaxSegmentedBytes) {
    *segment = len(at);
    size_t count = 1;
    size_t total = *segment;
    while (at + count < n && *segment != 0) {
        const size_t next = len(at + count);
        if (next == 0 || next > *segment || !JoinsSegmentRun(count, total, next, maxBytes)) break;
        total += next;
        ++count;
        if (next < *segment) break;
    }
    return count;
}

// Writes the segment size into control (kSegmentControlLen bytes, aligned for a
// cmsghdr) and makes it msg's control message.
inline void SetSegmentSize(msghdr* msg, char* control, size_t segment) {
    memset(control, 0, kSegmentControlLen);
    msg->msg_control = control;
    msg->msg_controllen = kSegmentControlLen;
    cmsghdr* cm = CMSG_FIRSTHDR(msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(segment);
    memcpy(CMSG_DATA(cm), &size, sizeof(size));
}

// Errors by which the kernel or the device refuses segmentation itself; nothing was sent.
inline bool SegmentationRefused(int error) {
    return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

#endif // RUDP_SOCKET_SEGMENTED_H
