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
#include "bridges/mqtt/mqtt_wire.h"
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
  int forward = -1;
};

// ---- Stations (mqtt_stations.cc) ----------------------------------------------------

inline constexpr size_t FORWARD_WINDOW = 64;  // messages under way per link
inline constexpr auto HELD_RETRY = std::chrono::milliseconds(20);
inline constexpr int STATION_QOS = 1;  // forwarded messages and their acknowledgements

// A forwarded local mailbox. Its first in_flight.size() messages have been
// sent (with these sequence numbers) and wait for the receiver's
// acknowledgement; only then are they taken out of the mailbox.
struct ForwardLink {
  const MqttForward* config = nullptr;
  TagRef mailbox{};
  std::string topic;         // <to>/mbx/<remote mailbox>
  std::string origin;        // <prefix>/ack/<mailbox>: where acknowledgements come
  std::string remote_state;  // <to>/state
  uint64_t next_sequence = 1;
  std::deque<uint64_t> in_flight;
  Clock::time_point progress;  // last send or acknowledgement
  bool waiting_told = false;   // the wait is in the message tag
};

// Messages from one sending link, written in order into a local mailbox.
struct Inbound {
  TagRef mailbox{};
  std::string mailbox_name;
  uint64_t start = 0;
  uint64_t queued = 0;               // highest sequence number taken (held or written)
  uint64_t written = 0;              // highest written into the mailbox
  std::deque<MqttWireMessage> held;  // taken, not written yet: the mailbox is full
  bool waiting_told = false;
};

struct MirrorLink {
  const MqttMirror* config = nullptr;
  std::string state_topic;                           // <from>/state
  std::string tag_prefix;                            // <from>/tag/
  std::unordered_map<std::string, size_t> elements;  // element name -> index into elements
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

  // Stations: forwarded and accepted mailboxes, mirrored tags.
  uint64_t start_id = 0;
  std::vector<mqtt_detail::ForwardLink> forwards;
  std::unordered_map<std::string, TagRef> accepted;               // mailbox name -> tag
  std::unordered_map<std::string, mqtt_detail::Inbound> inbound;  // by origin
  std::vector<mqtt_detail::MirrorLink> mirrors;
  std::vector<uint8_t> mbx_buffer;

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
// Subscribes the stations' topics (from libmosquitto's connect callback).
void subscribe_stations(MqttBridge* b);

// ---- mqtt_stations.cc: mailboxes and tags of other stations ----------------------

// Resolves forwarded and accepted mailboxes and mirrored tags; adds the
// forwarded mailboxes to the wait list.
bool stations_resolve(MqttBridge* b, std::vector<std::string>* errors);
// A message on a stations' topic; false when the topic is none of them.
bool stations_on_message(MqttBridge* b, const Event& e);
// Forwarded messages and acknowledgements: libmosquitto's thread handles
// them at once, holding the kernel (the task's thread holds it whenever it
// does not wait), so that a request or answer costs no thread switch more.
bool stations_link_topic(const MqttBridge& b, const std::string& topic);
void stations_on_link_message(MqttBridge* b, const Event& e);
// When stations_due next has something to do (without doing it).
std::optional<Clock::time_point> stations_next(const MqttBridge& b);
// After a (re)connect: sends what waits again, then what is new.
void stations_on_connected(MqttBridge* b);
// A forwarded mailbox changed: sends its new messages.
void stations_on_mailbox(MqttBridge* b, size_t forward);
// Sends again what waits too long, retries held writes; the next deadline.
std::optional<Clock::time_point> stations_due(MqttBridge* b);
void emit_line(MqttBridge* b, const std::string& line);
void tell(MqttBridge* b, const std::string& text);  // message tag and output

}  // namespace mqtt_detail

#endif  // ZQ_BRIDGES_MQTT_MQTT_BRIDGE_STATE_H_
