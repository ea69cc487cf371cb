// zq mqtt payloads: the JSON a tag's value is published as, and the command
// payloads of <prefix>/set/<NAME> read into a value of the tag's type.
//
// Published: {"v":<value>,"t":"<UTC time, ms>","q":"good"|"bad"}; digital
// 0/1, analog and long integers, float a JSON number (null when not finite),
// message a JSON string (bytes that are not UTF-8 replaced).
// Commands: a plain value (42, -1.5, true, "text"; for a message tag any
// text) or an object {"v": value} (other members ignored). A value that does
// not fit the tag's type is refused with a reason; nothing is cut or rounded.
// No libmosquitto here, so that the fuzz build compiles this alone.
#ifndef ZQ_BRIDGES_MQTT_MQTT_PAYLOAD_H_
#define ZQ_BRIDGES_MQTT_MQTT_PAYLOAD_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

// Largest command payload taken; longer ones are refused unread.
constexpr size_t MQTT_COMMAND_MAX_BYTES = 8192;

// One value of a tag (type TAG_DIGITAL .. TAG_LONG).
struct MqttValue {
  uint16_t type = 0;
  int32_t integer = 0;  // digital (0/1), analog, long
  double real = 0;      // float
  std::string text;     // message
};

bool mqtt_value_equal(const MqttValue& a, const MqttValue& b);
// The value as a number (digital, analog, long, float); 0 for messages.
double mqtt_value_number(const MqttValue& v);

// Reads a command payload for a tag of `type`; a message tag of `capacity`
// takes at most capacity - 1 bytes. False with *error saying why.
bool mqtt_parse_command(std::string_view payload, uint16_t type, uint16_t capacity, MqttValue* out,
                        std::string* error);

// "2024-05-01T12:00:00.123Z" for milliseconds since 1970 (UTC).
std::string mqtt_format_time(int64_t unix_ms);
// The published payload of a tag's value.
std::string mqtt_format_tag(const MqttValue& value, int64_t unix_ms, bool good);
// A JSON string literal (quotes included) of arbitrary bytes.
std::string mqtt_json_string(std::string_view text);

#endif  // ZQ_BRIDGES_MQTT_MQTT_PAYLOAD_H_
