// zq mqtt: the forwarded mailbox message's byte layout (see mqtt_wire.h).
#include "bridges/mqtt/mqtt_wire.h"

namespace {

// Field widths of the layout; every multi-byte field is written low byte first.
constexpr size_t U16_BYTES = 2;
constexpr size_t U64_BYTES = 8;
constexpr size_t DESCRIPTOR_WORDS = 5;  // control, station, key type, key index, length
constexpr size_t DATA_MAX = 0xFFFF;
// The version byte, then start id and sequence: 1 + 8 + 8 = 17 bytes.
constexpr size_t ACK_BYTES = 1 + 2 * U64_BYTES;
constexpr unsigned BITS_PER_BYTE = 8;

void put_u8(std::string* out, uint8_t v) {
  out->push_back(static_cast<char>(v));
}
// Little-endian: 0x1234 is written as 0x34 then 0x12.
void put_u16(std::string* out, uint16_t v) {
  for (size_t i = 0; i < U16_BYTES; ++i)
    put_u8(out, static_cast<uint8_t>(v >> (BITS_PER_BYTE * i)));
}
void put_u64(std::string* out, uint64_t v) {
  for (size_t i = 0; i < U64_BYTES; ++i)
    put_u8(out, static_cast<uint8_t>(v >> (BITS_PER_BYTE * i)));
}

// Reads from the front of a byte view; every read is checked against its end.
struct Reader {
  std::string_view bytes;
  size_t at = 0;

  bool u8(uint8_t* v) {
    // Compares the bytes left rather than at + n, so the test cannot overflow; `at` never passes
    // the end.
    if (bytes.size() - at < 1) return false;
    *v = static_cast<uint8_t>(bytes[at++]);
    return true;
  }
  bool u16(uint16_t* v) {
    if (bytes.size() - at < U16_BYTES) return false;
    *v = 0;
    for (size_t i = 0; i < U16_BYTES; ++i)
      *v = static_cast<uint16_t>(*v | static_cast<uint8_t>(bytes[at + i]) << (BITS_PER_BYTE * i));
    at += U16_BYTES;
    return true;
  }
  bool u64(uint64_t* v) {
    if (bytes.size() - at < U64_BYTES) return false;
    *v = 0;
    for (size_t i = 0; i < U64_BYTES; ++i)
      *v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (BITS_PER_BYTE * i);
    at += U64_BYTES;
    return true;
  }
  size_t left() const { return bytes.size() - at; }
};

bool fail(std::string* error, const char* why) {
  *error = why;
  return false;
}

}  // namespace

bool mqtt_wire_encode(const MqttWireMessage& m, std::string* out) {
  // The origin's length must fit its one-byte count and the data's length the u16 length field.
  if (m.origin.size() > MQTT_WIRE_ORIGIN_MAX || m.data.size() > DATA_MAX) return false;
  out->clear();
  // The exact size: version and origin count, the origin, three u64 fields, five u16 words and the
  // data.
  out->reserve(1 + 1 + m.origin.size() + 3 * U64_BYTES + DESCRIPTOR_WORDS * U16_BYTES +
               m.data.size());
  put_u8(out, MQTT_WIRE_VERSION);
  put_u8(out, static_cast<uint8_t>(m.origin.size()));
  out->append(m.origin);
  put_u64(out, m.start);
  put_u64(out, m.sequence);
  put_u64(out, m.base);
  put_u16(out, m.control);
  put_u16(out, m.station);
  put_u16(out, m.key_type);
  put_u16(out, m.key_index);
  // Cannot truncate, since the data size was checked against DATA_MAX above.
  put_u16(out, static_cast<uint16_t>(m.data.size()));
  out->append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
  return true;
}

bool mqtt_wire_decode(std::string_view bytes, MqttWireMessage* m, std::string* error) {
  Reader r{bytes};
  uint8_t version = 0, origin_size = 0;
  if (!r.u8(&version)) return fail(error, "empty message");
  if (version != MQTT_WIRE_VERSION) return fail(error, "unknown layout version");
  // The origin count is checked against the bytes left before the origin is copied.
  if (!r.u8(&origin_size) || r.left() < origin_size) return fail(error, "truncated origin");
  m->origin.assign(bytes.substr(r.at, origin_size));
  r.at += origin_size;
  uint16_t length = 0;
  if (!r.u64(&m->start) || !r.u64(&m->sequence) || !r.u64(&m->base) || !r.u16(&m->control) ||
      !r.u16(&m->station) || !r.u16(&m->key_type) || !r.u16(&m->key_index) || !r.u16(&length))
    return fail(error, "truncated descriptor");
  // The length must match the rest exactly, so both short data and trailing bytes are refused.
  if (r.left() != length) return fail(error, "data length does not match the message");
  if (m->origin.empty()) return fail(error, "no origin");
  // Sequence numbers count from 1, and base may not lie after the message's own sequence number.
  if (m->sequence == 0 || m->base == 0 || m->base > m->sequence)
    return fail(error, "sequence numbers out of order");
  // The data is all that is left, which the length check has shown to be exactly `length` bytes.
  m->data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(r.at), bytes.end());
  return true;
}

std::string mqtt_wire_encode_ack(const MqttWireAck& a) {
  std::string out;
  put_u8(&out, MQTT_WIRE_VERSION);
  put_u64(&out, a.start);
  put_u64(&out, a.sequence);
  return out;
}

bool mqtt_wire_decode_ack(std::string_view bytes, MqttWireAck* a, std::string* error) {
  // The size is checked first, so the reads below cannot run short and their results need no test.
  if (bytes.size() != ACK_BYTES) return fail(error, "acknowledgement of the wrong size");
  Reader r{bytes};
  uint8_t version = 0;
  r.u8(&version);
  if (version != MQTT_WIRE_VERSION) return fail(error, "unknown layout version");
  r.u64(&a->start);
  r.u64(&a->sequence);
  return true;
}
