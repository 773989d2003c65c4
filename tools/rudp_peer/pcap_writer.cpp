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
// The largest datagram an IPv4 total length can describe.
constexpr size_t kMaxUdpPayload = 65535 - kPcapIpUdpLen;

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
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (static_cast<uint32_t>(header[i]) << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

bool CPcapWriter::Open(const std::string& path, std::string* error) {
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

    std::vector<unsigned char> record(kPcapRecordHeaderLen + kPcapIpUdpLen + kept, 0);
    unsigned char* r = record.data();
    char* rc = reinterpret_cast<char*>(r);
    PutU32(rc, static_cast<uint32_t>(micros / 1000000u));
    PutU32(rc + 4, static_cast<uint32_t>(micros % 1000000u));
    PutU32(rc + 8, static_cast<uint32_t>(kPcapIpUdpLen + kept));
    PutU32(rc + 12, static_cast<uint32_t>(kPcapIpUdpLen + origLen));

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

    unsigned char* out = udp + kUdpHeaderLen;
    size_t left = kept;
    for (int i = 0; i < count && left > 0; ++i) {
        const size_t n = std::min(left, parts[i].iov_len);
        memcpy(out, parts[i].iov_base, n);
        out += n;
        left -= n;
    }
    if (fwrite(record.data(), record.size(), 1, m_file) != 1) m_good = false;
}
