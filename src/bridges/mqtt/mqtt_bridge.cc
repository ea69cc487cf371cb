// zq mqtt: the client task's own thread (see mqtt_bridge.h for topics and
// threads): births, report by exception, pacing, quality, commands.
#include "bridges/mqtt/mqtt_bridge.h"

#include <cstring>
#include <memory>

#include "bridges/mqtt/mqtt_bridge_state.h"

using namespace mqtt_detail;

namespace {

// Writes one trace line, prefixed with the task name and a colon; it does nothing when no sink was
// given.
void emit(MqttBridge* b, const std::string& line) {
  if (b->sink) b->sink(b->config.task + ": " + line);
}

// ---- Task tags -------------------------------------------------------------------

void write_number(MqttBridge* b, TagRef tag, int16_t value) {
  // Converts the status number to the tag's packed width (LONG as int32, FLOAT as double, ANALOG
  // and DIGITAL as int16). Other types are not written, and neither is a tag whose info lookup
  // fails.
  uint16_t type = 0;
  if (zq_tag_info(&tag, 1, &type, nullptr) != 0) return;
  if (type == TAG_LONG) {
    int32_t v = value;
    zq_write(b->id, &tag, 1, &v);
  } else if (type == TAG_FLOAT) {
    double v = value;
    zq_write(b->id, &tag, 1, &v);
  } else if (type == TAG_ANALOG || type == TAG_DIGITAL) {
    zq_write(b->id, &tag, 1, &value);
  }
}

void write_message(MqttBridge* b, const std::string& text) {
  if (!b->has_message_tag) return;
  // Text is cut to capacity minus one bytes. For example, capacity 16 and a 30-character text
  // write the first 15 characters. `cut` must outlive the zq_write because the MessageValue points
  // into it.
  int capacity = zq_tag_capacity(b->message_tag);
  if (capacity <= 0) return;
  std::string cut = text.substr(0, static_cast<size_t>(capacity) - 1);
  MessageValue v = {cut.data(), static_cast<uint16_t>(capacity), static_cast<uint16_t>(cut.size())};
  zq_write(b->id, &b->message_tag, 1, &v);
}

void find_task_tags(MqttBridge* b) {
  uint8_t block[ZQ_TASK_BLOCK_SIZE];
  // The task block holds each tag reference as four bytes: type, then index, each low byte first.
  // For example, bytes 05 00 0A 01 give type 5, index 266.
  if (zq_task_info(b->id, block) < 0) return;
  auto tag_at = [&block](size_t at) {
    return TagRef{static_cast<uint16_t>(block[at] | (block[at + 1] << 8)),
                  static_cast<uint16_t>(block[at + 2] | (block[at + 3] << 8))};
  };
  uint16_t type = 0;
  // A status tag is kept only if it is set, known to the kernel and numeric (not message or
  // mailbox). A message tag must be TAG_MESSAGE.
  TagRef status = tag_at(ZQ_TB_STATUS_TAG);
  if (status.type != ZQ_TAGREF_UNSET && zq_tag_info(&status, 1, &type, nullptr) == 0 &&
      type != TAG_MESSAGE && type != TAG_MAILBOX) {
    b->has_status_tag = true;
    b->status_tag = status;
  }
  TagRef message = tag_at(ZQ_TB_MESSAGE_TAG);
  if (message.type != ZQ_TAGREF_UNSET && zq_tag_info(&message, 1, &type, nullptr) == 0 &&
      type == TAG_MESSAGE) {
    b->has_message_tag = true;
    b->message_tag = message;
  }
}

// Records the link state; a change (state or reason) is reported once.
void set_link(MqttBridge* b, Link link, const std::string& text) {
  // The same state with a new reason text still counts as a change, so the new text is emitted and
  // written to the tags.
  if (b->link == link && b->link_text == text) return;
  b->link = link;
  b->link_text = text;
  emit(b, text);
  if (b->has_status_tag)
    write_number(b, b->status_tag,
                 link == Link::kConnected ? MQTT_TASK_CONNECTED : MQTT_TASK_NOT_CONNECTED);
  write_message(b, text);
}

std::string broker_name(const MqttBridge& b) {
  return b.config.host + ":" + std::to_string(b.config.port);
}

}  // namespace

