// zq mqtt: mailboxes and tags carried between stations, each station its own
// database and its own `zq mqtt`.
//
// Forwarding: a local mailbox's messages are sent, oldest first and at most
// FORWARD_WINDOW at a time, to <to>/mbx/<MAILBOX> (mqtt_wire.h) with a
// sequence number per link and start of this task. The receiving task writes
// them into its mailbox in order and acknowledges the highest written to the
// message's origin topic; only then are they taken out of the local mailbox,
// so that nothing is lost while a broker, a network or a task is away: what
// is not acknowledged is sent again (on a reconnect, when the other station
// comes online, and every resend_ms). The receiver drops what it has taken
// already, refuses what comes out of order, and holds what a full mailbox
// cannot take yet (unacknowledged, so that a crash loses nothing).
//
// Mirroring: <from>/tag/<NAME> values written into the local tag NAME; the
// configured offline value when <from>/state says offline.
#include <random>

#include "bridges/mqtt/mqtt_bridge_state.h"
#include "providers/common/provider_protocol.h"

namespace mqtt_detail {

namespace {

constexpr uint32_t MBX_DATA_MAX = 0xFFFF;
constexpr const char* OFFLINE_STATE = "\"state\":\"offline\"";
constexpr const char* ONLINE_STATE = "\"state\":\"online\"";

std::string at_text(const MqttBridge& b, const TomlPos& at) {
  return b.config.file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

bool has_prefix(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Sending ------------------------------------------------------------------------

// Publishes the message at `index` of the link's mailbox with `sequence`.
bool send_one(MqttBridge* b, ForwardLink* f, int index, uint64_t sequence) {
  MbxMessage d{};
  int number = 0;
  if (zq_peek_mbx(b->id, f->mailbox, &d, index, 1, &number) != 0 || number != 1) return false;
  uint32_t length = 0;
  if (zq_peek_mbx_data(b->id, f->mailbox, index, b->mbx_buffer.data(), MBX_DATA_MAX, &length) != 0)
    return false;
  MqttWireMessage m;
  m.origin = f->origin;
  m.start = b->start_id;
  m.sequence = sequence;
  m.base = f->in_flight.empty() ? sequence : std::min(f->in_flight.front(), sequence);
  m.control = d.control;
  m.station = d.station;
  m.key_type = d.key.type;
  m.key_index = d.key.index;
  m.data.assign(b->mbx_buffer.begin(), b->mbx_buffer.begin() + std::min(length, MBX_DATA_MAX));
  std::string bytes;
  if (!mqtt_wire_encode(m, &bytes)) return false;
  mosquitto_publish(b->mosq, nullptr, f->topic.c_str(), static_cast<int>(bytes.size()),
                    bytes.data(), STATION_QOS, false);
  return true;
}

// Sends the mailbox's messages behind those under way.
void send_new(MqttBridge* b, ForwardLink* f) {
  if (b->link != Link::kConnected) return;
  int count = 0;
  if (zq_count_mbx(b->id, f->mailbox, &count) != 0) return;
  while (f->in_flight.size() < static_cast<size_t>(count) && f->in_flight.size() < FORWARD_WINDOW) {
    uint64_t sequence = f->next_sequence;
    if (!send_one(b, f, static_cast<int>(f->in_flight.size()), sequence)) return;
    if (f->in_flight.empty()) f->progress = Clock::now();
    f->in_flight.push_back(sequence);
    ++f->next_sequence;
  }
}

// Sends every message under way again, with the same sequence numbers.
void resend(MqttBridge* b, ForwardLink* f) {
  if (b->link != Link::kConnected) return;
  for (size_t i = 0; i < f->in_flight.size(); ++i) {
    if (!send_one(b, f, static_cast<int>(i), f->in_flight[i])) break;
    ++b->counters.resent;
  }
  f->progress = Clock::now();
}

void on_ack(MqttBridge* b, ForwardLink* f, const Event& e) {
  MqttWireAck ack;
  std::string why;
  if (!mqtt_wire_decode_ack(e.payload, &ack, &why)) {
    ++b->counters.malformed;
    emit_line(b, "dropped a malformed acknowledgement on " + e.topic + ": " + why);
    return;
  }
  if (ack.start != b->start_id) return;  // for an earlier start of this task
  bool progressed = false;
  while (!f->in_flight.empty() && f->in_flight.front() <= ack.sequence) {
    MbxMessage m{};
    m.data = nullptr;
    if (zq_read_mbx(b->id, b->id, f->mailbox, &m, 0) != 0) break;
    f->in_flight.pop_front();
    ++b->counters.forwarded;
    progressed = true;
  }
  if (!progressed) return;
  f->progress = Clock::now();
  if (f->waiting_told) {
    f->waiting_told = false;
    tell(b, f->config->mailbox.text + ": delivered to " + f->config->to + " again");
  }
  send_new(b, f);
}

// ---- Receiving -----------------------------------------------------------------------

void acknowledge(MqttBridge* b, const Inbound& in, const std::string& origin) {
  if (in.written == 0) return;
  std::string bytes = mqtt_wire_encode_ack(MqttWireAck{in.start, in.written});
  mosquitto_publish(b->mosq, nullptr, origin.c_str(), static_cast<int>(bytes.size()), bytes.data(),
                    STATION_QOS, false);
}

// Writes held messages in order until the mailbox is full; acknowledges.
void write_held(MqttBridge* b, const std::string& origin, Inbound* in) {
  uint64_t before = in->written;
  while (!in->held.empty()) {
    MqttWireMessage& m = in->held.front();
    MbxMessage d{};
    d.data = m.data.data();
    d.length = static_cast<uint16_t>(m.data.size());
    d.control = m.control;
    d.station = m.station;
    d.key = TagRef{m.key_type, m.key_index};
    if (zq_write_mbx(b->id, b->id, in->mailbox, &d) != 0) {
      int err = zq_errno(b->id);
      if (err == ZQ_EMBXFULL || err == ZQ_ENOSPACE) {
        if (!in->waiting_told) {
          in->waiting_told = true;
          tell(b, in->mailbox_name + " is full: messages from " + origin + " wait");
        }
        break;
      }
      // Never writable (too long for this database): told and dropped.
      emit_line(b, "dropped a message from " + origin + " for " + in->mailbox_name + ": " +
                       zq_strerror(err));
      ++b->counters.malformed;
    } else {
      ++b->counters.received;
    }
    in->written = m.sequence;
    in->held.pop_front();
  }
  if (in->held.empty() && in->waiting_told) {
    in->waiting_told = false;
    tell(b, in->mailbox_name + " has room again");
  }
  if (in->written != before) acknowledge(b, *in, origin);
}

void on_mailbox_message(MqttBridge* b, const Event& e, const std::string& name) {
  auto mailbox = b->accepted.find(name);
  MqttWireMessage m;
  std::string why;
  if (mailbox == b->accepted.end()) {
    why = "'" + name + "' is not an accepted mailbox";
  } else if (mqtt_wire_decode(e.payload, &m, &why)) {
    why.clear();
  }
  if (!why.empty()) {
    ++b->counters.malformed;
    emit_line(b, "dropped a message on " + e.topic + ": " + why);
    return;
  }
  Inbound& in = b->inbound[m.origin];
  if (in.start != m.start || in.queued == 0) {
    // A link this task knows nothing of (its sender or this task started
    // anew): it begins with the sender's oldest unacknowledged message.
    if (m.sequence != m.base) return;
    in = Inbound{mailbox->second, name, m.start, 0, 0, {}, false};
    in.queued = m.sequence - 1;
    in.written = m.sequence - 1;
  }
  if (m.sequence <= in.queued) {
    ++b->counters.duplicates;
    acknowledge(b, in, m.origin);
    return;
  }
  if (m.sequence != in.queued + 1) return;  // one before it is missing: sent again later
  in.queued = m.sequence;
  std::string origin = m.origin;
  in.held.push_back(std::move(m));
  write_held(b, origin, &in);
}

// ---- Mirrors -------------------------------------------------------------------------

void write_offline(MqttBridge* b, const MirrorLink& mirror) {
  for (const auto& [name, index] : mirror.elements) {
    const MqttTagElement& e = b->elements[index];
    MqttValue v;
    v.type = e.type;
    v.integer = static_cast<int32_t>(mirror.config->offline);
    v.real = mirror.config->offline;
    if (mqtt_tag_write(b->id, e, v)) ++b->counters.mirrored;
  }
}

bool on_mirror_message(MqttBridge* b, const MirrorLink& mirror, const Event& e) {
  if (e.topic == mirror.state_topic) {
    if (e.payload.find(OFFLINE_STATE) != std::string::npos) {
      emit_line(b, mirror.config->from + " is offline");
      write_offline(b, mirror);
    }
    return true;
  }
  if (!has_prefix(e.topic, mirror.tag_prefix)) return false;
  auto found = mirror.elements.find(e.topic.substr(mirror.tag_prefix.size()));
  if (found == mirror.elements.end()) return true;
  const MqttTagElement& element = b->elements[found->second];
  MqttValue v;
  std::string why;
  if (!mqtt_parse_command(e.payload, element.type, element.capacity, &v, &why)) {
    ++b->counters.malformed;
    emit_line(b, "not mirrored " + e.topic + ": " + why);
    return true;
  }
  if (mqtt_tag_write(b->id, element, v)) ++b->counters.mirrored;
  return true;
}

uint64_t new_start_id() {
  std::random_device random;
  uint64_t id = (uint64_t{random()} << 32) ^ random() ^ static_cast<uint64_t>(unix_ms());
  return id == 0 ? 1 : id;
}

}  // namespace

bool stations_resolve(MqttBridge* b, std::vector<std::string>* errors) {
  PvResolver resolve = pv_object_table_resolver(b->config.app_dir);
  b->start_id = new_start_id();
  b->mbx_buffer.assign(MBX_DATA_MAX, 0);
  std::string why;
  for (const MqttForward& f : b->config.forward) {
    ForwardLink link;
    link.config = &f;
    if (!pv_resolve_mailbox(resolve, f.mailbox.text, "forwarded mailbox", &link.mailbox, &why)) {
      errors->push_back(at_text(*b, f.mailbox.at) + why);
      continue;
    }
    link.topic = f.to + "/mbx/" + f.remote_mailbox;
    link.origin = b->prefix + "/ack/" + f.mailbox.text;
    link.remote_state = f.to + "/state";
    b->watches.push_back(Watch{-1, -1, static_cast<int>(b->forwards.size())});
    b->wait_tags.push_back(link.mailbox);
    b->forwards.push_back(std::move(link));
  }
  for (const MqttPattern& a : b->config.accept) {
    TagRef tag{};
    if (!pv_resolve_mailbox(resolve, a.text, "accepted mailbox", &tag, &why)) {
      errors->push_back(at_text(*b, a.at) + why);
      continue;
    }
    b->accepted.emplace(a.text, tag);
  }
  for (const MqttMirror& m : b->config.mirror) {
    MirrorLink link;
    link.config = &m;
    link.state_topic = m.from + "/state";
    link.tag_prefix = m.from + "/tag/";
    for (const MqttPattern& p : m.tags) {
      size_t before = link.elements.size();
      for (size_t i = 0; i < b->elements.size(); ++i) {
        if (mqtt_tag_matches(b->elements[i], p.text)) link.elements.emplace(b->elements[i].name, i);
      }
      if (link.elements.size() == before)
        errors->push_back(at_text(*b, p.at) + "'" + p.text + "' matches no tag of the application");
    }
    b->mirrors.push_back(std::move(link));
  }
  return errors->empty();
}

bool stations_link_topic(const MqttBridge& b, const std::string& topic) {
  if (!b.accepted.empty() && has_prefix(topic, b.prefix + "/mbx/")) return true;
  for (const ForwardLink& f : b.forwards) {
    if (topic == f.origin) return true;
  }
  return false;
}

void stations_on_link_message(MqttBridge* b, const Event& e) {
  std::string mbx = b->prefix + "/mbx/";
  if (has_prefix(e.topic, mbx)) {
    on_mailbox_message(b, e, e.topic.substr(mbx.size()));
    return;
  }
  for (ForwardLink& f : b->forwards) {
    if (e.topic == f.origin) on_ack(b, &f, e);
  }
}

bool stations_on_message(MqttBridge* b, const Event& e) {
  if (stations_link_topic(*b, e.topic)) {
    stations_on_link_message(b, e);
    return true;
  }
  bool handled = false;
  for (ForwardLink& f : b->forwards) {
    if (e.topic == f.remote_state && e.payload.find(ONLINE_STATE) != std::string::npos) {
      resend(b, &f);  // what was sent while it was away went nowhere
      send_new(b, &f);
      handled = true;
    }
  }
  for (const MirrorLink& m : b->mirrors) handled = on_mirror_message(b, m, e) || handled;
  return handled;
}

std::optional<Clock::time_point> stations_next(const MqttBridge& b) {
  std::optional<Clock::time_point> next;
  auto keep = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const ForwardLink& f : b.forwards) {
    if (!f.in_flight.empty() && b.link == Link::kConnected)
      keep(f.progress + std::chrono::milliseconds(b.config.resend_ms));
  }
  for (const auto& [origin, in] : b.inbound) {
    if (!in.held.empty()) keep(Clock::now() + HELD_RETRY);
  }
  return next;
}

void stations_on_connected(MqttBridge* b) {
  for (ForwardLink& f : b->forwards) {
    resend(b, &f);
    send_new(b, &f);
  }
}

void stations_on_mailbox(MqttBridge* b, size_t forward) {
  send_new(b, &b->forwards[forward]);
}

std::optional<Clock::time_point> stations_due(MqttBridge* b) {
  std::optional<Clock::time_point> next;
  auto now = Clock::now();
  auto keep = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  auto resend_after = std::chrono::milliseconds(b->config.resend_ms);
  for (ForwardLink& f : b->forwards) {
    // Without a connection nothing is due: the reconnect sends it all again.
    if (f.in_flight.empty() || b->link != Link::kConnected) continue;
    if (now - f.progress >= resend_after) {
      if (!f.waiting_told) {
        f.waiting_told = true;
        tell(b, f.config->mailbox.text + ": " + std::to_string(f.in_flight.size()) +
                    " message(s) wait for " + f.config->to);
      }
      resend(b, &f);
    }
    keep(f.progress + resend_after);
  }
  for (auto& [origin, in] : b->inbound) {
    if (in.held.empty()) continue;
    write_held(b, origin, &in);
    if (!in.held.empty()) keep(now + HELD_RETRY);
  }
  return next;
}

}  // namespace mqtt_detail
