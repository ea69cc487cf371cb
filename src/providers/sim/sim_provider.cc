// zq sim: answering QUANTREL's requests from the simulated memories.
#include "providers/sim/sim_provider.h"

#include <chrono>
#include <cstring>

namespace {

constexpr unsigned BITS_PER_BYTE = 8;

// The header flags of a data source's messages.
uint16_t source_flags(const SimSourceConfig& c) {
  uint16_t f = PV_FLAG_FORMAT;
  if (c.byte_swap) f |= PV_FLAG_BYTE_SWAP;
  if (c.low_bit_first) f |= PV_FLAG_LOW_BIT_FIRST;
  if (c.flag_bit10) f |= PV_FLAG_BIT10;
  if (c.one_based_bits) f |= PV_FLAG_ONE_BASED;
  // The unit size sits in its own field of the flags, so every message of the source tells its
  // geometry; PV_FLAG_FORMAT is always set.
  return static_cast<uint16_t>(f | (c.unit_size << PV_FLAG_UNIT_SHIFT));
}

const char* error_text(uint16_t code) {
  switch (code) {
    case SIM_ERR_NO_SOURCE:
      return "no such data source";
    case SIM_ERR_MALFORMED:
      return "malformed request";
    case SIM_ERR_RANGE:
      return "addresses outside the block";
    case SIM_ERR_FORM:
      return "transfer_type not served";
    case SIM_ERR_UNIT:
      return "unit size differs from the block's";
    default:
      return "configured error";
  }
}

bool ranges_overlap(uint32_t a_first, uint32_t a_count, uint32_t b_first, uint32_t b_last) {
  // A count of 0 is treated as touching the single address a_first.
  uint32_t a_last = a_first + (a_count == 0 ? 0 : a_count - 1);
  return a_first <= b_last && b_first <= a_last;
}

// Counts a served request and returns the code of the first error rule that
// fires for it (0 = none). [first, first + count) are the addresses it touches.
uint16_t count_and_inject(SimSource* s, SimRequestKind kind, uint32_t first, uint32_t count) {
  // The counter is raised before any rule is checked. For a rule with every = 3, it fires on the
  // 3rd, 6th, 9th and later requests of that kind. Only the first matching rule's code is used.
  uint32_t n = ++s->requests[kind];
  for (const SimErrorRule& r : s->config.errors) {
    if (r.request != kind) continue;
    if (r.every != 0 && n % r.every != 0) continue;
    if (r.has_range && !ranges_overlap(first, count, r.first, r.last)) continue;
    return r.code;
  }
  return 0;
}

PvAnswer error_answer(uint16_t reply_kind, TagRef key, uint16_t station, int source,
                      uint16_t code) {
  PvAnswer a = pv_error_answer(reply_kind, key, station, source, code);
  a.note = "code " + std::to_string(code) + " (" + error_text(code) + ")";
  return a;
}

// The block bytes of units [i, i + count) of the memory, as read data carries them.
std::vector<uint8_t> block_bytes(const SimMemory& m, uint32_t i, uint16_t count) {
  // For bit blocks the output is repacked from bit 0. For example, a read at bit offset 3 with
  // count 10 copies bits 3..12 into bits 0..9 of a 2-byte buffer (10 / 8 + 1), because the first
  // requested bit may not fall on a byte boundary.
  std::vector<uint8_t> out(sim_block_bytes(count, m.unit_size), 0);
  if (m.unit_size == 0) {
    for (uint32_t j = 0; j < count; ++j) {
      if (!sim_memory_bit(m, i + j)) continue;
      out[j / BITS_PER_BYTE] |=
          static_cast<uint8_t>(sim_bit_mask(m.low_bit_first, j % BITS_PER_BYTE, BITS_PER_BYTE));
    }
    return out;
  }
  // Unit blocks need no repacking: the memory already holds the bytes in device order.
  memcpy(out.data(), m.bytes.data() + size_t{i} * m.unit_size, out.size());
  return out;
}

PvAnswer data_answer(uint16_t kind, const SimSource& s, TagRef key, uint16_t station, int source,
                     uint16_t start, uint16_t count) {
  PvAnswer a =
      pv_answer(kind, key, station, source, PvHeader{source_flags(s.config), count, start, 0});
  std::vector<uint8_t> bytes = block_bytes(s.memory, uint32_t{start} - s.memory.start, count);
  a.data.insert(a.data.end(), bytes.begin(), bytes.end());
  return a;
}

bool inside(const SimMemory& m, uint32_t start, uint32_t count) {
  // The start is compared first so that the subtraction cannot wrap. For example, with a block at
  // 100 and count 50, start 140 with count 10 fits (40 + 10 = 50), but count 11 does not.
  return start >= m.start && start - m.start + count <= m.count;
}

// ---- Requests ----------------------------------------------------------------------------

PvAnswer answer_query(Sim* sim, const MbxMessage& m, const uint8_t* data, uint16_t length) {
  std::string name;
  // A query whose name cannot be taken from the message gets an error reply with no source (-1).
  if (!pv_query_name(m, data, length, &name)) {
    return error_answer(PV_KIND_QUERY_REPLY, m.key, m.station, -1, SIM_ERR_MALFORMED);
  }
  int index = pv_find_by_name(sim->keys, name);
  if (index < 0) {
    PvAnswer a = error_answer(PV_KIND_QUERY_REPLY, m.key, m.station, -1, SIM_ERR_NO_SOURCE);
    a.note += ": \"" + name + "\"";
    return a;
  }
  SimSource& s = sim->sources[index];
  // The query's key is recorded for the source before answering, and that record applies even if
  // an error rule rejects this reply below.
  pv_note_query(&sim->keys, index, m.key);
  TagRef key = pv_answer_key(sim->keys, index, &m.key);
  // The query is counted against the whole block, so only error rules whose range overlaps the
  // block can fire for it.
  uint16_t code = count_and_inject(&s, SIM_REQ_QUERY, s.memory.start, s.memory.count);
  if (code != 0) return error_answer(PV_KIND_QUERY_REPLY, key, m.station, index, code);
  // A successful reply sets answered_query; an injected error leaves it unset.
  s.answered_query = true;
  PvAnswer a = pv_answer(PV_KIND_QUERY_REPLY, key, m.station, index,
                         PvHeader{source_flags(s.config), s.memory.count, s.memory.start, 0});
  // The provider's own name follows the header as the reply's data.
  a.data.insert(a.data.end(), s.config.provider_name.begin(), s.config.provider_name.end());
  a.note = "name \"" + s.config.provider_name + "\"";
  return a;
}

PvAnswer answer_read(Sim* sim, const MbxMessage& m, const uint8_t* data, uint16_t length) {
  int index = pv_find_by_key(sim->keys, m.key);
  if (index < 0) {
    return error_answer(PV_KIND_READ_DATA, m.key, m.station, -1, SIM_ERR_NO_SOURCE);
  }
  SimSource& s = sim->sources[index];
  TagRef key = pv_answer_key(sim->keys, index, &m.key);
  PvHeader h;
  if (!pv_request_header(m, data, length, &h)) {
    return error_answer(PV_KIND_READ_DATA, key, m.station, index, SIM_ERR_MALFORMED);
  }
  // A count of 0 asks for the whole block.
  if (h.count == 0) {
    h.start = s.memory.start;
    h.count = s.memory.count;
  }
  // The range is checked before the request is counted, so out-of-block reads do not advance the
  // read counter that error rules use.
  if (!inside(s.memory, h.start, h.count)) {
    return error_answer(PV_KIND_READ_DATA, key, m.station, index, SIM_ERR_RANGE);
  }
  uint16_t code = count_and_inject(&s, SIM_REQ_READ, h.start, h.count);
  if (code != 0) return error_answer(PV_KIND_READ_DATA, key, m.station, index, code);
  return data_answer(PV_KIND_READ_DATA, s, key, m.station, index, h.start, h.count);
}

// A write of one value narrower than or as wide as a unit: which bits of the
// unit it replaces (mask), and from which bit on.
struct Part {
  uint64_t mask = 0;
  unsigned shift = 0;
  unsigned size = 0;  // bytes of the form; 0 = a bit
};

// The form of a transfer_type; false when the simulator does not serve it.
bool form_of(uint16_t transfer, unsigned* size) {
  // Bit transfers form their own range. Outside it, each transfer type below PV_TT_WORD is one
  // byte, below PV_TT_LONG two bytes, below PV_TT_QUAD four, and PV_TT_QUAD itself eight. Anything
  // else is refused.
  if (transfer >= PV_TT_BIT && transfer < PV_TT_BIT_END) {
    *size = 0;
  } else if (transfer < PV_TT_WORD) {
    *size = 1;
  } else if (transfer < PV_TT_LONG) {
    *size = 2;
  } else if (transfer < PV_TT_QUAD) {
    *size = 4;
  } else if (transfer == PV_TT_QUAD) {
    *size = 8;
  } else {
    return false;
  }
  return true;
}

uint64_t low_mask(unsigned bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * BITS_PER_BYTE)) - 1;
}

