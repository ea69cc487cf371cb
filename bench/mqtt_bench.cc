// zq mqtt benchmark, against Debian's mosquitto on a free loopback port:
//
//   1. throughput: this process writes changes of 1000 long tags (zq_write,
//      round robin) for a while; an in-process subscriber counts what zq mqtt
//      delivers. Baseline: a bare libmosquitto loop publishing the same
//      payloads (mqtt_format_tag) to the same broker, counted by the same
//      subscriber. Both in messages per second, and the ratio (target <= 1.5);
//   2. latency from zq_write to the subscriber's receipt, one change at a
//      time: p50 and p99;
//   3. CPU of the zq mqtt process over an idle period (from /proc).
//
//   mqtt_bench [--seconds S] [--qos Q]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/bridges/mqtt/mosquitto_broker.h"  // the tests' broker helper
#include "bridges/mqtt/mqtt_payload.h"
#include "files/ct_file.h"
#include "files/object_table.h"
#include "kernel/zqkernel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Elements of the BENCH array; also the writes per throughput round and the number of baseline
// topics.
constexpr int kTags = 1000;
// Samples that time out are dropped, so fewer may be reported.
constexpr int kLatencySamples = 500;
constexpr auto kQuiet = 500ms;  // no message for this long: the stream has ended
constexpr auto kIdle = 3s;
using mqtt_test::kBroker;

// Counts the non-retained messages it receives; remembers the last value.
struct Subscriber {
  mosquitto* m = nullptr;
  // Guards the fields below, which are written on libmosquitto's loop thread and read by main.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  // -1 until a message arrives, or when a payload has no "v" field.
  long long last_value = -1;
  Clock::time_point last_at;
  bool ready = false;
};

void on_message(mosquitto*, void* user, const mosquitto_message* msg) {
  // Retained copies that the broker replays on subscribing are skipped. Live deliveries to an
  // existing subscription arrive with retain clear, even when published retained, so they are
  // counted.
  if (msg->retain) return;
  auto* s = static_cast<Subscriber*>(user);
  std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  // Takes the integer after the first "v": key, so a payload containing "v":42 gives 42.
  size_t at = payload.find("\"v\":");
  long long v = at == std::string::npos ? -1 : strtoll(payload.c_str() + at + 4, nullptr, 10);
  // Updates the fields under the lock, then wakes all waiters: both drain and the latency loop
  // wait on this cv.
  std::lock_guard<std::mutex> lock(s->mu);
  ++s->count;
  s->last_value = v;
  s->last_at = Clock::now();
  s->cv.notify_all();
}

void on_subscribe(mosquitto*, void* user, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(user);
  std::lock_guard<std::mutex> lock(s->mu);
  s->ready = true;
  s->cv.notify_all();
}

mosquitto* client(const char* id, int port, void* user) {
  mosquitto* m = mosquitto_new(id, true, user);
  // Returns nullptr when creation or connection fails; otherwise the network thread is running.
  if (!m || mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return nullptr;
  mosquitto_loop_start(m);
  return m;
}

// Waits until the stream has been quiet for kQuiet; messages and seconds
// from `start` to the last one.
std::pair<uint64_t, double> drain(Subscriber* s, uint64_t before, Clock::time_point start) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (true) {
    uint64_t seen = s->count;
    // Each pass waits up to kQuiet. The loop ends the first time a wait returns with the count
    // unchanged, normally a full kQuiet with no message.
    s->cv.wait_for(lock, kQuiet);
    if (s->count == seen) break;
  }
  // Measured to the last receipt, not to now, so the trailing quiet wait is excluded. For example,
  // 20000 messages with the last at 2.5 s gives 8000 per second.
  double seconds = std::chrono::duration<double>(s->last_at - start).count();
  return {s->count - before, seconds};
}

