// Socket addresses of either family: which literals Connect and Listen take, the one
// form of an IPv4 address (never mapped), the socket's form at the call, the public
// records' pair of fields, the keys that tell clients apart and the send filter's rule
// for which of its two address fields decides.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <string>

#include "socket/endpoint.h"

namespace {

// Gives an empty string for an endpoint of no family, as neither branch then writes to buf.
// inet_ntop prints the bare address without port or zone, so "fe80::1%lo" comes out as "fe80::1"
// and the tests have to compare port and scope on their own.
std::string Text(const CEndpoint& e) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (e.IsV4()) inet_ntop(AF_INET, &e.v4.sin_addr, buf, sizeof(buf));
    if (e.IsV6()) inet_ntop(AF_INET6, &e.v6.sin6_addr, buf, sizeof(buf));
    return buf;
}

// The text has to be a full dotted quad: inet_pton knows no short forms and its result is not
// looked at here. The structure starts zeroed because later tests compare it byte for byte,
// padding included.
sockaddr_in V4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// Unlike CEndpoint, this keeps a mapped address as the 16 bytes an IPv6 socket would report, which
// is what the Assign test needs as input. inet_pton takes no zone, so the scope stays 0.
sockaddr_in6 V6(const char* text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

TEST(EndpointLiterals, ConnectAndListenTakeTheirLiteralsAndNothingElse) {
    // The index is looked up at run time because the "%lo" row must match whatever number this
    // machine gives the interface. The "%1" row needs no lookup and expects 1 as written.
    const unsigned lo = if_nametoindex("lo");
    struct Row {
        const char* text;
        bool connect;    // ParseLiteral (Connect) takes it
        bool listen;     // ParseStrict (Listen) takes it
        int family;      // what it becomes
        const char* as;  // the address it names
        // Expected sin6_scope_id, 0 where the literal names no zone. It is compared for IPv6
        // results only, so the value in an IPv4 row has no effect.
        unsigned scope;
    };
    const Row rows[] = {
        {"127.0.0.1", true, true, AF_INET, "127.0.0.1", 0},
        {"0.0.0.0", true, true, AF_INET, "0.0.0.0", 0},
        {"127.1", true, false, AF_INET, "127.0.0.1", 0},  // inet_addr's short form, Connect only
        {"::1", true, true, AF_INET6, "::1", 0},
        {"::", true, true, AF_INET6, "::", 0},
        {"2001:db8::42", true, true, AF_INET6, "2001:db8::42", 0},
        {"2001:DB8:0:0:0:0:0:42", true, true, AF_INET6, "2001:db8::42", 0},
        {"fe80::1%lo", true, true, AF_INET6, "fe80::1", lo},
        {"fe80::1%1", true, true, AF_INET6, "fe80::1", 1},
        // A mapped literal names the IPv4 address, and is held as one.
        {"::ffff:127.0.0.1", true, true, AF_INET, "127.0.0.1", 0},
        {"::ffff:7f00:2", true, true, AF_INET, "127.0.0.2", 0},
        // Neither a literal nor anything a lookup would be needed for.
        {"", false, false, AF_UNSPEC, "", 0},
        {"localhost", false, false, AF_UNSPEC, "", 0},
        {"ip6-localhost", false, false, AF_UNSPEC, "", 0},
        {"[::1]", false, false, AF_UNSPEC, "", 0},
        {"::1:", false, false, AF_UNSPEC, "", 0},
        {":::1", false, false, AF_UNSPEC, "", 0},
        {"1::2::3", false, false, AF_UNSPEC, "", 0},
        {"gggg::1", false, false, AF_UNSPEC, "", 0},
        {"1:2:3:4:5:6:7:8:9", false, false, AF_UNSPEC, "", 0},
        {"::1%no-such-interface", false, false, AF_UNSPEC, "", 0},
        {"255.255.255.255", false, true, AF_INET, "255.255.255.255", 0},  // inet_addr's INADDR_NONE
        {"256.1.1.1", false, false, AF_UNSPEC, "", 0},
    };
    for (const Row& r : rows) {
        for (int strict = 0; strict < 2; ++strict) {
            SCOPED_TRACE(std::string("\"") + r.text + (strict ? "\" (Listen)" : "\" (Connect)"));
            // A new endpoint for each parse, so an address left by an earlier literal cannot
            // satisfy the checks below.
            CEndpoint e;
            const bool ok = strict ? e.ParseStrict(r.text, 4242) : e.ParseLiteral(r.text, 4242);
            // ASSERT ends the whole test at the first wrong verdict, and the trace above names the
            // literal and the parser. The checks after it can then rely on ok being the expected
            // answer.
            ASSERT_EQ(ok, strict ? r.listen : r.connect);
            if (!ok) {
                EXPECT_EQ(e.Family(), AF_UNSPEC);
                continue;
            }
            EXPECT_EQ(e.Family(), r.family);
            EXPECT_EQ(Text(e), r.as);
            EXPECT_EQ(e.Port(), 4242);
            if (e.IsV6()) {
                EXPECT_EQ(e.v6.sin6_scope_id, r.scope);
            }
        }
    }
    CEndpoint e;
    // A null text must be refused like a bad literal, not read.
    EXPECT_FALSE(e.ParseLiteral(nullptr, 1));
    EXPECT_FALSE(e.ParseStrict(nullptr, 1));
}

TEST(EndpointForms, AnIPv4SenderIsHeldAsIPv4AndMappedOnlyForAnIPv6Socket) {
    // What an IPv6 socket reports for an IPv4 client becomes the plain IPv4 address.
    const sockaddr_in6 mapped = V6("::ffff:10.1.2.3", 7000);
    CEndpoint e;
    ASSERT_TRUE(e.Assign(reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped)));
    ASSERT_TRUE(e.IsV4());
    EXPECT_EQ(Text(e), "10.1.2.3");
    EXPECT_EQ(e.Port(), 7000);
    EXPECT_EQ(e.Len(), sizeof(sockaddr_in));
    // SameAs weighs the port as well as the address: 7000 against 7000 is the same endpoint, 7000
    // against 7001 is not.
    EXPECT_TRUE(e.SameAs(CEndpoint(V4("10.1.2.3", 7000))));
    EXPECT_FALSE(e.SameAs(CEndpoint(V4("10.1.2.3", 7001))));

    // The IPv6 structure is the larger of the two, so it has room for either form ForSocket
    // writes. Only the first len bytes mean anything afterwards.
    sockaddr_in6 out;
    socklen_t len = 0;
    // On an IPv6 socket the mapped form again, on an IPv4 one (or one not known) as is.
    ASSERT_TRUE(e.ForSocket(AF_INET6, &out, &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    // Address and port are compared field by field here, which leaves flow label and scope out of
    // the check. The IPv4 case below compares the whole structure.
    EXPECT_EQ(0, memcmp(&out.sin6_addr, &mapped.sin6_addr, sizeof(in6_addr)));
    EXPECT_EQ(out.sin6_port, mapped.sin6_port);
    for (int family : {AF_INET, AF_UNSPEC}) {
        ASSERT_TRUE(e.ForSocket(family, &out, &len));
        EXPECT_EQ(len, sizeof(sockaddr_in));
        EXPECT_EQ(0, memcmp(&out, &e.v4, sizeof(sockaddr_in)));
    }
    // An IPv6 address cannot leave an IPv4 socket.
    CEndpoint six(V4("0.0.0.0", 0));
    const sockaddr_in6 one = V6("::1", 9);
    // The endpoint held an IPv4 address until now, so this also shows that Assign can change the
    // family of one already in use.
    ASSERT_TRUE(six.Assign(reinterpret_cast<const sockaddr*>(&one), sizeof(one)));
    EXPECT_FALSE(six.ForSocket(AF_INET, &out, &len));
    ASSERT_TRUE(six.ForSocket(AF_INET6, &out, &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));

    // Too short for its family, or of another family: no address.
    EXPECT_FALSE(e.Assign(reinterpret_cast<const sockaddr*>(&mapped), sizeof(sockaddr_in)));
    // Before the refused call e held 10.1.2.3. A failed Assign must clear it, otherwise a caller
    // that missed the result would go on using the previous sender.
    EXPECT_EQ(e.Family(), AF_UNSPEC);
    sockaddr_in v4 = V4("1.2.3.4", 5);
    EXPECT_FALSE(e.Assign(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4) - 1));
    // The length is now right and only the family is wrong, so this refusal cannot come from the
    // size check that the line before exercised.
    v4.sin_family = AF_UNIX;
    EXPECT_FALSE(e.Assign(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4)));
}

