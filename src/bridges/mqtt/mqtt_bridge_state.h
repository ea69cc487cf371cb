// zq mqtt: the bridge's record, shared by the task's thread (mqtt_bridge.cc)
// and libmosquitto's side (mqtt_client.cc). Internal to src/bridges/mqtt.
#ifndef ZQ_BRIDGES_MQTT_MQTT_BRIDGE_STATE_H_
#define ZQ_BRIDGES_MQTT_MQTT_BRIDGE_STATE_H_

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridges/mqtt/mqtt_bridge.h"
#include "bridges/mqtt/mqtt_payload.h"
#include "bridges/mqtt/mqtt_tags.h"
#include "providers/common/provider_stats.h"

namespace mqtt_detail {

using Clock = std::chrono::steady_clock;

inline constexpr int MAX_UNEXPLAINED_WAIT_ERRORS = 3;
inline constexpr auto OFFLINE_PUBLISH_WAIT = std::chrono::seconds(2);
inline constexpr int LOOP_TIMEOUT_MS = -1;  // libmosquitto's default select timeout
inline constexpr int LOOP_MAX_PACKETS = 1;
inline constexpr int CONNACK_NOT_AUTHORISED = 5;    // MQTT 3.1.1
inline constexpr int REASON_BAD_CREDENTIALS = 134;  // MQTT 5
inline constexpr int REASON_NOT_AUTHORIZED = 135;   // MQTT 5
inline constexpr uint32_t BITS_PER_HALF = 16;

enum class Link { kConnecting, kConnected, kDown };

// What libmosquitto's thread hands to the task's thread.
struct Event {
  enum Kind { kConnected, kRefused, kLost, kLoopFailed, kMessage } kind;
  int code = 0;
  std::string topic;
  std::string payload;
  bool retained = false;
};

// One published element.
struct Published {
  const MqttTagElement* element = nullptr;
  std::string topic;
  double deadband = 0;
  uint32_t min_interval_ms = 0;
  int quality = -1;  // index into MqttBridge::qualities, -1 = always good
  bool sent_any = false;
  MqttValue sent;
  bool sent_good = true;
  Clock::time_point sent_at;
  bool pending = false;  // a paced change waits for its interval to end
  MqttValue latest;
};

// A group's status tag: non-zero makes its tags bad.
struct Quality {
  TagRef tag;
  bool bad = false;
  std::vector<size_t> members;  // indexes into published
};

// What one entry of the wait list stands for.
struct Watch {
  int published = -1;
  int quality = -1;
};

inline uint32_t tag_key(TagRef t) {
  return (uint32_t{t.type} << BITS_PER_HALF) | t.index;
}

inline int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace mqtt_detail

struct MqttBridge {
  using Link = mqtt_detail::Link;
  using Clock = mqtt_detail::Clock;
  MqttConfig config;
  int id = 0;
  std::string application;
  std::string prefix;
  MqttTraceSink sink;
  mosquitto* mosq = nullptr;

  std::vector<MqttTagElement> elements;
  std::unordered_map<std::string, size_t> by_name;  // element name -> index
  std::vector<mqtt_detail::Published> published;
  std::vector<mqtt_detail::Quality> qualities;
  std::vector<TagRef> wait_tags;
  std::vector<mqtt_detail::Watch> watches;
  std::vector<size_t> paced;  // published entries with pending set
  MqttCounters counters;
  ProviderStats link_stats;  // the broker link's record (zq stat)

  bool has_status_tag = false;
  TagRef status_tag{};
  bool has_message_tag = false;
  TagRef message_tag{};
  Link link = Link::kConnecting;
  std::string link_text;

  // The kernel: the task's thread holds it except while it waits.
  std::mutex kernel;

  // Events from libmosquitto's thread, and the waker's state.
  std::mutex events_mutex;
  std::deque<mqtt_detail::Event> events;
  std::condition_variable waker_cv;
  bool wake_requested = false;
  std::optional<Clock::time_point> deadline;
  bool stopping = false;
  std::atomic<bool> interrupted{false};
  std::thread waker;
  std::thread network;

  // The clean stop's offline message.
  std::condition_variable published_cv;
  int offline_mid = -1;
  bool offline_done = false;
};

namespace mqtt_detail {

// ---- mqtt_client.cc: libmosquitto's side ---------------------------------------

// Creates the client: protocol, back-off, callbacks, last will, login, TLS.
bool build_client(MqttBridge* b, std::vector<std::string>* errors);
// Starts the waker and the network loop's thread.
void start_threads(MqttBridge* b);
// Stops them (disconnecting first); harmless when not started.
void stop_threads(MqttBridge* b);
void publish(MqttBridge* b, const std::string& topic, const std::string& payload, bool retain,
             int* mid = nullptr);
std::string state_payload(const MqttBridge& b, const char* state);

}  // namespace mqtt_detail

#endif  // ZQ_BRIDGES_MQTT_MQTT_BRIDGE_STATE_H_
