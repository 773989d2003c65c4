// The extended mode's offer and answer in the reserved bytes of PACK_CONNECT and
// PACK_ACCEPT: the negotiation run through the very bytes, what noise and legacy peers
// put there, and the exact layout.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "packet/extension.h"
#include "support/test_seed.h"

namespace {

constexpr int32_t kToken = 4321;
constexpr int32_t kSession = 0x5E55;
constexpr uint32_t kAll = kExtKnownFlags;

std::vector<char> Connect() {
    std::vector<char> p(kHeaderLen + 4, 0);
    CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
    b.serial = 17;
    b.token = kToken;
    b.BuildConnect();
    return p;
}

std::vector<char> Accept(int32_t session = kSession, int32_t token = kToken) {
    std::vector<char> p(kHeaderLen + 4, 0);
    CRudpPackBuilder b(p.data(), static_cast<int>(p.size()));
    b.serial = 90;
    b.BuildAccept(session, token);
    return p;
}

CPackReader Reader(const std::vector<char>& p) { return CPackReader(p.data(), static_cast<int>(p.size())); }

std::vector<char> Word(std::vector<char> p, int at, uint32_t v) {
    PutU32(p.data() + at, v);
    return p;
}

// The whole exchange through the packets: the client's offer in its request, the
// server's answer in its accept, and what the client makes of it.
struct Exchange {
    std::vector<char> connect, accept;
    ExtTerms agreedByServer, agreedByClient;
    _enExtOutcome outcome;
};

Exchange RunExchange(uint32_t wanted, ExtLimits client, uint32_t offered, ExtLimits server) {
    Exchange x;
    x.connect = Connect();
    const ExtTerms offer = MakeOffer(wanted, client);
    EXPECT_EQ(offer.flags != 0, WriteOffer(x.connect.data(), static_cast<int>(x.connect.size()), offer));
    ExtTerms got;
    const bool offered_ = ReadOffer(Reader(x.connect), &got);
    EXPECT_EQ(offer.flags != 0, offered_);
    if (offered_) {
        EXPECT_EQ(offer, got);
    }
    x.agreedByServer = AnswerOffer(offered_ ? &got : nullptr, offered, server);
    x.accept = Accept();
    EXPECT_EQ(x.agreedByServer.flags != 0,
              WriteAnswer(x.accept.data(), static_cast<int>(x.accept.size()), x.agreedByServer));
    ExtTerms answer;
    const bool answered = ReadAnswer(Reader(x.accept), &answer);
    EXPECT_EQ(x.agreedByServer.flags != 0, answered);
    x.outcome = TakeAnswer(offer, answered ? &answer : nullptr, &x.agreedByClient);
    return x;
}

ExtTerms Terms(uint32_t flags, uint32_t messages = 0, uint32_t bytes = 0) {
    ExtTerms t;
    t.version = flags == 0 ? 0 : kExtVersion;
    t.flags = flags;
    t.windowMessages = messages;
    t.windowBytes = bytes;
    return t;
}

std::string Show(const ExtTerms& t) {
    return "v" + std::to_string(t.version) + " flags " + std::to_string(t.flags) + " window " +
           std::to_string(t.windowMessages) + " / " + std::to_string(t.windowBytes);
}

}  // namespace

