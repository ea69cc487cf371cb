// zq mqtt: the application's tags as the task names them, one entry per
// value element (NAME, or NAME[i] / NAME[i][j] for arrays), from the object
// table, and their values in the task's own value record.
#ifndef ZQ_BRIDGES_MQTT_MQTT_TAGS_H_
#define ZQ_BRIDGES_MQTT_MQTT_TAGS_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridges/mqtt/mqtt_payload.h"
#include "kernel/zqkernel.h"

struct MqttTagElement {
  std::string name;  // element name: NAME or NAME[i]...
  std::string base;  // the object's name
  TagRef tag;
  uint16_t type;
  uint16_t capacity;  // text capacity of a message tag
};

// Every value element of {app_dir}/ct/object.ct (mailboxes left out), in the
// table's order. False with *error when the table cannot be read.
bool mqtt_tags_load(const std::string& app_dir, std::vector<MqttTagElement>* out,
                    std::string* error);

// True when the pattern names the element or the whole object it belongs to.
bool mqtt_tag_matches(const MqttTagElement& element, std::string_view pattern);

// The value of a change record of the element's type.
MqttValue mqtt_value_from_record(const ChangeRecord& record, uint16_t type);
// Reads the element's value; false when the kernel refuses.
bool mqtt_tag_read(int id, const MqttTagElement& element, MqttValue* out);
// Writes a value of the element's type (zq_write); false when the kernel refuses.
bool mqtt_tag_write(int id, const MqttTagElement& element, const MqttValue& value);

#endif  // ZQ_BRIDGES_MQTT_MQTT_TAGS_H_
