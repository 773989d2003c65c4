-- rudp.lua: a Wireshark and tshark dissector for the rudp wire format.
--
-- Install: the rudp-tools package and cmake --install put it into Wireshark's global
-- Lua plugin folder (tshark -G folders). Else copy this file into the personal one
-- (~/.local/lib/wireshark/plugins/), or load it for one run (not beside an installed copy):
--   tshark -X lua_script:tools/wireshark/rudp.lua -r capture.pcap
--
-- The protocol is called "crudp" in filters and preferences, as Wireshark has a "rudp"
-- of its own. Packets are found by their magic word on any UDP port (the heuristic
-- "crudp_udp"), and on the port of the preference crudp.udp_port if one is set. A
-- datagram without the magic word is left to other dissectors, whichever way it came
-- (the heuristic's conversation or the port). The preference crudp.headroom skips that
-- many bytes of an application's own framing in front of every packet (8 for the
-- framing of examples/event_procs.cpp). Malformed packets are decoded as far as they go
-- and flagged as expert info.
--
-- Info lines start with the UDP ports, sender first ("51234 → 7000 DATA msg=12917
-- frag 1 of 795 len=1320"), so that the two ends can be told apart on loopback.
-- Fragments are counted from 1 there, in DATA and ACK lines alike; the tree shows the
-- 0-based indices of the wire.
--
-- Extended mode: the offer of a CONNECT and the answer of an ACCEPT in the reserved
-- bytes are decoded when their magic word and check are good (src/packet/README.md,
-- "Extended mode"), and shown in the Info line ("offer=window+packing win=256/4096KiB");
-- a session whose answer took up the message window shows the sender's window base in
-- its DATA and KEEPALIVE. The packed kinds PACKED_DATA (several whole messages) and
-- PACKED_ACK (acknowledgements of several messages) are decoded entry by entry.
--
-- Message view: a PACK_DATA shows the frame of the PACK_ACK that completed its message,
-- that PACK_ACK lists the frames of the message's fragments, and a fragment sent again
-- (it keeps its serial) points to its first sending. A message of several fragments is
-- reassembled (per sender, session and message identifier) and shown whole, as a data
-- source of its own, in the frame of the fragment that completes it, which the other
-- fragments point to; the preference crudp.reassemble turns this off. Run tshark with
-- -2 so that a fragment also shows the acknowledgement and the reassembly that come
-- after it.

local rudp = Proto("crudp", "CRudp reliable UDP sessions")

local MAGIC = 0xFF9A1234
local VERSION = 0x01000000
local HEADER_LEN = 32
local MAX_DATAGRAM = 2048       -- every receiver's buffer; a longer packet is dropped unread
local MAX_FRAGMENT_LEN = 2000   -- what fits a receive buffer behind the 48-byte header
local MAX_ACK_ENTRIES = 503     -- 36 + 4 * 503 = 2048
local ACK_LIST_SHOWN = 24       -- ranges of an acknowledgement list in the Info column
local ARROW = "\226\134\146"    -- U+2192, as in Wireshark's own UDP lines

local KIND_NAMES = {
    [1] = "CONNECT", [2] = "ACCEPT", [3] = "KEEPALIVE", [4] = "DATA",
    [5] = "ACK", [6] = "RESET", [7] = "CLOSE", [8] = "CLOSEACK",
    [9] = "PACKED_DATA", [10] = "PACKED_ACK",  -- the extended mode's, only once agreed
}
local KIND_VALUES = {}
for k, name in pairs(KIND_NAMES) do KIND_VALUES[k] = "PACK_" .. name end
-- Shortest packet of each kind: the header and the fixed fields of its body.
local MIN_LEN = { [1] = 36, [2] = 36, [3] = 32, [4] = 48, [5] = 36, [6] = 36, [7] = 32, [8] = 32,
    [9] = 44, [10] = 44 }
-- Kinds whose length is fixed; ACCEPT is "at least 36", DATA and ACK vary.
local FIXED_LEN = { [1] = 36, [3] = 32, [6] = 36, [7] = 32, [8] = 32 }

-- The extended mode (src/packet/extension.h, packed.h).
local EXT_OFFER_MAGIC = 0x9E3779B9
local EXT_ANSWER_MAGIC = 0x7F4A7C15
local EXT_WINDOW = 1
local EXT_FLAG_NAMES = { { 1, "window" }, { 2, "packing" }, { 4, "timers" } }
local MAX_PACKED_MESSAGE = 1320
local PACKED_SHOWN = 24         -- entries of a packed datagram in the Info column

local f = {
    headroom = ProtoField.bytes("crudp.headroom", "Headroom"),
    magic = ProtoField.uint32("crudp.magic", "Magic", base.HEX),
    version = ProtoField.uint32("crudp.version", "Version", base.HEX),
    session = ProtoField.int32("crudp.session", "Session identifier"),
    reserved = ProtoField.bytes("crudp.reserved", "Reserved"),
    serial = ProtoField.uint32("crudp.serial", "Serial"),
    kind = ProtoField.uint32("crudp.kind", "Kind", base.DEC, KIND_VALUES),
    token = ProtoField.int32("crudp.token", "Token"),
    msgid = ProtoField.uint32("crudp.msgid", "Message identifier"),
    frag_index = ProtoField.int32("crudp.frag.index", "Fragment index"),
    frag_count = ProtoField.int32("crudp.frag.count", "Fragment count"),
    frag_len = ProtoField.uint32("crudp.frag.len", "Fragment length"),
    frag_data = ProtoField.bytes("crudp.frag.data", "Fragment bytes"),
    ack_count = ProtoField.uint32("crudp.ack.count", "Entries"),
    ack_entry = ProtoField.uint32("crudp.ack.entry", "Fragment index"),
    reset_code = ProtoField.int32("crudp.reset.code", "Reset code"),
    body = ProtoField.bytes("crudp.body", "Body"),
    trailing = ProtoField.bytes("crudp.trailing", "Bytes after the body"),
    resent_of = ProtoField.framenum("crudp.resent_of", "Same serial first sent in frame"),
    acked_in = ProtoField.framenum("crudp.acked_in", "Message acknowledged completely in frame"),
    completes = ProtoField.uint32("crudp.completes", "Completes message"),
    msg_len = ProtoField.uint32("crudp.msg.len", "Message length"),
    msg_frame = ProtoField.framenum("crudp.msg.frame", "Fragment in frame"),
    reassembled_in = ProtoField.framenum("crudp.reassembled_in", "Message reassembled in frame"),
    reassembled_data = ProtoField.bytes("crudp.reassembled.data", "Reassembled message"),
    reassembled_len = ProtoField.uint32("crudp.reassembled.length", "Reassembled message length"),
    reassembled_frame = ProtoField.framenum("crudp.reassembled.frame", "Fragment in frame"),
    ext_magic = ProtoField.uint32("crudp.ext.magic", "Extension magic", base.HEX),
    ext_version = ProtoField.uint8("crudp.ext.version", "Extension version"),
    ext_flags = ProtoField.uint8("crudp.ext.flags", "Extension flags", base.HEX),
    ext_window = ProtoField.bool("crudp.ext.flags.window", "Message window", 8, nil, 1),
    ext_packing = ProtoField.bool("crudp.ext.flags.packing", "Packing", 8, nil, 2),
    ext_timers = ProtoField.bool("crudp.ext.flags.timers", "Adaptive timers", 8, nil, 4),
    ext_window_msgs = ProtoField.uint16("crudp.ext.window.messages", "Window: messages in flight"),
    ext_window_kib = ProtoField.uint16("crudp.ext.window.kib", "Window: KiB held"),
    ext_check = ProtoField.uint16("crudp.ext.check", "Extension check", base.HEX),
    send_base = ProtoField.uint32("crudp.base", "Sender's window base"),
    packed_count = ProtoField.uint32("crudp.packed.count", "Entries"),
    packed_len = ProtoField.uint32("crudp.packed.len", "Message length"),
    packed_data = ProtoField.bytes("crudp.packed.data", "Message bytes"),
    packed_n = ProtoField.uint32("crudp.packed.n", "Indices"),
}
rudp.fields = f

local e = {
    short = ProtoExpert.new("crudp.short", "Packet too short for its kind",
        expert.group.MALFORMED, expert.severity.ERROR),
    frag_past = ProtoExpert.new("crudp.frag_past", "Fragment length runs past the datagram",
        expert.group.MALFORMED, expert.severity.ERROR),
    unknown_kind = ProtoExpert.new("crudp.unknown_kind", "Unknown packet kind",
        expert.group.MALFORMED, expert.severity.ERROR),
    reserved = ProtoExpert.new("crudp.reserved_nonzero", "Reserved field is not zero",
        expert.group.PROTOCOL, expert.severity.WARN),
    version = ProtoExpert.new("crudp.version_unknown", "Unexpected version",
        expert.group.PROTOCOL, expert.severity.NOTE),
    negative = ProtoExpert.new("crudp.frag_negative", "Negative fragment index or count",
        expert.group.MALFORMED, expert.severity.WARN),
    index_range = ProtoExpert.new("crudp.frag_index_range", "Fragment index not below the count",
        expert.group.PROTOCOL, expert.severity.WARN),
    frag_long = ProtoExpert.new("crudp.frag_too_long", "Fragment longer than a receiver takes",
        expert.group.MALFORMED, expert.severity.WARN),
    ack_many = ProtoExpert.new("crudp.ack_too_many", "More acknowledgement entries than a receiver takes",
        expert.group.PROTOCOL, expert.severity.WARN),
    too_long = ProtoExpert.new("crudp.too_long", "Packet longer than a receiver takes",
        expert.group.PROTOCOL, expert.severity.WARN),
    trailing = ProtoExpert.new("crudp.trailing_bytes", "Bytes after the body",
        expert.group.PROTOCOL, expert.severity.NOTE),
    resent = ProtoExpert.new("crudp.resent", "Sent again",
        expert.group.SEQUENCE, expert.severity.NOTE),
    ext_bad = ProtoExpert.new("crudp.ext_bad", "Extension magic without a valid offer or answer",
        expert.group.PROTOCOL, expert.severity.WARN),
    packed_bad = ProtoExpert.new("crudp.packed_bad", "Packed entries do not fill the datagram",
        expert.group.MALFORMED, expert.severity.ERROR),
}
rudp.experts = { e.short, e.frag_past, e.unknown_kind, e.reserved, e.version, e.negative,
    e.index_range, e.frag_long, e.ack_many, e.too_long, e.trailing, e.resent, e.ext_bad, e.packed_bad }

rudp.prefs.headroom = Pref.uint("Headroom bytes", 0,
    "Bytes of the application's own framing in front of every packet (8 for the event_procs example)")
rudp.prefs.udp_port = Pref.uint("UDP port", 0,
    "Also decode this UDP port as rudp, even with the heuristic off; datagrams without the magic word are left alone (0: none)")
rudp.prefs.reassemble = Pref.bool("Reassemble messages", true,
    "Show each message of several fragments whole in the frame of the fragment that completes it")

-- State of the first pass over a capture, by frame number; the later passes only read it.
local repeat_of   -- frame -> the frame that first carried the same sender, session, kind and serial
local first_seen  -- "sender/session/kind/serial" -> frame
local messages    -- "sender/session/msgId" -> { count, frames, acked, nacked, bytes, completed_in,
                  --   pieces, have, piece_frame, data, reassembled_in }
local data_msg    -- frame of a PACK_DATA -> its message
local completes   -- frame of the PACK_ACK that completed a message -> that message
local piece_of    -- frame of a PACK_DATA whose fragment fits its message -> that message
local windowed    -- "endpoint/endpoint/session" -> true once its answer took up the window

local function reset_state()
    repeat_of, first_seen, messages, data_msg, completes, piece_of, windowed = {}, {}, {}, {}, {}, {}, {}
end
reset_state()
rudp.init = reset_state

-- "127.0.0.1:4000" or "[::1]:4000": an IPv6 address in brackets, so that no address
-- and port of one family reads as another's.
local function endpoint(addr, port)
    local text = tostring(addr)
    if text:find(":", 1, true) then text = "[" .. text .. "]" end
    return text .. ":" .. tostring(port)
end

-- "[1-3,6]" for the entries 0, 1, 2, 5: runs of consecutive entries, in the order of the
-- list, as fragment numbers counted from 1.
local function ack_ranges(entries)
    local parts, i = {}, 1
    while i <= #entries do
        local j = i
        while j < #entries and entries[j + 1] == entries[j] + 1 do j = j + 1 end
        if #parts == ACK_LIST_SHOWN then
            parts[#parts + 1] = "..."
            break
        end
        local first, last = string.format("%d", entries[i] + 1), string.format("%d", entries[j] + 1)
        parts[#parts + 1] = (j == i) and first or (first .. "-" .. last)
        i = j + 1
    end
    return "[" .. table.concat(parts, ",") .. "]"
end

-- fragment: the fragment's bytes (a TvbRange), or nil when the datagram does not hold them all.
local function note_data(pinfo, key, index, count, len, fragment)
    local m = messages[key]
    if m == nil then
        m = { count = count, frames = {}, acked = {}, nacked = 0, bytes = {}, pieces = {}, have = 0, piece_frame = {} }
        messages[key] = m
    end
    m.frames[#m.frames + 1] = pinfo.number
    if index >= 0 and index < m.count then m.bytes[index] = len end
    data_msg[pinfo.number] = m

    -- Reassembly takes the first complete copy of each fragment that agrees with the
    -- message's first fragment on the count; a message of one fragment is its fragment.
    if not rudp.prefs.reassemble or m.count <= 1 or count ~= m.count or index < 0 or index >= count
        or fragment == nil then
        return
    end
    piece_of[pinfo.number] = m
    if m.reassembled_in ~= nil or m.pieces[index] ~= nil then return end
    m.pieces[index] = (len > 0) and fragment:bytes() or ByteArray.new()
    m.piece_frame[index] = pinfo.number
    m.have = m.have + 1
    if m.have < m.count then return end
    local data = ByteArray.new()
    for i = 0, m.count - 1 do data:append(m.pieces[i]) end
    m.data, m.pieces, m.reassembled_in = data, nil, pinfo.number
end

-- The message of the fragment in this frame, whole in the frame that completed it, and a
-- link to that frame in the others. Returns the Info note of a completing frame.
local function show_reassembly(pinfo, root)
    local m = piece_of[pinfo.number]
    if m == nil or m.reassembled_in == nil then return "" end
    if m.reassembled_in ~= pinfo.number then
        root:add(f.reassembled_in, m.reassembled_in):set_generated()
        return ""
    end
    local n = m.data:len()
    local item
    if n > 0 then
        item = root:add(f.reassembled_data, m.data:tvb("Reassembled message")())
        item:add(f.reassembled_len, n):set_generated()
    else  -- fragments of no bytes: a message with nothing to show but its length
        item = root:add(f.reassembled_len, 0)
    end
    item:set_text("Reassembled message: " .. n .. " bytes in " .. m.count .. " fragments")
    item:set_generated()
    for i = 0, m.count - 1 do item:add(f.reassembled_frame, m.piece_frame[i]):set_generated() end
    return " [message of " .. n .. " bytes]"
end

local function note_ack(pinfo, key, entries)
    local m = messages[key]
    if m == nil or m.completed_in ~= nil then return end
    for _, index in ipairs(entries) do
        if index < m.count and not m.acked[index] then
            m.acked[index] = true
            m.nacked = m.nacked + 1
        end
    end
    if m.nacked == m.count then
        m.completed_in = pinfo.number
        completes[pinfo.number] = m
    end
end

-- The check of an offer or answer: FNV-1a over packType, sessionId, token and the
-- reserved bytes 12 to 21, folded to 16 bits (products kept exact below 2^53).
local function ext_check(tvb, b)
    local h = 2166136261
    local function mix(off, n)
        for i = 0, n - 1 do
            h = bit32.bxor(h, tvb(b + off + i, 1):uint())
            h = (h * 403 + bit32.lshift(h, 24)) % 4294967296  -- h * 16777619 mod 2^32
        end
    end
    mix(28, 4)
    mix(8, 4)
    mix(32, 4)
    mix(12, 10)
    return bit32.band(bit32.bxor(h, bit32.rshift(h, 16)), 0xFFFF)
end

-- The offer (CONNECT) or answer (ACCEPT) in the reserved bytes as a table, or nil; the
-- second result is true when the magic is there but the rest is not valid.
local function read_ext(tvb, b, kind)
    local magic = tvb(b + 12, 4):le_uint()
    if magic ~= (kind == 1 and EXT_OFFER_MAGIC or EXT_ANSWER_MAGIC) then return nil, false end
    local t = { version = tvb(b + 16, 1):uint(), flags = tvb(b + 17, 1):uint(),
        msgs = tvb(b + 18, 2):le_uint(), kib = tvb(b + 20, 2):le_uint() }
    if tvb(b + 22, 2):le_uint() ~= ext_check(tvb, b) or t.version == 0 then return nil, true end
    local window = bit32.band(t.flags, EXT_WINDOW) ~= 0
    local refusal = kind == 2 and t.flags == 0 and t.msgs == 0 and t.kib == 0
    if not refusal and (t.flags == 0 or (window and t.msgs == 0) or (not window and (t.msgs ~= 0 or t.kib ~= 0))) then
        return nil, true
    end
    return t, false
end

local function ext_text(t)
    local names = {}
    for _, pair in ipairs(EXT_FLAG_NAMES) do
        if bit32.band(t.flags, pair[1]) ~= 0 then names[#names + 1] = pair[2] end
    end
    local text = (#names == 0) and "none" or table.concat(names, "+")
    if bit32.band(t.flags, EXT_WINDOW) ~= 0 then text = text .. " win=" .. t.msgs .. "/" .. t.kib .. "KiB" end
    return text
end

local function show_ext(tvb, b, root, kind, t)
    local tree = root:add(tvb(b + 12, 12), kind == 1 and "Extension offer" or "Extension answer")
    tree:add_le(f.ext_magic, tvb(b + 12, 4))
    tree:add(f.ext_version, tvb(b + 16, 1))
    local fitem = tree:add(f.ext_flags, tvb(b + 17, 1))
    fitem:add(f.ext_window, tvb(b + 17, 1))
    fitem:add(f.ext_packing, tvb(b + 17, 1))
    fitem:add(f.ext_timers, tvb(b + 17, 1))
    tree:add_le(f.ext_window_msgs, tvb(b + 18, 2))
    tree:add_le(f.ext_window_kib, tvb(b + 20, 2))
    tree:add_le(f.ext_check, tvb(b + 22, 2))
    tree:append_text(": " .. ext_text(t))
end

-- Identifiers of a packed datagram's entries for the Info column, at most PACKED_SHOWN.
local function id_list(ids)
    local shown = {}
    for i = 1, math.min(#ids, PACKED_SHOWN) do shown[i] = tostring(ids[i]) end
    if #ids > PACKED_SHOWN then shown[#shown + 1] = "..." end
    return table.concat(shown, ",")
end

-- Decodes one packet that starts at offset b of the datagram; returns the Info text.
local function dissect_packet(tvb, b, pinfo, root)
    local len = tvb:len() - b
    local function word(o) return tvb(b + o, 4):le_uint() end
    local function sword(o) return tvb(b + o, 4):le_int() end

    if len < HEADER_LEN then
        root:add_le(f.magic, tvb(b, 4))
        root:add_proto_expert_info(e.short, "header needs 32 bytes, has " .. len)
        return "CRUDP [too short]"
    end
    root:add_le(f.magic, tvb(b, 4))
    local vitem = root:add_le(f.version, tvb(b + 4, 4))
    if word(4) ~= VERSION then vitem:add_proto_expert_info(e.version) end
    local session = sword(8)
    root:add_le(f.session, tvb(b + 8, 4))
    local kind = word(28)
    local src = endpoint(pinfo.src, pinfo.src_port)
    local dst = endpoint(pinfo.dst, pinfo.dst_port)
    local pair = (src < dst) and (src .. "/" .. dst) or (dst .. "/" .. src)
    -- What the reserved bytes hold: an offer or answer, or the window base, else zeros.
    local ext, ext_broken = nil, false
    if (kind == 1 or kind == 2) and len >= 36 then ext, ext_broken = read_ext(tvb, b, kind) end
    local based = kind == 9 or ((kind == 3 or kind == 4) and windowed[pair .. "/" .. session])
    local ritem = root:add(f.reserved, tvb(b + 12, 12))
    if ext ~= nil then
        show_ext(tvb, b, root, kind, ext)
        if kind == 2 and bit32.band(ext.flags, EXT_WINDOW) ~= 0 then windowed[pair .. "/" .. session] = true end
    else
        if based then root:add_le(f.send_base, tvb(b + 12, 4)) end
        local reserved = tvb(b + 12, 12):bytes()
        for i = based and 4 or 0, 11 do
            if reserved:get_index(i) ~= 0 then
                ritem:add_proto_expert_info(e.reserved)
                break
            end
        end
        if ext_broken then ritem:add_proto_expert_info(e.ext_bad) end
    end
    local serial = word(24)
    root:add_le(f.serial, tvb(b + 24, 4))
    local kitem = root:add_le(f.kind, tvb(b + 28, 4))
    local name = KIND_NAMES[kind]
    if len > MAX_DATAGRAM then
        root:add_proto_expert_info(e.too_long, "packet of " .. len .. " bytes; receive buffers hold " .. MAX_DATAGRAM)
    end
    if name == nil then
        kitem:add_proto_expert_info(e.unknown_kind, "unknown packet kind " .. kind)
        if len > HEADER_LEN then root:add(f.body, tvb(b + HEADER_LEN)) end
        return "UNKNOWN kind=" .. kind
    end
    root:append_text(", " .. name)
    if len < MIN_LEN[kind] then
        root:add_proto_expert_info(e.short, name .. " needs at least " .. MIN_LEN[kind] .. " bytes, has " .. len)
        if len > HEADER_LEN then root:add(f.body, tvb(b + HEADER_LEN)) end
        return name .. " [too short]"
    end

    if not pinfo.visited then
        local key = src .. "/" .. session .. "/" .. kind .. "/" .. serial
        local first = first_seen[key]
        if first == nil then first_seen[key] = pinfo.number
        elseif first ~= pinfo.number then repeat_of[pinfo.number] = first end
    end

    local info = name
    local body_end = MIN_LEN[kind]
    if kind == 1 or kind == 2 then
        root:add_le(f.token, tvb(b + 32, 4))
        info = (kind == 2 and ("ACCEPT session=" .. session) or "CONNECT") .. " token=" .. sword(32)
        if ext ~= nil then info = info .. (kind == 1 and " offer=" or " answer=") .. ext_text(ext) end
        -- An accept may carry more, an offer of a later version too; nobody reads it.
        if kind == 2 or ext ~= nil then body_end = len end
    elseif kind == 4 then
        local msgid, index, count, flen = word(32), sword(36), sword(40), word(44)
        root:add_le(f.msgid, tvb(b + 32, 4))
        local iitem = root:add_le(f.frag_index, tvb(b + 36, 4))
        local citem = root:add_le(f.frag_count, tvb(b + 40, 4))
        local litem = root:add_le(f.frag_len, tvb(b + 44, 4))
        if index < 0 or count < 0 then
            (index < 0 and iitem or citem):add_proto_expert_info(e.negative)
        elseif index >= count and count > 0 then
            iitem:add_proto_expert_info(e.index_range, "index " .. index .. " of " .. count .. " fragments")
        end
        if flen > MAX_FRAGMENT_LEN then
            litem:add_proto_expert_info(e.frag_long, flen .. " bytes; receivers take at most " .. MAX_FRAGMENT_LEN)
        end
        local avail = len - 48
        if flen > avail then
            litem:add_proto_expert_info(e.frag_past,
                "fragment length " .. flen .. " but " .. avail .. " bytes follow the header")
            if avail > 0 then root:add(f.frag_data, tvb(b + 48, avail)) end
            body_end = len
        else
            if flen > 0 then root:add(f.frag_data, tvb(b + 48, flen)) end
            body_end = 48 + flen
        end
        local frag
        if index >= 0 and index < count then
            frag = "frag " .. (index + 1) .. " of " .. count
            iitem:append_text(" (fragment " .. (index + 1) .. " of " .. count .. ")")
        else
            frag = "frag index=" .. index .. " count=" .. count
        end
        info = "DATA msg=" .. msgid .. " " .. frag .. " len=" .. flen
        if not pinfo.visited then
            local fragment = nil
            if flen <= avail then fragment = tvb(b + 48, flen) end
            note_data(pinfo, src .. "/" .. session .. "/" .. msgid, index, count, flen, fragment)
        end
        local m = data_msg[pinfo.number]
        if m ~= nil and m.completed_in ~= nil then root:add(f.acked_in, m.completed_in):set_generated() end
        info = info .. show_reassembly(pinfo, root)
    elseif kind == 5 then
        local msgid = word(32)
        root:add_le(f.msgid, tvb(b + 32, 4))
        local n = math.floor((len - 36) / 4)
        local citem = root:add(f.ack_count, n)
        citem:set_generated()
        if n > MAX_ACK_ENTRIES then
            citem:add_proto_expert_info(e.ack_many, n .. " entries; receivers take at most " .. MAX_ACK_ENTRIES)
        end
        local entries = {}
        if n > 0 then
            local list = root:add(tvb(b + 36, 4 * n), "Acknowledged fragments")
            for i = 0, n - 1 do
                entries[#entries + 1] = word(36 + 4 * i)
                list:add_le(f.ack_entry, tvb(b + 36 + 4 * i, 4))
                    :append_text(string.format(" (fragment %d)", entries[#entries] + 1))
            end
        end
        body_end = 36 + 4 * n
        info = "ACK msg=" .. msgid .. " " .. ack_ranges(entries)
        if not pinfo.visited then note_ack(pinfo, dst .. "/" .. session .. "/" .. msgid, entries) end
        local m = completes[pinfo.number]
        if m ~= nil then
            local total = 0
            for _, l in pairs(m.bytes) do total = total + l end
            local t = root:add(f.completes, msgid)
            t:set_generated()
            t:append_text(" (" .. m.count .. " fragments)")
            t:add(f.msg_len, total):set_generated()
            for _, frame in ipairs(m.frames) do t:add(f.msg_frame, frame):set_generated() end
        end
    elseif kind == 9 or kind == 10 then
        local n = word(32)
        root:add_le(f.packed_count, tvb(b + 32, 4))
        local at, ok, ids, acks = 36, n > 0, {}, {}
        for _ = 1, n do
            if at + 8 > len then ok = false break end
            local id, second = word(at), word(at + 4)
            local size = (kind == 9) and second or 4 * second
            if (kind == 9 and second > MAX_PACKED_MESSAGE) or at + 8 + size > len then ok = false break end
            local item = root:add(tvb(b + at, 8 + size), (kind == 9) and ("Message " .. id .. ", " .. second .. " bytes")
                or ("Acknowledgement of message " .. id .. ", " .. second .. " indices"))
            item:add_le(f.msgid, tvb(b + at, 4))
            if kind == 9 then
                item:add_le(f.packed_len, tvb(b + at + 4, 4))
                if second > 0 then item:add(f.packed_data, tvb(b + at + 8, second)) end
                ids[#ids + 1] = id
            else
                item:add_le(f.packed_n, tvb(b + at + 4, 4))
                local entries = {}
                for i = 0, second - 1 do
                    entries[#entries + 1] = word(at + 8 + 4 * i)
                    item:add_le(f.ack_entry, tvb(b + at + 8 + 4 * i, 4))
                end
                if #acks < PACKED_SHOWN then acks[#acks + 1] = id .. " " .. ack_ranges(entries)
                elseif #acks == PACKED_SHOWN then acks[#acks + 1] = "..." end
                if not pinfo.visited then note_ack(pinfo, dst .. "/" .. session .. "/" .. id, entries) end
            end
            at = at + 8 + size
        end
        if not ok or at ~= len then
            root:add_proto_expert_info(e.packed_bad, ok and ((len - at) .. " bytes after " .. n .. " entries")
                or ("count " .. n .. " but the entries do not fit " .. len .. " bytes"))
        end
        body_end = len
        if kind == 9 then
            info = "PACKED_DATA base=" .. word(12) .. " msgs=" .. id_list(ids)
        else
            info = "PACKED_ACK " .. table.concat(acks, " ")
        end
    elseif kind == 6 then
        root:add_le(f.reset_code, tvb(b + 32, 4))
        info = "RESET code=" .. sword(32)
    end

    if body_end < len then
        local titem = root:add(f.trailing, tvb(b + body_end, len - body_end))
        if FIXED_LEN[kind] ~= nil or kind == 4 or kind == 5 then
            titem:add_proto_expert_info(e.trailing, (len - body_end) .. " bytes after the " .. name .. " body")
        end
    end
    local first = repeat_of[pinfo.number]
    if first ~= nil then
        local ritem2 = root:add(f.resent_of, first)
        ritem2:set_generated()
        ritem2:add_proto_expert_info(e.resent, "same serial " .. serial .. " as frame " .. first)
        info = info .. " [resent]"
    end
    return info
end

local function has_magic(tvb)
    local b = rudp.prefs.headroom
    return tvb:len() >= b + 4 and tvb(b, 4):le_uint() == MAGIC
end

function rudp.dissector(tvb, pinfo, tree)
    -- Reached through the port or the conversation, a datagram may still be something
    -- else: it is left alone, columns and tree untouched.
    if not has_magic(tvb) then return 0 end
    local headroom = rudp.prefs.headroom
    pinfo.cols.protocol = "CRUDP"
    local root = tree:add(rudp, tvb())
    if headroom > 0 then root:add(f.headroom, tvb(0, headroom)) end
    local info = dissect_packet(tvb, headroom, pinfo, root)
    pinfo.cols.info = pinfo.src_port .. " " .. ARROW .. " " .. pinfo.dst_port .. " " .. info
    return tvb:len()
end

local function heuristic(tvb, pinfo, tree)
    if not has_magic(tvb) then return false end
    pinfo.conversation = rudp
    rudp.dissector(tvb, pinfo, tree)
    return true
end
rudp:register_heuristic("udp", heuristic)

local registered_port = 0
function rudp.prefs_changed()
    local udp = DissectorTable.get("udp.port")
    if registered_port ~= 0 then udp:remove(registered_port, rudp) end
    registered_port = rudp.prefs.udp_port
    if registered_port ~= 0 then udp:add(registered_port, rudp) end
end
