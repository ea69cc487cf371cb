// zq mqtt: the configuration of the MQTT client task (a TOML file) and its reader.
//
// The records hold what the file says, checked: tag names and patterns are
// still text (matched against the application's object table when the task
// attaches), with their place in the file for the messages of that check.
// The password is read here, from its file or environment variable, so that
// it never appears on a command line.
#ifndef ZQ_BRIDGES_MQTT_MQTT_CONFIG_H_
#define ZQ_BRIDGES_MQTT_MQTT_CONFIG_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "providers/common/provider_config.h"

constexpr const char* MQTT_DEFAULT_TASK = "MQTT";
constexpr const char* MQTT_DEFAULT_HOST = "127.0.0.1";
constexpr uint16_t MQTT_DEFAULT_PORT = 1883;
constexpr uint32_t MQTT_DEFAULT_KEEPALIVE_S = 30;
constexpr int MQTT_DEFAULT_QOS = 1;
constexpr uint32_t MQTT_DEFAULT_RETRY_MIN_S = 1;
constexpr uint32_t MQTT_DEFAULT_RETRY_MAX_S = 30;
constexpr int MQTT_PROTOCOL_311 = 4;  // protocol level byte of MQTT 3.1.1
constexpr int MQTT_PROTOCOL_5 = 5;
constexpr uint32_t MQTT_DEFAULT_RESEND_MS = 2000;

// A tag name or pattern (`*` any characters, `?` one) and where it was written.
struct MqttPattern {
  std::string text;
  TomlPos at;
};

// One [[publish]] group: its tags share deadband, pacing and quality.
struct MqttPublishGroup {
  std::vector<MqttPattern> tags;
  double deadband = 0;           // absolute; 0 = every change
  uint32_t min_interval_ms = 0;  // 0 = at once
  MqttPattern status;            // empty text = always good
};

// One [[forward]]: the messages of a local mailbox carried to a mailbox of
// another station (the `zq mqtt` task there, under prefix `to`).
struct MqttForward {
  MqttPattern mailbox;         // the local mailbox, emptied as messages arrive there
  std::string to;              // the receiving station's prefix
  std::string remote_mailbox;  // its mailbox; default the same name
};

// One [[mirror]]: tags another station publishes, written into the local
// tags of the same names; `offline` while that station is offline.
struct MqttMirror {
  std::string from;  // the other station's prefix
  std::vector<MqttPattern> tags;
  double offline = 0;
  TomlPos at;
};

struct MqttConfig {
  std::string file;  // where it was read from ("" for text)
  std::string task = MQTT_DEFAULT_TASK;
  std::string description = "MQTT client";
  std::string app_dir;  // "" = $ZQAPP
  std::string host = MQTT_DEFAULT_HOST;
  uint16_t port = MQTT_DEFAULT_PORT;
  std::string client_id;  // "" = zq-<application>-<task>
  std::string prefix;     // "" = zq/<application>
  int protocol = MQTT_PROTOCOL_311;
  uint32_t keepalive_s = MQTT_DEFAULT_KEEPALIVE_S;
  int qos = MQTT_DEFAULT_QOS;
  uint32_t retry_min_s = MQTT_DEFAULT_RETRY_MIN_S;
  uint32_t retry_max_s = MQTT_DEFAULT_RETRY_MAX_S;
  std::string username;  // "" = no login
  std::string password;  // from password_file or password_env
  bool has_password = false;
  bool tls = false;  // a [mqtt.tls] table was given
  std::string ca_file, cert_file, key_file;
  std::vector<MqttPublishGroup> publish;
  std::vector<MqttPattern> writable;            // empty = nothing can be written
  std::vector<MqttPattern> accept;              // mailboxes other stations may write into
  uint32_t resend_ms = MQTT_DEFAULT_RESEND_MS;  // unacknowledged forwards sent again
  std::vector<MqttForward> forward;
  std::vector<MqttMirror> mirror;
};

// Parses and checks a configuration text; `file` names it in messages and
// anchors relative paths. On failure every mistake found is in *errors as
// "file:line:column: message" and false is returned.
bool mqtt_config_parse(std::string_view text, const std::string& file, MqttConfig* config,
                       std::vector<std::string>* errors);
bool mqtt_config_load(const std::string& path, MqttConfig* config,
                      std::vector<std::string>* errors);

// True when `name` matches `pattern` (`*` any run of characters, `?` one).
bool mqtt_pattern_match(std::string_view pattern, std::string_view name);

#endif  // ZQ_BRIDGES_MQTT_MQTT_CONFIG_H_