// Applies a write request to the memory. Returns 0 or a SIM_ERR_* code; the
// memory is changed only when the result is 0 and `apply` is set.
uint16_t write_request(SimSource* s, const PvHeader& h, const uint8_t* payload, size_t available,
                       bool apply, uint32_t* first, uint32_t* units) {
  SimMemory& m = s->memory;
  *first = h.start;
  if (h.transfer == PV_TT_WHOLE_UNITS) {
    *units = h.count;
    // A whole-unit write must name a count and fit inside the block, and the payload must hold
    // every byte: on a bit block, for example, 10 bits need 2 bytes.
    if (h.count == 0) return SIM_ERR_MALFORMED;
    if (!inside(m, h.start, h.count)) return SIM_ERR_RANGE;
    size_t need = m.unit_size == 0 ? (h.count + BITS_PER_BYTE - 1) / BITS_PER_BYTE
                                   : size_t{h.count} * m.unit_size;
    if (available < need) return SIM_ERR_MALFORMED;
    // With apply unset, only the checks run, so the caller can learn the result and touched range
    // without changing memory.
    if (!apply) return 0;
    uint32_t i = uint32_t{h.start} - m.start;
    if (m.unit_size == 0) {
      for (uint32_t j = 0; j < h.count; ++j) {
        uint8_t mask =
            static_cast<uint8_t>(sim_bit_mask(m.low_bit_first, j % BITS_PER_BYTE, BITS_PER_BYTE));
        // Incoming bits are read from the payload's bit 0 on, in the block's bit order, and set
        // one at a time, since the target may start mid-byte.
        sim_memory_set_bit(&m, i + j, (payload[j / BITS_PER_BYTE] & mask) != 0);
      }
    } else {
      memcpy(m.bytes.data() + size_t{i} * m.unit_size, payload, need);
    }
    return 0;
  }
  unsigned size = 0;
  // Partial writes (bits, bytes, words within a unit) have no meaning on a bit-addressed block.
  if (!form_of(h.transfer, &size) || m.unit_size == 0) return SIM_ERR_FORM;
  const bool untyped = (h.flags & PV_FLAG_UNTYPED) != 0;
  const unsigned unit = m.unit_size;
  // An untyped value as wide as a unit or wider is whole units in block form.
  if (untyped && size >= unit) {
    PvHeader whole = h;
    whole.transfer = PV_TT_WHOLE_UNITS;
    // An untyped value with no count becomes the units it spans: a 4-byte value on 2-byte units
    // writes 2 units.
    if (whole.count == 0) whole.count = static_cast<uint16_t>(size / unit);
    return write_request(s, whole, payload, available, apply, first, units);
  }
  *units = 1;
  if (!inside(m, h.start, 1)) return SIM_ERR_RANGE;
  Part part;
  part.size = size;
  if (size == 0) {
    // The transfer type's offset from PV_TT_BIT is the bit number within the unit; a bit beyond
    // the unit's width gives a zero mask and a range error.
    unsigned bit = h.transfer - PV_TT_BIT;
    part.mask = sim_bit_mask(m.low_bit_first, bit, unit * BITS_PER_BYTE);
    if (part.mask == 0) return SIM_ERR_RANGE;
  } else if (size > unit) {
    return SIM_ERR_FORM;  // a typed value wider than a unit travels as whole units
  } else {
    // The high byte sits 8 bits up, so a 2-byte unit's mask becomes 0xFF00. A 1-byte unit has no
    // high byte.
    if (h.transfer == PV_TT_HIGH_BYTE) {
      if (unit < 2) return SIM_ERR_FORM;
      part.shift = BITS_PER_BYTE;
    }
    part.mask = low_mask(size) << part.shift;
  }
  // The payload must carry a full unit even when only part of it is written.
  if (available < unit) return SIM_ERR_MALFORMED;
  if (!apply) return 0;
  uint32_t i = uint32_t{h.start} - m.start;
  uint64_t current = sim_memory_unit(m, i);
  uint64_t incoming = 0;
  if (untyped) {
    // Block form: the unit in the device's byte order, the value in its place.
    incoming = sim_load(payload, unit, m.byte_swap);
    // An untyped bit is taken from its own place in the unit's block form; any set bit there sets
    // the target bit.
    if (size == 0) incoming = (incoming & part.mask) != 0 ? part.mask : 0;
  } else {
    // Typed: the value as a little-endian number as wide as a unit.
    uint64_t value = sim_load(payload, unit, false);
    // A typed value is shifted into place: a value of 0x1234 written as the high byte of a 2-byte
    // unit becomes 0x3400 after masking. A typed bit is set by any nonzero value.
    incoming = size == 0 ? (value != 0 ? part.mask : 0) : (value << part.shift);
  }
  // Only the masked bits change; the rest of the unit keeps its current value.
  sim_memory_set_unit(&m, i, (current & ~part.mask) | (incoming & part.mask));
  return 0;
}

