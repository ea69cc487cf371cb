// zq mqtt payloads: formatting tag values and reading command payloads.
#include "bridges/mqtt/mqtt_payload.h"

#include <math.h>
#include <stdio.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "kernel/zqkernel.h"

namespace {

using Json = nlohmann::ordered_json;  // members in the order written

// Converts between tag values and MQTT payload text with nlohmann's ordered JSON: mqtt_format_time
// and mqtt_format_tag build the published {"v","t","q"} object, and mqtt_parse_command reads a
// command into an MqttValue of the tag's type. Parsing never throws: the JSON parser runs without
// exceptions, and each refusal returns false with a reason in *error, built by whole_in,
// numeric_from or text_fits. dump replaces bytes that are not UTF-8, so serialising arbitrary tag
// text cannot fail.
constexpr int64_t MS_PER_SECOND = 1000;
constexpr size_t TIME_TEXT_SIZE = 96;  // room for any year the formatter may see
// The ranges of analog (16-bit) and long (32-bit) tags that whole_in checks against.
constexpr double INT16_LO = -32768.0, INT16_HI = 32767.0;
constexpr double INT32_LO = -2147483648.0, INT32_HI = 2147483647.0;

std::string dump(const Json& j) {
  // Compact output, and invalid UTF-8 becomes the replacement character instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON number as an integer within lo..hi; false when fractional or outside.
bool whole_in(const Json& j, double lo, double hi, int32_t* out, std::string* error) {
  double d = 0;
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // An unsigned value above hi becomes hi + 1 so the range check below refuses it: 5000000000
    // for a long tag turns into 2147483648 and fails.
    d = u > static_cast<uint64_t>(hi) ? hi + 1 : static_cast<double>(u);
  } else if (j.is_number_integer()) {
    d = static_cast<double>(j.get<int64_t>());
  } else {
    d = j.get<double>();
    if (!isfinite(d) || floor(d) != d) {
      *error = "value " + dump(j) + " is not a whole number";
      return false;
    }
  }
  if (d < lo || d > hi) {
    *error = "value " + dump(j) + " lies outside " + std::to_string(static_cast<int64_t>(lo)) +
             ".." + std::to_string(static_cast<int64_t>(hi));
    return false;
  }
  *out = static_cast<int32_t>(d);
  return true;
}

bool numeric_from(const Json& j, uint16_t type, MqttValue* out, std::string* error) {
  if (j.is_boolean()) {
    if (type != TAG_DIGITAL) {
      *error = "true/false is for digital tags only";
      return false;
    }
    out->integer = j.get<bool>() ? 1 : 0;
    return true;
  }
  if (!j.is_number()) {
    *error = j.is_string() ? "a number is needed, not text" : "a number is needed";
    return false;
  }
  switch (type) {
    case TAG_DIGITAL:
      // Whole_in's range message is replaced, so a digital tag always gives the same reason.
      if (!whole_in(j, 0, 1, &out->integer, error)) {
        *error = "a digital tag takes 0, 1, true or false";
        return false;
      }
      return true;
    case TAG_ANALOG:
      return whole_in(j, INT16_LO, INT16_HI, &out->integer, error);
    case TAG_LONG:
      return whole_in(j, INT32_LO, INT32_HI, &out->integer, error);
    default:
      // Float tags take any JSON number, integers included, converted to double.
      out->real = j.get<double>();
      return true;
  }
}

bool text_fits(std::string_view text, uint16_t capacity, MqttValue* out, std::string* error) {
  if (text.find('\0') != std::string_view::npos) {
    *error = "text holds a NUL byte";
    return false;
  }
  // capacity counts a terminator, so a tag of capacity 16 takes at most 15 bytes and capacity 0
  // takes nothing.
  if (capacity == 0 || text.size() > static_cast<size_t>(capacity) - 1) {
    *error = "text of " + std::to_string(text.size()) + " bytes does not fit the tag (" +
             std::to_string(capacity ? capacity - 1 : 0) + " at most)";
    return false;
  }
  out->text.assign(text.data(), text.size());
  return true;
}

}  // namespace

