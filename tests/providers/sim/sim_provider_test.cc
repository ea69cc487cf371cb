// The simulator's answers, checked byte by byte by a client task standing in
// for QUANTREL on a private database.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "tests/providers/sim/sim_fixture.h"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Four 2-byte units at 100..103, little-endian. Its memory starts as 34 12 CD AB 01 00 02 00.
const char* const kWords = R"(
[[source]]
name = "WORDS"
start = 100
count = 4
unit_size = 2
[[source.init]]
at = 100
values = [0x1234, 0xABCD, 1, 2]
)";

std::string words_with(const std::string& flags) {
  std::string s = kWords;
  // The extra lines go just before the init table so they stay keys of [[source]]. An empty string
  // adds only a blank line.
  s.insert(s.find("[[source.init]]"), flags + "\n");
  return s;
}

// ---- Queries ----------------------------------------------------------------------------

TEST_F(SimTest, QueryReplyOnTheOwnStationCarriesGeometryNameAndTheQueryKey) {
  ASSERT_TRUE(start(words_with("byte_swap = true\nprovider_name = \"PLC:W\"")));
  // Query, serve exactly one message, take the single reply.
  Got g = [&] {
    query("WORDS", tag("WORDS"));
    EXPECT_EQ(serve(), 1);
    return take();
  }();
  EXPECT_EQ(g.kind(), PV_KIND_QUERY_REPLY);
  // With the default [sim] section the simulator is on station 0, so control is just kind 1.
  EXPECT_EQ(g.desc.control, 0x0001) << "kind 1, station 0, header not swapped";
  EXPECT_EQ(g.desc.station, 0xAB00) << "the requester's station word comes back";
  EXPECT_EQ(g.desc.reserved1, 0xFFFF);
  EXPECT_EQ(g.desc.reserved2, 0xFFFF);
  EXPECT_TRUE(tag_ref_equal(g.desc.key, tag("WORDS")));
  EXPECT_EQ(g.desc.sender, sim_id_);
  // The flags word 0x2103 is sent low byte first: unit size 2 in the top nibble, and the 0x0100
  // bit that appears whenever byte_swap is set.
  Bytes expected = {0x03, 0x21, 4, 0, 100, 0, 0, 0, 'P', 'L', 'C', ':', 'W'};
  EXPECT_EQ(g.data, expected) << "flags 0x2103, count 4, start 100, then the name without NUL";
}

TEST_F(SimTest, QueryReplyOnAnotherStationUsesTheSimsKeyForEveryLaterAnswer) {
  const std::string sim =
      "[sim]\nmailbox = \"SIM_MBX\"\nquantrel_mailbox = \"QTL_MBX\"\n"
      "station = 5\nquantrel_station = 3\n";
  ASSERT_TRUE(start(std::string(kWords) + R"(
[[source]]
name = "BYTES"
count = 2
unit_size = 1
one_based_bits = true
low_bit_first = true
flag_bit10 = true
remote_key = "OWNKEY"
)",
                    sim));
  query("WORDS", tag("WORDS"));
  query("BYTES", tag("BYTES"));
  ASSERT_EQ(serve(), 2);
  Got w = take();
  // Station 5 is in control's high byte; the low nibble is kind 1.
  EXPECT_EQ(w.desc.control, 0x0501) << "kind 1 from station 5";
  // The station word QUANTREL sent (0xAB00 | 3) comes back unchanged.
  EXPECT_EQ(w.desc.station, 0xAB03);
  // On another station the answer's key is the simulator's own, of the default type; WORDS, the
  // first source, gets index 1.
  EXPECT_EQ(w.desc.key.type, SIM_DEFAULT_KEY_TYPE);
  EXPECT_EQ(w.desc.key.index, 1);
  // Unit size 2 and no byte_swap: 0x2003.
  EXPECT_EQ(w.header().flags, 0x2003);
  Got b = take();
  EXPECT_TRUE(tag_ref_equal(b.desc.key, tag("OWNKEY")));
  // Unit 1 gives 0x1003. Each of the three option keys adds one more bit; 0x0200 is the one that
  // also appears alone with low_bit_first elsewhere.
  EXPECT_EQ(b.header().flags, 0x1003 | 0x0200 | 0x0400 | 0x0800);
  EXPECT_EQ(b.header().count, 2);

  // QUANTREL's requests carry its own data-source tag; the answers the remote key.
  Got r = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 4, 100, 0});
  // 0x0503 is read data (kind 3) from station 5.
  EXPECT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.desc.control, 0x0503);
  EXPECT_EQ(r.desc.key.type, SIM_DEFAULT_KEY_TYPE);
  // A request keyed with the remote key is served as well.
  r = exchange(PV_KIND_READ, w.desc.key, Hdr{0x2003, 1, 101, 0});
  // Unit 101 of the little-endian block, 0xABCD, comes back as CD AB.
  EXPECT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.payload(), (Bytes{0xCD, 0xAB}));
}

TEST_F(SimTest, QueriesForUnknownNamesOrWithAShortNameAreRefused) {
  ASSERT_TRUE(start(kWords));
  Got g = [&] {
    // The name is unknown. The error answer keeps the key the query came with, here BYTES.
    query("NOPE", tag("BYTES"));
    EXPECT_EQ(serve(), 1);
    return take();
  }();
  EXPECT_EQ(g.kind(), PV_KIND_QUERY_ERROR);
  EXPECT_TRUE(tag_ref_equal(g.desc.key, tag("BYTES")));
  EXPECT_EQ(g.data, (Bytes{0x03, 0x20, 2, 0, 0, 0, 0, 0, 0x21, 0x03, 0, 0}))
      << "unit size 2, count 2, code 801 at data offset 0, length by the data rule";

  // count says 20 characters, 5 came.
  send(PV_KIND_QUERY, tag("WORDS"), Hdr{3, 20, 0, 0}, Bytes{'W', 'O', 'R', 'D', 'S'});
  // The header's count promises 20 characters but only 5 follow, so the query is malformed.
  serve();
  g = take();
  EXPECT_EQ(g.kind(), PV_KIND_QUERY_ERROR);
  EXPECT_EQ(g.code(), SIM_ERR_MALFORMED);
  // A name sent with its NUL is still the name.
  send(PV_KIND_QUERY, tag("WORDS"), Hdr{3, 6, 0, 0}, Bytes{'W', 'O', 'R', 'D', 'S', 0});
  // The count of 6 includes a trailing NUL, which is not taken as part of the name.
  serve();
  EXPECT_EQ(take().kind(), PV_KIND_QUERY_REPLY);
}