PvAnswer answer_write(Sim* sim, const MbxMessage& m, const uint8_t* data, uint16_t length) {
  int index = pv_find_by_key(sim->keys, m.key);
  if (index < 0) {
    return error_answer(PV_KIND_WRITE_ACK, m.key, m.station, -1, SIM_ERR_NO_SOURCE);
  }
  SimSource& s = sim->sources[index];
  TagRef key = pv_answer_key(sim->keys, index, &m.key);
  PvHeader h;
  if (!pv_request_header(m, data, length, &h)) {
    return error_answer(PV_KIND_WRITE_ACK, key, m.station, index, SIM_ERR_MALFORMED);
  }
  // The header's unit size must match the source's configured size, so a payload laid out for
  // another geometry is refused before it is read.
  if (pv_header_unit(h) != s.config.unit_size) {
    return error_answer(PV_KIND_WRITE_ACK, key, m.station, index, SIM_ERR_UNIT);
  }
  const uint8_t* payload = data + PV_HEADER_SIZE;
  size_t available = length - PV_HEADER_SIZE;
  uint32_t first = 0, units = 0;
  // The first pass only checks the request. The write is counted, and error rules are applied,
  // only once it is known to be valid. Memory changes only after both pass, so an injected error
  // leaves memory untouched.
  uint16_t code = write_request(&s, h, payload, available, false, &first, &units);
  if (code != 0) return error_answer(PV_KIND_WRITE_ACK, key, m.station, index, code);
  code = count_and_inject(&s, SIM_REQ_WRITE, first, units);
  if (code != 0) return error_answer(PV_KIND_WRITE_ACK, key, m.station, index, code);
  write_request(&s, h, payload, available, true, &first, &units);
  // The acknowledgement echoes the request header, with only its format bits replaced by the
  // simulator's own.
  h.flags = static_cast<uint16_t>((h.flags & ~PV_FLAG_FORMAT_MASK) | PV_FLAG_FORMAT);
  PvAnswer a = pv_answer(PV_KIND_WRITE_ACK, key, m.station, index, h);
  a.note = "wrote " + std::to_string(units) + (s.memory.unit_size == 0 ? " bit(s)" : " unit(s)") +
           " at " + std::to_string(first);
  return a;
}