bool mqtt_value_equal(const MqttValue& a, const MqttValue& b) {
  if (a.type != b.type) return false;
  if (a.type == TAG_MESSAGE) return a.text == b.text;
  // Two NaNs count as equal here, which == alone would not give.
  if (a.type == TAG_FLOAT) return a.real == b.real || (isnan(a.real) && isnan(b.real));
  return a.integer == b.integer;
}

double mqtt_value_number(const MqttValue& v) {
  if (v.type == TAG_FLOAT) return v.real;
  if (v.type == TAG_MESSAGE) return 0;
  return v.integer;
}

bool mqtt_parse_command(std::string_view payload, uint16_t type, uint16_t capacity, MqttValue* out,
                        std::string* error) {
  *out = MqttValue{};
  out->type = type;
  // Only the value types up to TAG_LONG can be set; anything above is refused before the payload
  // is read.
  if (type > TAG_LONG) {
    *error = "tag type " + std::to_string(type) + " takes no value";
    return false;
  }
  if (payload.size() > MQTT_COMMAND_MAX_BYTES) {
    *error = "payload of " + std::to_string(payload.size()) + " bytes is longer than " +
             std::to_string(MQTT_COMMAND_MAX_BYTES);
    return false;
  }
  // Parsing without exceptions yields a discarded value on bad JSON, checked below.
  Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
  // An object is unwrapped to its "v" member; the unwrapped value must then be a string for a
  // message tag.
  if (j.is_object()) {
    auto v = j.find("v");
    if (v == j.end()) {
      *error = "an object command needs the member \"v\"";
      return false;
    }
    Json inner = *v;
    j = std::move(inner);
  } else if (type == TAG_MESSAGE && !j.is_string()) {
    // For a message tag, anything that is neither an object nor a JSON string is kept as raw text:
    // the payload 42 becomes the text "42", and invalid JSON is kept verbatim.
    return text_fits(payload, capacity, out, error);  // plain text
  }
  if (j.is_discarded()) {
    *error = "payload is neither a number nor JSON";
    return false;
  }
  if (type == TAG_MESSAGE) {
    if (!j.is_string()) {
      *error = "a message tag takes text";
      return false;
    }
    return text_fits(j.get_ref<const std::string&>(), capacity, out, error);
  }
  return numeric_from(j, type, out, error);
}

std::string mqtt_format_time(int64_t unix_ms) {
  int64_t seconds = unix_ms / MS_PER_SECOND;
  int64_t ms = unix_ms % MS_PER_SECOND;
  // Division truncates toward zero, so a negative time is moved into the previous second: -1 ms
  // gives seconds -1 and ms 999, that is 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += MS_PER_SECOND;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm tm_utc;
  // A time gmtime_r cannot convert gives an empty string.
  if (!gmtime_r(&t, &tm_utc)) return "";
  char text[TIME_TEXT_SIZE];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm_utc.tm_year + 1900,
           tm_utc.tm_mon + 1, tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec,
           static_cast<int>(ms));
  return text;
}

std::string mqtt_format_tag(const MqttValue& value, int64_t unix_ms, bool good) {
  Json j = Json::object();
  switch (value.type) {
    case TAG_MESSAGE:
      j["v"] = value.text;
      break;
    case TAG_FLOAT:
      // NaN and infinities have no JSON number form, so they are published as null.
      j["v"] = isfinite(value.real) ? Json(value.real) : Json(nullptr);
      break;
    default:
      j["v"] = value.integer;
      break;
  }
  j["t"] = mqtt_format_time(unix_ms);
  j["q"] = good ? "good" : "bad";
  return dump(j);
}

std::string mqtt_json_string(std::string_view text) {
  return dump(Json(std::string(text)));
}