// ---- Reads ------------------------------------------------------------------------------

struct ReadCase {
  // A label for SCOPED_TRACE; the data source is given by tag.
  const char* source;
  const char* tag;
  Hdr request;
  uint16_t flags;  // of the answer
  Bytes data;
};

TEST_F(SimTest, ReadDataIsTheMemoryInTheBlocksByteAndBitOrder) {
  // BYTES: the inits 1 and 2 fill addresses 0 and 1. The int16 0x0A0B at 2 spans two 1-byte units
  // and is stored big-endian, 0A 0B. LONGS, big-endian 4-byte units: 0x01020304, -2 as FF FF FF
  // FE, then float32 1.5 as 3F C0 00 00.
  ASSERT_TRUE(start(R"(
[[source]]
name = "WORDS"
start = 100
count = 4
unit_size = 2
[[source.init]]
at = 100
values = [0x1234, 0xABCD, 1, 2]

[[source]]
name = "BYTES"
count = 5
unit_size = 1
byte_swap = true
[[source.init]]
values = [1, 2]
[[source.init]]
at = 2
format = "int16"
values = [0x0A0B]

[[source]]
name = "LONGS"
start = 10
count = 3
unit_size = 4
byte_swap = true
[[source.init]]
at = 10
values = [0x01020304, -2]
[[source.init]]
at = 12
format = "float32"
values = [1.5]

[[source]]
name = "BITS"
count = 12
unit_size = 0
[[source.init]]
values = [1, 0, 1, 1, 0, 0, 0, 0, 1]
)"));
  // BITS, counted from the top: bits 0, 2, 3 give 0xB0 and bit 8 gives 0x80. From 2, count 7: bits
  // 2..8 are 1,1,0,0,0,0,1 → 0xC2. Count 8: the length rule adds a byte (8 / 8 + 9 = 10), and it
  // carries no set bit. BYTES sends count 0, which asks for the whole block.
  const ReadCase cases[] = {
      {"WORDS", "WORDS", {0x2003, 4, 100, 0}, 0x2003, {0x34, 0x12, 0xCD, 0xAB, 1, 0, 2, 0}},
      {"WORDS part", "WORDS", {0x2003, 2, 101, 0}, 0x2003, {0xCD, 0xAB, 1, 0}},
      {"BYTES", "BYTES", {0, 0, 0, 0}, 0x1103, {1, 2, 0x0A, 0x0B, 0}},
      {"LONGS",
       "LONGS",
       {0x4103, 3, 10, 0},
       0x4103,
       {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE, 0x3F, 0xC0, 0, 0}},
      {"BITS", "BITS", {0x0003, 12, 0, 0}, 0x0003, {0xB0, 0x80}},
      {"BITS from 2", "BITS", {0x0003, 7, 2, 0}, 0x0003, {0xC2}},
      {"BITS 8 of them", "BITS", {0x0003, 8, 0, 0}, 0x0003, {0xB0, 0x00}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.source);
    Got g = exchange(PV_KIND_READ, tag(c.tag), c.request);
    EXPECT_EQ(g.kind(), PV_KIND_READ_DATA);
    EXPECT_TRUE(tag_ref_equal(g.desc.key, tag(c.tag)));
    // A request count of 0 asks for the whole block, so the expected count comes from the answer.
    uint16_t count = c.request.count ? c.request.count : g.header().count;
    EXPECT_EQ(g.header().flags, c.flags);
    EXPECT_EQ(g.header().count, count);
    EXPECT_EQ(g.payload(), c.data);
    uint8_t unit = static_cast<uint8_t>(c.flags >> 12);
    // The data rule: unit blocks send count × unit bytes after the 8-byte header; bit blocks send
    // count / 8 + 1 bytes, one more than whole bytes even when count is a multiple of 8.
    size_t rule = unit ? count * unit + 8u : count / 8u + 9u;
    EXPECT_EQ(g.desc.length, rule) << "length by the data rule";
  }
}

TEST_F(SimTest, LowBitFirstBitsCountFromTheLowBitOfEachByte) {
  ASSERT_TRUE(start(R"(
[[source]]
name = "BITS"
count = 12
unit_size = 0
low_bit_first = true
[[source.init]]
values = [1, 0, 1, 1, 0, 0, 0, 0, 1]
)"));
  // 0x0203 is the flags of a low_bit_first bit block; count 0 asks for the whole block. Bits 0, 2,
  // 3 from the bottom give 1 + 4 + 8 = 0x0D, and bit 8 gives 0x01.
  Got g = exchange(PV_KIND_READ, tag("BITS"), Hdr{0x0203, 0, 0, 0});
  EXPECT_EQ(g.header().flags, 0x0203);
  EXPECT_EQ(g.payload(), (Bytes{0x0D, 0x01}));
  // Bits 2..8 are 1,1,0,0,0,0,1, packed from the bottom: 1 + 2 + 64 = 0x43.
  g = exchange(PV_KIND_READ, tag("BITS"), Hdr{0x0203, 7, 2, 0});
  EXPECT_EQ(g.payload(), (Bytes{0x43}));
}

TEST_F(SimTest, ReadsOutsideTheBlockOrForUnknownKeysAreRefused) {
  ASSERT_TRUE(start(kWords));
  // Start 103 with count 2 would need unit 104; start 99 lies before the block.
  Got g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 2, 103, 0});
  EXPECT_EQ(g.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(g.code(), SIM_ERR_RANGE);
  g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 1, 99, 0});
  EXPECT_EQ(g.code(), SIM_ERR_RANGE);
  // LONGS is a tag but not a source in kWords, so the answer is SIM_ERR_NO_SOURCE under the key it
  // came with.
  g = exchange(PV_KIND_READ, tag("LONGS"), Hdr{0x2003, 1, 100, 0});
  EXPECT_EQ(g.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(g.code(), SIM_ERR_NO_SOURCE);
  EXPECT_TRUE(tag_ref_equal(g.desc.key, tag("LONGS")));
  // A request shorter than its header.
  send(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 4, 100, 0}, {}, 5);
  // Only 5 of the 8 header bytes are sent. The error answer still has the full 12-byte form.
  serve();
  g = take();
  EXPECT_EQ(g.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(g.code(), SIM_ERR_MALFORMED);
  EXPECT_EQ(g.desc.length, 12);
}