void trace(const Sim& sim, const std::string& line) {
  if (sim.trace) sim.trace(line);
}

}  // namespace

bool sim_setup(Sim* sim, const SimConfig& config, int id, const PvResolver& resolve,
               std::string* error) {
  sim->config = config;
  sim->id = id;
  sim->keys = PvSources{};
  // A shared station means the data-source tags themselves can be waited on; see the per-source
  // wait entries below.
  sim->keys.own_station = config.station == config.quantrel_station;
  sim->sources.clear();
  sim->wait_tags.clear();
  sim->wait_source.clear();
  sim->counters = SimCounters{};
  // One buffer of the largest message size is reused for every mailbox read.
  sim->buffer.assign(PV_MAX_MESSAGE, 0);
  sim_random_seed(&sim->random, config.seed);
  if (!pv_resolve_mailbox(resolve, config.mailbox, "mailbox", &sim->mailbox, error) ||
      !pv_resolve_mailbox(resolve, config.quantrel_mailbox, "quantrel_mailbox",
                          &sim->quantrel_mailbox, error)) {
    return false;
  }
  // wait_tags and wait_source are parallel lists: entry 0 is the own mailbox, marked -1, and each
  // later entry maps a data-source tag to its source index.
  sim->wait_tags.push_back(sim->mailbox);
  sim->wait_source.push_back(-1);
  for (size_t i = 0; i < config.sources.size(); ++i) {
    const SimSourceConfig& c = config.sources[i];
    SimSource s;
    s.config = c;
    s.memory = sim_memory_make(c);
    sim_memory_apply_inits(&s.memory, c);
    s.movers = sim_movers_make(c.movers);
    // Without a configured key, source i gets the key type SIM_DEFAULT_KEY_TYPE with index i + 1,
    // so each source has a distinct key.
    TagRef remote_key{SIM_DEFAULT_KEY_TYPE, static_cast<uint16_t>(i + 1)};
    if (c.has_remote_key) remote_key = c.remote_key;
    if (!pv_add_source(&sim->keys, resolve, c.name, remote_key, "the simulator", error)) {
      return false;
    }
    PvSourceKeys& keys = sim->keys.keys.back();
    // keys.back() is the entry pv_add_source just added, so a remote_key tag given by name
    // replaces the key chosen above.
    if (!c.remote_key_tag.empty() && !resolve(c.remote_key_tag, &keys.remote_key)) {
      *error = "remote_key '" + c.remote_key_tag + "' of data source '" + c.name +
               "' is not a tag of the application";
      return false;
    }
    if (!c.state_tag.empty()) {
      if (!pv_resolve_state_tag(resolve, c.state_tag, c.name, &s.state_tag, error)) return false;
      s.has_state_tag = true;
    }
    if (sim->keys.own_station) {
      sim->wait_tags.push_back(keys.tag);
      sim->wait_source.push_back(static_cast<int>(i));
    }
    provider_stats_open(sim->id, c.name, &s.stats);  // without a record it goes uncounted
    sim->sources.push_back(std::move(s));
  }
  return true;
}