double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may contain spaces, so parsing starts after the last ')'. If
  // the file was unreadable the text is empty and -1 is returned.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // The text after ") " begins at field 3. Fields 14 and 15 are user and system time in clock
  // ticks. At 100 ticks per second, 250 ticks give 2500 ms.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t task_pid(const std::string& log, const std::string& task) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Finds the first line naming the task between "] " and a space, then reads the number after
    // the following "pid ". Returns -1 when no line matches.
    size_t at = line.find("] " + task + " ");
    if (at == std::string::npos) continue;
    at = line.find("pid ", at);
    if (at != std::string::npos) return std::stoi(line.substr(at + 4));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int qos = 1;
  // Options are read in pairs. A trailing option without a value is ignored, and an unknown option
  // is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    if (!strcmp(argv[i], "--qos")) qos = atoi(argv[i + 1]);
  }
  if (access(kBroker, X_OK) != 0) {
    printf("mqtt_bench: %s is missing (install mosquitto); nothing measured\n", kBroker);
    // Exit code 0, so a machine without mosquitto does not count as a failure.
    return 0;
  }
  char pattern[] = "/tmp/zqmqttbenchXXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern, app = dir + "/app";
  int port = mqtt_test::free_port();
  // For example, pid 1234567 gives user "b34567".
  std::string user = "b" + std::to_string(getpid() % 100000);
  mqtt_test::Broker broker(dir, port);
  if (!broker.start()) {
    fprintf(stderr, "mqtt_bench: the broker did not start on port %d\n", port);
    return 1;
  }
  std::ofstream(dir + "/app.toml")
      << "[application]\nname = \"mqbench\"\ndomain = \"bench\"\nuser = \"" << user << "\"\n"
      << "[tags]\nBENCH = { type = \"long\", dims = [" << kTags << "] }\n"
      << "MQ_STATUS = \"analog\"\nMQ_MSG = { type = \"message\", capacity = 160 }\n"
      << "[[task]]\nname = \"MQTT\"\nprogram = \"zq mqtt --config mqtt.toml\"\n"
      << "status = \"MQ_STATUS\"\nmessage = \"MQ_MSG\"\n";
  std::string build =
      std::string(ZQ_TOOL) + " ct build " + dir + "/app.toml --out " + app + " >/dev/null";
  if (system(build.c_str()) != 0) return 1;
  // Written into the directory that the build creates, so this must follow the build.
  std::ofstream(app + "/mqtt.toml")
      << "[mqtt]\nport = " << port << "\nqos = " << qos << "\n[[publish]]\ntags = [\"BENCH\"]\n";
  // zq run is limited to 600 s. It is stopped with SIGINT during teardown.
  pid_t run = spawn_logged({ZQ_TOOL, "run", "--app", app, "--for", "600"}, dir + "/run.log");

  setenv("ZQNAME", "mqbench", 1);
  setenv("ZQDOMAIN", "bench", 1);
  setenv("ZQUSER", user.c_str(), 1);
  int16_t id = -1;
  // Retries every 50 ms, up to 10 s, while zq run starts. The id stays negative if every attempt
  // fails.
  for (int i = 0; i < 200 && id < 0; ++i) {
    std::this_thread::sleep_for(50ms);
    id = zq_init("BENCH", "mqtt bench writer", "mqbench", "bench", user.c_str());
  }
  CtFile ct;
  std::vector<ObjectRecord> records;
  TagRef first{};
  if (id < 0 || object_table_open(&ct, app.c_str()) != 0) return 1;
  object_table_read_all(&ct, &records);
  ct_close(&ct);
  for (const ObjectRecord& r : records) {
    // BENCH's reference gives the type and index of its element 0.
    if (!strcmp(r.name, "BENCH")) first = r.tag;
  }
  mosquitto_lib_init();
  Subscriber sub;
  sub.m = mosquitto_new("bench-sub", true, &sub);
  mosquitto_message_callback_set(sub.m, on_message);
  mosquitto_subscribe_callback_set(sub.m, on_subscribe);
  // One subscriber receives both zq mqtt's tag topics and the baseline's base/ topics, so both
  // phases are counted the same way.
  mosquitto_connect(sub.m, "127.0.0.1", port, 30);
  mosquitto_subscribe(sub.m, nullptr, "zq/mqbench/tag/#", qos);
  mosquitto_subscribe(sub.m, nullptr, "base/#", qos);
  mosquitto_loop_start(sub.m);
  // zq mqtt connected (its status tag) and the subscription in place.
  TagRef status{};
  for (const ObjectRecord& r : records) {
    if (!strcmp(r.name, "MQ_STATUS")) status = r.tag;
  }
  // Polls MQ_STATUS for 1 and gives up after 200 polls (10 s), measuring anyway.
  for (int i = 0; i < 200; ++i) {
    int16_t s = 0;
    zq_read(id, &status, 1, &s);
    if (s == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);

  // 1. Throughput through zq mqtt.
  std::vector<TagRef> tags(kTags);
  for (int i = 0; i < kTags; ++i)
    tags[i] = TagRef{first.type, static_cast<uint16_t>(first.index + i)};
  // Counts from this point on only, so drain reports just this phase.
  uint64_t before = sub.count;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  int32_t value = 0;
  uint64_t written = 0;
  // Every element gets a fresh, ever-increasing value each round, so each write is a change. Later
  // phases continue from the same counter and never repeat a value.
  while (Clock::now() < until) {
    for (int i = 0; i < kTags; ++i) {
      ++value;
      zq_write(id, &tags[i], 1, &value);
    }
    written += kTags;
    std::this_thread::sleep_for(1ms);  // leave the broker and zq mqtt the CPU they need
  }
  auto [zq_count, zq_seconds] = drain(&sub, before, start);
  double zq_rate = zq_count / zq_seconds;

  // Baseline: the same payloads from a bare libmosquitto loop.
  mosquitto* pub = client("bench-pub", port, nullptr);
  std::vector<std::string> topics;
  for (int i = 0; i < kTags; ++i) topics.push_back("base/tag/BENCH[" + std::to_string(i) + "]");
  before = sub.count;
  start = Clock::now();
  MqttValue v;
  v.type = TAG_LONG;
  uint64_t sent = 0;
  // Publishes exactly as many messages as zq mqtt delivered, in the same rounds of up to kTags
  // with a 1 ms pause. Both rates therefore cover equal counts.
  while (sent < zq_count) {
    for (int i = 0; i < kTags && sent < zq_count; ++i, ++sent) {
      v.integer = ++value;
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      // Same formatter, current epoch milliseconds, and the same qos, published retained.
      std::string payload = mqtt_format_tag(v, now, true);
      mosquitto_publish(pub, nullptr, topics[i].c_str(), static_cast<int>(payload.size()),
                        payload.data(), qos, true);
    }
    std::this_thread::sleep_for(1ms);
  }
  auto [base_count, base_seconds] = drain(&sub, before, start);
  double base_rate = base_count / base_seconds;

  // 2. Latency, one change at a time.
  std::vector<double> latency;
  // Each sample writes element 0 with a new value and waits up to 2 s for a message carrying
  // exactly that value. Because values are unique, an older message cannot satisfy the wait.
  for (int i = 0; i < kLatencySamples; ++i) {
    int32_t next = ++value;
    auto t0 = Clock::now();
    zq_write(id, &tags[0], 1, &next);
    std::unique_lock<std::mutex> lock(sub.mu);
    if (sub.cv.wait_for(lock, 2s, [&] { return sub.last_value == next; }))
      latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Sorted so percentiles index directly: with 500 samples, p50 is element 250 and p99 is element
  // 495.
  std::sort(latency.begin(), latency.end());

  // 3. Idle CPU of zq mqtt.
  pid_t task = task_pid(dir + "/run.log", "MQTT");
  // Two readings kIdle apart, with no writes between them, give the task's idle CPU time as their
  // difference.
  double cpu0 = process_cpu_ms(task);
  std::this_thread::sleep_for(kIdle);
  double cpu1 = process_cpu_ms(task);

  printf("mqtt_bench: qos %d, %d tags, loopback mosquitto\n", qos, kTags);
  printf("  zq mqtt:  %llu changes written, %llu delivered in %.2f s: %.0f changes/s\n",
         static_cast<unsigned long long>(written), static_cast<unsigned long long>(zq_count),
         zq_seconds, zq_rate);
  printf("  baseline: %llu delivered in %.2f s: %.0f messages/s (bare libmosquitto loop)\n",
         static_cast<unsigned long long>(base_count), base_seconds, base_rate);
  // Above 1 means the bare loop delivered faster than zq mqtt.
  printf("  ratio baseline/zq mqtt: %.2f (target <= 1.5)\n", base_rate / zq_rate);
  if (!latency.empty()) {
    printf("  zq_write -> receipt: p50 %.0f us, p99 %.0f us (%zu samples)\n",
           latency[latency.size() / 2], latency[latency.size() * 99 / 100], latency.size());
  }
  printf("  idle CPU of zq mqtt (pid %d): %.1f ms over %.0f s\n", task, cpu1 - cpu0,
         std::chrono::duration<double>(kIdle).count());

  // Clients go first, then this writer leaves zq, then zq run is stopped and awaited before the
  // broker stops and the directory is removed.
  mosquitto_disconnect(pub);
  mosquitto_loop_stop(pub, false);
  mosquitto_destroy(pub);
  mosquitto_disconnect(sub.m);
  mosquitto_loop_stop(sub.m, false);
  mosquitto_destroy(sub.m);
  zq_exit(id);
  kill(run, SIGINT);
  waitpid(run, nullptr, 0);
  broker.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