// ---- Writes -----------------------------------------------------------------------------

struct WriteCase {
  const char* what;
  Hdr request;
  Bytes payload;
  // Expected contents of WORDS after the write.
  Bytes memory;  // WORDS afterwards (8 bytes)
};

TEST_F(SimTest, WritesUpdateTheMemoryByTransferTypeAndAreAcknowledged) {
  ASSERT_TRUE(start(kWords));
  const Bytes initial = {0x34, 0x12, 0xCD, 0xAB, 1, 0, 2, 0};
  // Traces against 34 12 CD AB 01 00 02 00. Bit 3 of 103, counted from the top, is 0x1000, so byte
  // 7 becomes 0x10. Clearing bit 0 of 0xABCD gives 0x2BCD. Untyped (0x2013) bit 15 of 102 is
  // 0x0001, cleared from the payload's low bit. An untyped long writes two whole units, whereas
  // the typed form is refused on words (see RefusedWrites).
  const WriteCase cases[] = {
      {"whole units",
       {0x2003, 2, 101, 0x0C00},
       {0x11, 0x22, 0x33, 0x44},
       {0x34, 0x12, 0x11, 0x22, 0x33, 0x44, 2, 0}},
      {"typed low byte",
       {0x2003, 1, 100, 0x0400},
       {0xEE, 0x00},
       {0xEE, 0x12, 0xCD, 0xAB, 1, 0, 2, 0}},
      {"typed high byte",
       {0x2003, 1, 100, 0x0408},
       {0x77, 0x00},
       {0x34, 0x77, 0xCD, 0xAB, 1, 0, 2, 0}},
      {"typed bit 3 set",
       {0x2003, 1, 103, 0x0103},
       {0x01, 0x00},
       {0x34, 0x12, 0xCD, 0xAB, 1, 0, 2, 0x10}},
      {"typed bit 0 cleared",
       {0x2003, 1, 101, 0x0100},
       {0x00, 0x00},
       {0x34, 0x12, 0xCD, 0x2B, 1, 0, 2, 0}},
      {"typed word",
       {0x2003, 1, 102, 0x0600},
       {0x78, 0x56},
       {0x34, 0x12, 0xCD, 0xAB, 0x78, 0x56, 2, 0}},
      {"untyped bit 15 cleared, other bits ignored",
       {0x2013, 1, 102, 0x010F},
       {0xFE, 0xFF},
       {0x34, 0x12, 0xCD, 0xAB, 0, 0, 2, 0}},
      {"untyped byte",
       {0x2013, 1, 100, 0x0400},
       {0x99, 0x55},
       {0x99, 0x12, 0xCD, 0xAB, 1, 0, 2, 0}},
      {"untyped long",
       {0x2013, 2, 102, 0x0800},
       {9, 8, 7, 6},
       {0x34, 0x12, 0xCD, 0xAB, 9, 8, 7, 6}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same memory.
    sim_.sources[0].memory.bytes = initial;
    Got g = exchange(PV_KIND_WRITE, tag("WORDS"), c.request, c.payload);
    EXPECT_EQ(g.kind(), PV_KIND_WRITE_ACK) << "code " << g.code();
    // An acknowledgement is just the request's header echoed back.
    EXPECT_EQ(g.desc.length, 8);
    Hdr h = g.header();
    EXPECT_EQ(h.flags, c.request.flags);
    EXPECT_EQ(h.count, c.request.count);
    EXPECT_EQ(h.start, c.request.start);
    EXPECT_EQ(h.transfer, c.request.transfer);
    EXPECT_EQ(sim_.sources[0].memory.bytes, c.memory);
  }
  // What was written is what a read returns.
  Got g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 4, 100, 0});
  // After the loop the memory holds the last case's result, and a read returns it unchanged.
  EXPECT_EQ(g.payload(), cases[8].memory);
}

