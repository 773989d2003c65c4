// The Wireshark dissector tools/wireshark/rudp.lua, run by tshark over captures: a whole
// session recorded by the peer (with a loss each way and their resends), crafted
// malformed packets and their expert info, how the dissector finds its packets (and
// leaves other datagrams alone), and the reassembly of messages from their fragments.
// Skipped where tshark is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pcap_writer.h"
#include "peer.h"
#include "rudp.h"
#include "tools/pcap_file.h"
#include "packet/extension.h"
#include "packet/packed.h"
#include "packet/packet.h"

namespace {

using Row = std::map<std::string, std::string>;

// The shell is asked once per process; the static keeps the answer for the later tests. When the
// command is missing the shell returns a non-zero status, so that case and a tshark that fails to
// run both count as not available.
bool TsharkAvailable() {
    static const bool available = system("tshark -v >/dev/null 2>&1") == 0;
    return available;
}

// Used on whole output, on tab-separated rows and on fields joined by '|'. An empty text gives no
// cells at all, not one empty cell.
std::vector<std::string> Split(const std::string& text, char at) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(text);
    while (std::getline(in, cell, at)) out.push_back(cell);
    // getline reports nothing after a final separator, so the last empty cell is added by hand:
    // "a\tb\t" must give three cells. Without this, a row whose last field is empty would come out
    // one cell short.
    if (!text.empty() && text.back() == at) out.push_back("");
    return out;
}

// Runs tshark (two passes, the dissector loaded, no personal settings) over the capture
// with the options, puts what it printed into *text and returns its exit status; a
// failure when it complains about the script.
int RunTshark(const std::string& pcap, const std::string& options, std::string* text) {
    // popen hands over standard output alone, so the diagnostics go to a file next to the capture
    // and are read once tshark has ended.
    const std::string errors = pcap + ".stderr";
    // The second pass lets an early frame point to a later one, as the links to an acknowledgement
    // do. Heuristics come first, because a randomly chosen port may belong to some other
    // dissector. The string is run by a shell, so the paths must hold no blanks and the options
    // must bring their own quotes.
    const std::string cmd = "HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent timeout 120 tshark -n -2 -X lua_script:" +
                            std::string(RUDP_DISSECTOR_SCRIPT) + " -o udp.try_heuristic_first:TRUE " + options +
                            " -r " + pcap + " 2>" + errors;
    text->clear();
    FILE* out = popen(cmd.c_str(), "r");
    if (out == nullptr) {
        ADD_FAILURE() << "cannot run " << cmd;
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), out)) > 0) text->append(buf, n);
    // pclose waits for the end and returns the wait status, which is non-zero for a failed tshark
    // and for one stopped by the 120 s limit alike.
    const int status = pclose(out);
    std::string diagnostics;
    if (FILE* e = fopen(errors.c_str(), "r")) {
        while ((n = fread(buf, 1, sizeof(buf), e)) > 0) diagnostics.append(buf, n);
        fclose(e);
        remove(errors.c_str());
    }
    EXPECT_EQ(0, status) << cmd << "\n" << diagnostics;
    // tshark can report a script error and still exit with 0, so a mention of Lua among the
    // diagnostics is a failure of its own.
    EXPECT_EQ(std::string::npos, diagnostics.find("Lua")) << diagnostics;
    return status;
}

