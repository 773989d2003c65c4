// Reading back a capture of the peer's pcap writer in tests: the records, and the
// addresses, ports and payload of their IPv4/UDP datagrams.
#ifndef RUDP_TESTS_TOOLS_PCAP_FILE_H
#define RUDP_TESTS_TOOLS_PCAP_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct PcapRecord {
    uint32_t sec = 0, usec = 0, inclLen = 0, origLen = 0;
    std::vector<unsigned char> bytes;  // inclLen bytes: IPv4 header, UDP header, datagram

    uint32_t Be16(size_t at) const { return (static_cast<uint32_t>(bytes[at]) << 8) | bytes[at + 1]; }
    std::string SrcAddr() const { return Dotted(12); }
    std::string DstAddr() const { return Dotted(16); }
    uint16_t SrcPort() const { return static_cast<uint16_t>(Be16(20)); }
    uint16_t DstPort() const { return static_cast<uint16_t>(Be16(22)); }
    std::vector<char> Payload() const { return std::vector<char>(bytes.begin() + 28, bytes.end()); }
    uint64_t Micros() const { return static_cast<uint64_t>(sec) * 1000000u + usec; }

private:
    std::string Dotted(size_t at) const {
        return std::to_string(bytes[at]) + "." + std::to_string(bytes[at + 1]) + "." + std::to_string(bytes[at + 2]) +
               "." + std::to_string(bytes[at + 3]);
    }
};

struct PcapFile {
    std::vector<unsigned char> raw;  // the whole file
    std::vector<PcapRecord> records;
};

inline uint32_t PcapLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// False when the file is missing, has no global header or ends inside a record.
inline bool ReadPcap(const std::string& path, PcapFile* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out->records.clear();
    const std::vector<unsigned char>& b = out->raw;
    if (b.size() < 24) return false;
    size_t at = 24;
    while (at < b.size()) {
        if (b.size() - at < 16) return false;
        PcapRecord r;
        r.sec = PcapLe32(&b[at]);
        r.usec = PcapLe32(&b[at + 4]);
        r.inclLen = PcapLe32(&b[at + 8]);
        r.origLen = PcapLe32(&b[at + 12]);
        at += 16;
        if (r.inclLen < 28 || b.size() - at < r.inclLen) return false;
        r.bytes.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + r.inclLen));
        at += r.inclLen;
        out->records.push_back(std::move(r));
    }
    return true;
}

// A capture file of this process under $TMPDIR (each CTest entry is its own process).
inline std::string TempCapturePath(const std::string& name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/rudp-" + name + "-" +
           std::to_string(getpid()) + ".pcap";
}

#endif // RUDP_TESTS_TOOLS_PCAP_FILE_H
