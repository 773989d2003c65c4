// The capture file: a 24-byte global header, then per datagram a 16-byte record header,
// the synthesized IPv4 and UDP headers and the datagram's bytes.
#include "pcap_writer.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>


namespace {

// Words of the file, least significant byte first.
void PutU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

namespace {

constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint8_t kIpTtl = 64;
constexpr uint8_t kIpProtoUdp = 17;
constexpr size_t kIpHeaderLen = 20;
constexpr size_t kUdpHeaderLen = 8;
constexpr size_t kIp6HeaderLen = 40;
// The largest datagram an IPv4 total length can describe; an IPv6 payload length
// leaves out its own header.
constexpr size_t kMaxUdpPayload = 65535 - kPcapIpUdpLen;
constexpr size_t kMaxUdp6Payload = 65535 - kUdpHeaderLen;

void PutLe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutBe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The one's-complement sum of the header's 16-bit words, folded and inverted.
uint16_t IpChecksum(const unsigned char* header, size_t len) {
    // Ten words of a 20-byte header cannot overflow 32 bits. One fold may carry again, so folding
    // repeats: 0x2FFFE becomes 0x10000 and then 1.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (static_cast<uint32_t>(header[i]) << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The UDP checksum over IPv6: the pseudo-header (addresses, UDP length, next header)
// and the UDP header and payload, with a result of 0 sent as 0xFFFF.
uint16_t Udp6Checksum(const unsigned char* ip6, const unsigned char* udp, size_t udpLen) {
    uint64_t sum = 0;
    for (size_t i = 8; i < 40; i += 2) sum += (static_cast<uint32_t>(ip6[i]) << 8) | ip6[i + 1];
    sum += static_cast<uint32_t>(udpLen);
    sum += kIpProtoUdp;
    for (size_t i = 0; i + 1 < udpLen; i += 2) sum += (static_cast<uint32_t>(udp[i]) << 8) | udp[i + 1];
    if (udpLen % 2 != 0) sum += static_cast<uint32_t>(udp[udpLen - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    const uint16_t v = static_cast<uint16_t>(~sum);
    return v == 0 ? 0xFFFF : v;
}

// An address of either family as IPv6 bytes and port (network order); false for others.
bool AsIp6(const sockaddr* a, unsigned char* addr16, uint16_t* port) {
    if (a->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a);
        memcpy(addr16, &in->sin6_addr, 16);
        memcpy(port, &in->sin6_port, 2);
        return true;
    }
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        memset(addr16, 0, 10);
        addr16[10] = addr16[11] = 0xFF;
        memcpy(addr16 + 12, &in->sin_addr, 4);
        memcpy(port, &in->sin_port, 2);
        return true;
    }
    return false;
}

} // namespace

bool CPcapWriter::Open(const std::string& path, std::string* error) {
    // A writer may be opened again; the earlier file is finished first.
    Close();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    unsigned char header[kPcapGlobalHeaderLen] = {};
    char* h = reinterpret_cast<char*>(header);
    PutU32(h, kPcapMagic);
    PutLe16(header + 4, kPcapVersionMajor);
    PutLe16(header + 6, kPcapVersionMinor);
    // 8: time zone offset and 12: time stamp accuracy, both 0 as every writer has them.
    PutU32(h + 16, kPcapSnapLen);
    PutU32(h + 20, kPcapLinkRaw);
    if (fwrite(header, sizeof(header), 1, f) != 1) {
        *error = "cannot write " + path + ": " + strerror(errno);
        fclose(f);
        return false;
    }
    // The file is adopted only once its header is written, so after a failed Open IsOpen() stays
    // false.
    m_file = f;
    m_good = true;
    m_ipId = 0;
    return true;
}

void CPcapWriter::Close() {
    if (m_file == nullptr) return;
    fclose(m_file);
    m_file = nullptr;
}

void CPcapWriter::Flush() {
    if (m_file != nullptr && fflush(m_file) != 0) m_good = false;
}

namespace {

// A record of an IP packet of ipUdpLen header bytes carrying kept of the datagram's
// origLen bytes, with its pcap record header filled in; the packet starts at
// kPcapRecordHeaderLen, zeroed.
std::vector<unsigned char> NewRecord(size_t ipUdpLen, size_t kept, size_t origLen, uint64_t micros) {
    std::vector<unsigned char> record(kPcapRecordHeaderLen + ipUdpLen + kept, 0);
    char* rc = reinterpret_cast<char*>(record.data());
    PutU32(rc, static_cast<uint32_t>(micros / 1000000u));
    PutU32(rc + 4, static_cast<uint32_t>(micros % 1000000u));
    PutU32(rc + 8, static_cast<uint32_t>(ipUdpLen + kept));
    PutU32(rc + 12, static_cast<uint32_t>(ipUdpLen + origLen));
    return record;
}

// The first kept bytes of the datagram's parts, to out.
void CopyParts(unsigned char* out, const iovec* parts, int count, size_t kept) {
    for (int i = 0; i < count && kept > 0; ++i) {
        const size_t n = std::min(kept, parts[i].iov_len);
        memcpy(out, parts[i].iov_base, n);
        out += n;
        kept -= n;
    }
}

}  // namespace

uint64_t CPcapWriter::Now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

void CPcapWriter::WriteDatagram(const sockaddr_in& src, const sockaddr_in& dst, const iovec* parts, int count,
                                size_t origLen, uint64_t micros) {
    if (m_file == nullptr || !m_good) return;
    size_t have = 0;
    for (int i = 0; i < count; ++i) have += parts[i].iov_len;
    origLen = std::min(std::max(origLen, have), kMaxUdpPayload);
    const size_t kept = std::min(have, origLen);

    std::vector<unsigned char> record = NewRecord(kPcapIpUdpLen, kept, origLen, micros);
    unsigned char* r = record.data();

    unsigned char* ip = r + kPcapRecordHeaderLen;
    ip[0] = 0x45;  // version 4, five words of header
    PutBe16(ip + 2, static_cast<uint16_t>(kPcapIpUdpLen + origLen));
    PutBe16(ip + 4, m_ipId++);
    PutBe16(ip + 6, 0x4000);  // don't fragment, as a local datagram goes out
    ip[8] = kIpTtl;
    ip[9] = kIpProtoUdp;
    memcpy(ip + 12, &src.sin_addr.s_addr, 4);
    memcpy(ip + 16, &dst.sin_addr.s_addr, 4);
    PutBe16(ip + 10, IpChecksum(ip, kIpHeaderLen));

    unsigned char* udp = ip + kIpHeaderLen;
    memcpy(udp, &src.sin_port, 2);
    memcpy(udp + 2, &dst.sin_port, 2);
    PutBe16(udp + 4, static_cast<uint16_t>(kUdpHeaderLen + origLen));

    CopyParts(udp + kUdpHeaderLen, parts, count, kept);
    if (fwrite(record.data(), record.size(), 1, m_file) != 1) m_good = false;
}

void CPcapWriter::WriteDatagram(const sockaddr* src, const sockaddr* dst, const iovec* parts, int count,
                                size_t origLen, uint64_t micros) {
    if (m_file == nullptr || !m_good) return;
    if (src->sa_family == AF_INET && dst->sa_family == AF_INET) {
        WriteDatagram(*reinterpret_cast<const sockaddr_in*>(src), *reinterpret_cast<const sockaddr_in*>(dst), parts,
                      count, origLen, micros);
        return;
    }
    unsigned char srcAddr[16], dstAddr[16];
    uint16_t srcPort = 0, dstPort = 0;
    if (!AsIp6(src, srcAddr, &srcPort) || !AsIp6(dst, dstAddr, &dstPort)) return;
    size_t have = 0;
    for (int i = 0; i < count; ++i) have += parts[i].iov_len;
    origLen = std::min(std::max(origLen, have), kMaxUdp6Payload);
    const size_t kept = std::min(have, origLen);

    std::vector<unsigned char> record = NewRecord(kPcapIp6UdpLen, kept, origLen, micros);
    unsigned char* r = record.data();

    unsigned char* ip = r + kPcapRecordHeaderLen;
    ip[0] = 0x60;  // version 6, traffic class and flow label 0
    PutBe16(ip + 4, static_cast<uint16_t>(kUdpHeaderLen + origLen));  // the payload: UDP header and datagram
    ip[6] = kIpProtoUdp;
    ip[7] = kIpTtl;  // hop limit
    memcpy(ip + 8, srcAddr, 16);
    memcpy(ip + 24, dstAddr, 16);

    unsigned char* udp = ip + kIp6HeaderLen;
    memcpy(udp, &srcPort, 2);
    memcpy(udp + 2, &dstPort, 2);
    PutBe16(udp + 4, static_cast<uint16_t>(kUdpHeaderLen + origLen));

    CopyParts(udp + kUdpHeaderLen, parts, count, kept);
    // A datagram cut short has no checksum to give: its missing bytes are not known.
    if (kept == origLen) PutBe16(udp + 6, Udp6Checksum(ip, udp, kUdpHeaderLen + kept));
    if (fwrite(record.data(), record.size(), 1, m_file) != 1) m_good = false;
}