// One row per frame of the fields, the values of a repeated field joined by '|'.
std::vector<Row> Tshark(const std::string& pcap, const std::string& options, const std::vector<std::string>& fields) {
    // The bar is quoted because the command passes through a shell, which would take it for a
    // pipe. Rows are cut at tabs and repeated values at bars, so a field that contained either
    // would be split in the wrong place.
    std::string cmd = options + " -T fields -E separator=/t -E occurrence=a -E 'aggregator=|'";
    for (const std::string& f : fields) cmd += " -e " + f;
    std::vector<Row> rows;
    std::string text;
    // RunTshark has already recorded the failure, so an empty result is enough; the callers'
    // checks on the number of rows then stop the test.
    if (RunTshark(pcap, cmd, &text) != 0) return rows;
    for (const std::string& line : Split(text, '\n')) {
        if (line.empty()) continue;
        const std::vector<std::string> cells = Split(line, '\t');
        // A mismatch is recorded and the loop below keeps within both lists. A field left without
        // a cell is missing from the row, and reading it with at() throws.
        EXPECT_EQ(fields.size(), cells.size()) << line;
        Row row;
        for (size_t i = 0; i < fields.size() && i < cells.size(); ++i) row[fields[i]] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

// Writes a list the way tshark joins a repeated field, so that both can be compared as text: {1,
// 2, 3} becomes "1|2|3", and an empty list the empty string.
std::string Joined(const std::vector<uint32_t>& values) {
    std::string out;
    for (uint32_t v : values) out += (out.empty() ? "" : "|") + std::to_string(v);
    return out;
}

// The Info column after its "SRC → DST " prefix of UDP ports; a failure when the prefix
// is not there.
const std::string kArrow = "\xE2\x86\x92";  // U+2192
// Needs the Info column and both UDP ports among the requested fields, as at() throws for a
// missing one. For ports 40000 and 40001, "40000 → 40001 CLOSE" gives "CLOSE". The length of the
// prefix is counted in bytes, of which the arrow takes three.
std::string InfoBody(const Row& row) {
    const std::string& info = row.at("_ws.col.Info");
    const std::string prefix = row.at("udp.srcport") + " " + kArrow + " " + row.at("udp.dstport") + " ";
    if (info.compare(0, prefix.size(), prefix) != 0) {
        ADD_FAILURE() << "Info \"" << info << "\" does not start with \"" << prefix << "\"";
        return info;
    }
    return info.substr(prefix.size());
}

// The Info body without the note of a message reassembled in the frame.
std::string WithoutReassembly(const std::string& info) {
    // Cuts from the note to the end of the text. A body without the note comes back unchanged, so
    // it can be applied to each frame alike.
    const size_t at = info.find(" [message of ");
    return at == std::string::npos ? info : info.substr(0, at);
}

// Bytes that differ from one position to the next, so that a fragment out of place shows.
std::vector<char> Pattern(size_t size, unsigned seed) {
    std::vector<char> out(size);
    // The multiplier is odd, so 256 neighbouring positions have 256 different values; i / 256
    // shifts the next block, and the seed tells messages apart. With seed 0, positions 0, 1 and 2
    // hold 0, 131 and 6 (262 & 255), and position 256 holds 1, where a plain repetition would have
    // 0.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 256 + seed * 17) & 0xff);
    return out;
}

// Lower case and no separators, the form in which tshark prints byte fields: the bytes 0x00 0x83
// become "0083".
std::string Hex(const std::vector<char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

// The expert messages of a row, sorted, without the one Wireshark's UDP dissector adds
// by itself when a port lies in the traceroute range (33434-33523), which an ephemeral
// port of a recorded session may.
std::vector<std::string> Experts(const Row& row) {
    const std::string& cell = row.at("_ws.expert.message");
    std::vector<std::string> out;
    for (const std::string& e : cell.empty() ? std::vector<std::string>() : Split(cell, '|')) {
        // 19 is the length of "Possible traceroute", so the comparison covers the beginning of the
        // message and ignores the rest.
        if (e.compare(0, 19, "Possible traceroute") != 0) out.push_back(e);
    }
    // The order within the frame is lost here on purpose; the lists of expected messages must be
    // in sorted order too, or the comparison fails.
    std::sort(out.begin(), out.end());
    return out;
}

class RudpDissector : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the body of the test from running, so the tests of this fixture
        // can use tshark without asking again.
        if (!TsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    }
};

// ---------------------------------------------------------------------------------
// A recorded session

// What the library's event procedures do in the recorded session: drop the first
// sending of fragment 1 of the three-fragment message, and the first arrival of
// fragment 2 of its three-fragment echo, so that each side has to resend one.
struct SessionHooks {
    std::atomic<bool> droppedOut{false};
    std::atomic<bool> droppedIn{false};
    std::mutex lock;  // guards messages
    std::vector<std::vector<char>> messages;

    // The 3000-byte message is the one cut into three, as 1320 + 1320 + 360; the 1400-byte one has
    // two fragments and passes untouched. IsWellFormed is asked first, because the offsets read
    // after it lie beyond the end of a packet cut short.
    static bool IsFragment(const char* pack, int len, int32_t index) {
        CPackReader p(pack, len);
        return p.IsWellFormed() && p.PackType() == PACK_DATA && GetI32(pack + kOffSubCount) == 3 &&
               GetI32(pack + kOffSubIndex) == index;
    }
    static int OnSend(CRudpSession::_enEventType, void* d, int, void* user) {
        auto* f = static_cast<CRudpSession::_stSendFilter*>(d);
        auto* h = static_cast<SessionHooks*>(user);
        // A return of 1 withholds the packet. exchange gives the old value, so the first match
        // finds false and is dropped, and the resend finds true and goes out. The match is tested
        // first, so other packets leave the flag alone. In the capture this loss shows as a gap,
        // since the fragment never left.
        return IsFragment(f->pack, f->len, 1) && !h->droppedOut.exchange(true) ? 1 : 0;
    }
    static int OnRecv(CRudpSession::_enEventType, void* d, int, void* user) {
        auto* f = static_cast<CRudpSession::_stRecvFilter*>(d);
        auto* h = static_cast<SessionHooks*>(user);
        // Dropping on arrival differs from dropping on sending: the peer has already sent and
        // recorded the packet, so the capture holds it twice, once lost and once resent. The flag
        // works once, as in OnSend.
        if (IsFragment(f->data, f->len, 2) && !h->droppedIn.exchange(true)) f->drop = true;
        return 0;
    }
    static int OnData(CRudpSession::_enEventType, void* d, int, void* user) {
        auto* m = static_cast<CRudpSession::_stData*>(d);
        auto* h = static_cast<SessionHooks*>(user);
        // The event and the waiting test may run on different threads, so the list is locked. The
        // bytes are copied, which keeps them valid whatever happens to the event's buffer
        // afterwards.
        std::lock_guard<std::mutex> guard(h->lock);
        h->messages.emplace_back(m->data, m->data + m->len);
        return 0;
    }
    bool WaitForMessages(size_t n, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                // The lock is held in this inner block alone. If it were held during the sleep as
                // well, OnData would have to wait for the lock and messages would arrive late.
                std::lock_guard<std::mutex> guard(lock);
                if (messages.size() >= n) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// Records a session with the peer: connect, a message of three fragments and one of
// two (Pattern(size, its place)), each echoed, then the library's close.
const size_t kSessionMessages[] = {3000, 1400};
// Returns nothing because the ASSERT macros inside it need a void function. They leave this
// function only, so a caller has to check HasFatalFailure before it uses the file or the port.
void RecordSession(const std::string& path, uint16_t* peerPort, const char* address = "127.0.0.1") {
    PeerOptions o;
    o.bindAddress = address;
    o.pcapPath = path;
    o.ackPaceMs = 100;
    o.resendMs = 300;
    CRudpPeer peer(o);
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    *peerPort = peer.Port();

    // Declared before the session, so it is destroyed after it: the session's event procedures
    // hold a pointer to these hooks until the session is gone.
    SessionHooks hooks;
    CRudpSession s;
    // The procedures are set before Connect, so no packet of the session gets past the filters.
    s.SetEventProc(CRudpSession::EVENT_SENDFILTER, &SessionHooks::OnSend, &hooks);
    s.SetEventProc(CRudpSession::EVENT_RECVFILTER, &SessionHooks::OnRecv, &hooks);
    s.SetEventProc(CRudpSession::EVENT_DATA, &SessionHooks::OnData, &hooks);
    s.SessionSubPackSendTimeout(100);
    s.SessionSubPackTimeout(100);
    s.SessionSendTimeOut(20);
    ASSERT_EQ(CRudpSession::ESUCCESS, s.Connect(address, peer.Port()));
    size_t k = 0;
    for (size_t size : kSessionMessages) {
        std::vector<char> m = Pattern(size, static_cast<unsigned>(k));
        ASSERT_EQ(CRudpSession::ESUCCESS, s.SendData(m.data(), static_cast<unsigned>(m.size())));
        // Each echo is awaited before the next message is sent, so the two exchanges do not mix in
        // the capture. k is the seed of the pattern before the increment and the number of
        // messages expected after it: seed 0 and one message, then seed 1 and two.
        ASSERT_TRUE(hooks.WaitForMessages(++k, 10000)) << "no echo of " << size << " bytes";
    }
    // If a filter had found nothing to drop, the capture would hold no resend and the tests built
    // on it would fail for a reason hard to see, so the losses are confirmed here.
    EXPECT_TRUE(hooks.droppedOut.load());
    EXPECT_TRUE(hooks.droppedIn.load());
    EXPECT_EQ(CRudpSession::ESUCCESS, s.Close());
    // Close comes first so that its exchange is still recorded, and the peer is stopped before the
    // caller reads the capture.
    peer.Stop();
}

// A row holds just the fields listed here, and at() throws for others, so a check on a new field
// needs its name in this list.
const std::vector<std::string> kSessionFields = {
    "frame.number", "udp.srcport", "udp.dstport", "_ws.col.Info", "crudp.kind", "crudp.session", "crudp.serial",
    "crudp.token", "crudp.msgid", "crudp.frag.index", "crudp.frag.count", "crudp.frag.len",
    "crudp.ack.count", "crudp.ack.entry", "crudp.acked_in", "crudp.resent_of", "crudp.msg.frame",
    "crudp.reassembled_in", "crudp.reassembled.length", "crudp.reassembled.data", "crudp.reassembled.frame",
    "_ws.expert.message",
};

TEST_F(RudpDissector, DecodesARecordedSessionWithALossEachWayAndTheResends) {
    const std::string path = TempCapturePath("session");
    uint16_t peerPort = 0;
    RecordSession(path, &peerPort);
    if (HasFatalFailure()) return;
    PcapFile capture;
    ASSERT_TRUE(ReadPcap(path, &capture));
    const std::vector<Row> rows = Tshark(path, "", kSessionFields);
    // One row for each recorded packet is what allows index i to mean the same frame in both lists
    // below.
    ASSERT_EQ(capture.records.size(), rows.size());
    const std::string peer = std::to_string(peerPort);

    // Every field as the library's own reader sees the recorded bytes.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE("frame " + r.at("frame.number") + ": " + r.at("_ws.col.Info"));
        const std::vector<char> bytes = capture.records[i].Payload();
        // The recorded bytes are read a second time with the library's own reader, so the expected
        // values do not depend on the script under test. Numbers are compared as decimal text, the
        // form tshark prints.
        CPackReader pack(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_TRUE(pack.IsWellFormed());
        EXPECT_EQ(std::to_string(capture.records[i].SrcPort()), r.at("udp.srcport"));
        EXPECT_EQ(std::to_string(capture.records[i].DstPort()), r.at("udp.dstport"));
        // Called for its check alone: it records a failure when the ports do not lead the line.
        InfoBody(r);  // who sent it, readable where both ends share an address
        EXPECT_EQ(std::to_string(pack.PackType()), r.at("crudp.kind"));
        EXPECT_EQ(std::to_string(pack.SessionId()), r.at("crudp.session"));
        EXPECT_EQ(std::to_string(pack.Serial()), r.at("crudp.serial"));
        const char* p = pack.Data();
        if (pack.PackType() == PACK_DATA) {
            EXPECT_EQ(std::to_string(GetU32(p + kOffMsgId)), r.at("crudp.msgid"));
            EXPECT_EQ(std::to_string(GetI32(p + kOffSubIndex)), r.at("crudp.frag.index"));
            EXPECT_EQ(std::to_string(GetI32(p + kOffSubCount)), r.at("crudp.frag.count"));
            EXPECT_EQ(std::to_string(GetU32(p + kOffSubLen)), r.at("crudp.frag.len"));
        } else if (pack.PackType() == PACK_ACK) {
            std::vector<uint32_t> entries;
            for (uint32_t k = 0; k < pack.AckCount(); ++k) entries.push_back(pack.AckEntry(k));
            EXPECT_EQ(std::to_string(pack.AckCount()), r.at("crudp.ack.count"));
            EXPECT_EQ(Joined(entries), r.at("crudp.ack.entry"));
        }
        // A resent packet is the one thing worth a remark in a sound session, so a message of
        // another kind means that the script misread a valid packet.
        for (const std::string& e : Experts(r)) EXPECT_NE(std::string::npos, e.find("same serial")) << e;
    }

    // The exchange as its Info lines read.
    const std::string token = rows[0].at("crudp.token");
    EXPECT_EQ("CONNECT token=" + token, InfoBody(rows[0]));
    EXPECT_EQ("ACCEPT session=" + rows[1].at("crudp.session") + " token=" + token, InfoBody(rows[1]));
    EXPECT_EQ(peer, rows[1].at("udp.srcport"));
    // The library's port is chosen by the system, so it is taken from the first frame, which is
    // the library's request.
    const std::string library = rows[0].at("udp.srcport");
    EXPECT_EQ(library + " " + kArrow + " " + peer + " CONNECT token=" + token, rows[0].at("_ws.col.Info"));
    EXPECT_EQ(peer + " " + kArrow + " " + library + " ACCEPT session=" + rows[1].at("crudp.session") + " token=" + token,
              rows[1].at("_ws.col.Info"));
    ASSERT_GE(rows.size(), 4u);
    // The session ends with the library's close and the peer's answer to it, so these two must be
    // the last frames, each from its own side.
    EXPECT_EQ("CLOSE", InfoBody(rows[rows.size() - 2]));
    EXPECT_NE(peer, rows[rows.size() - 2].at("udp.srcport"));
    EXPECT_EQ("CLOSEACK", InfoBody(rows.back()));
    EXPECT_EQ(peer, rows.back().at("udp.srcport"));

    // Each three-fragment message: its DATA lines, fragments counted from 1; the one
    // acknowledgement that completed it, to which every fragment links and which links
    // every fragment; and the message reassembled in the frame of its last new fragment,
    // to which the other fragments link.
    struct Direction {
        const char* name;
        // The side is told by the source port, as both ends share the loopback address.
        bool fromPeer;
        std::vector<std::string> fragments;  // Info bodies after "DATA msg=M "
        std::vector<size_t> order;           // the fragment index of each first sending
    } directions[] = {
        // The library's second fragment never left: it comes after the third, and completes.
        {"library's message", false,
         {"frag 1 of 3 len=1320", "frag 3 of 3 len=360", "frag 2 of 3 len=1320 [message of 3000 bytes]"}, {0, 2, 1}},
        // The echo's third fragment was dropped on arrival: the same packet again, resent.
        {"peer's echo", true,
         {"frag 1 of 3 len=1320", "frag 2 of 3 len=1320", "frag 3 of 3 len=360 [message of 3000 bytes]"}, {0, 1, 2}},
    };
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.name);
        std::string msg, completing, reassembled;
        std::vector<std::string> frames, infos, firsts;
        for (const Row& r : rows) {
            const bool fromPeer = r.at("udp.srcport") == peer;
            // Kind 4 is DATA. Three fragments single out the 3000-byte message, so no identifier
            // has to be known beforehand; it is taken from the first match.
            if (r.at("crudp.kind") == "4" && fromPeer == d.fromPeer && r.at("crudp.frag.count") == "3") {
                if (msg.empty()) msg = r.at("crudp.msgid");
                frames.push_back(r.at("frame.number"));
                // An empty field marks a packet whose serial is new in the capture. The fragment
                // withheld by OnSend is therefore listed as a first sending when its resend goes
                // out, which is why the library's row expects no "[resent]".
                if (r.at("crudp.resent_of").empty()) {
                    infos.push_back(InfoBody(r));
                    firsts.push_back(r.at("frame.number"));
                } else {
                    // " [resent]" is 9 characters long and must end the line, behind whatever else
                    // it says.
                    EXPECT_EQ(" [resent]", r.at("_ws.col.Info").substr(r.at("_ws.col.Info").size() - 9));
                }
                if (!r.at("crudp.reassembled.length").empty()) {
                    // A resend that arrives after the message is complete must not show the
                    // message a second time.
                    EXPECT_TRUE(reassembled.empty()) << "reassembled twice";
                    reassembled = r.at("frame.number");
                    EXPECT_EQ("3000", r.at("crudp.reassembled.length"));
                    EXPECT_EQ(Hex(Pattern(3000, 0)), r.at("crudp.reassembled.data"));
                }
            }
            // Kind 5 is ACK, and it travels against the data, hence the reversed side. The links
            // to fragments exist on the acknowledgement that completed a message, so partial ones
            // are passed over. The identifier is already known at this point, because data
            // precedes its acknowledgement in the capture.
            if (r.at("crudp.kind") == "5" && fromPeer != d.fromPeer && !r.at("crudp.msg.frame").empty()) {
                if (r.at("crudp.msgid") == msg) {
                    completing = r.at("frame.number");
                    EXPECT_EQ("ACK msg=" + msg + " [1-3]", InfoBody(r));  // fragments 1 to 3
                }
            }
        }
        ASSERT_FALSE(msg.empty());
        std::vector<std::string> expected;
        for (const std::string& f : d.fragments) expected.push_back("DATA msg=" + msg + " " + f);
        EXPECT_EQ(expected, infos) << "first sendings";
        ASSERT_FALSE(completing.empty()) << "no acknowledgement completed message " << msg;
        ASSERT_EQ(3u, firsts.size());
        EXPECT_EQ(firsts.back(), reassembled) << "the frame of the last new fragment";
        std::string linked, byIndex[3];
        // Puts the frames into fragment order. If the library's first sendings were frames 3, 5
        // and 8 with the order {0, 2, 1}, frame 5 holds fragment 2 and frame 8 fragment 1, so the
        // message must list "3|8|5".
        for (size_t i = 0; i < 3; ++i) byIndex[d.order[i]] = firsts[i];
        for (const Row& r : rows) {
            if (r.at("frame.number") == completing) linked = r.at("crudp.msg.frame");
            // The completing acknowledgement is looked at before this test, since it is not among
            // the data frames that the rest of the loop is about.
            if (std::find(frames.begin(), frames.end(), r.at("frame.number")) == frames.end()) continue;
            // Holds for resends as well: each frame of the message points to the same
            // acknowledgement.
            EXPECT_EQ(completing, r.at("crudp.acked_in")) << "frame " << r.at("frame.number");
            // The frame that shows the message lists its fragments and has no link to itself; the
            // others have just the link to it.
            if (r.at("frame.number") == reassembled) {
                EXPECT_EQ(byIndex[0] + "|" + byIndex[1] + "|" + byIndex[2], r.at("crudp.reassembled.frame"));
                EXPECT_EQ("", r.at("crudp.reassembled_in"));
            } else {
                EXPECT_EQ(reassembled, r.at("crudp.reassembled_in")) << "frame " << r.at("frame.number");
            }
        }
        std::string all;
        for (const std::string& f : frames) all += (all.empty() ? "" : "|") + f;
        // Unlike the list of the message, this one includes the resends and runs in the order of
        // the capture, because the acknowledgement links each frame that carried a fragment.
        EXPECT_EQ(all, linked);
    }

    // Every message of several fragments, each way, reassembled once with its bytes.
    std::map<std::string, std::string> expectedMessages;  // length -> bytes
    // The length serves as the key, which works because the two messages differ in size. The seed
    // is the place in the list, the same one RecordSession used.
    for (size_t k = 0; k < sizeof(kSessionMessages) / sizeof(kSessionMessages[0]); ++k) {
        expectedMessages[std::to_string(kSessionMessages[k])] =
            Hex(Pattern(kSessionMessages[k], static_cast<unsigned>(k)));
    }
    std::map<std::string, int> reassemblies;  // length -> frames showing it
    for (const Row& r : rows) {
        if (r.at("crudp.reassembled.length").empty()) continue;
        SCOPED_TRACE("frame " + r.at("frame.number"));
        ++reassemblies[r.at("crudp.reassembled.length")];
        // Checked before the lookup below, because operator[] would add an empty entry for an
        // unknown length and hide the cause.
        ASSERT_EQ(1u, expectedMessages.count(r.at("crudp.reassembled.length")));
        EXPECT_EQ(expectedMessages[r.at("crudp.reassembled.length")], r.at("crudp.reassembled.data"));
        EXPECT_NE(std::string::npos, r.at("_ws.col.Info").find(" [message of " + r.at("crudp.reassembled.length") +
                                                                " bytes]"));
    }
    // Two for each length: the message and its echo. Both messages take more than one fragment, so
    // both are reassembled.
    EXPECT_EQ((std::map<std::string, int>{{"1400", 2}, {"3000", 2}}), reassemblies);

    // The echo's resend is the same packet, pointing to its first sending.
    size_t resends = 0;
    for (const Row& r : rows) {
        if (r.at("crudp.resent_of").empty()) continue;
        ++resends;
        const std::string first = r.at("crudp.resent_of");
        // Frames are numbered from 1 and rows from 0. The index is valid because there is one row
        // per frame and the link points to an earlier one.
        const Row& original = rows[static_cast<size_t>(std::stoi(first)) - 1];
        EXPECT_EQ(original.at("crudp.serial"), r.at("crudp.serial"));
        // The first sending may have completed the message and carry its note; the resend does
        // not, so the note is removed before the lines are compared.
        EXPECT_EQ(WithoutReassembly(original.at("_ws.col.Info")) + " [resent]", r.at("_ws.col.Info"));
        EXPECT_EQ(std::vector<std::string>{"same serial " + r.at("crudp.serial") + " as frame " + first},
                  Experts(r));
    }
    // At least one, since the echo's last fragment was dropped on arrival. More are possible when
    // the resend timer fires again before the acknowledgement gets through.
    EXPECT_GE(resends, 1u);
    remove(path.c_str());
}

// ---------------------------------------------------------------------------------
// Crafted packets

constexpr int32_t kSession = 7;
constexpr int32_t kToken = 1234;
constexpr uint32_t kMsg = 77;

// Makes one valid packet of the kind, which the helpers below then damage in a single place. The
// session, token and message numbers are the constants above, so the expected Info lines can name
// them; fragLen matters for DATA alone, which is sent as fragment 0 of 1.
std::vector<char> Build(uint32_t kind, uint32_t fragLen = 4) {
    std::vector<char> b(kDataHeaderLen + 4 * 600 + fragLen, 0);
    CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
    pb.serial = 9;
    pb.sessionId = kSession;
    pb.token = kToken;
    const std::vector<char> fragment(fragLen, 'f');
    // The acknowledged fragment has index 0, which the dissector prints counted from 1, as "[1]".
    const uint32_t zero = 0;
    int len = 0;
    switch (kind) {
    case PACK_CONNECT: len = pb.BuildConnect(); break;
    case PACK_ACCEPT:
        // The accept is put together by hand: the header, then the session and the token in their
        // places, with the token as the four bytes behind the header.
        pb.BuildHeader(PACK_ACCEPT);
        PutI32(b.data() + kOffSessionId, kSession);
        PutI32(b.data() + kOffToken, kToken);
        len = kHeaderLen + 4;
        break;
    case PACK_KEEPALIVE: len = pb.BuildKeepAlive(); break;
    case PACK_DATA: len = pb.BuildData(kMsg, 0, 1, fragLen, fragment.data()); break;
    case PACK_ACK: len = pb.BuildAck(kMsg, 1, &zero); break;
    case PACK_RESET: len = pb.BuildReset(1); break;
    case PACK_CLOSE: len = pb.BuildClose(); break;
    case PACK_CLOSEACK: len = pb.BuildCloseAck(); break;
    default: ADD_FAILURE() << "no kind " << kind;
    }
    // Cuts the roomy buffer to the length the builder reported, so the datagram has no stray
    // bytes. An unknown kind leaves 0, and with it an empty packet besides the recorded failure.
    b.resize(static_cast<size_t>(len));
    return b;
}

// Takes its packet by value, like Word and Grow, so calls can be nested and the packet passed in
// stays as it was. The fields inside are not adjusted to the new size, which is the point of the
// malformed cases.
std::vector<char> Cut(std::vector<char> b, size_t n) {
    b.resize(n);
    return b;
}
std::vector<char> Word(std::vector<char> b, int at, uint32_t v) {
    // Overwrites four bytes in place, so the offset plus 4 must lie within the packet; nothing
    // checks this here.
    PutU32(b.data() + at, v);
    return b;
}
std::vector<char> Grow(std::vector<char> b, size_t n) {
    b.resize(b.size() + n, 'x');
    return b;
}
std::vector<char> AckOf(uint32_t entries) {
    std::vector<uint32_t> list(entries);
    // The indices run without a gap, so the dissector can print them as one range: 504 entries
    // become "[1-504]".
    for (uint32_t i = 0; i < entries; ++i) list[i] = i;
    // Sized exactly, since the length matters to the test: 36 + 4 * 504 = 2052 bytes, while 503
    // entries would give 2048 and just fit a receive buffer.
    std::vector<char> b(kAckHeaderLen + 4 * list.size(), 0);
    CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
    pb.sessionId = kSession;
    pb.BuildAck(kMsg, entries, list.data());
    return b;
}

// Writes the datagrams, one a frame, from 127.0.0.1:40000 (or the port of fromPorts) to
// 127.0.0.1:port.
void WriteCapture(const std::string& path, const std::vector<std::vector<char>>& datagrams,
                  const std::vector<uint16_t>& ports, const std::vector<uint16_t>& fromPorts = {}) {
    // The list of destination ports needs an entry for each datagram, whereas the source ports may
    // be fewer, with 40000 filling in. Like RecordSession it can fail without ending the caller's
    // test.
    CPcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        from.sin_port = htons(i < fromPorts.size() ? fromPorts[i] : 40000);
        to.sin_port = htons(ports[i]);
        const iovec part{const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
        // The time rises with each frame by a fixed step, so the frames keep their order and no
        // two share a time.
        w.WriteDatagram(from, to, &part, 1, 0, 1700000000000000ull + 1000 * i);
    }
    w.Close();
    // Asked after Close, so that a write that failed only when the buffers were flushed is noticed
    // too.
    ASSERT_TRUE(w.Good());
}

TEST_F(RudpDissector, DecodesASessionRecordedOverIPv6) {
    const std::string path = TempCapturePath("session6");
    uint16_t peerPort = 0;
    RecordSession(path, &peerPort, "::1");
    if (HasFatalFailure()) return;
    // UDP checksums are normally not verified by Wireshark, so the option turns this on; otherwise
    // the status would tell nothing about the checksum the writer computed. Over IPv6 the checksum
    // is mandatory.
    const std::vector<Row> rows =
        Tshark(path, "-o udp.check_checksum:TRUE",
               {"frame.number", "ipv6.src", "ipv6.dst", "udp.checksum.status", "udp.srcport", "udp.dstport",
                "_ws.col.Info", "crudp.kind", "crudp.reassembled.length", "_ws.expert.message"});
    // The minimum makes the fixed places below valid and rules out a capture that lost most of the
    // session.
    ASSERT_GE(rows.size(), 8u);
    std::vector<std::string> reassembled;
    for (const Row& r : rows) {
        SCOPED_TRACE("frame " + r.at("frame.number") + ": " + r.at("_ws.col.Info"));
        EXPECT_EQ("::1", r.at("ipv6.src"));
        EXPECT_EQ("::1", r.at("ipv6.dst"));
        EXPECT_EQ("1", r.at("udp.checksum.status")) << "the capture's UDP checksum is good";
        EXPECT_FALSE(r.at("crudp.kind").empty()) << "every datagram of the session is decoded";
        InfoBody(r);
        if (!r.at("crudp.reassembled.length").empty()) reassembled.push_back(r.at("crudp.reassembled.length"));
        for (const std::string& e : Experts(r)) EXPECT_NE(std::string::npos, e.find("same serial")) << e;
    }
    EXPECT_EQ("1", rows.front().at("crudp.kind"));
    EXPECT_EQ("2", rows[1].at("crudp.kind"));
    EXPECT_EQ(std::to_string(peerPort), rows[1].at("udp.srcport"));
    // The kinds in these places are 1 for CONNECT, 2 for ACCEPT and 8 for CLOSEACK, the same
    // beginning and end as over IPv4.
    EXPECT_EQ("8", rows.back().at("crudp.kind"));
    // Each message and its echo reassembled, as over IPv4.
    std::sort(reassembled.begin(), reassembled.end());
    // Sorted first, as the order in which messages complete is not what matters here; two of each
    // length stand for a message and its echo.
    EXPECT_EQ((std::vector<std::string>{"1400", "1400", "3000", "3000"}), reassembled);
    remove(path.c_str());
}

TEST_F(RudpDissector, FlagsMalformedPacketsAsExpertInfoAndDecodesWhatThereIs) {
    // Each case is a valid packet with one defect, so the experts should name that defect alone.
    // Two cases break two limits at once: a fragment of 2001 bytes makes a packet of 48 + 2001 =
    // 2049, above the 2048 of the buffers, and 504 acknowledgement entries do the same. Where
    // fields are readable the Info line still shows them.
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::string info;
        std::vector<std::string> experts;  // sorted
    } cases[] = {
        {"well-formed keep-alive", Build(PACK_KEEPALIVE), "KEEPALIVE", {}},
        {"accept with more than its token", Grow(Build(PACK_ACCEPT), 8), "ACCEPT session=7 token=1234", {}},
        {"header cut at 20 bytes", Cut(Build(PACK_KEEPALIVE), 20), "CRUDP [too short]",
         {"header needs 32 bytes, has 20"}},
        {"connect without its token", Cut(Build(PACK_CONNECT), 35), "CONNECT [too short]",
         {"CONNECT needs at least 36 bytes, has 35"}},
        {"data cut inside its fields", Cut(Build(PACK_DATA), 47), "DATA [too short]",
         {"DATA needs at least 48 bytes, has 47"}},
        {"ack without message id", Cut(Build(PACK_ACK), 32), "ACK [too short]", {"ACK needs at least 36 bytes, has 32"}},
        {"reset without code", Cut(Build(PACK_RESET), 34), "RESET [too short]",
         {"RESET needs at least 36 bytes, has 34"}},
        {"fragment length past the datagram", Word(Build(PACK_DATA), kOffSubLen, 100),
         "DATA msg=77 frag 1 of 1 len=100", {"fragment length 100 but 4 bytes follow the header"}},
        {"fragment one byte past the datagram", Word(Build(PACK_DATA), kOffSubLen, 5), "DATA msg=77 frag 1 of 1 len=5",
         {"fragment length 5 but 4 bytes follow the header"}},
        {"unknown kind 11", Word(Build(PACK_CLOSE), kOffPackType, 11), "UNKNOWN kind=11", {"unknown packet kind 11"}},
        {"kind 0", Word(Build(PACK_CLOSE), kOffPackType, 0), "UNKNOWN kind=0", {"unknown packet kind 0"}},
        {"reserved word not zero", Word(Build(PACK_KEEPALIVE), kOffReserved + 4, 1), "KEEPALIVE",
         {"Reserved field is not zero"}},
        {"another version", Word(Build(PACK_CLOSEACK), kOffVersion, 0x02000000u), "CLOSEACK", {"Unexpected version"}},
        {"negative index", Word(Build(PACK_DATA), kOffSubIndex, 0xFFFFFFFFu), "DATA msg=77 frag index=-1 count=1 len=4",
         {"Negative fragment index or count"}},
        {"negative count", Word(Build(PACK_DATA), kOffSubCount, 0xFFFFFFFEu), "DATA msg=77 frag index=0 count=-2 len=4",
         {"Negative fragment index or count"}},
        {"index not below the count", Word(Build(PACK_DATA), kOffSubIndex, 1), "DATA msg=77 frag index=1 count=1 len=4",
         {"index 1 of 1 fragments"}},
        {"fragment above 2000 bytes", Build(PACK_DATA, 2001), "DATA msg=77 frag 1 of 1 len=2001",
         {"2001 bytes; receivers take at most 2000", "packet of 2049 bytes; receive buffers hold 2048"}},
        {"ack of 504 entries", AckOf(504), "ACK msg=77 [1-504]",
         {"504 entries; receivers take at most 503", "packet of 2052 bytes; receive buffers hold 2048"}},
        {"ack with two stray bytes", Grow(Build(PACK_ACK), 2), "ACK msg=77 [1]", {"2 bytes after the ACK body"}},
        {"data with bytes after its fragment", Grow(Build(PACK_DATA), 3), "DATA msg=77 frag 1 of 1 len=4",
         {"3 bytes after the DATA body"}},
        {"close with a trailing word", Grow(Build(PACK_CLOSE), 4), "CLOSE", {"4 bytes after the CLOSE body"}},
    };
    std::vector<std::vector<char>> datagrams;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        std::vector<char> b = cases[i].bytes;
        // The cases share the addresses and the serial 9 from Build, so without new serials later
        // ones would be reported as resends. The packet cut to 20 bytes is left alone, being
        // shorter than a header.
        if (b.size() >= kHeaderLen) PutU32(b.data() + kOffSerial, 100 + static_cast<uint32_t>(i));  // no repeats
        datagrams.push_back(b);
    }
    const std::string path = TempCapturePath("crafted");
    WriteCapture(path, datagrams, std::vector<uint16_t>(datagrams.size(), 40001));
    const std::vector<Row> rows =
        Tshark(path, "", {"udp.srcport", "udp.dstport", "_ws.col.Info", "crudp.magic", "_ws.expert.message"});
    ASSERT_EQ(datagrams.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Even the cut header holds the magic word, so each case has to be recognised as the
        // protocol before its defect is judged.
        EXPECT_EQ("0xff9a1234", rows[i].at("crudp.magic")) << "decoded as the protocol";
        EXPECT_EQ("40000 " + kArrow + " 40001 " + cases[i].info, rows[i].at("_ws.col.Info"));
        EXPECT_EQ(cases[i].experts, Experts(rows[i]));
    }
    remove(path.c_str());
}

