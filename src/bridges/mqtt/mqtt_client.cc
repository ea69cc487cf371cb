// zq mqtt: libmosquitto's side of the bridge: the client, its callbacks (which
// only queue events), the network loop's thread and the waker.
#include <cstring>

#include "bridges/mqtt/mqtt_bridge_state.h"

namespace mqtt_detail {

// Creates and configures the libmosquitto client for an MqttBridge and runs two threads around it:
// network_main drives libmosquitto's loop, and waker_main turns queued work and deadlines into
// MQTT_WAKE_SIGNAL for the task. The connect, disconnect and message callbacks run on the network
// thread. They mostly just append an Event under events_mutex and set wake_requested, but link
// topics that stations_link_topic picks are handled on the spot under the kernel lock.
// events_mutex guards events, wake_requested, deadline, stopping and the offline publish mark; no
// shown path holds it together with kernel. build_client must succeed before start_threads, and
// stop_threads sets stopping before it disconnects and joins.
void publish(MqttBridge* b, const std::string& topic, const std::string& payload, bool retain,
             int* mid) {
  mosquitto_publish(b->mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    b->config.qos, retain);
}

std::string state_payload(const MqttBridge& b, const char* state) {
  // The state word is inserted unescaped, so callers pass a fixed word such as "offline"; task and
  // application go through mqtt_json_string because they come from configuration.
  return std::string("{\"state\":\"") + state + "\",\"task\":" + mqtt_json_string(b.config.task) +
         ",\"application\":" + mqtt_json_string(b.application) + ",\"t\":\"" +
         mqtt_format_time(unix_ms()) + "\"}";
}

// Runs from on_connect after every connect: the client is made with a clean session, so the broker
// forgets subscriptions and each reconnect must repeat them.
void subscribe_stations(MqttBridge* b) {
  auto subscribe = [b](const std::string& topic) {
    mosquitto_subscribe(b->mosq, nullptr, topic.c_str(), STATION_QOS);
  };
  // The mailbox wildcard is subscribed only when b->accepted has entries, so a station that
  // accepts nothing never receives mailbox writes.
  if (!b->accepted.empty()) subscribe(b->prefix + "/mbx/+");
  for (const ForwardLink& f : b->forwards) {
    subscribe(f.origin);
    subscribe(f.remote_state);
  }
  for (const MirrorLink& m : b->mirrors) {
    subscribe(m.state_topic);
    subscribe(m.tag_prefix + "#");
  }
}

// ---- Threads ------------------------------------------------------------------------

static void queue_event(MqttBridge* b, Event e) {
  // Runs on the network thread; it only appends and wakes the waker, which then signals the task
  // to drain events.
  std::lock_guard<std::mutex> lock(b->events_mutex);
  b->events.push_back(std::move(e));
  b->wake_requested = true;
  b->waker_cv.notify_one();
}

static void on_connect(mosquitto* mosq, void* user, int code) {
  auto* b = static_cast<MqttBridge*>(user);
  // A nonzero code is the broker's refusal, so nothing is subscribed and the task only learns the
  // code.
  if (code != 0) {
    queue_event(b, Event{Event::kRefused, code, {}, {}, false});
    return;
  }
  std::string sets = b->prefix + "/set/#";
  // Command topics use the configured qos, while station topics use STATION_QOS.
  mosquitto_subscribe(mosq, nullptr, sets.c_str(), b->config.qos);
  subscribe_stations(b);
  queue_event(b, Event{Event::kConnected, 0, {}, {}, false});
}

static void on_disconnect(mosquitto*, void* user, int code) {
  auto* b = static_cast<MqttBridge*>(user);
  // Code 0 follows a disconnect this client asked for, such as the one in stop_threads, so only
  // unexpected losses are reported.
  if (code != 0) queue_event(b, Event{Event::kLost, code, {}, {}, false});
}

// Lets the waker see a deadline earlier than the one it has.
static void arm(MqttBridge* b, std::optional<Clock::time_point> due) {
  // Only ever pulls the deadline earlier; a later or missing time leaves the pending one in place.
  if (!due) return;
  std::lock_guard<std::mutex> lock(b->events_mutex);
  if (!b->deadline || *due < *b->deadline) {
    b->deadline = due;
    b->waker_cv.notify_one();
  }
}

static void on_message(mosquitto*, void* user, const mosquitto_message* m) {
  auto* b = static_cast<MqttBridge*>(user);
  // Topic and payload are copied because libmosquitto owns the message and frees it once the
  // callback returns.
  Event e{Event::kMessage, 0, m->topic ? m->topic : "", {}, m->retain};
  if (m->payload && m->payloadlen > 0)
    e.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  if (stations_link_topic(*b, e.topic)) {
    std::optional<Clock::time_point> next;
    {
      // The kernel lock is dropped before arm takes events_mutex, so this thread never holds both
      // locks at once, just as waker_main releases events_mutex before taking kernel.
      std::lock_guard<std::mutex> kernel(b->kernel);
      stations_on_link_message(b, e);
      next = stations_next(*b);
    }
    arm(b, next);
    return;
  }
  queue_event(b, std::move(e));
}

static void on_publish(mosquitto*, void* user, int mid) {
  auto* b = static_cast<MqttBridge*>(user);
  std::lock_guard<std::mutex> lock(b->events_mutex);
  // Only the publish whose mid was stored in offline_mid counts; acknowledgements of every other
  // publish are ignored here.
  if (mid == b->offline_mid) {
    b->offline_done = true;
    b->published_cv.notify_all();
  }
}

// Sends the task the wake signal when asked and when the deadline passes.
static void waker_main(MqttBridge* b) {
  std::unique_lock<std::mutex> lock(b->events_mutex);
  while (!b->stopping) {
    // For example, with a deadline 200 ms away and no request, the thread sleeps until then; if
    // arm sets an earlier deadline, the notify wakes it and the loop recomputes with the new time.
    bool due = b->deadline && Clock::now() >= *b->deadline;
    if (!b->wake_requested && !due) {
      // Woken by a new request, a new deadline or the deadline itself.
      if (b->deadline) {
        b->waker_cv.wait_until(lock, *b->deadline);
      } else {
        b->waker_cv.wait(lock);
      }
      continue;
    }
    // Both flags are cleared before the send, so a request queued while the signal is being sent
    // sets wake_requested again and produces a further signal.
    b->wake_requested = false;
    b->deadline.reset();
    // events_mutex is released during the send so callbacks can keep queueing while the kernel is
    // busy.
    lock.unlock();
    {
      std::lock_guard<std::mutex> k(b->kernel);
      zq_send_signal(b->id, b->config.task.c_str(), MQTT_WAKE_SIGNAL);
    }
    lock.lock();
  }
}

// libmosquitto's network loop; it reconnects by itself with the configured
// back-off and returns only on errors it does not retry (TLS, protocol).
static void network_main(MqttBridge* b) {
  uint32_t backoff_s = b->config.retry_min_s;
  while (true) {
    int rc = mosquitto_loop_forever(b->mosq, LOOP_TIMEOUT_MS, LOOP_MAX_PACKETS);
    std::unique_lock<std::mutex> lock(b->events_mutex);
    // stop_threads sets stopping before it disconnects, so a loop that ends because of shutdown
    // returns here instead of reporting a failure.
    if (b->stopping) return;
    b->events.push_back(Event{Event::kLoopFailed, rc, {}, {}, false});
    b->wake_requested = true;
    b->waker_cv.notify_one();
    // The back-off sleep ends early when stop_threads sets stopping and notifies waker_cv.
    b->waker_cv.wait_for(lock, std::chrono::seconds(backoff_s), [b] { return b->stopping; });
    if (b->stopping) return;
    // The wait doubles up to the ceiling: with retry_min_s 1 and retry_max_s 30 the pauses are 1,
    // 2, 4, 8, 16, 30, 30 seconds.
    backoff_s = std::min(backoff_s * 2, b->config.retry_max_s);
    lock.unlock();
    mosquitto_reconnect(b->mosq);
  }
}

bool build_client(MqttBridge* b, std::vector<std::string>* errors) {
  const MqttConfig& c = b->config;
  std::string client_id = c.client_id.empty() ? "zq-" + b->application + "-" + c.task : c.client_id;
  // b becomes the user pointer handed to every callback, and true asks for a clean session.
  b->mosq = mosquitto_new(client_id.c_str(), true, b);
  // Each message reads "<config file>: <what>: <libmosquitto's text for rc>", and the lambda
  // returns false so callers can return it directly.
  auto fail = [&](const std::string& what, int rc) {
    errors->push_back(c.file + ": " + what + ": " + mosquitto_strerror(rc));
    return false;
  };
  if (!b->mosq) return fail("cannot create the MQTT client", MOSQ_ERR_NOMEM);
  mosquitto_int_option(b->mosq, MOSQ_OPT_PROTOCOL_VERSION,
                       c.protocol == MQTT_PROTOCOL_5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // The loop runs on its own thread from start_threads, so libmosquitto must lock its internal
  // state against publishes from other threads.
  mosquitto_threaded_set(b->mosq, true);
  // Small messages at once: a request and its answer must not wait for
  // Nagle's algorithm and the peer's delayed acknowledgement.
  mosquitto_int_option(b->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_reconnect_delay_set(b->mosq, c.retry_min_s, c.retry_max_s, true);
  mosquitto_connect_callback_set(b->mosq, on_connect);
  mosquitto_disconnect_callback_set(b->mosq, on_disconnect);
  mosquitto_message_callback_set(b->mosq, on_message);
  mosquitto_publish_callback_set(b->mosq, on_publish);
  std::string offline = state_payload(*b, "offline");
  std::string state = b->prefix + "/state";
  // The retained offline state on <prefix>/state is what the broker publishes for this client if
  // the connection drops without a clean disconnect.
  int rc = mosquitto_will_set(b->mosq, state.c_str(), static_cast<int>(offline.size()),
                              offline.data(), c.qos, true);
  if (rc != MOSQ_ERR_SUCCESS) return fail("cannot set the last will", rc);
  if (!c.username.empty()) {
    rc = mosquitto_username_pw_set(b->mosq, c.username.c_str(),
                                   c.has_password ? c.password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("cannot set the login", rc);
  }
  if (c.tls) {
    // No CA directory and no key-password callback are given; a client certificate is used only
    // when both cert_file and key_file are set.
    rc = mosquitto_tls_set(b->mosq, c.ca_file.c_str(), nullptr,
                           c.cert_file.empty() ? nullptr : c.cert_file.c_str(),
                           c.key_file.empty() ? nullptr : c.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("TLS files refused", rc);
  }
  return true;
}

void stop_threads(MqttBridge* b) {
  {
    std::lock_guard<std::mutex> lock(b->events_mutex);
    // Setting stopping under the lock and notifying all waiters wakes both the waker and a network
    // thread sleeping in its back-off.
    b->stopping = true;
    b->waker_cv.notify_all();
  }
  if (b->mosq) mosquitto_disconnect(b->mosq);
  // The network thread is joined first because it can still queue events and notify the waker
  // until it returns.
  if (b->network.joinable()) b->network.join();
  if (b->waker.joinable()) b->waker.join();
}

void start_threads(MqttBridge* b) {
  b->waker = std::thread(waker_main, b);
  b->network = std::thread(network_main, b);
}

}  // namespace mqtt_detail
