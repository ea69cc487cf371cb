// zq mqtt: the application's tag elements and their values.
#include "bridges/mqtt/mqtt_tags.h"

#include "bridges/mqtt/mqtt_config.h"
#include "files/ct_file.h"
#include "files/object_table.h"

namespace {

// Caps the brackets of one name; with a ninth "[" read_bounds returns false and the record is
// skipped.
constexpr size_t MAX_DIMENSIONS = 8;

// The bounds of a dimension text such as "[10][5]"; false when malformed.
bool read_bounds(std::string_view dims, std::vector<uint32_t>* bounds) {
  size_t at = 0;
  while (at < dims.size()) {
    // Each dimension must begin with '[' right after the previous ']', so any other character, a
    // blank included, fails; an empty text gives no bounds, which marks a scalar.
    if (dims[at] != '[' || bounds->size() == MAX_DIMENSIONS) return false;
    uint64_t n = 0;
    size_t digits = 0;
    for (++at; at < dims.size() && dims[at] >= '0' && dims[at] <= '9'; ++at, ++digits) {
      n = n * 10 + static_cast<uint64_t>(dims[at] - '0');
      // Checked after every digit, so n cannot overflow; a bound above ZQ_MAX_TAGS_PER_TYPE
      // rejects the whole text.
      if (n > ZQ_MAX_TAGS_PER_TYPE) return false;
    }
    // Rejects "[]", "[0]" and an unclosed "[5".
    if (digits == 0 || n == 0 || at >= dims.size() || dims[at] != ']') return false;
    ++at;
    bounds->push_back(static_cast<uint32_t>(n));
  }
  return true;
}

// "[i][j]" of linear element `linear` within the bounds (last index fastest).
std::string index_text(const std::vector<uint32_t>& bounds, uint32_t linear) {
  std::string text;
  // Walks the dimensions from last to first: with bounds {10, 5} and linear 7, k = 1 gives 7 % 5 =
  // 2 and leaves 1, then k = 0 gives 1 % 10 = 1, so the text is "[1][2]".
  for (size_t k = bounds.size(); k-- > 0;) {
    text = "[" + std::to_string(linear % bounds[k]) + "]" + text;
    linear /= bounds[k];
  }
  return text;
}

}  // namespace

bool mqtt_tags_load(const std::string& app_dir, std::vector<MqttTagElement>* out,
                    std::string* error) {
  out->clear();
  CtFile ct;
  if (object_table_open(&ct, app_dir.c_str()) != 0) {
    *error = "cannot read the object table " + app_dir + "/" + OBJECT_TABLE_FILE;
    return false;
  }
  std::vector<ObjectRecord> records;
  int rc = object_table_read_all(&ct, &records);
  ct_close(&ct);
  if (rc != 0) {
    *error = "the object table " + app_dir + "/" + OBJECT_TABLE_FILE + " is damaged";
    return false;
  }
  for (const ObjectRecord& r : records) {
    // Only tag types up to TAG_LONG become elements; a record of any higher type is skipped.
    if (r.tag_type > TAG_LONG) continue;
    std::vector<uint32_t> bounds;
    if (!read_bounds(r.dimensions, &bounds)) continue;  // a record the kernel never had
    // One element per value of the record, with tag indices counting up from the record's own
    // index; an array element's name is the object name with its index text, while a scalar keeps
    // the bare name.
    for (uint32_t i = 0; i < r.elements; ++i) {
      MqttTagElement e;
      e.base = r.name;
      e.name = bounds.empty() ? e.base : e.base + index_text(bounds, i);
      e.tag = TagRef{r.tag.type, static_cast<uint16_t>(r.tag.index + i)};
      e.type = r.tag_type;
      e.capacity = r.capacity;
      out->push_back(std::move(e));
    }
  }
  return true;
}

bool mqtt_tag_matches(const MqttTagElement& element, std::string_view pattern) {
  // Matching either name lets the bare object name select every element of an array, while
  // "NAME[2]" selects only that one.
  return mqtt_pattern_match(pattern, element.base) || mqtt_pattern_match(pattern, element.name);
}

MqttValue mqtt_value_from_record(const ChangeRecord& record, uint16_t type) {
  MqttValue v;
  v.type = type;
  switch (type) {
    case TAG_DIGITAL:
    case TAG_ANALOG:
      v.integer = change_record_int16(record);
      break;
    case TAG_LONG:
      v.integer = change_record_int32(record);
      break;
    case TAG_FLOAT:
      v.real = change_record_double(record);
      break;
    case TAG_MESSAGE: {
      MessageValue m = change_record_message(record);
      // A null text leaves v.text empty.
      if (m.text) v.text.assign(m.text, m.length);
      break;
    }
    default:
      break;
  }
  return v;
}

bool mqtt_tag_read(int id, const MqttTagElement& element, MqttValue* out) {
  ChangeRecord record;
  // The record's value points into this buffer, one byte beyond the largest message capacity, so
  // it must live until mqtt_value_from_record has copied the text.
  char text[ZQ_MAX_MESSAGE_CAPACITY + 1];
  change_record_prepare(&record, text, sizeof text);
  if (zq_read(id, &element.tag, 1, record.value) != 0) return false;
  *out = mqtt_value_from_record(record, element.type);
  return true;
}

bool mqtt_tag_write(int id, const MqttTagElement& element, const MqttValue& value) {
  switch (element.type) {
    case TAG_DIGITAL:
    case TAG_ANALOG: {
      // Digital and analog tags are written as 16-bit values, so the integer is narrowed to
      // int16_t first.
      int16_t v = static_cast<int16_t>(value.integer);
      return zq_write(id, &element.tag, 1, &v) == 0;
    }
    case TAG_LONG:
      return zq_write(id, &element.tag, 1, &value.integer) == 0;
    case TAG_FLOAT:
      return zq_write(id, &element.tag, 1, &value.real) == 0;
    case TAG_MESSAGE: {
      std::string text = value.text;
      // The local copy gives the kernel a writable buffer that lives through the call; the two
      // sizes passed are the text length plus one and the text length.
      MessageValue m = {text.data(), static_cast<uint16_t>(text.size() + 1),
                        static_cast<uint16_t>(text.size())};
      return zq_write(id, &element.tag, 1, &m) == 0;
    }
    default:
      // An element of any other type is refused without calling the kernel.
      return false;
  }
}