// How packets are found: the magic word on any port, behind the headroom when one is set,
// and the fixed port of the preference without the heuristic.
TEST_F(RudpDissector, FindsPacketsByMagicBehindTheHeadroomOrByThePortPreference) {
    std::vector<char> framed = Build(PACK_KEEPALIVE);
    // The headroom is two words, a marker and the packet's length. A keep-alive is a bare header
    // of 32 bytes (0x20), and the words are stored low byte first, which gives the
    // "4d4c4b4a20000000" expected below.
    std::vector<char> prefix(8);
    PutU32(prefix.data(), 0x4A4B4C4Du);  // the framing of the event_procs example
    PutU32(prefix.data() + 4, static_cast<uint32_t>(framed.size()));
    framed.insert(framed.begin(), prefix.begin(), prefix.end());
    const std::string path = TempCapturePath("finding");
    // Different destination ports, so that the port preference can pick the first frame without
    // the second.
    WriteCapture(path, {Build(PACK_CLOSE), framed}, {40001, 40002});

    struct Case {
        const char* name;
        std::string options;
        // The two frames exclude each other: without headroom the magic is looked for at the start
        // and just the plain frame has it there, with a headroom of 8 just the framed one does.
        std::string plain, framed;  // Info of each frame when decoded, "" when not
    } cases[] = {
        {"defaults", "", "CLOSE", ""},
        {"headroom 8", "-o crudp.headroom:8", "", "KEEPALIVE"},
        {"no heuristic", "--disable-heuristic crudp_udp", "", ""},
        {"no heuristic, port 40001", "--disable-heuristic crudp_udp -o crudp.udp_port:40001", "CLOSE", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Row> rows =
            Tshark(path, c.options, {"udp.srcport", "udp.dstport", "crudp.kind", "_ws.col.Info", "crudp.headroom"});
        ASSERT_EQ(2u, rows.size());
        // An empty kind means the frame was left to UDP. InfoBody is then not called, and the
        // empty string stands for the frame in the comparison.
        EXPECT_EQ(c.plain, rows[0].at("crudp.kind").empty() ? "" : InfoBody(rows[0]));
        EXPECT_EQ(c.framed, rows[1].at("crudp.kind").empty() ? "" : InfoBody(rows[1]));
        if (!c.framed.empty()) {
            EXPECT_EQ("4d4c4b4a20000000", rows[1].at("crudp.headroom"));
        }
    }
    remove(path.c_str());
}

// A datagram without the magic word is some other protocol's, even on a conversation
// that the heuristic claimed or on the port of the preference: it keeps UDP's columns
// and shows no tree of this dissector.
TEST_F(RudpDissector, ClaimsOnlyDatagramsThatCarryTheMagicWord) {
    const std::string text = "not one of ours, but long enough for a header.";
    // The datagrams that must be refused come close in different ways: enough length without the
    // magic, the first three of its bytes (34 12 9a, as it is stored low byte first), zeros, and
    // its bytes reversed. A valid packet follows at the end, to show that a refusal does not spoil
    // the conversation.
    const std::vector<std::vector<char>> datagrams = {
        Build(PACK_KEEPALIVE),                   // claims the conversation
        std::vector<char>(text.begin(), text.end()),
        std::vector<char>{'\x34', '\x12', '\x9A'},  // the magic word cut short
        std::vector<char>(kHeaderLen, 0),        // a header's length of zeros
        Word(Build(PACK_CLOSE), kOffMagic, 0x34129AFFu),  // the magic word in the other byte order
        Word(Build(PACK_CLOSE), kOffSerial, 10),  // still the protocol
    };
    const std::vector<bool> ours = {true, false, false, false, false, true};
    const std::string path = TempCapturePath("claims");
    // The frames run both ways between ports 40000 and 40001, so they belong to the one
    // conversation that the first frame claims.
    WriteCapture(path, datagrams, {40001, 40001, 40000, 40000, 40001, 40000}, {40000, 40000, 40001, 40001, 40000, 40001});
    // Both ways of finding packets are tried, because each could hand a foreign datagram to the
    // script: the heuristic through the claimed conversation, the preference through the port.
    for (const char* options : {"", "--disable-heuristic crudp_udp -o crudp.udp_port:40001"}) {
        SCOPED_TRACE(std::string("options: ") + options);
        const std::vector<Row> rows = Tshark(path, options,
                                             {"frame.protocols", "_ws.col.Protocol", "_ws.col.Info", "crudp.kind",
                                              "_ws.expert.message"});
        ASSERT_EQ(datagrams.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + rows[i].at("_ws.col.Info"));
            // The protocol list names each dissector that took part in the frame, so a claim shows
            // there even if the columns had been left alone.
            const bool claimed = rows[i].at("frame.protocols").find("crudp") != std::string::npos;
            EXPECT_EQ(ours[i], claimed) << rows[i].at("frame.protocols");
            EXPECT_EQ(ours[i], rows[i].at("_ws.col.Protocol") == "CRUDP") << rows[i].at("_ws.col.Protocol");
            EXPECT_EQ(ours[i], !rows[i].at("crudp.kind").empty());
            if (!ours[i]) {
                EXPECT_EQ("", rows[i].at("_ws.expert.message"));
                EXPECT_NE(std::string::npos, rows[i].at("_ws.col.Info").find("Len=")) << "UDP's own line";
            }
        }
    }
    remove(path.c_str());
}

