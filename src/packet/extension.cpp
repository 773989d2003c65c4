/*
 * Settles which extensions a session runs with, through terms carried in the reserved bytes of the
 * connect request and its accept. The client's MakeOffer and WriteOffer lead to the server's
 * ReadOffer, AnswerOffer and WriteAnswer, then back to ReadAnswer and TakeAnswer, and each step
 * can only narrow the terms. No state is kept between calls. The packet's kind, session identifier
 * and token must be in place before terms are written, because the check value covers them.
 */
#include "packet/extension.h"

#include <algorithm>

namespace {

// Read as unsigned char because a signed char of 0x80 or more would extend its sign over the high
// byte.
uint32_t U16(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
}

void PutU16(char* p, uint32_t v) {
    unsigned char* b = reinterpret_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

// The kind and the session identifier differ between a request and its accept, so an
// offer copied into an accept fails the check; the token ties both to the one exchange.
uint32_t ExtCheck(const char* packet) {
    uint32_t h = 2166136261u;
    auto mix = [&h](const char* p, int n) {
        for (int i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 16777619u;
        }
    };
    // The check field leaves itself out, so the other reserved bytes must be final before this
    // runs.
    mix(packet + kOffPackType, 4);
    mix(packet + kOffSessionId, 4);
    mix(packet + kOffToken, 4);
    mix(packet + kOffReserved, kOffExtCheck - kOffReserved);
    // Folds the high half into the low one so that all 32 bits count: 0x12345678 gives 0x444C.
    return (h ^ (h >> 16)) & 0xFFFFu;
}

namespace {

// Whether the terms are what the reserved bytes can carry and their flags say.
bool Encodable(const ExtTerms& t) {
    // No flags is not encodable, so WriteAnswer returns false for an empty answer.
    if (t.version == 0 || t.version > 0xFF || t.flags == 0 || t.flags > 0xFF) return false;
    if ((t.flags & EXT_MESSAGE_WINDOW) == 0) return t.windowMessages == 0 && t.windowBytes == 0;
    // The size travels in whole KiB, so 1500 bytes would come back as 1024; 0 bytes is allowed, 0
    // messages is not.
    return t.windowMessages >= 1 && t.windowMessages <= kExtMaxWindowMessages && t.windowBytes <= kExtMaxWindowBytes &&
           t.windowBytes % 1024 == 0;
}

bool Write(char* packet, int len, uint32_t kind, uint32_t magic, const ExtTerms& t) {
    // Every test precedes the first write: on false the packet is unchanged.
    if (packet == nullptr || len < MinPackLen(kind) || GetU32(packet + kOffPackType) != kind || !Encodable(t)) {
        return false;
    }
    PutU32(packet + kOffExtMagic, magic);
    packet[kOffExtVersion] = static_cast<char>(t.version);
    packet[kOffExtFlags] = static_cast<char>(t.flags);
    PutU16(packet + kOffExtWindowMsgs, t.windowMessages);
    PutU16(packet + kOffExtWindowKiB, t.windowBytes / 1024);
    PutU16(packet + kOffExtCheck, ExtCheck(packet));
    return true;
}

// An answer may be an explicit refusal (no flags); an offer always offers something.
bool Read(const CPackReader& pack, uint32_t kind, uint32_t magic, bool mayBeEmpty, ExtTerms* out) {
    if (!pack.IsWellFormed() || pack.PackType() != kind) return false;
    const char* p = pack.Data();
    if (GetU32(p + kOffExtMagic) != magic || U16(p + kOffExtCheck) != ExtCheck(p)) return false;
    ExtTerms t;
    t.version = static_cast<unsigned char>(p[kOffExtVersion]);
    t.flags = static_cast<unsigned char>(p[kOffExtFlags]);
    t.windowMessages = U16(p + kOffExtWindowMsgs);
    t.windowBytes = U16(p + kOffExtWindowKiB) * 1024u;
    // A refusal still names a version; all zeros is no answer at all.
    const bool refusal = mayBeEmpty && t.version != 0 && t.flags == 0 && t.windowMessages == 0 && t.windowBytes == 0;
    if (!refusal && !Encodable(t)) return false;
    *out = t;
    return true;
}

// The flags that can run together: packing needs the window.
uint32_t Consistent(uint32_t flags) {
    flags &= kExtKnownFlags;
    if ((flags & EXT_MESSAGE_WINDOW) == 0) flags &= ~static_cast<uint32_t>(EXT_PACKING);
    return flags;
}

}  // namespace

ExtTerms MakeOffer(uint32_t wanted, const ExtLimits& limits) {
    ExtTerms t;
    t.flags = Consistent(wanted);
    if (t.flags == 0) return t;
    t.version = kExtVersion;
    if ((t.flags & EXT_MESSAGE_WINDOW) != 0) {
        // Raised to at least 1, which Encodable demands; the bytes round down, 5000 to 4096.
        t.windowMessages = std::min(std::max(limits.windowMessages, 1u), kExtMaxWindowMessages);
        t.windowBytes = std::min(limits.windowBytes, kExtMaxWindowBytes) / 1024 * 1024;
    }
    return t;
}

bool WriteOffer(char* packet, int len, const ExtTerms& offer) {
    return Write(packet, len, PACK_CONNECT, kExtOfferMagic, offer);
}

bool ReadOffer(const CPackReader& pack, ExtTerms* offer) {
    return Read(pack, PACK_CONNECT, kExtOfferMagic, false, offer);
}

ExtTerms AnswerOffer(const ExtTerms* offer, uint32_t offered, const ExtLimits& limits) {
    ExtTerms t;
    if (offer == nullptr || offer->version == 0) return t;
    t.flags = Consistent(offer->flags & offered);
    if (t.flags == 0) return t;
    t.version = std::min(offer->version, kExtVersion);
    if ((t.flags & EXT_MESSAGE_WINDOW) != 0) {
        // The server's limits pass through the same clamping as an offer, so the smaller of each
        // pair stays encodable: 64 messages offered against 16 gives 16.
        const ExtTerms own = MakeOffer(EXT_MESSAGE_WINDOW, limits);
        t.windowMessages = std::min(offer->windowMessages, own.windowMessages);
        t.windowBytes = std::min(offer->windowBytes, own.windowBytes);
    }
    return t;
}

bool WriteAnswer(char* packet, int len, const ExtTerms& answer) {
    return Write(packet, len, PACK_ACCEPT, kExtAnswerMagic, answer);
}

bool ReadAnswer(const CPackReader& pack, ExtTerms* answer) {
    return Read(pack, PACK_ACCEPT, kExtAnswerMagic, true, answer);
}

_enExtOutcome TakeAnswer(const ExtTerms& asked, const ExtTerms* answer, ExtTerms* agreed) {
    *agreed = ExtTerms();
    if (asked.flags == 0 || answer == nullptr || answer->flags == 0) return EXT_OUTCOME_LEGACY;
    // An answer may only narrow what was asked: 64 messages for 32 asked, or packing without the
    // window, is faulty, and agreed stays empty.
    const bool within = (answer->flags & ~asked.flags) == 0 && answer->flags == Consistent(answer->flags) &&
                        answer->version <= asked.version && answer->windowMessages <= asked.windowMessages &&
                        answer->windowBytes <= asked.windowBytes;
    if (!within) return EXT_OUTCOME_FAULTY;
    *agreed = *answer;
    return EXT_OUTCOME_AGREED;
}

// The same settlement without packets; the outcome can be ignored since only agreement fills the
// terms.
ExtTerms Negotiate(uint32_t wanted, const ExtLimits& client, uint32_t offered, const ExtLimits& server) {
    const ExtTerms offer = MakeOffer(wanted, client);
    const ExtTerms answer = AnswerOffer(offer.flags == 0 ? nullptr : &offer, offered, server);
    ExtTerms agreed;
    TakeAnswer(offer, answer.flags == 0 ? nullptr : &answer, &agreed);
    return agreed;
}
