// The extended mode's offer and answer: what a connect request offers in its reserved
// bytes and what the accept takes up, and the rules that turn the two into what a
// session runs (src/packet/README.md, "Extended mode", has the byte layout).
//
// The 12 reserved bytes of the header (offsets 12 to 23) are zero in every legacy packet
// and no legacy receiver reads them. A PACK_CONNECT may carry an offer there and a
// PACK_ACCEPT an answer, each behind a magic word of its own and with a check over the
// packet's kind, session identifier and token: zeros, noise, a legacy peer's garbage
// and an offer echoed back in an accept are none of them an answer, and a session that
// got none runs exactly as a legacy one.
#ifndef RUDP_PACKET_EXTENSION_H
#define RUDP_PACKET_EXTENSION_H

#include <cstdint>

#include "packet/packet.h"

// What the two ends may agree on, one bit each.
enum _enExtFlag : uint32_t {
    EXT_MESSAGE_WINDOW = 1,   // several messages in flight, delivered in order
    EXT_PACKING = 2,          // several small messages or acknowledgements in one datagram
    EXT_ADAPTIVE_TIMERS = 4,  // resends and acknowledgements timed from the round trip
};
// The flags this version knows; others in an offer are left out of the answer.
constexpr uint32_t kExtKnownFlags = EXT_MESSAGE_WINDOW | EXT_PACKING | EXT_ADAPTIVE_TIMERS;

// The layout of the reserved bytes in an offer or an answer.
constexpr uint32_t kExtOfferMagic = 0x9E3779B9u;   // at offset 12 of a PACK_CONNECT
constexpr uint32_t kExtAnswerMagic = 0x7F4A7C15u;  // at offset 12 of a PACK_ACCEPT
constexpr int kOffExtMagic = kOffReserved;          // 12: the magic word
constexpr int kOffExtVersion = kOffReserved + 4;    // 16: one byte
constexpr int kOffExtFlags = kOffReserved + 5;      // 17: one byte
constexpr int kOffExtWindowMsgs = kOffReserved + 6; // 18: two bytes
constexpr int kOffExtWindowKiB = kOffReserved + 8;  // 20: two bytes
constexpr int kOffExtCheck = kOffReserved + 10;     // 22: two bytes
static_assert(kOffExtCheck + 2 == kOffSerial, "the offer fills the reserved bytes exactly");
// The version of the scheme this library writes. The layout above stays in every later
// version; what a later one adds rides behind the token (README, "Later versions").
constexpr uint32_t kExtVersion = 1;
// The window's bounds as the reserved bytes carry them: messages up to 65535, bytes in
// whole KiB up to 65535 KiB.
constexpr uint32_t kExtMaxWindowMessages = 0xFFFFu;
constexpr uint32_t kExtMaxWindowBytes = 0xFFFFu * 1024u;

// One end's limits of the message window: what it can hold of the peer's messages.
struct ExtLimits {
    uint32_t windowMessages;  // messages in flight, at least 1
    uint32_t windowBytes;     // bytes held of messages behind the oldest one in flight
};
// The terms of an offer, an answer, or what a session runs. flags 0 is a legacy
// session; the window is zero unless flags hold EXT_MESSAGE_WINDOW.
struct ExtTerms {
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t windowMessages = 0;
    uint32_t windowBytes = 0;
};
inline bool operator==(const ExtTerms& a, const ExtTerms& b) {
    return a.version == b.version && a.flags == b.flags && a.windowMessages == b.windowMessages &&
           a.windowBytes == b.windowBytes;
}

// The check of an offer or answer in the packet (at least 36 bytes): FNV-1a over its
// kind, session identifier and token words and the ten reserved bytes before the check,
// folded to 16 bits.
uint32_t ExtCheck(const char* packet);

// What a client that wants these flags offers with its limits: the known flags only
// (EXT_PACKING only beside EXT_MESSAGE_WINDOW: packed messages are several in flight),
// the window as the reserved bytes can carry it (bytes rounded down to whole KiB).
// flags 0 when nothing is left: then nothing is offered.
ExtTerms MakeOffer(uint32_t wanted, const ExtLimits& limits);
// Writes the offer into the reserved bytes of the PACK_CONNECT of len bytes at packet,
// which is built already (the check covers its session identifier and token). Writes
// nothing and returns false for an offer of no flags or one the bytes cannot carry.
bool WriteOffer(char* packet, int len, const ExtTerms& offer);
// The offer of a received PACK_CONNECT: false (and *offer untouched) when it carries
// none: another kind, too short, another magic, a bad check, version 0, no flag, or a
// window that is not what its flags say.
bool ReadOffer(const CPackReader& pack, ExtTerms* offer);

// The server's side: what it takes up of an offer (null: none came) when it offers
// these flags with these limits. The flags both know and want (EXT_PACKING only with
// EXT_MESSAGE_WINDOW), each window the smaller of the two, the lower version. flags 0
// when nothing is agreed: the accept then carries no answer, as a legacy one.
ExtTerms AnswerOffer(const ExtTerms* offer, uint32_t offered, const ExtLimits& limits);
// Writes the answer into the reserved bytes of the built PACK_ACCEPT of len bytes at
// packet; nothing, and false, for an answer of no flags.
bool WriteAnswer(char* packet, int len, const ExtTerms& answer);
// The answer of a received PACK_ACCEPT, as ReadOffer (an answer of no flags is one: an
// explicit refusal).
bool ReadAnswer(const CPackReader& pack, ExtTerms* answer);

// What a client makes of the accept.
enum _enExtOutcome {
    EXT_OUTCOME_LEGACY,  // it asked for nothing, or got no answer or a refusal: legacy
    EXT_OUTCOME_AGREED,  // *agreed holds what the session runs
    EXT_OUTCOME_FAULTY,  // an answer that takes up more than was offered: a faulty peer
};
// asked is the offer sent (flags 0 when none was); answer the one read from the
// accept, or null. *agreed is set in every case (flags 0 unless EXT_OUTCOME_AGREED).
_enExtOutcome TakeAnswer(const ExtTerms& asked, const ExtTerms* answer, ExtTerms* agreed);

// The whole negotiation without the bytes: what a client that wants these flags with
// its limits and a server that offers those with its own end up running.
ExtTerms Negotiate(uint32_t wanted, const ExtLimits& client, uint32_t offered, const ExtLimits& server);

#endif  // RUDP_PACKET_EXTENSION_H
