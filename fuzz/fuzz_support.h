// What every fuzz target shares: the entry points, a cursor that reads an input as a
// script, its writing counterpart for the seeds, and the check that ends a run.
#ifndef RUDP_FUZZ_FUZZ_SUPPORT_H
#define RUDP_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The libFuzzer entry point; replay_main.cpp calls it for every file it is given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Well-formed inputs of the target, written as the seed corpus and replayed first.
std::vector<std::vector<uint8_t>> FuzzSeeds();

namespace rudp_fuzz {

// An oracle that failed: says which and aborts, so libFuzzer keeps the input and the
// replay exits non-zero.
inline void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz oracle failed: %s\n", what);
    fflush(stderr);
    abort();
}

// Reads an input from the front; once it runs out every read gives zeros.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    size_t Left() const { return m_at < m_size ? m_size - m_at : 0; }
    uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Little-endian; the low part is read first, in its own statement, as the operands
    // of one expression may be evaluated in either order.
    uint16_t U16() {
        const uint8_t low = U8();
        return static_cast<uint16_t>(low | (U8() << 8));
    }
    uint32_t U32() {
        const uint16_t low = U16();
        return static_cast<uint32_t>(low) | (static_cast<uint32_t>(U16()) << 16);
    }
    // A length (16 bits, at most max) and that many bytes, fewer when the input ends.
    std::vector<char> Bytes(size_t max) {
        size_t n = U16() % (max + 1);
        if (n > Left()) n = Left();
        std::vector<char> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Writes what FuzzInput reads, for the seeds.
class ScriptWriter {
public:
    ScriptWriter& U8(uint8_t v) {
        m_out.push_back(v);
        return *this;
    }
    ScriptWriter& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
    ScriptWriter& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
    ScriptWriter& Bytes(const std::vector<char>& b) {
        U16(static_cast<uint16_t>(b.size()));
        m_out.insert(m_out.end(), b.begin(), b.end());
        return *this;
    }
    const std::vector<uint8_t>& Out() const { return m_out; }

private:
    std::vector<uint8_t> m_out;
};

}  // namespace rudp_fuzz

#endif  // RUDP_FUZZ_FUZZ_SUPPORT_H