// The serial is a parameter because it decides what counts as a resend: the same fragment with the
// same serial is one, with a new serial it is not. The session is the same for each packet made
// here.
std::vector<char> Fragment(uint32_t msg, int32_t index, int32_t count, const std::vector<char>& bytes,
                           uint32_t serial) {
    std::vector<char> b(kDataHeaderLen + bytes.size(), 0);
    CRudpPackBuilder pb(b.data(), static_cast<int>(b.size()));
    pb.serial = serial;
    pb.sessionId = kSession;
    pb.BuildData(msg, index, count, static_cast<uint32_t>(bytes.size()), bytes.data());
    return b;
}

std::vector<char> Slice(const std::vector<char>& bytes, size_t from, size_t len) {
    // The range must lie within the bytes, as nothing is checked. Slice(m5, 2640, 10) is the end
    // of the 2650 bytes, after two fragments of 1320.
    return std::vector<char>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + len));
}

// Messages are put together from their fragments per sender and message identifier,
// whatever the order of arrival and whatever comes in between, and shown whole in the
// frame of the fragment that completes them; the other fragments point to that frame.
TEST_F(RudpDissector, ReassemblesEachMessageInTheFrameThatCompletesIt) {
    const std::vector<char> m5 = Pattern(2650, 1);  // from port 40000, message 5: 1320 + 1320 + 10
    const std::vector<char> b5 = Pattern(7, 2);     // from port 40002, also message 5: 4 + 3
    const std::vector<char> m6 = Pattern(9, 3);     // from port 40000, message 6: 5 + 4, never complete
    // The packet is built whole and then loses its last byte, so its length field says 4 while 3
    // bytes follow. Such a fragment must not complete message 6.
    std::vector<char> truncated = Fragment(6, 1, 2, Slice(m6, 5, 4), 29);
    truncated.resize(truncated.size() - 1);
    // Frames 1, 3 and 6 carry fragments 3, 1 and 2 of message 5 from port 40000. The sixth
    // completes it, shows it and lists the frames in fragment order, "3|6|1"; the other two point
    // to 6. Port 40002 uses the same identifier in frames 2 and 7, so a table without the sender
    // would mix the two. Frames 4 and 8 repeat a serial and change nothing.
    struct Frame {
        uint16_t from;
        std::vector<char> bytes;
        std::string info;          // Info body
        std::string length, data;  // the reassembled message shown in the frame, if any
        std::string frames;        // the frames of its fragments, in fragment order
        std::string in;            // the frame that reassembled the message of this fragment
    } frames[] = {
        {40000, Fragment(5, 2, 3, Slice(m5, 2640, 10), 20), "DATA msg=5 frag 3 of 3 len=10", "", "", "", "6"},
        {40002, Fragment(5, 0, 2, Slice(b5, 0, 4), 21), "DATA msg=5 frag 1 of 2 len=4", "", "", "", "7"},
        {40000, Fragment(5, 0, 3, Slice(m5, 0, 1320), 22), "DATA msg=5 frag 1 of 3 len=1320", "", "", "", "6"},
        {40000, Fragment(5, 2, 3, Slice(m5, 2640, 10), 20), "DATA msg=5 frag 3 of 3 len=10 [resent]", "", "", "",
         "6"},
        {40000, Fragment(6, 0, 2, Slice(m6, 0, 5), 23), "DATA msg=6 frag 1 of 2 len=5", "", "", "", ""},
        {40000, Fragment(5, 1, 3, Slice(m5, 1320, 1320), 24), "DATA msg=5 frag 2 of 3 len=1320 [message of 2650 bytes]",
         "2650", Hex(m5), "3|6|1", ""},
        {40002, Fragment(5, 1, 2, Slice(b5, 4, 3), 25), "DATA msg=5 frag 2 of 2 len=3 [message of 7 bytes]", "7",
         Hex(b5), "2|7", ""},
        {40000, Fragment(5, 1, 3, Slice(m5, 1320, 1320), 24), "DATA msg=5 frag 2 of 3 len=1320 [resent]", "", "", "",
         "6"},
        // Not fragments of message 6 as its first fragment tells it: another count, and
        // a fragment whose bytes the datagram does not hold.
        {40000, Fragment(6, 1, 3, Slice(m6, 5, 4), 26), "DATA msg=6 frag 2 of 3 len=4", "", "", "", ""},
        {40000, truncated, "DATA msg=6 frag 2 of 2 len=4", "", "", "", ""},
        // A message of one fragment is its own fragment's bytes.
        {40000, Fragment(8, 0, 1, Slice(m6, 0, 3), 27), "DATA msg=8 frag 1 of 1 len=3", "", "", "", ""},
        // Fragments of no bytes (no sender of ours cuts them) make a message of none.
        {40000, Fragment(9, 1, 2, {}, 30), "DATA msg=9 frag 2 of 2 len=0", "", "", "", "13"},
        {40000, Fragment(9, 0, 2, {}, 31), "DATA msg=9 frag 1 of 2 len=0 [message of 0 bytes]", "0", "", "13|12", ""},
    };
    std::vector<std::vector<char>> datagrams;
    std::vector<uint16_t> from;
    for (const Frame& f : frames) {
        datagrams.push_back(f.bytes);
        from.push_back(f.from);
    }
    const std::string path = TempCapturePath("reassembly");
    // The destination is the same for all frames, so the source port is what tells the two senders
    // apart.
    WriteCapture(path, datagrams, std::vector<uint16_t>(datagrams.size(), 40001), from);
    const std::vector<std::string> fields = {"udp.srcport", "udp.dstport", "_ws.col.Info", "crudp.reassembled.length",
                                             "crudp.reassembled.data", "crudp.reassembled.frame",
                                             "crudp.reassembled_in"};
    // The second round switches the preference off: the reassembly fields must then be empty and
    // the note gone, while the rest of the Info line, the "[resent]" mark included, stays as it
    // was.
    for (bool reassemble : {true, false}) {
        SCOPED_TRACE(reassemble ? "reassembling" : "reassembly off");
        const std::vector<Row> rows = Tshark(path, reassemble ? "" : "-o crudp.reassemble:FALSE", fields);
        ASSERT_EQ(datagrams.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Frame& f = frames[i];
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            EXPECT_EQ(reassemble ? f.info : WithoutReassembly(f.info), InfoBody(rows[i]));
            EXPECT_EQ(reassemble ? f.length : "", rows[i].at("crudp.reassembled.length"));
            EXPECT_EQ(reassemble ? f.data : "", rows[i].at("crudp.reassembled.data"));
            EXPECT_EQ(reassemble ? f.frames : "", rows[i].at("crudp.reassembled.frame"));
            EXPECT_EQ(reassemble ? f.in : "", rows[i].at("crudp.reassembled_in"));
        }
    }

    // The message is a data source of its own, as the hex dump of its frame shows.
    std::string dump;
    // Frame 6 completes the 2650-byte message. With -x tshark prints a hex dump for each data
    // source of the frame and puts the name of the source above it when there are several.
    EXPECT_EQ(0, RunTshark(path, "-x -Y frame.number==6", &dump));
    EXPECT_NE(std::string::npos, dump.find("Reassembled message (2650 bytes):")) << dump;
    remove(path.c_str());
}