TEST_F(SimTest, TypedWritesFollowTheBlocksBitOrderAndByteOrder) {
  ASSERT_TRUE(start(R"(
[[source]]
name = "LONGS"
count = 1
unit_size = 4
byte_swap = true
low_bit_first = true
[[source.init]]
values = [0x01020304]
)"));
  SimMemory& m = sim_.sources[0].memory;
  // The payload EF BE is the word 0xBEEF. It replaces the low 16 bits of 0x01020304, stored
  // big-endian: 01 02 BE EF.
  Got g = exchange(PV_KIND_WRITE, tag("LONGS"), Hdr{0x4303, 1, 0, 0x0600}, Bytes{0xEF, 0xBE, 0, 0});
  EXPECT_EQ(g.kind(), PV_KIND_WRITE_ACK);
  EXPECT_EQ(m.bytes, (Bytes{0x01, 0x02, 0xBE, 0xEF})) << "low word replaced, big-endian unit";
  // Counted from the low bit, bit 8 is 0x0100: 0xBEEF | 0x0100 = 0xBFEF.
  g = exchange(PV_KIND_WRITE, tag("LONGS"), Hdr{0x4303, 1, 0, 0x0108}, Bytes{1, 0, 0, 0});
  EXPECT_EQ(m.bytes, (Bytes{0x01, 0x02, 0xBF, 0xEF})) << "bit 8 counted from the low bit";
  // 0x0408 replaces bits 8..15 of the unit, here 0xBF, with 0x42.
  g = exchange(PV_KIND_WRITE, tag("LONGS"), Hdr{0x4303, 1, 0, 0x0408}, Bytes{0x42, 0, 0, 0});
  EXPECT_EQ(m.bytes, (Bytes{0x01, 0x02, 0x42, 0xEF}));
  // The payload 04 03 02 01 is the little-endian 0x01020304; the block stores it big-endian.
  g = exchange(PV_KIND_WRITE, tag("LONGS"), Hdr{0x4303, 1, 0, 0x0800}, Bytes{4, 3, 2, 1});
  EXPECT_EQ(m.bytes, (Bytes{1, 2, 3, 4}));
}

TEST_F(SimTest, BitBlockWritesTakeBitsPackedFromTheFirstByte) {
  ASSERT_TRUE(start(R"(
[[source]]
name = "BITS"
count = 12
unit_size = 0
low_bit_first = true
[[source.init]]
values = [0, 0, 0, 0, 0, 1]
)"));
  // The payload 0x05 read from the bottom is 1, 0, 1, which goes to bits 4, 5, 6. The bit 5 set by
  // the init is cleared, so byte 0 is 0x10 + 0x40 = 0x50.
  Got g = exchange(PV_KIND_WRITE, tag("BITS"), Hdr{0x0203, 3, 4, 0x0C00}, Bytes{0x05});
  EXPECT_EQ(g.kind(), PV_KIND_WRITE_ACK);
  const SimMemory& m = sim_.sources[0].memory;
  EXPECT_TRUE(sim_memory_bit(m, 4));
  EXPECT_FALSE(sim_memory_bit(m, 5));
  EXPECT_TRUE(sim_memory_bit(m, 6));
  EXPECT_EQ(m.bytes[0], 0x50);
  // A bit form on a bit-addressed block is not served.
  g = exchange(PV_KIND_WRITE, tag("BITS"), Hdr{0x0203, 1, 0, 0x0100}, Bytes{1, 0});
  EXPECT_EQ(g.code(), SIM_ERR_FORM);
}

TEST_F(SimTest, RefusedWritesLeaveTheMemoryAlone) {
  ASSERT_TRUE(start(kWords));
  const Bytes initial = sim_.sources[0].memory.bytes;
  struct Refusal {
    const char* what;
    Hdr request;
    Bytes payload;
    uint16_t code;
  } const refusals[] = {
      {"past the end", {0x2003, 2, 103, 0x0C00}, {1, 2, 3, 4}, SIM_ERR_RANGE},
      {"before the start", {0x2003, 1, 99, 0x0400}, {1, 0}, SIM_ERR_RANGE},
      {"bit beyond the unit", {0x2003, 1, 100, 0x0110}, {1, 0}, SIM_ERR_RANGE},
      {"string form", {0x2003, 1, 100, 0x0C80}, {1, 0}, SIM_ERR_FORM},
      {"typed long on words", {0x2003, 2, 100, 0x0800}, {1, 0, 0, 0}, SIM_ERR_FORM},
      {"other unit size", {0x1003, 2, 100, 0x0C00}, {1, 2}, SIM_ERR_UNIT},
      {"data shorter than count", {0x2003, 2, 100, 0x0C00}, {1, 2}, SIM_ERR_MALFORMED},
      {"typed value missing", {0x2003, 1, 100, 0x0400}, {}, SIM_ERR_MALFORMED},
      {"no units", {0x2003, 0, 100, 0x0C00}, {}, SIM_ERR_MALFORMED},
  };
  // Bit 16 (0x0110) does not exist in a 16-bit unit. Flags 0x1003 claim 1-byte units on a 2-byte
  // block. Two units need 4 payload bytes, but only 2 are sent.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Got g = exchange(PV_KIND_WRITE, tag("WORDS"), r.request, r.payload);
    EXPECT_EQ(g.kind(), PV_KIND_WRITE_ERROR);
    EXPECT_EQ(g.code(), r.code);
    // Every refusal is a 12-byte error answer, and the loop checks that memory is unchanged after
    // each.
    EXPECT_EQ(g.desc.length, 12);
    EXPECT_EQ(sim_.sources[0].memory.bytes, initial);
  }
  // Refused writes are not counted as served write requests.
  EXPECT_EQ(sim_.sources[0].requests[SIM_REQ_WRITE], 0u) << "refusals are not served requests";
}

// ---- Error injection ----------------------------------------------------------------------

TEST_F(SimTest, ConfiguredErrorsReplaceAnswersOnTheirRhythmAndAddresses) {
  // Four rules: every third read, requests numbered 13 on address 102, every second query and
  // every second unsolicited send. unsolicited_ms = 10 lets the last rule fire.
  ASSERT_TRUE(start(words_with("unsolicited_ms = 10") + R"(
[[source.error]]
request = "read"
every = 3
code = 1234
[[source.error]]
request = 13
first = 102
last = 102
code = 4321
[[source.error]]
request = "query"
every = 2
code = 7
[[source.error]]
request = "unsolicited"
every = 2
code = 15
)"));
  std::vector<uint16_t> kinds;
  for (int i = 0; i < 6; ++i) {
    Got g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 4, 100, 0});
    kinds.push_back(g.kind());
    if (g.kind() == PV_KIND_READ_ERROR) {
      EXPECT_EQ(g.code(), 1234);
      EXPECT_EQ(g.header().flags, 0x2003);
      // An injected error answer keeps the 12-byte form: unit 2 with count 2, whatever the request
      // asked for.
      EXPECT_EQ(g.header().count, 2);
    }
  }
  // Kind 3 is read data and 11 is a read error: the third and sixth reads are replaced.
  EXPECT_EQ(kinds, (std::vector<uint16_t>{3, 3, 11, 3, 3, 11}));

  const Bytes before = sim_.sources[0].memory.bytes;
  // Address 100 lies outside the 102..102 range of the numbered rule, so this write is
  // acknowledged.
  Got g = exchange(PV_KIND_WRITE, tag("WORDS"), Hdr{0x2003, 1, 100, 0x0C00}, Bytes{9, 9});
  EXPECT_EQ(g.kind(), PV_KIND_WRITE_ACK);
  // Units 101..102 include 102, so the rule replaces this answer and the write is not applied.
  g = exchange(PV_KIND_WRITE, tag("WORDS"), Hdr{0x2003, 2, 101, 0x0C00}, Bytes{7, 7, 7, 7});
  EXPECT_EQ(g.kind(), PV_KIND_WRITE_ERROR);
  EXPECT_EQ(g.code(), 4321);
  EXPECT_EQ(sim_.sources[0].memory.bytes[2], before[2]) << "a refused write changes nothing";

  query("WORDS", tag("WORDS"));
  query("WORDS", tag("WORDS"));
  serve();
  EXPECT_EQ(take().kind(), PV_KIND_QUERY_REPLY);
  g = take();
  EXPECT_EQ(g.kind(), PV_KIND_QUERY_ERROR);
  EXPECT_EQ(g.code(), 7);

  // The source was queried just above. The first tick schedules unsolicited data; the ticks 10 ms
  // later send two, and the rule replaces the second with a receive error.
  sim_tick(&sim_, 1000);  // schedules the first unsolicited data
  sim_tick(&sim_, 1010);
  sim_tick(&sim_, 1020);
  ASSERT_EQ(answers(), 2);
  EXPECT_EQ(take().kind(), PV_KIND_UNSOLICITED);
  g = take();
  EXPECT_EQ(g.kind(), PV_KIND_RECEIVE_ERROR);
  EXPECT_EQ(g.code(), 15);
}