int sim_publish_state(Sim* sim, bool stopping) {
  int failures = 0;
  for (SimSource& s : sim->sources) {
    // When stopping, only sources with a stop state are written. One failure does not stop the
    // rest, and the failures are counted.
    if (!s.has_state_tag || (stopping && !s.config.has_stop_state)) continue;
    uint16_t value = stopping ? s.config.stop_state_value : s.config.state_value;
    int err = provider_write_number(sim->id, s.state_tag, value);
    if (err != 0) {
      ++failures;
      trace(*sim, sim->config.task + " ! state " + s.config.state_tag + " := " + pv_hex4(value) +
                      " failed: " + zq_strerror(err));
    } else {
      trace(*sim, sim->config.task + " state " + s.config.state_tag + " := " + pv_hex4(value));
    }
  }
  return failures;
}

PvAnswer sim_answer(Sim* sim, const MbxMessage& message, const uint8_t* data, uint16_t length) {
  // Only the kind bits of the control word pick the handler.
  switch (message.control & PV_CTRL_KIND_MASK) {
    case PV_KIND_QUERY:
      return answer_query(sim, message, data, length);
    case PV_KIND_READ:
      return answer_read(sim, message, data, length);
    case PV_KIND_WRITE:
      return answer_write(sim, message, data, length);
    default: {
      // Anything that is not a request gets only a note; serve counts answers without send as
      // dropped.
      PvAnswer a;
      a.note = "dropped: not a request";
      return a;
    }
  }
}