TEST(EndpointForms, TheRecordsHoldIPv4InBothFieldsAndIPv6InTheWideOneAlone) {
    sockaddr_in four;
    sockaddr_storage any;
    // Filling with 0xAB makes any byte that ToRecord fails to write show up. With a zero fill, the
    // checks for zero padding and a zero tail would pass even if nothing had been written there.
    memset(&four, 0xAB, sizeof(four));
    memset(&any, 0xAB, sizeof(any));
    CEndpoint(V4("10.1.2.3", 80)).ToRecord(&four, &any);
    const sockaddr_in expect = V4("10.1.2.3", 80);
    EXPECT_EQ(0, memcmp(&four, &expect, sizeof(expect)));
    EXPECT_EQ(0, memcmp(&any, &expect, sizeof(expect)));
    // An IPv4 address covers only the start of the wide field; the rest must be cleared, not left
    // with what the caller's memory held.
    for (size_t i = sizeof(expect); i < sizeof(any); ++i) ASSERT_EQ(0, reinterpret_cast<unsigned char*>(&any)[i]) << i;

    CEndpoint six;
    ASSERT_TRUE(six.ParseLiteral("2001:db8::7", 81));
    // Only the IPv4 field is filled again. The wide one still holds the IPv4 record from above,
    // which the IPv6 address has to replace.
    memset(&four, 0xAB, sizeof(four));
    six.ToRecord(&four, &any);
    const sockaddr_in zero{};
    EXPECT_EQ(0, memcmp(&four, &zero, sizeof(zero))) << "an IPv6 client leaves the IPv4 field all zero";
    EXPECT_EQ(any.ss_family, AF_INET6);
    EXPECT_EQ(0, memcmp(&any, &six.v6, sizeof(sockaddr_in6)));
}

