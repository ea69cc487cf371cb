// zq mqtt command payloads: any bytes, for any tag type and message capacity,
// are taken or refused without a crash; a value taken, published and read
// back as a command is the same value.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "bridges/mqtt/mqtt_payload.h"
#include "kernel/zqkernel.h"

namespace {

constexpr size_t HEADER = 2;  // type selector, capacity
constexpr int64_t SOME_TIME_MS = 1700000000123;

bool is_ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEADER) return 0;
  uint16_t type = data[0] % (TAG_LONG + 2);  // one past the value types: refused
  uint16_t capacity = data[1];
  std::string_view payload(reinterpret_cast<const char*>(data + HEADER), size - HEADER);
  MqttValue v;
  std::string error;
  if (!mqtt_parse_command(payload, type, capacity, &v, &error)) {
    if (error.empty()) abort();  // a refusal always says why
    return 0;
  }
  if (v.type != type) abort();
  if (type == TAG_MESSAGE && (capacity == 0 || v.text.size() >= capacity)) abort();
  if (type == TAG_DIGITAL && v.integer != 0 && v.integer != 1) abort();
  if (type == TAG_ANALOG && (v.integer < INT16_MIN || v.integer > INT16_MAX)) abort();
  std::string published = mqtt_format_tag(v, SOME_TIME_MS, true);
  MqttValue back;
  bool exact = type != TAG_FLOAT || (v.real == v.real && v.real - v.real == 0);
  if (type == TAG_MESSAGE) exact = is_ascii(v.text);  // other bytes are replaced
  if (!mqtt_parse_command(published, type, capacity, &back, &error)) {
    if (exact) abort();
    return 0;
  }
  if (exact && !mqtt_value_equal(v, back)) abort();
  return 0;
}
