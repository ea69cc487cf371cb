// zq mqtt: the byte layout of a mailbox message carried between stations and
// of its acknowledgement, written and read with explicit little-endian
// helpers. No libmosquitto here, so that the fuzz build compiles it alone.
//
// Message (topic <receiver's prefix>/mbx/<MAILBOX>):
//   u8  version (MQTT_WIRE_VERSION)
//   u8  n, then n bytes: the origin, the topic the receiver acknowledges to
//   u64 start id of the sending bridge (new on every start)
//   u64 sequence number on this link, 1, 2, ... per start
//   u64 base: the sender's oldest sequence number not yet acknowledged, where
//       a receiver that knows nothing of this start begins
//   u16 control word (kind, sender's station), u16 requester station word,
//   u16 key type, u16 key index, u16 data length, then the data
// Acknowledgement (topic: the origin):
//   u8 version, u64 start id, u64 highest sequence number written
// Anything else (short, long, another version, a length that does not add
// up) is refused as a whole.
#ifndef ZQ_BRIDGES_MQTT_MQTT_WIRE_H_
#define ZQ_BRIDGES_MQTT_MQTT_WIRE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

constexpr uint8_t MQTT_WIRE_VERSION = 1;
constexpr size_t MQTT_WIRE_ORIGIN_MAX = 255;

// One forwarded mailbox message: every descriptor field the receiving side
// reads, and the data.
struct MqttWireMessage {
  std::string origin;
  uint64_t start = 0;
  uint64_t sequence = 0;
  uint64_t base = 0;
  uint16_t control = 0;
  uint16_t station = 0;
  uint16_t key_type = 0;
  uint16_t key_index = 0;
  std::vector<uint8_t> data;  // at most 65535 bytes
};

struct MqttWireAck {
  uint64_t start = 0;
  uint64_t sequence = 0;
};

// False when the origin or the data are too long for the layout.
bool mqtt_wire_encode(const MqttWireMessage& m, std::string* out);
// False with *error saying why; *m is then unspecified.
bool mqtt_wire_decode(std::string_view bytes, MqttWireMessage* m, std::string* error);
std::string mqtt_wire_encode_ack(const MqttWireAck& a);
bool mqtt_wire_decode_ack(std::string_view bytes, MqttWireAck* a, std::string* error);

#endif  // ZQ_BRIDGES_MQTT_MQTT_WIRE_H_