int sim_send(Sim* sim, const PvAnswer& a) {
  if (!a.send) return 0;
  // Answers with no source, such as an unknown name or key, are traced under "-".
  std::string name = a.source >= 0 ? sim->sources[a.source].config.name : std::string("-");
  std::string line = pv_answer_line(sim->config.task, a, name);
  int err = pv_send(sim->id, sim->quantrel_mailbox, sim->config.station, a);
  if (err != 0) {
    // A failed send is counted and traced, and the source's read time and stats are left
    // unchanged.
    ++sim->counters.send_failures;
    trace(*sim, line + " NOT SENT: " + zq_strerror(err));
    return err;
  }
  ++sim->counters.answered;
  if (a.kind & PV_KIND_ERROR_BIT) ++sim->counters.errors;
  // Masking the error bit means error replies to reads also start the source's scan_ms pacing;
  // unsolicited data does not.
  if ((a.kind & ~PV_KIND_ERROR_BIT) == PV_KIND_READ_DATA && a.source >= 0) {
    SimSource& s = sim->sources[static_cast<size_t>(a.source)];
    s.read_answered = true;
    s.last_read_ms = sim_clock_ms();
  }
  if (a.source >= 0) provider_stat_answer(&sim->sources[a.source].stats, a, 0);
  trace(*sim, line);
  return 0;
}

namespace {

// Answers one request taken from the mailbox (or held until now).
void serve(Sim* sim, const MbxMessage& m, const uint8_t* data, uint16_t length) {
  PvAnswer a = sim_answer(sim, m, data, length);
  if (!a.send) {
    ++sim->counters.dropped;
    trace(*sim,
          sim->config.task + " x " + pv_kind_name(m.control & PV_CTRL_KIND_MASK) + " " + a.note);
    return;
  }
  sim_send(sim, a);
}

// True for a read within scan_ms of the source's last read answer.
bool paced(const SimSource& s, const SimHeld& h, uint64_t now_ms) {
  // Forced reads are always subject to pacing; other held requests only when they are reads.
  if (!h.forced && (h.message.control & PV_CTRL_KIND_MASK) != PV_KIND_READ) return false;
  return s.config.scan_ms != 0 && s.read_answered && now_ms < s.last_read_ms + s.config.scan_ms;
}

// True when a request of the source must wait: requests of the source are
// held already (answers go out in order), or it is paced.
bool must_wait(const SimSource& s, const SimHeld& h, uint64_t now_ms) {
  // Once anything is held for a source, later requests queue behind it even if they are not reads,
  // so answers leave in arrival order.
  return !s.held.empty() || paced(s, h, now_ms);
}

// The source a read or write is about, or nullptr (queries are never held).
SimSource* request_source(Sim* sim, const MbxMessage& m) {
  uint16_t kind = m.control & PV_CTRL_KIND_MASK;
  // Only reads and writes to a known key can be held; queries and unknown keys are answered at
  // once.
  if (kind != PV_KIND_READ && kind != PV_KIND_WRITE) return nullptr;
  int index = pv_find_by_key(sim->keys, m.key);
  return index < 0 ? nullptr : &sim->sources[static_cast<size_t>(index)];
}

}  // namespace