// The extended mode: the offer and the answer in the reserved bytes, the window base of
// a session whose answer took up the window, the packed kinds; and what is not one of
// them (a legacy request, a magic with a bad check, packed entries that do not fit).
TEST_F(RudpDissector, DecodesTheExtendedModesOfferAnswerBaseAndPackedDatagrams) {
    // Writes the offer into a valid connect request. EXPECT is used in these helpers because they
    // return a packet, which the fatal macros do not allow.
    auto offer = [](ExtTerms t) {
        std::vector<char> p = Build(PACK_CONNECT);
        EXPECT_TRUE(WriteOffer(p.data(), static_cast<int>(p.size()), t));
        return p;
    };
    auto answer = [](ExtTerms t, int32_t session) {
        // The session is set before the answer is written, so the answer is made for the packet as
        // it will be sent.
        std::vector<char> p = Word(Build(PACK_ACCEPT), kOffSessionId, static_cast<uint32_t>(session));
        EXPECT_TRUE(WriteAnswer(p.data(), static_cast<int>(p.size()), t));
        return p;
    };
    // Puts a window base into a packet without checking whether its session agreed to a window.
    // That makes the same bytes usable for a valid case and for the one where they count as a
    // reserved field that is not zero.
    auto based = [](std::vector<char> p, uint32_t base) {
        WriteSendBase(p.data(), base);
        return p;
    };
    auto terms = [](uint32_t flags, uint32_t messages, uint32_t bytes) {
        ExtTerms t;
        t.version = kExtVersion;
        t.flags = flags;
        t.windowMessages = messages;
        t.windowBytes = bytes;
        return t;
    };
    // Builds a packed datagram of two entries, or of three when entries is above 2. The second
    // entry is empty in both kinds, to see that it is still listed: as message 78 among the data
    // and as "78 []" among the acknowledgements.
    auto packed = [](uint32_t kind, int entries) {
        std::vector<char> p(kMaxPackedLen, 0);
        CPackedBuilder b(p.data(), static_cast<int>(p.size()), kind);
        const uint32_t list[] = {0, 1, 2};
        if (kind == PACK_PACKED_DATA) {
            b.AddMessage(kMsg, "abc", 3);
            b.AddMessage(kMsg + 1, "", 0);
            if (entries > 2) b.AddMessage(kMsg + 2, "hello", 5);
        } else {
            b.AddAck(kMsg, 1, list);
            b.AddAck(kMsg + 1, 0, nullptr);
            if (entries > 2) b.AddAck(kMsg + 2, 3, list);
        }
        // Finish gets the serial, the session and the base 75 and returns the length in use. The
        // base is expected to show for packed messages; for packed acknowledgements the field must
        // stay empty.
        p.resize(static_cast<size_t>(b.Finish(9, kSession, 75)));
        return p;
    };
    std::vector<char> cutPacked = packed(PACK_PACKED_DATA, 3);
    // The count now promises one entry more than the three that are there. The dissector has to
    // list those three and then report the mismatch instead of reading past the end.
    PutU32(cutPacked.data() + kOffPackedCount, 4);
    // The magic of an offer alone, without the check that belongs to it. The dissector must treat
    // this as a plain request with odd reserved bytes, hence the two expert messages.
    std::vector<char> offerOfAnother = Word(Build(PACK_CONNECT), kOffExtMagic, kExtOfferMagic);
    struct Frame {
        // The frames form one history: the answer for session 7 takes up the window, so the later
        // packets of that session show a base. Session 8 is refused, so the same base bytes in its
        // data are flagged. Sizes are given in KiB: 4u << 20 bytes read as 4096KiB, 64u << 10 as
        // 64KiB.
        const char* name;
        std::vector<char> bytes;
        std::string info;
        std::string base;                // crudp.base
        std::string windowMessages;      // crudp.ext.window.messages
        std::vector<std::string> experts;
    } frames[] = {
        {"a legacy request", Build(PACK_CONNECT), "CONNECT token=1234", "", "", {}},
        {"an offer of everything", offer(MakeOffer(kExtKnownFlags, {256, 4u << 20})),
         "CONNECT token=1234 offer=window+packing+timers win=256/4096KiB", "", "256", {}},
        {"an answer taking up the window and packing", answer(terms(EXT_MESSAGE_WINDOW | EXT_PACKING, 16, 64u << 10), kSession),
         "ACCEPT session=7 token=1234 answer=window+packing win=16/64KiB", "", "16", {}},
        {"data of the windowed session", based(Build(PACK_DATA), 75), "DATA msg=77 frag 1 of 1 len=4", "75", "", {}},
        {"a keep-alive of the windowed session", based(Build(PACK_KEEPALIVE), 76), "KEEPALIVE", "76", "", {}},
        {"packed messages", packed(PACK_PACKED_DATA, 3), "PACKED_DATA base=75 msgs=77,78,79", "75", "", {}},
        {"packed acknowledgements", packed(PACK_PACKED_ACK, 3), "PACKED_ACK 77 [1] 78 [] 79 [1-3]", "", "", {}},
        {"a refusal", [] {
             // No accept of this library carries one (it writes no answer instead); another may.
             std::vector<char> p = Word(Build(PACK_ACCEPT), kOffSessionId, kSession + 1);
             PutU32(p.data() + kOffExtMagic, kExtAnswerMagic);
             p[kOffExtVersion] = 1;
             // The check is computed once the magic and the version are in place, and then stored
             // in two bytes, the low one first. The flags and the window stay zero, which is what
             // makes this answer a refusal.
             const uint32_t check = ExtCheck(p.data());
             p[kOffExtCheck] = static_cast<char>(check);
             p[kOffExtCheck + 1] = static_cast<char>(check >> 8);
             return p;
         }(), "ACCEPT session=8 token=1234 answer=none", "", "0", {}},
        {"data of a session that took up no window", Word(based(Build(PACK_DATA), 75), kOffSessionId, kSession + 1),
         "DATA msg=77 frag 1 of 1 len=4", "", "", {"Reserved field is not zero"}},
        {"an offer's magic with a bad check", offerOfAnother, "CONNECT token=1234", "", "",
         {"Extension magic without a valid offer or answer", "Reserved field is not zero"}},
        {"packed entries that do not fit", cutPacked, "PACKED_DATA base=75 msgs=77,78,79", "75", "",
         {"count 4 but the entries do not fit 68 bytes"}},
    };
    std::vector<std::vector<char>> datagrams;
    for (size_t i = 0; i < sizeof(frames) / sizeof(frames[0]); ++i) {
        std::vector<char> b = frames[i].bytes;
        PutU32(b.data() + kOffSerial, 200 + static_cast<uint32_t>(i));  // no repeats; the check leaves out the serial
        datagrams.push_back(b);
    }
    const std::string path = TempCapturePath("extended");
    WriteCapture(path, datagrams, std::vector<uint16_t>(datagrams.size(), 40001));
    const std::vector<Row> rows = Tshark(path, "", {"udp.srcport", "udp.dstport", "_ws.col.Info", "crudp.base",
                                                    "crudp.ext.window.messages", "_ws.expert.message"});
    ASSERT_EQ(datagrams.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(frames[i].name);
        EXPECT_EQ(frames[i].info, InfoBody(rows[i]));
        EXPECT_EQ(frames[i].base, rows[i].at("crudp.base"));
        // An empty string means that the field is absent, while "0" means that it is there with
        // the value 0, as in the refusal.
        EXPECT_EQ(frames[i].windowMessages, rows[i].at("crudp.ext.window.messages"));
        EXPECT_EQ(frames[i].experts, Experts(rows[i]));
    }
    remove(path.c_str());
}

} // namespace