// ---- Own station, unsolicited data, state ----------------------------------------------------

TEST_F(SimTest, ForcedWriteOfTheDataSourceTagIsAnsweredWithReadData) {
  ASSERT_TRUE(start(words_with("") + R"(
[[source]]
name = "BITS"
count = 3
unit_size = 0
[[source.init]]
values = [1, 1, 0]
)"));
  // Two sources and three wait tags; as the tests index them, source i is watched through
  // wait_tags[i + 1].
  ASSERT_EQ(sim_.wait_tags.size(), 3u);
  std::string error;
  ASSERT_EQ(sim_poll(&sim_, &error), 0) << error;
  EXPECT_EQ(answers(), 0) << "nothing changed yet";

  int16_t one = 1, zero = 0;
  // A forced write of 1 to BITS's tag is taken as a request to read the whole block.
  ASSERT_EQ(zq_f_write(client_, &sim_.wait_tags[2], 1, &one), 0);
  ASSERT_EQ(sim_poll(&sim_, &error), 0) << error;
  ASSERT_EQ(answers(), 1);
  Got g = take();
  EXPECT_EQ(g.kind(), PV_KIND_READ_DATA);
  EXPECT_TRUE(tag_ref_equal(g.desc.key, tag("BITS")));
  // No request message arrived, so the answer has kind 3, station 0 in control and a zero station
  // word.
  EXPECT_EQ(g.desc.control, 0x0003);
  EXPECT_EQ(g.desc.station, 0);
  // Flags 0x0003, count 3, start 0, then bits 1, 1, 0 from the top: 0xC0. The length follows the
  // rule 3 / 8 + 9 = 9.
  EXPECT_EQ(g.data, (Bytes{0x03, 0x00, 3, 0, 0, 0, 0, 0, 0xC0}));

  // Writing 0 back is no read request; forcing 1 again is.
  ASSERT_EQ(zq_write(client_, &sim_.wait_tags[2], 1, &zero), 0);
  // A plain write of 0 does not count as a read request.
  ASSERT_EQ(sim_poll(&sim_, &error), 0) << error;
  EXPECT_EQ(answers(), 0);
  ASSERT_EQ(zq_f_write(client_, &sim_.wait_tags[2], 1, &one), 0);
  ASSERT_EQ(zq_f_write(client_, &sim_.wait_tags[1], 1, &one), 0);
  query("WORDS", tag("WORDS"));
  ASSERT_EQ(sim_poll(&sim_, &error), 0) << error;
  // Two read-data answers, one each for the forced BITS and WORDS tags, plus the query reply. BITS
  // has now served two reads.
  EXPECT_EQ(answers(), 3);
  EXPECT_EQ(sim_.sources[1].requests[SIM_REQ_READ], 2u);
}

TEST_F(SimTest, ForcedWritesOfLongDataSourceTagsCountByTheirWholeValue) {
  ASSERT_TRUE(start("[[source]]\nname = \"STATE2\"\ncount = 1\n"));
  // The value as a whole is nonzero, and that is what triggers the read, even though its low 16
  // bits are 0.
  int32_t big = 0x10000;  // its low 16 bits are 0
  std::string error;
  ASSERT_EQ(zq_f_write(client_, &sim_.wait_tags[1], 1, &big), 0);
  ASSERT_EQ(sim_poll(&sim_, &error), 0) << error;
  ASSERT_EQ(answers(), 1);
  EXPECT_EQ(take().kind(), PV_KIND_READ_DATA);
}

TEST_F(SimTest, ForcedWritesAreNotWatchedOnAnotherStation) {
  ASSERT_TRUE(start(kWords,
                    "[sim]\nmailbox = \"SIM_MBX\"\nquantrel_mailbox = \"QTL_MBX\"\n"
                    "station = 2\nquantrel_station = 1\n"));
  // On another station no data-source tag is watched; only one wait tag remains.
  EXPECT_EQ(sim_.wait_tags.size(), 1u);
}

TEST_F(SimTest, UnsolicitedDataFollowsItsPeriodOnceTheSourceWasQueried) {
  ASSERT_TRUE(start(words_with("unsolicited_ms = 50")));
  // Before the source has been queried, ticks send nothing however much time passes.
  sim_tick(&sim_, 100);
  sim_tick(&sim_, 500);
  EXPECT_EQ(answers(), 0) << "QUANTREL does not know the data source yet";
  query("WORDS", tag("WORDS"));
  serve();
  take();
  // The first tick after the query schedules the next send for 510 + 50 = 560 ms, so 559 still
  // sends nothing.
  sim_tick(&sim_, 510);
  sim_tick(&sim_, 559);
  EXPECT_EQ(answers(), 0);
  sim_tick(&sim_, 560);
  ASSERT_EQ(answers(), 1);
  Got g = take();
  EXPECT_EQ(g.kind(), PV_KIND_UNSOLICITED);
  EXPECT_TRUE(tag_ref_equal(g.desc.key, tag("WORDS")));
  EXPECT_EQ(g.data, (Bytes{0x03, 0x20, 4, 0, 100, 0, 0, 0, 0x34, 0x12, 0xCD, 0xAB, 1, 0, 2, 0}));
  sim_tick(&sim_, 600);
  EXPECT_EQ(answers(), 0);
  // The period continues from the send at 560: the next one is due at 610, not at 600.
  sim_tick(&sim_, 610);
  EXPECT_EQ(answers(), 1);
}

TEST_F(SimTest, ScanRateHoldsRereadsAndWhatFollowsThemButNotOtherSources) {
  const uint32_t scan_ms = 60000;  // far beyond the test's run: nothing is released by time
  ASSERT_TRUE(start(words_with("scan_ms = " + std::to_string(scan_ms)) + R"(
[[source]]
name = "BYTES"
count = 2
unit_size = 1
)"));
  const Hdr read_words{0x2003, 4, 100, 0};
  EXPECT_EQ(exchange(PV_KIND_READ, tag("WORDS"), read_words).kind(), PV_KIND_READ_DATA)
      << "the first read is answered at once";
  // A reread of WORDS within scan_ms is held, and the write behind it waits too, although both are
  // taken from the mailbox.
  send(PV_KIND_READ, tag("WORDS"), read_words);
  send(PV_KIND_WRITE, tag("WORDS"), Hdr{0x2003, 1, 100, 0x0C00}, {0x55, 0x66});
  EXPECT_EQ(serve(), 2);
  EXPECT_EQ(answers(), 0) << "the reread is held, the write waits behind it";
  EXPECT_EQ(exchange(PV_KIND_READ, tag("BYTES"), Hdr{0x1003, 2, 0, 0}).kind(), PV_KIND_READ_DATA)
      << "another source is answered at once";
  uint64_t now = sim_clock_ms();
  // Releasing early sends nothing and returns when the held reread falls due.
  uint64_t due = sim_release_held(&sim_, now);
  // The due time must be close to now + scan_ms; 1000 ms of slack allows for the first read's
  // timestamp.
  EXPECT_GE(due, now + scan_ms - 1000);
  EXPECT_EQ(answers(), 0);
  // At the due time both are sent in order, and 0 signals that nothing is held any more.
  EXPECT_EQ(sim_release_held(&sim_, due), 0u) << "nothing is held any more";
  ASSERT_EQ(answers(), 2);
  Got read = take();
  EXPECT_EQ(read.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(read.data.size(), 16u);
  EXPECT_EQ(read.data[8], 0x34) << "read before the write behind it";
  EXPECT_EQ(take().kind(), PV_KIND_WRITE_ACK);

  // On the own station QUANTREL reads by forcing the data-source tag: paced alike.
  int16_t one = 1;
  std::string error;
  // WORDS was read moments ago, so the forced read is held the same way.
  ASSERT_EQ(zq_f_write(client_, &sim_.wait_tags[1], 1, &one), 0);
  ASSERT_EQ(sim_poll(&sim_, &error), 0) << error;
  EXPECT_EQ(answers(), 0);
  due = sim_release_held(&sim_, sim_clock_ms());
  EXPECT_EQ(sim_release_held(&sim_, due), 0u);
  ASSERT_EQ(answers(), 1);
  EXPECT_EQ(take().kind(), PV_KIND_READ_DATA);
}

TEST_F(SimTest, MoversChangeWhatReadsReturn) {
  // tick_ms 10 means a step happens once at least 10 ms have passed since the last. The counter
  // has max 2 and wraps to 0.
  ASSERT_TRUE(start(R"(
tick_ms = 10
[[source]]
name = "WORDS"
count = 2
unit_size = 2
[[source.mover]]
kind = "counter"
max = 2
[[source.mover]]
kind = "constant"
at = 1
value = 77
)"));
  Got g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 2, 0, 0});
  EXPECT_EQ(g.payload(), (Bytes{0, 0, 0, 0}));
  std::vector<uint8_t> seen;
  // One step per tick: 1, 2, wrap to 0, then 1. The constant keeps unit 1 at 77.
  for (uint64_t t = 10; t <= 40; t += 10) {
    sim_tick(&sim_, t);
    g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 2, 0, 0});
    seen.push_back(g.payload()[0]);
    EXPECT_EQ(g.payload()[2], 77);
  }
  EXPECT_EQ(seen, (Bytes{1, 2, 0, 1}));
  // 45 is only 5 ms after the step at 40, so the counter stays at 1.
  sim_tick(&sim_, 45);  // less than a tick later: no step
  g = exchange(PV_KIND_READ, tag("WORDS"), Hdr{0x2003, 2, 0, 0});
  EXPECT_EQ(g.payload()[0], 1);
}