TEST(EndpointKeys, KeysTellEveryClientApartAcrossFamilies) {
    // Addresses whose bytes an IPv4 key could be mistaken for (the old IPv4-compatible
    // form), the same port on another family, another zone.
    CEndpoint a, b, c, d, e, f;
    ASSERT_TRUE(a.ParseLiteral("1.2.3.4", 5));
    ASSERT_TRUE(b.ParseLiteral("::1.2.3.4", 5));
    // The same address as b in hexadecimal: 0x0102 and 0x0304 are the bytes 1, 2, 3, 4. That is
    // why c is left out of the list below, where two different entries must never be equal.
    ASSERT_TRUE(c.ParseLiteral("::102:304", 5));
    ASSERT_TRUE(d.ParseLiteral("fe80::1%1", 5));
    ASSERT_TRUE(e.ParseLiteral("fe80::1%2", 5));
    ASSERT_TRUE(f.ParseLiteral("1.2.3.4", 6));
    // Pointer identity gives the expected answer for all 25 pairs: equal on the diagonal,
    // different elsewhere. Among them a and b differ in family, a and f in port, d and e in zone.
    const CEndpoint* all[] = {&a, &b, &d, &e, &f};
    for (const CEndpoint* x : all) {
        for (const CEndpoint* y : all) {
            EXPECT_EQ(x == y, x->MakeKey() == y->MakeKey()) << Text(*x) << " and " << Text(*y);
            EXPECT_EQ(x == y, x->SameAs(*y)) << Text(*x) << " and " << Text(*y);
        }
    }
    EXPECT_TRUE(b.MakeKey() == c.MakeKey()) << "two spellings of one address";
    // The mapped form of an IPv4 client is the client.
    CEndpoint m;
    ASSERT_TRUE(m.ParseLiteral("::ffff:1.2.3.4", 5));
    EXPECT_TRUE(m.MakeKey() == a.MakeKey());
    // Equal keys must also hash alike, or a hash table would miss the client when it is looked up
    // under the other spelling.
    EXPECT_EQ(CEndpoint::KeyHash()(m.MakeKey()), CEndpoint::KeyHash()(a.MakeKey()));
}