uint64_t sim_clock_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int sim_drain_mailbox(Sim* sim, std::string* error) {
  int handled = 0;
  for (;;) {
    MbxMessage m;
    uint16_t length = 0;
    int got = provider_read_message(sim->id, sim->mailbox, &sim->buffer, &m, &length, error);
    // A negative result is a read failure (-1); zero ends the drain, returning the number of
    // messages handled.
    if (got <= 0) return got < 0 ? -1 : handled;
    ++handled;
    ++sim->counters.received;
    if (sim->trace) trace(*sim, pv_request_line(sim->config.task, m, sim->buffer.data(), length));
    SimSource* s = request_source(sim, m);
    if (s) {
      // The held request copies its bytes, because the shared buffer is overwritten by the next
      // mailbox read.
      SimHeld h{false, m, {sim->buffer.begin(), sim->buffer.begin() + length}};
      if (must_wait(*s, h, sim_clock_ms())) {
        s->held.push_back(std::move(h));
        continue;
      }
    }
    serve(sim, m, sim->buffer.data(), length);
  }
}

uint64_t sim_release_held(Sim* sim, uint64_t now_ms) {
  uint64_t next = 0;
  for (SimSource& s : sim->sources) {
    while (!s.held.empty()) {
      // Only the front entry is checked, and a paced one stops that source's queue, which keeps
      // answers in order. Its due time feeds the earliest time returned.
      if (paced(s, s.held.front(), now_ms)) {
        uint64_t due = s.last_read_ms + s.config.scan_ms;
        // 0 means nothing is waiting on a clock; otherwise the result is the earliest time a held
        // read becomes due.
        if (next == 0 || due < next) next = due;
        break;
      }
      SimHeld h = std::move(s.held.front());
      s.held.pop_front();
      if (h.forced) {
        // The source index comes from the entry's position in the sources vector.
        sim_send(sim, sim_forced_read(sim, static_cast<size_t>(&s - sim->sources.data())));
      } else {
        serve(sim, h.message, h.data.data(), static_cast<uint16_t>(h.data.size()));
      }
    }
  }
  return next;
}

PvAnswer sim_forced_read(Sim* sim, size_t source) {
  SimSource& s = sim->sources[source];
  // Forced and unsolicited answers have no request, so no request key is passed and the QUANTREL
  // station is used.
  TagRef key = pv_answer_key(sim->keys, source, nullptr);
  uint16_t station = sim->config.quantrel_station;
  int index = static_cast<int>(source);
  // A forced read is counted as a read, so read error rules can also fire for it.
  uint16_t code = count_and_inject(&s, SIM_REQ_READ, s.memory.start, s.memory.count);
  if (code != 0) return error_answer(PV_KIND_READ_DATA, key, station, index, code);
  PvAnswer a =
      data_answer(PV_KIND_READ_DATA, s, key, station, index, s.memory.start, s.memory.count);
  a.note = "(data-source tag forced)";
  return a;
}

void sim_force(Sim* sim, size_t source) {
  SimSource& s = sim->sources[source];
  SimHeld h;
  h.forced = true;
  // A forced read respects pacing and any queue, so it waits behind held requests of the same
  // source.
  if (must_wait(s, h, sim_clock_ms())) {
    s.held.push_back(std::move(h));
    return;
  }
  sim_send(sim, sim_forced_read(sim, source));
}

PvAnswer sim_unsolicited(Sim* sim, size_t source) {
  SimSource& s = sim->sources[source];
  TagRef key = pv_answer_key(sim->keys, source, nullptr);
  uint16_t station = sim->config.quantrel_station;
  int index = static_cast<int>(source);
  // Unsolicited data has its own counter and error rules, and it is never held or paced.
  uint16_t code = count_and_inject(&s, SIM_REQ_UNSOLICITED, s.memory.start, s.memory.count);
  if (code != 0) return error_answer(PV_KIND_UNSOLICITED, key, station, index, code);
  return data_answer(PV_KIND_UNSOLICITED, s, key, station, index, s.memory.start, s.memory.count);
}
