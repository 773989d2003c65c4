// CPcapWriter: writes datagrams into a classic pcap capture file, so that an exchange
// can be looked at in Wireshark or tshark without capture rights.
//
// The link type is raw IP (LINKTYPE_RAW, 101), whose first nibble tells the version:
// each record is a synthesized IP header and an 8-byte UDP header in front of the
// datagram's bytes. Over IPv4 the header is 20 bytes, its checksum filled in, and the
// UDP checksum is 0, "none", which IPv4 allows; over IPv6 the header is 40 bytes and
// the UDP checksum, which IPv6 requires, is computed. Every word of the file is written
// least significant byte first, microsecond time stamps.
//
// Not thread-safe: one thread writes (the peer's own).
#ifndef RUDP_TOOLS_PCAP_WRITER_H
#define RUDP_TOOLS_PCAP_WRITER_H

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;  // microsecond time stamps
constexpr uint32_t kPcapLinkRaw = 101;        // raw IP; the first nibble says IPv4 or IPv6
constexpr uint32_t kPcapSnapLen = 65535;
constexpr size_t kPcapGlobalHeaderLen = 24;
constexpr size_t kPcapRecordHeaderLen = 16;
constexpr size_t kPcapIpUdpLen = 28;          // what is synthesized in front of an IPv4 datagram
constexpr size_t kPcapIp6UdpLen = 48;         // and in front of an IPv6 one

class CPcapWriter {
public:
    CPcapWriter() = default;
    ~CPcapWriter() { Close(); }
    CPcapWriter(const CPcapWriter&) = delete;
    CPcapWriter& operator=(const CPcapWriter&) = delete;

    // Creates (or truncates) the file and writes the global header. False with a reason
    // in *error when the file cannot be written.
    bool Open(const std::string& path, std::string* error);
    // Writes what is buffered and closes the file; does nothing when none is open.
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

    // Appends one UDP datagram from src to dst (addresses and ports in network order),
    // made of the parts in order, taken at the time given in microseconds since the
    // epoch. origLen is the datagram's length on the wire; when it is more than the
    // parts hold (a datagram cut by the receive buffer) the record says so, as a
    // capture with a short snapshot length would.
    void WriteDatagram(const sockaddr_in& src, const sockaddr_in& dst, const iovec* parts, int count,
                       size_t origLen, uint64_t micros);
    // The same for addresses of either family (sockaddr_in or sockaddr_in6, as their
    // family says): an IPv6 record when either is IPv6, an IPv4 one given with it then
    // written as its mapped IPv6 address. Nothing is written for another family.
    void WriteDatagram(const sockaddr* src, const sockaddr* dst, const iovec* parts, int count, size_t origLen,
                       uint64_t micros);
    // Hands what is buffered to the file, so that a reader sees every record so far.
    void Flush();
    // False once a write failed; nothing more is written after that.
    bool Good() const { return m_good; }

    // The microseconds since the epoch, for WriteDatagram.
    static uint64_t Now();

private:
    FILE* m_file = nullptr;
    bool m_good = true;
    uint16_t m_ipId = 0;
};

#endif // RUDP_TOOLS_PCAP_WRITER_H