TEST(EndpointSendFilter, AChangedIPv4FieldWinsElseTheFieldOfEitherFamily) {
    CEndpoint peer4, peer6;
    ASSERT_TRUE(peer4.ParseLiteral("10.0.0.1", 1000));
    ASSERT_TRUE(peer6.ParseLiteral("2001:db8::1", 1000));
    const sockaddr_in other4 = V4("10.0.0.2", 2000);
    const sockaddr_in6 other6 = V6("2001:db8::2", 2000);
    enum Write { kNothing, kAddr, kAddress4, kAddress6, kBoth, kAddrNotInet, kAddressGarbage };
    struct Row {
        const char* name;
        const CEndpoint* peer;
        Write write;
        bool sent;
        const char* to;  // where it goes
    };
    const Row rows[] = {
        {"v4 peer, untouched", &peer4, kNothing, true, "10.0.0.1"},
        {"v4 peer, addr rewritten (an old filter)", &peer4, kAddr, true, "10.0.0.2"},
        {"v4 peer, address rewritten to IPv4", &peer4, kAddress4, true, "10.0.0.2"},
        {"v4 peer, address rewritten to IPv6", &peer4, kAddress6, true, "2001:db8::2"},
        {"v4 peer, both rewritten: addr wins", &peer4, kBoth, true, "10.0.0.2"},
        {"v6 peer, untouched", &peer6, kNothing, true, "2001:db8::1"},
        {"v6 peer, addr rewritten (an old filter)", &peer6, kAddr, true, "10.0.0.2"},
        {"v6 peer, address rewritten", &peer6, kAddress6, true, "2001:db8::2"},
        {"v6 peer, addr changed but not AF_INET: address decides", &peer6, kAddrNotInet, true, "2001:db8::1"},
        {"v6 peer, address of no family: not sent", &peer6, kAddressGarbage, false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CRudpSession::_stSendFilter rec;
        r.peer->ToRecord(&rec.addr, &rec.address);
        // Must be taken after ToRecord and before the switch: SendFilterDestination finds out
        // whether the filter changed addr by comparing it with this copy. For an IPv6 peer the
        // copy is all zero.
        const sockaddr_in preset = rec.addr;
        switch (r.write) {
        case kNothing:
            break;
        case kAddr:
            rec.addr = other4;
            break;
        case kAddress4:
            // The IPv4 form is shorter than the field, so the field is cleared first. The IPv6
            // writes below need no clearing, since they cover at least as many bytes as either
            // peer's address took.
            memset(&rec.address, 0, sizeof(rec.address));
            memcpy(&rec.address, &other4, sizeof(other4));
            break;
        case kAddress6:
            memcpy(&rec.address, &other6, sizeof(other6));
            break;
        case kBoth:
            rec.addr = other4;
            memcpy(&rec.address, &other6, sizeof(other6));
            break;
        case kAddrNotInet:
            // For the IPv6 peer addr is all zero, so setting a port makes it differ from preset
            // while its family stays 0. A change alone is therefore not enough for addr to win; it
            // must be AF_INET too.
            rec.addr.sin_port = htons(3000);
            break;
        case kAddressGarbage:
            // addr is still untouched here, so the decision falls to address, whose family is
            // neither IPv4 nor IPv6. That leaves no destination and the result must be false.
            rec.address.ss_family = AF_UNIX;
            break;
        }
        CEndpoint to;
        ASSERT_EQ(SendFilterDestination(rec, preset, &to), r.sent);
        if (r.sent) {
            EXPECT_EQ(Text(to), r.to);
        }
    }
}

}  // namespace