TEST_F(SimTest, StateValuesArePublishedAtStartAndStop) {
  ASSERT_TRUE(start(words_with("state_tag = \"STATE1\"") + R"(
[[source]]
name = "LONGS"
count = 1
state_tag = "STATE2"
state_value = 0x312
stop_state_value = 0
)"));
  // false publishes the start values: STATE1, which has no state_value, receives 0x311, and STATE2
  // receives its configured 0x312.
  EXPECT_EQ(sim_publish_state(&sim_, false), 0);
  int16_t s1 = 0;
  // STATE2 is a long tag, so it is read into 32 bits.
  int32_t s2 = 0;
  TagRef t1 = tag("STATE1"), t2 = tag("STATE2");
  ASSERT_EQ(zq_read(client_, &t1, 1, &s1), 0);
  ASSERT_EQ(zq_read(client_, &t2, 1, &s2), 0);
  EXPECT_EQ(s1, 0x311);
  EXPECT_EQ(s2, 0x312);
  // true publishes the stop values: STATE2 gets its stop value 0, while STATE1 has none and is
  // left alone.
  EXPECT_EQ(sim_publish_state(&sim_, true), 0);
  ASSERT_EQ(zq_read(client_, &t1, 1, &s1), 0);
  ASSERT_EQ(zq_read(client_, &t2, 1, &s2), 0);
  EXPECT_EQ(s1, 0x311) << "no stop value given";
  EXPECT_EQ(s2, 0);
}

// ---- Malformed and foreign messages, set-up ------------------------------------------------

TEST_F(SimTest, MessagesThatAreNoRequestsAreDroppedAndSwappedHeadersUnderstood) {
  ASSERT_TRUE(start(kWords));
  // Kind 6, a read data sent to the simulator and a write ack with no header at all are not
  // requests: each is dropped and counted, and none is answered.
  send(6, tag("WORDS"), Hdr{});
  send(PV_KIND_READ_DATA, tag("WORDS"), Hdr{0x2003, 1, 100, 0}, Bytes{1, 2});
  send(PV_KIND_WRITE_ACK, tag("WORDS"), Hdr{}, {}, 0);
  EXPECT_EQ(serve(), 3);
  EXPECT_EQ(answers(), 0);
  EXPECT_EQ(sim_.counters.dropped, 3u);

  // Header words byte-swapped by the sender (control bit 6).
  send(PV_KIND_READ, tag("WORDS"), Hdr{0x0320, 0x0100, 0x6500, 0}, {}, 8, 0x0040);
  serve();
  Got g = take();
  EXPECT_EQ(g.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(g.header().start, 101);
  // Unit 101 of the little-endian block, 0xABCD.
  EXPECT_EQ(g.payload(), (Bytes{0xCD, 0xAB}));

  bool traced_request = false, traced_answer = false;
  for (const std::string& line : trace_) {
    // Incoming requests are traced with "SIM <" and answers with "SIM >".
    traced_request = traced_request || line.find("SIM < read key=") != std::string::npos;
    traced_answer = traced_answer || line.find("SIM > read data WORDS") != std::string::npos;
  }
  EXPECT_TRUE(traced_request);
  EXPECT_TRUE(traced_answer);
}

TEST_F(SimTest, SetUpRefusesNamesThatAreNotTagsOfTheRightType) {
  // On the own station every data-source name must be a tag; NOPE is none.
  EXPECT_FALSE(start("[[source]]\nname = \"NOPE\"\ncount = 1\n"));
  EXPECT_NE(setup_error_.find("'NOPE'"), std::string::npos) << setup_error_;
  // WORDS is a digital tag, so it cannot serve as the simulator's mailbox.
  EXPECT_FALSE(start(kWords, "[sim]\nmailbox = \"WORDS\"\nquantrel_mailbox = \"QTL_MBX\"\n"));
  EXPECT_NE(setup_error_.find("not a mailbox"), std::string::npos) << setup_error_;
  // A message tag is refused as a state tag.
  EXPECT_FALSE(start(words_with("state_tag = \"TEXT\"")));
  EXPECT_NE(setup_error_.find("TEXT"), std::string::npos) << setup_error_;
  // A remote_key must name an existing tag.
  EXPECT_FALSE(start(words_with("remote_key = \"MISSING\"")));
  // On another station a data-source name need not be a tag: queries name it.
  EXPECT_TRUE(start("[[source]]\nname = \"NOPE\"\ncount = 1\n",
                    "[sim]\nmailbox = \"SIM_MBX\"\nquantrel_mailbox = \"QTL_MBX\"\nstation = 1\n"));
}

// Random requests of every kind, key, length and header never break the
// simulator: every answer keeps the data rule and the memories their size.
TEST_F(SimTest, RandomRequestsGetWellFormedAnswersOrAreDropped) {
  ASSERT_TRUE(start(std::string(kWords) + R"(
[[source]]
name = "BITS"
count = 13
unit_size = 0
[[source]]
name = "LONGS"
count = 5
unit_size = 4
byte_swap = true
[[source]]
name = "BYTES"
start = 65530
count = 6
unit_size = 1
)"));
  // TagRef{9, 9} is a key of no configured source.
  const TagRef keys[] = {tag("WORDS"), tag("BITS"), tag("LONGS"), tag("BYTES"), TagRef{9, 9}};
  const char* const names[] = {"WORDS", "BITS", "LONGS", "BYTES", "NONE"};
  std::vector<size_t> sizes;
  for (const SimSource& src : sim_.sources) sizes.push_back(src.memory.bytes.size());
  SimRandom random;
  sim_random_seed(&random, 7);
  auto next = [&](uint32_t n) {
    // The formula maps sim_random_unit's result, taken here to lie in -1..1, onto 0..n-1; the % n
    // keeps a result of exactly n in range.
    return static_cast<uint32_t>((sim_random_unit(&random) + 1.0) * 0.5 * n) % n;
  };
  std::map<uint16_t, int> seen;
  const uint16_t transfers[] = {0x0C00, 0x0100, 0x0107, 0x010F, 0x011F, 0x0400, 0x0408,
                                0x0600, 0x0800, 0x0B00, 0x0C80, 0x0000, 0xFFFF};
  for (int i = 0; i < 20000; ++i) {
    MbxMessage m = {};
    // Any kind 0..15; about a quarter of the messages have the swapped-header bit set.
    m.control = static_cast<uint16_t>(next(16) | (next(4) == 0 ? PV_CTRL_SWAPPED : 0));
    m.key = keys[next(5)];
    // 0 to 47 bytes of random content.
    Bytes data(next(48), 0);
    for (uint8_t& b : data) b = static_cast<uint8_t>(next(256));
    // Half of the messages that are long enough get a plausible header: unit 0..4 in the top
    // nibble, count below 20, a start near WORDS (100..105) or near the top of the address space
    // where BYTES ends at 65535, and a transfer from the list, including invalid ones.
    if (data.size() >= 8 && next(2) == 0) {
      put16(&data[0], static_cast<uint16_t>((next(5) << 12) | next(0x1000)));
      put16(&data[2], static_cast<uint16_t>(next(20)));
      put16(&data[4], static_cast<uint16_t>(next(2) ? 100 + next(6) : 65528 + next(8)));
      put16(&data[6], transfers[next(13)]);
    }
    // Half of the queries get a proper name after an 8-byte header, with a count of up to 2 more
    // than the name's length.
    if ((m.control & 0x0F) == PV_KIND_QUERY && next(2) == 0) {
      std::string name = names[next(5)];
      data.assign(8, 0);
      put16(&data[2], static_cast<uint16_t>(name.size() + next(3)));
      data.insert(data.end(), name.begin(), name.end());
    }
    // sim_answer returns the answer without going through a mailbox; a.source indexes
    // sim_.sources.
    PvAnswer a = sim_answer(&sim_, m, data.data(), static_cast<uint16_t>(data.size()));
    // Only non-requests may go unanswered; queries, reads and writes must always get an answer.
    if (!a.send) {
      EXPECT_NE(m.control & 0x0F, PV_KIND_QUERY);
      EXPECT_NE(m.control & 0x0F, PV_KIND_READ);
      EXPECT_NE(m.control & 0x0F, PV_KIND_WRITE);
      continue;
    }
    ASSERT_GE(a.data.size(), 8u);
    ++seen[a.kind];
    Hdr h = {get16(&a.data[0]), get16(&a.data[2]), get16(&a.data[4]), get16(&a.data[6])};
    // Every answer's flags have 3 in the low nibble.
    EXPECT_EQ(h.flags & 0x0F, 3);
    switch (a.kind) {
      case PV_KIND_QUERY_ERROR:
      case PV_KIND_READ_ERROR:
      case PV_KIND_WRITE_ERROR:
        EXPECT_EQ(a.data.size(), 12u);
        break;
      case PV_KIND_READ_DATA: {
        unsigned unit = h.flags >> 12;
        // The data rule again; a read answer must also lie inside its source's block.
        EXPECT_EQ(a.data.size(), unit ? 8u + h.count * unit : 9u + h.count / 8u);
        const SimMemory& mem = sim_.sources[a.source].memory;
        EXPECT_GE(h.start, mem.start);
        EXPECT_LE(uint32_t{h.start} + h.count, uint32_t{mem.start} + mem.count);
        break;
      }
      case PV_KIND_WRITE_ACK:
        EXPECT_EQ(a.data.size(), 8u);
        break;
      case PV_KIND_QUERY_REPLY:
        EXPECT_EQ(a.data.size(), 8u + sim_.sources[a.source].config.provider_name.size());
        break;
      default:
        ADD_FAILURE() << "unexpected answer kind " << a.kind;
    }
  }
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(sim_.sources[i].memory.bytes.size(), sizes[i]);
  // Every one of these answer kinds must have turned up at least once in 20000 requests.
  for (uint16_t kind : {1, 3, 5, 9, 11, 13}) EXPECT_GT(seen[kind], 0) << "kind " << kind;
}

// ---- The loop ---------------------------------------------------------------------------

TEST_F(SimTest, RunServesRequestsSendsTicksAndStopsOnRequest) {
  ASSERT_TRUE(start(words_with("unsolicited_ms = 20")));
  int rc = -1;
  std::string error;
  // sim_run loops on this thread until the task is asked to terminate; rc and error are read only
  // after join.
  std::thread loop([&] { rc = sim_run(&sim_, &error); });
  query("WORDS", tag("WORDS"));
  auto wait_for = [&](uint16_t kind) {
    // Waits up to 500 × 10 ms for an answer of the given kind; answers of other kinds are taken
    // and discarded.
    for (int i = 0; i < 500; ++i) {
      if (answers() > 0) {
        Got g = take();
        if (g.kind() == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(wait_for(PV_KIND_QUERY_REPLY));
  EXPECT_TRUE(wait_for(PV_KIND_UNSOLICITED)) << "the tick sends unsolicited data";
  // Asking the task "SIM" to terminate ends sim_run with PROVIDER_RUN_STOPPED.
  ASSERT_EQ(zq_task_request_term(db_, "SIM"), 0);
  loop.join();
  EXPECT_EQ(rc, PROVIDER_RUN_STOPPED) << error;
}

}  // namespace
}  // namespace simtest