namespace mqtt_detail {

// Exposes the file-local helpers to the other bridge files through mqtt_detail.
void emit_line(MqttBridge* b, const std::string& line) {
  emit(b, line);
}

void tell(MqttBridge* b, const std::string& text) {
  emit(b, text);
  write_message(b, text);
}

}  // namespace mqtt_detail

namespace {

// ---- Publishing ------------------------------------------------------------------

bool is_good(const MqttBridge& b, const Published& p) {
  // A quality of -1 means the group has no status tag, so its values are always good.
  return p.quality < 0 || !b.qualities[static_cast<size_t>(p.quality)].bad;
}

// Publishes retained with the current wall-clock time and the good flag. It then records what was
// sent and when, so worth_sending and pacing can compare against it. It also clears pending, so a
// paced entry for this tag is skipped later.
void send_value(MqttBridge* b, Published* p, const MqttValue& v) {
  bool good = is_good(*b, *p);
  publish(b, p->topic, mqtt_format_tag(v, unix_ms(), good), true);
  p->sent_any = true;
  p->sent = v;
  p->sent_good = good;
  p->sent_at = Clock::now();
  p->pending = false;
  ++b->counters.published;
  provider_stat_request(&b->link_stats, 0);
}

// True when the value differs from the one sent by more than the deadband
// (or its quality changed).
bool worth_sending(const MqttBridge& b, const Published& p, const MqttValue& v) {
  // A first send or a change of quality is always sent. The deadband applies only to numeric,
  // non-digital values. For example, with deadband 0.5 and 10.0 sent, 10.4 gives delta 0.4 and is
  // suppressed, while 9.5 gives -delta 0.5 and is sent.
  if (!p.sent_any || p.sent_good != is_good(b, p)) return true;
  if (mqtt_value_equal(p.sent, v)) return false;
  if (p.deadband <= 0 || v.type == TAG_MESSAGE || v.type == TAG_DIGITAL) return true;
  double delta = mqtt_value_number(v) - mqtt_value_number(p.sent);
  return delta >= p.deadband || -delta >= p.deadband;
}

void on_value(MqttBridge* b, size_t index, const MqttValue& v) {
  Published* p = &b->published[index];
  if (b->link != Link::kConnected) return;  // the next birth sends what is current
  if (!worth_sending(*b, *p, v)) {
    ++b->counters.suppressed;
    return;
  }
  // Pacing starts only after a first send. For example, with min_interval 1000 ms and a send at
  // t=0, a change at t=300 goes pending until t=1000. A second change at t=600 is counted as
  // coalesced and replaces `latest`. The index is queued once because `pending` guards the push.
  if (p->min_interval_ms > 0 && p->sent_any) {
    auto due = p->sent_at + std::chrono::milliseconds(p->min_interval_ms);
    if (Clock::now() < due) {
      if (p->pending) ++b->counters.coalesced;
      if (!p->pending) b->paced.push_back(index);
      p->pending = true;
      p->latest = v;
      return;
    }
  }
  send_value(b, p, v);
}

// Sends the paced values whose interval has ended; returns the next deadline.
std::optional<Clock::time_point> send_due(MqttBridge* b) {
  std::optional<Clock::time_point> next;
  auto now = Clock::now();
  size_t kept = 0;
  // Compacts `paced` in place. Entries no longer pending (already sent, for example by a quality
  // change) are dropped. Due entries are dropped whether or not they were sent. The rest stay, and
  // the earliest of them is returned.
  for (size_t index : b->paced) {
    Published* p = &b->published[index];
    if (!p->pending) continue;
    auto due = p->sent_at + std::chrono::milliseconds(p->min_interval_ms);
    if (due <= now) {
      // A value that has returned to what was sent, or a link that is down, discards the paced
      // change instead of sending it.
      if (b->link == Link::kConnected && worth_sending(*b, *p, p->latest)) {
        send_value(b, p, p->latest);
      }
      p->pending = false;
      continue;
    }
    b->paced[kept++] = index;
    if (!next || due < *next) next = due;
  }
  b->paced.resize(kept);
  return next;
}

// State online and every published tag's current value.
void birth(MqttBridge* b) {
  // Sends every readable element, ignoring deadband and pacing. It then clears `paced`, because
  // the birth already carries the current values.
  publish(b, b->prefix + "/state", state_payload(*b, "online"), true);
  for (Published& p : b->published) {
    MqttValue v;
    if (!mqtt_tag_read(b->id, *p.element, &v)) continue;
    send_value(b, &p, v);
  }
  b->paced.clear();
}

void read_qualities(MqttBridge* b) {
  // Sets each group's starting bad flag from the status tag's current value (non-zero means bad).
  // A tag whose info or read fails keeps its flag.
  for (Quality& q : b->qualities) {
    ChangeRecord record;
    // Prepared without text storage, which a numeric status value does not need.
    change_record_prepare(&record, nullptr, 0);
    uint16_t type = 0;
    if (zq_tag_info(&q.tag, 1, &type, nullptr) != 0) continue;
    if (zq_read(b->id, &q.tag, 1, record.value) != 0) continue;
    q.bad = mqtt_value_number(mqtt_value_from_record(record, type)) != 0;
  }
}

void on_quality(MqttBridge* b, size_t index, const ChangeRecord& record) {
  Quality* q = &b->qualities[index];
  bool bad = mqtt_value_number(mqtt_value_from_record(record, record.type)) != 0;
  // Only a flip of bad matters. When connected, every member is republished at once with its
  // current value and new quality, bypassing deadband and pacing.
  if (bad == q->bad) return;
  q->bad = bad;
  if (b->link != Link::kConnected) return;
  for (size_t m : q->members) {
    MqttValue v;
    if (mqtt_tag_read(b->id, *b->published[m].element, &v)) send_value(b, &b->published[m], v);
  }
}

// ---- Commands ----------------------------------------------------------------------

void refuse(MqttBridge* b, const std::string& topic, const std::string& why) {
  // Counts the refusal, records a link error, traces it and publishes a non-retained JSON error
  // naming the topic.
  ++b->counters.refused;
  provider_stat_error(&b->link_stats, 0);
  emit(b, "refused " + topic + ": " + why);
  publish(b, b->prefix + "/error",
          "{\"topic\":" + mqtt_json_string(topic) + ",\"error\":" + mqtt_json_string(why) +
              ",\"t\":\"" + mqtt_format_time(unix_ms()) + "\"}",
          false);
}

bool writable(const MqttBridge& b, const MqttTagElement& e) {
  // A command is accepted only for an element that matches one of the configured writable
  // patterns.
  for (const MqttPattern& w : b.config.writable) {
    if (mqtt_tag_matches(e, w.text)) return true;
  }
  return false;
}

void on_command(MqttBridge* b, const Event& e) {
  std::string set = b->prefix + "/set/";
  // The remainder after `<prefix>/set/` is the element name. For example, "zq/plant/set/LEVEL[2]"
  // gives "LEVEL[2]".
  if (e.topic.compare(0, set.size(), set) != 0) return;
  std::string name = e.topic.substr(set.size());
  if (e.retained) {
    refuse(b, e.topic, "retained commands are not applied (publish commands without retain)");
    return;
  }
  auto found = b->by_name.find(name);
  if (found == b->by_name.end() || !writable(*b, b->elements[found->second])) {
    refuse(b, e.topic, "'" + name + "' is not a writable tag");
    return;
  }
  const MqttTagElement& element = b->elements[found->second];
  MqttValue v;
  std::string why;
  // The payload is parsed against the element's own type and text capacity. On failure `why` holds
  // the reason published in the refusal.
  if (!mqtt_parse_command(e.payload, element.type, element.capacity, &v, &why)) {
    refuse(b, e.topic, why);
    return;
  }
  if (!mqtt_tag_write(b->id, element, v)) {
    refuse(b, e.topic,
           std::string("the database refused the write: ") + zq_strerror(zq_errno(b->id)));
    return;
  }
  ++b->counters.written;
}

std::string refusal_text(const MqttBridge& b, int code) {
  // MQTT 5 codes are reason codes and 3.1.1 codes are CONNACK codes, so each is named by its own
  // libmosquitto function. The authorisation codes get a credentials hint.
  std::string text = std::string("the broker refused the connection: ") +
                     (b.config.protocol == MQTT_PROTOCOL_5 ? mosquitto_reason_string(code)
                                                           : mosquitto_connack_string(code));
  if (code == CONNACK_NOT_AUTHORISED || code == REASON_BAD_CREDENTIALS ||
      code == REASON_NOT_AUTHORIZED)
    text += " (check username and password); retrying";
  return text;
}

void handle_event(MqttBridge* b, const Event& e) {
  switch (e.kind) {
    case Event::kConnected:
      // Every connect after the first counts as a reconnect.
      if (++b->counters.connects > 1) provider_stat_count(&b->link_stats, PV_STAT_RECONNECTS);
      // The link is set to connected before the birth, so changes handled afterwards in on_value
      // are no longer dropped.
      set_link(b, Link::kConnected, "connected to " + broker_name(*b));
      birth(b);
      stations_on_connected(b);
      return;
    case Event::kRefused:
      set_link(b, Link::kDown, refusal_text(*b, e.code));
      return;
    case Event::kLost:
      // A refused connection is closed by the broker: that says nothing new.
      if (b->link == Link::kDown) return;
      // A loss while still connecting means the broker was never reached.
      if (b->link == Link::kConnecting) {
        set_link(b, Link::kDown, "cannot reach the broker at " + broker_name(*b) + "; retrying");
        return;
      }
      set_link(b, Link::kDown,
               "connection to " + broker_name(*b) + " lost (" + mosquitto_strerror(e.code) +
                   "); retrying");
      return;
    case Event::kLoopFailed:
      // After a refusal or a failed connect the loop's error says nothing new.
      if (b->link == Link::kDown) return;
      set_link(
          b, Link::kDown,
          "cannot talk to " + broker_name(*b) + ": " +
              (e.code == MOSQ_ERR_TLS
                   ? std::string("TLS failed (is the broker's certificate signed by ca_file, for "
                                 "this host?)")
                   : std::string(mosquitto_strerror(e.code))) +
              "; retrying");
      return;
    case Event::kMessage:
      // Station topics are tried first; any other message is treated as a command.
      if (!stations_on_message(b, e)) on_command(b, e);
      return;
  }
}

// Matches a pattern against every element; reports one that matches nothing.
std::vector<size_t> matching(const MqttBridge& b, const MqttPattern& pattern,
                             std::vector<std::string>* errors) {
  std::vector<size_t> out;
  // Collects every element index whose name matches the pattern. A pattern with no match adds a
  // file:line:column error but does not stop resolution.
  for (size_t i = 0; i < b.elements.size(); ++i) {
    if (mqtt_tag_matches(b.elements[i], pattern.text)) out.push_back(i);
  }
  if (out.empty()) {
    errors->push_back(b.config.file + ":" + std::to_string(pattern.at.line) + ":" +
                      std::to_string(pattern.at.column) + ": '" + pattern.text +
                      "' matches no tag of the application");
  }
  return out;
}

void watch(MqttBridge* b, TagRef tag, int published, int quality,
           std::unordered_map<uint32_t, size_t>* at) {
  // Keeps one wait entry per tag, keyed by tag_key. A tag that is both published and a status tag
  // shares one entry with both indexes set.
  auto [it, added] = at->emplace(tag_key(tag), b->wait_tags.size());
  if (added) {
    b->wait_tags.push_back(tag);
    b->watches.push_back(Watch{});
  }
  Watch& w = b->watches[it->second];
  if (published >= 0) w.published = published;
  if (quality >= 0) w.quality = quality;
}

bool resolve_groups(MqttBridge* b, std::vector<std::string>* errors) {
  std::unordered_map<uint32_t, size_t> published_at, wait_at;
  for (const MqttPublishGroup& g : b->config.publish) {
    int quality = -1;
    // An unknown status tag is reported, and that group's tags then stay always good (quality -1).
    if (!g.status.text.empty()) {
      auto found = b->by_name.find(g.status.text);
      if (found == b->by_name.end()) {
        errors->push_back(b->config.file + ":" + std::to_string(g.status.at.line) + ":" +
                          std::to_string(g.status.at.column) + ": status tag '" + g.status.text +
                          "' is not a tag of the application");
      } else {
        quality = static_cast<int>(b->qualities.size());
        b->qualities.push_back(Quality{b->elements[found->second].tag, false, {}});
      }
    }
    for (const MqttPattern& pattern : g.tags) {
      for (size_t e : matching(*b, pattern, errors)) {
        const MqttTagElement& element = b->elements[e];
        // A tag in several groups follows the first.
        if (!published_at.emplace(tag_key(element.tag), b->published.size()).second) continue;
        Published p;
        // Points into `elements`, which must not be resized after this point.
        p.element = &element;
        p.topic = b->prefix + "/tag/" + element.name;
        p.deadband = g.deadband;
        p.min_interval_ms = g.min_interval_ms;
        p.quality = quality;
        if (quality >= 0)
          b->qualities[static_cast<size_t>(quality)].members.push_back(b->published.size());
        b->published.push_back(std::move(p));
      }
    }
  }
  // Writable patterns are matched here only so that patterns matching nothing are reported.
  for (const MqttPattern& w : b->config.writable) matching(*b, w, errors);
  for (size_t i = 0; i < b->published.size(); ++i)
    watch(b, b->published[i].element->tag, static_cast<int>(i), -1, &wait_at);
  for (size_t q = 0; q < b->qualities.size(); ++q)
    watch(b, b->qualities[q].tag, -1, static_cast<int>(q), &wait_at);
  // Any error in *errors, including one added before this call, makes the result false.
  return errors->empty();
}

// Lets the waker see a deadline earlier than the one it has.
void arm(MqttBridge* b, Clock::time_point due) {
  // Under events_mutex the deadline only moves earlier, so a later time never delays a wake the
  // waker already has.
  std::lock_guard<std::mutex> lock(b->events_mutex);
  if (!b->deadline || due < *b->deadline) {
    b->deadline = due;
    b->waker_cv.notify_one();
  }
}

void handle_change(MqttBridge* b, uint32_t index, const ChangeRecord& record) {
  const Watch& w = b->watches[index];
  // A forwarded mailbox's entry goes to the stations code, and its next deadline is handed to the
  // waker.
  if (w.forward >= 0) {
    stations_on_mailbox(b, static_cast<size_t>(w.forward));
    if (std::optional<Clock::time_point> next = stations_next(*b)) arm(b, *next);
    return;
  }
  // Quality is handled before the value, so a tag that is both a status tag and published is sent
  // with the updated bad flag.
  if (w.quality >= 0) on_quality(b, static_cast<size_t>(w.quality), record);
  if (w.published >= 0) {
    const Published& p = b->published[static_cast<size_t>(w.published)];
    on_value(b, static_cast<size_t>(w.published), mqtt_value_from_record(record, p.element->type));
  }
}

// Handles the queued events and the paced values that are due; tells the
// waker the next deadline.
void handle_wake(MqttBridge* b) {
  // Drains every pending kernel signal, so one wake does not leave stale signals that would end
  // the next wait at once.
  while (zq_get_signal(b->id) > 0) {
  }
  std::deque<Event> events;
  {
    std::lock_guard<std::mutex> lock(b->events_mutex);
    // Swapping out the queue under the lock lets libmosquitto's callbacks keep queuing while these
    // events are handled.
    events.swap(b->events);
  }
  for (const Event& e : events) handle_event(b, e);
  std::optional<Clock::time_point> next = send_due(b);
  std::optional<Clock::time_point> stations = stations_due(b);
  if (stations && (!next || *stations < *next)) next = stations;
  std::lock_guard<std::mutex> lock(b->events_mutex);
  // Replaces the deadline unconditionally, even with a later time or none, since what was due has
  // just been handled.
  b->deadline = next;
  b->waker_cv.notify_one();
}

// Lets the waker see the deadline of a change just paced.
void arm_deadline(MqttBridge* b) {
  if (b->paced.empty()) return;
  // back() is the entry paced most recently. If this change was not paced, it is an older entry,
  // and arm ignores a deadline that is not earlier.
  const Published& p = b->published[b->paced.back()];
  arm(b, p.sent_at + std::chrono::milliseconds(p.min_interval_ms));
}

// Publishes offline (waiting a little for the broker to take it).
void publish_offline(MqttBridge* b) {
  if (b->link != Link::kConnected) return;
  // events_mutex is held while publishing so offline_mid is set before the publish callback can
  // check it. wait_for releases the lock and gives up after OFFLINE_PUBLISH_WAIT. At QoS 0 there
  // is no acknowledgement to wait for.
  std::unique_lock<std::mutex> lock(b->events_mutex);
  int mid = 0;
  publish(b, b->prefix + "/state", state_payload(*b, "offline"), true, &mid);
  b->offline_mid = mid;
  if (b->config.qos > 0) {
    b->published_cv.wait_for(lock, OFFLINE_PUBLISH_WAIT, [b] { return b->offline_done; });
  }
}

}  // namespace

