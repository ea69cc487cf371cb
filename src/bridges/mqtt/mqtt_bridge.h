// zq mqtt: the MQTT client task. Publishes the application's tags to a broker
// and takes writes from it.
//
// Topics under the prefix (zq/<application> unless configured):
//   <prefix>/state       retained {"state":"online"|"offline",...}: online on
//                        every connect, offline as the last will and on a
//                        clean stop
//   <prefix>/tag/<NAME>  retained value payload (mqtt_payload.h), NAME[i] for
//                        array elements: all on every connect (the birth),
//                        then each change once (report by exception)
//   <prefix>/set/<NAME>  commands in; only writable tags are written
//   <prefix>/error       why a command was refused
//   <prefix>/mbx/<MBX>   mailbox messages from other stations, and
//   <prefix>/ack/<MBX>   their acknowledgements of ours (mqtt_stations.cc,
//                        docs/stations.md); other stations' state and tag
//                        topics for mirrored tags
//
// Threads: the task's own thread owns the kernel and blocks in its change
// wait over the published tags and the groups' status tags, so nothing runs
// while nothing changes. libmosquitto's network loop has a thread of its own;
// its callbacks only queue events and ask a small waker thread to send the
// task the kernel signal that ends its wait (the waker also ends the wait
// when paced changes are due). Forwarded messages and acknowledgements are
// the exception: libmosquitto's thread handles them at once under the kernel
// lock, which the task's thread holds whenever it does not wait. Sessions
// are clean: commands sent while the task was away are never applied.
#ifndef ZQ_BRIDGES_MQTT_MQTT_BRIDGE_H_
#define ZQ_BRIDGES_MQTT_MQTT_BRIDGE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "bridges/mqtt/mqtt_config.h"

// Task status values written into the status tag the run-time manager gave.
constexpr int16_t MQTT_TASK_STOPPED = 0;
constexpr int16_t MQTT_TASK_CONNECTED = 1;
constexpr int16_t MQTT_TASK_NOT_CONNECTED = 2;  // running; connecting or retrying

// Kernel signal that wakes the task's wait.
constexpr int MQTT_WAKE_SIGNAL = 1;

// Exit statuses of mqtt_bridge_run.
constexpr int MQTT_RUN_STOPPED = 0;
constexpr int MQTT_RUN_FAILED = 1;

struct MqttCounters {
  uint64_t published = 0;   // tag values sent (births included)
  uint64_t coalesced = 0;   // changes folded into a later publication
  uint64_t suppressed = 0;  // changes not sent: value unchanged or within the deadband
  uint64_t written = 0;     // commands written into the database
  uint64_t refused = 0;     // commands refused
  uint64_t connects = 0;    // sessions begun
  uint64_t forwarded = 0;   // messages taken out of forwarded mailboxes, acknowledged
  uint64_t resent = 0;      // forwarded messages sent again
  uint64_t received = 0;    // messages written into accepted mailboxes
  uint64_t duplicates = 0;  // received messages dropped as already taken
  uint64_t malformed = 0;   // station messages refused as malformed or unknown
  uint64_t mirrored = 0;    // mirrored tag values written
};

struct MqttBridge;

// One line of output (no newline): connection state changes and refusals.
using MqttTraceSink = std::function<void(const std::string& line)>;

// Matches the configuration's names against the object table under
// config.app_dir and prepares the client (not connected yet). The caller has
// attached as task `id`; `application` fills the default prefix and client
// id. nullptr with "file:line:column: message" lines in *errors on a name or
// pattern that matches no tag, or a client libmosquitto refuses.
MqttBridge* mqtt_bridge_create(const MqttConfig& config, int id, const std::string& application,
                               MqttTraceSink sink, std::vector<std::string>* errors);
// Connects and serves until a stop is requested (through the kernel, or by
// mqtt_bridge_interrupt), then publishes offline, disconnects and writes the
// stopped state. MQTT_RUN_STOPPED, or MQTT_RUN_FAILED with *error.
int mqtt_bridge_run(MqttBridge* bridge, std::string* error);
// Asks a running bridge to stop; callable from any thread (not from a POSIX
// signal handler).
void mqtt_bridge_interrupt(MqttBridge* bridge);
MqttCounters mqtt_bridge_counters(const MqttBridge* bridge);
// The topic prefix in use.
std::string mqtt_bridge_prefix(const MqttBridge* bridge);
void mqtt_bridge_destroy(MqttBridge* bridge);

#endif  // ZQ_BRIDGES_MQTT_MQTT_BRIDGE_H_