// Offer, answer and refusal: what each pair of ends runs, the same through the bytes as
// the negotiation without them, and the same at both ends.
TEST(Extension, EachPairOfEndsAgreesOnWhatBothWantWithinBothLimits) {
    const ExtLimits big{256, 4u << 20}, small{16, 64u << 10};
    struct Case {
        const char* name;
        uint32_t wanted;
        ExtLimits client;
        uint32_t offered;
        ExtLimits server;
        ExtTerms agreed;
    } cases[] = {
        {"all offered, all taken up", kAll, big, kAll, big, Terms(kAll, 256, 4u << 20)},
        {"the client's window is the smaller", kAll, small, kAll, big, Terms(kAll, 16, 64u << 10)},
        {"the server's window is the smaller", kAll, big, kAll, small, Terms(kAll, 16, 64u << 10)},
        {"each the smaller of one", kAll, {16, 4u << 20}, kAll, {256, 64u << 10}, Terms(kAll, 16, 64u << 10)},
        {"the intersection of the flags", EXT_MESSAGE_WINDOW | EXT_ADAPTIVE_TIMERS, big,
         EXT_MESSAGE_WINDOW | EXT_PACKING, big, Terms(EXT_MESSAGE_WINDOW, 256, 4u << 20)},
        {"timers alone carry no window", EXT_ADAPTIVE_TIMERS, big, kAll, big, Terms(EXT_ADAPTIVE_TIMERS)},
        {"packing needs the window: not offered alone", EXT_PACKING, big, kAll, big, Terms(0)},
        {"packing needs the window: dropped where the server takes no window", kAll, big,
         EXT_PACKING | EXT_ADAPTIVE_TIMERS, big, Terms(EXT_ADAPTIVE_TIMERS)},
        {"refusal: a server that offers none of it", EXT_MESSAGE_WINDOW, big, EXT_ADAPTIVE_TIMERS, big, Terms(0)},
        {"a legacy server (offers nothing)", kAll, big, 0, big, Terms(0)},
        {"a client that wants nothing", 0, big, kAll, big, Terms(0)},
        {"flags unknown to this version are not offered", 0xF0u | EXT_ADAPTIVE_TIMERS, big, 0xFFu, big,
         Terms(EXT_ADAPTIVE_TIMERS)},
        {"bytes in whole KiB", EXT_MESSAGE_WINDOW, {8, 5000}, EXT_MESSAGE_WINDOW, big, Terms(EXT_MESSAGE_WINDOW, 8, 4096)},
        {"a window past what the bytes carry", EXT_MESSAGE_WINDOW, {1u << 20, 1u << 30}, EXT_MESSAGE_WINDOW,
         {1u << 20, 1u << 30}, Terms(EXT_MESSAGE_WINDOW, kExtMaxWindowMessages, kExtMaxWindowBytes)},
        {"a window of no messages holds one", EXT_MESSAGE_WINDOW, {0, 0}, EXT_MESSAGE_WINDOW, big,
         Terms(EXT_MESSAGE_WINDOW, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange x = RunExchange(c.wanted, c.client, c.offered, c.server);
        EXPECT_EQ(Show(c.agreed), Show(x.agreedByClient));
        EXPECT_EQ(Show(c.agreed), Show(x.agreedByServer)) << "both ends run the same";
        EXPECT_EQ(c.agreed.flags == 0 ? EXT_OUTCOME_LEGACY : EXT_OUTCOME_AGREED, x.outcome);
        EXPECT_EQ(Show(c.agreed), Show(Negotiate(c.wanted, c.client, c.offered, c.server)));
    }
}

// Where nothing is offered or agreed, the packets are the legacy ones, byte for byte.
TEST(Extension, NothingOfferedOrAgreedLeavesTheLegacyBytes) {
    const ExtLimits limits{64, 1u << 20};
    struct Case {
        const char* name;
        uint32_t wanted, offered;
        bool connectLegacy, acceptLegacy;
    } cases[] = {
        {"a legacy client and a server offering all", 0, kAll, true, true},
        {"a client asking all and a legacy server", kAll, 0, false, true},
        {"a refusal", EXT_MESSAGE_WINDOW, EXT_ADAPTIVE_TIMERS, false, true},
        {"an agreement", kAll, kAll, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange x = RunExchange(c.wanted, limits, c.offered, limits);
        EXPECT_EQ(c.connectLegacy, x.connect == Connect());
        EXPECT_EQ(c.acceptLegacy, x.accept == Accept());
        // Whatever is written, only the reserved bytes differ from the legacy packet.
        std::vector<char> connect = x.connect, accept = x.accept;
        memset(connect.data() + kOffReserved, 0, 12);
        memset(accept.data() + kOffReserved, 0, 12);
        EXPECT_EQ(Connect(), connect);
        EXPECT_EQ(Accept(), accept);
    }
}

// The layout, byte for byte: magic, version, flags, window messages and KiB, check.
TEST(Extension, OfferAndAnswerLayOutTheReservedBytes) {
    std::vector<char> p = Connect();
    ASSERT_TRUE(WriteOffer(p.data(), static_cast<int>(p.size()), Terms(kAll, 0x0102, 0x0304 * 1024)));
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p.data());
    const std::vector<unsigned char> front(b + 12, b + 22);
    EXPECT_EQ((std::vector<unsigned char>{0xB9, 0x79, 0x37, 0x9E, 1, 7, 0x02, 0x01, 0x04, 0x03}), front);
    EXPECT_EQ(36u, p.size());

    std::vector<char> a = Accept();
    ASSERT_TRUE(WriteAnswer(a.data(), static_cast<int>(a.size()), Terms(EXT_ADAPTIVE_TIMERS)));
    const unsigned char* c = reinterpret_cast<const unsigned char*>(a.data());
    EXPECT_EQ((std::vector<unsigned char>{0x15, 0x7C, 0x4A, 0x7F, 1, 4, 0, 0, 0, 0}),
              std::vector<unsigned char>(c + 12, c + 22));
    // The check is what makes it count: any change of a covered byte fails it.
    for (int off : {kOffSessionId, kOffToken, kOffPackType, kOffExtVersion, kOffExtFlags, kOffExtWindowMsgs,
                    kOffExtWindowKiB, kOffExtCheck, kOffExtCheck + 1}) {
        SCOPED_TRACE("byte " + std::to_string(off) + " changed");
        std::vector<char> q = p;
        q[static_cast<size_t>(off)] ^= 0x10;
        ExtTerms t;
        EXPECT_FALSE(ReadOffer(Reader(q), &t));
    }
    // Bytes behind the token are for later versions: an offer that has some is still read.
    std::vector<char> longer = p;
    longer.insert(longer.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    ExtTerms t;
    EXPECT_TRUE(ReadOffer(Reader(longer), &t));
    EXPECT_EQ(Show(Terms(kAll, 0x0102, 0x0304 * 1024)), Show(t));
}

// What other peers or the path may put into the reserved bytes: none of it turns the
// mode on at either end.
TEST(Extension, NoiseInTheReservedBytesIsNoOfferAndNoAnswer) {
    std::vector<char> offered = Connect();
    ASSERT_TRUE(WriteOffer(offered.data(), static_cast<int>(offered.size()), MakeOffer(kAll, {64, 1u << 20})));
    std::vector<char> answered = Accept();
    ASSERT_TRUE(WriteAnswer(answered.data(), static_cast<int>(answered.size()), Terms(kAll, 64, 1u << 20)));

    auto reserved = [](std::vector<char> p, const std::vector<char>& from) {
        memcpy(p.data() + kOffReserved, from.data() + kOffReserved, 12);
        return p;
    };
    auto withMagic = [](std::vector<char> p, uint32_t magic) {
        PutU32(p.data() + kOffExtMagic, magic);
        return p;
    };
    // A valid offer or answer with a field set to v and the check made good again: what
    // a peer of another mind could send.
    auto field = [](std::vector<char> p, int off, char v) {
        p[static_cast<size_t>(off)] = v;
        std::vector<char> probe = p;
        for (uint32_t check = 0; check <= 0xFFFF; ++check) {
            probe[kOffExtCheck] = static_cast<char>(check);
            probe[kOffExtCheck + 1] = static_cast<char>(check >> 8);
            ExtTerms t;
            if (ReadOffer(Reader(probe), &t) || ReadAnswer(Reader(probe), &t)) return probe;
        }
        return p;  // no check makes it valid
    };
    struct Case {
        const char* name;
        std::vector<char> bytes;
    } cases[] = {
        {"legacy zeros in a request", Connect()},
        {"legacy zeros in an accept", Accept()},
        {"the offer echoed back in an accept", reserved(Accept(), offered)},
        {"an answer copied into a request", reserved(Connect(), answered)},
        {"the answer magic in a request", withMagic(offered, kExtAnswerMagic)},
        {"the offer magic in an accept", withMagic(answered, kExtOfferMagic)},
        {"a magic with a bad check", withMagic(Connect(), kExtOfferMagic)},
        {"an answer for another session", reserved(Accept(kSession + 1), answered)},
        {"an answer for another token", reserved(Accept(kSession, kToken + 1), answered)},
        {"the magic in the other byte order", withMagic(offered, 0xB979379Eu)},
        {"a request cut before its token", std::vector<char>(offered.begin(), offered.begin() + 35)},
        {"an accept cut at the header", std::vector<char>(answered.begin(), answered.begin() + 32)},
        {"version 0", field(offered, kOffExtVersion, 0)},
        {"an offer of no flags", field(offered, kOffExtFlags, 0)},
        {"a window of no messages", field(field(offered, kOffExtWindowMsgs, 0), kOffExtWindowMsgs + 1, 0)},
        {"a window without its flag", field(answered, kOffExtFlags, EXT_ADAPTIVE_TIMERS)},
        {"an offer in a keep-alive", Word(offered, kOffPackType, PACK_KEEPALIVE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtTerms t;
        EXPECT_FALSE(ReadOffer(Reader(c.bytes), &t)) << Show(t);
        EXPECT_FALSE(ReadAnswer(Reader(c.bytes), &t)) << Show(t);
    }

    // Random reserved bytes: no offer, no answer (the magic alone passes one time in 2^32).
    const uint32_t seed = rudp_test::TestSeed();
    SCOPED_TRACE(rudp_test::SeedNote(seed));
    std::mt19937 rng(seed);
    auto randomize = [&rng](std::vector<char> p) {
        for (int k = 0; k < 12; k += 4) PutU32(p.data() + kOffReserved + k, static_cast<uint32_t>(rng()));
        return p;
    };
    constexpr int kTries = 20000;
    int read = 0;
    for (int i = 0; i < kTries; ++i) {
        ExtTerms t;
        read += ReadOffer(Reader(randomize(Connect())), &t) ? 1 : 0;
        read += ReadAnswer(Reader(randomize(Accept())), &t) ? 1 : 0;
    }
    EXPECT_EQ(0, read);
    // Random words behind the right magic: the 16-bit check passes one time in 65536, and
    // then the version, flags and window must make sense too. Over 2 x 20000 tries that
    // is 0.3 passes on average; more than 6 means the check does not check.
    int behindMagic = 0;
    for (int i = 0; i < kTries; ++i) {
        ExtTerms t;
        behindMagic += ReadOffer(Reader(Word(randomize(Connect()), kOffExtMagic, kExtOfferMagic)), &t) ? 1 : 0;
        behindMagic += ReadAnswer(Reader(Word(randomize(Accept()), kOffExtMagic, kExtAnswerMagic)), &t) ? 1 : 0;
    }
    EXPECT_LE(behindMagic, 6);
}

// A client runs only what it offered: an answer that takes up more is a faulty peer's,
// never run, and a client that asked for nothing reads no answer at all.
TEST(Extension, TheClientRunsOnlyWhatItOffered) {
    const ExtTerms asked = MakeOffer(EXT_MESSAGE_WINDOW | EXT_ADAPTIVE_TIMERS, {32, 64u << 10});
    struct Case {
        const char* name;
        ExtTerms asked;
        bool answered;
        ExtTerms answer;
        _enExtOutcome outcome;
        ExtTerms agreed;
    } cases[] = {
        {"no answer", asked, false, ExtTerms(), EXT_OUTCOME_LEGACY, ExtTerms()},
        {"a refusal", asked, true, Terms(0), EXT_OUTCOME_LEGACY, ExtTerms()},
        {"part of the offer", asked, true, Terms(EXT_ADAPTIVE_TIMERS), EXT_OUTCOME_AGREED, Terms(EXT_ADAPTIVE_TIMERS)},
        {"a smaller window", asked, true, Terms(EXT_MESSAGE_WINDOW, 8, 4096), EXT_OUTCOME_AGREED,
         Terms(EXT_MESSAGE_WINDOW, 8, 4096)},
        {"a flag not offered", asked, true, Terms(EXT_MESSAGE_WINDOW | EXT_PACKING, 8, 4096), EXT_OUTCOME_FAULTY,
         ExtTerms()},
        {"more messages than offered", asked, true, Terms(EXT_MESSAGE_WINDOW, 33, 4096), EXT_OUTCOME_FAULTY,
         ExtTerms()},
        {"more bytes than offered", asked, true, Terms(EXT_MESSAGE_WINDOW, 8, 65u << 10), EXT_OUTCOME_FAULTY,
         ExtTerms()},
        {"a later version than offered", asked, true,
         [] {
             ExtTerms t = Terms(EXT_ADAPTIVE_TIMERS);
             t.version = 2;
             return t;
         }(),
         EXT_OUTCOME_FAULTY, ExtTerms()},
        {"an answer to a client that asked nothing", ExtTerms(), true, Terms(EXT_ADAPTIVE_TIMERS), EXT_OUTCOME_LEGACY,
         ExtTerms()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtTerms agreed = Terms(kAll, 1, 1);
        EXPECT_EQ(c.outcome, TakeAnswer(c.asked, c.answered ? &c.answer : nullptr, &agreed));
        EXPECT_EQ(Show(c.agreed), Show(agreed));
    }
    // A later version's offer is answered with this one's.
    ExtTerms later = Terms(kAll, 4, 0);
    later.version = 9;
    EXPECT_EQ(kExtVersion, AnswerOffer(&later, kAll, {4, 0}).version);
}