MqttBridge* mqtt_bridge_create(const MqttConfig& config, int id, const std::string& application,
                               MqttTraceSink sink, std::vector<std::string>* errors) {
  auto b = std::make_unique<MqttBridge>();
  b->config = config;
  b->id = id;
  b->application = application;
  // With no configured prefix, application "plant" gives "zq/plant".
  b->prefix = config.prefix.empty() ? "zq/" + application : config.prefix;
  b->sink = std::move(sink);
  provider_stats_open(id, "broker " + broker_name(*b), &b->link_stats);
  std::string error;
  if (!mqtt_tags_load(config.app_dir, &b->elements, &error)) {
    errors->push_back(error);
    return nullptr;
  }
  for (size_t i = 0; i < b->elements.size(); ++i) b->by_name.emplace(b->elements[i].name, i);
  // Both resolvers run even if the first fails, so every configuration error is reported in one
  // pass.
  bool resolved = resolve_groups(b.get(), errors);
  if (!stations_resolve(b.get(), errors) || !resolved) return nullptr;
  // Paired with mosquitto_lib_cleanup in mqtt_bridge_destroy, which is why a failed build_client
  // goes through destroy.
  mosquitto_lib_init();
  if (!build_client(b.get(), errors)) {
    mqtt_bridge_destroy(b.release());
    return nullptr;
  }
  find_task_tags(b.get());
  return b.release();
}

int mqtt_bridge_run(MqttBridge* b, std::string* error) {
  // The task's thread holds the kernel except while it waits, so libmosquitto's thread can handle
  // link messages only then.
  std::unique_lock<std::mutex> kernel(b->kernel);
  if (zq_signal_setup(b->id, MQTT_WAKE_SIGNAL, ZQ_SIGNAL_ENABLE) != 0) {
    *error = std::string("cannot enable signals: ") + zq_strerror(zq_errno(b->id));
    return MQTT_RUN_FAILED;
  }
  // Status tags are read before connecting, so the birth already carries the right quality.
  read_qualities(b);
  set_link(b, Link::kConnecting, "connecting to " + broker_name(*b));
  int rc = mosquitto_connect_async(b->mosq, b->config.host.c_str(), b->config.port,
                                   static_cast<int>(b->config.keepalive_s));
  // A failed first connect is only reported as down; the task still starts its threads and serves.
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
    set_link(b, Link::kDown, "cannot connect to " + broker_name(*b) + ": " + why + "; retrying");
  }
  start_threads(b);
  int result = MQTT_RUN_STOPPED;
  uint32_t index = 0;
  int unexplained = 0;
  ChangeRecord record;
  // One byte more than the largest message capacity; the record is prepared again on every pass.
  char text[ZQ_MAX_MESSAGE_CAPACITY + 1];
  while (result == MQTT_RUN_STOPPED) {
    if (b->interrupted || zq_term_requested(b->id) == 1) break;
    change_record_prepare(&record, text, sizeof text);
    kernel.unlock();
    rc = zq_change_wait(b->id, b->wait_tags.data(), static_cast<uint32_t>(b->wait_tags.size()),
                        &index, &record);
    kernel.lock();
    if (rc == 0) {
      unexplained = 0;
      handle_change(b, index, record);
      arm_deadline(b);
      ++index;  // the next wait looks at the other tags first
      continue;
    }
    int err = zq_errno(b->id);
    // ZQ_ESTOP ends the loop with MQTT_RUN_STOPPED.
    if (err == ZQ_ESTOP) break;
    // ZQ_EINTR is the waker's signal: queued events, due paced values or a stop request.
    if (err == ZQ_EINTR) {
      unexplained = 0;
      handle_wake(b);
      continue;
    }
    // The waker's failing kernel call may have replaced the wait's error
    // number; only a repeated failure ends the task.
    if (++unexplained >= MAX_UNEXPLAINED_WAIT_ERRORS) {
      *error = std::string("change wait failed: ") + zq_strerror(err);
      result = MQTT_RUN_FAILED;
    }
  }
  // The kernel is released while the offline message goes out and the threads stop, since
  // libmosquitto's thread may need the kernel lock to finish.
  kernel.unlock();
  publish_offline(b);
  stop_threads(b);
  kernel.lock();
  // The stopped state is written only after the threads are joined, so nothing can overwrite it
  // afterwards.
  if (b->has_status_tag) write_number(b, b->status_tag, MQTT_TASK_STOPPED);
  write_message(b, "stopped");
  emit(b, "stopped");
  return result;
}

void mqtt_bridge_interrupt(MqttBridge* b) {
  // The waker, woken here, sends the kernel signal that ends the wait; the loop then sees
  // `interrupted`.
  std::lock_guard<std::mutex> lock(b->events_mutex);
  b->interrupted = true;
  b->wake_requested = true;
  b->waker_cv.notify_one();
}

MqttCounters mqtt_bridge_counters(const MqttBridge* b) {
  return b->counters;
}

std::string mqtt_bridge_prefix(const MqttBridge* b) {
  return b->prefix;
}

void mqtt_bridge_destroy(MqttBridge* b) {
  // Accepts null. The threads are stopped before the client they use is destroyed, and library
  // cleanup follows the delete.
  if (!b) return;
  stop_threads(b);
  if (b->mosq) mosquitto_destroy(b->mosq);
  delete b;
  mosquitto_lib_cleanup();
}
