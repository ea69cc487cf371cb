// Stations benchmark, against Debian's mosquitto on a free loopback port:
//
//   1. cycle: one data source read continuously by QUANTREL (-LS1) on
//      station 1 from zq sim on station 2, each station its own database and
//      zq run, its requests and answers carried by both zq mqtt tasks and the
//      broker. Baseline: a bare libmosquitto request/reply round trip over
//      the same broker (QoS 1, payloads of the same size), in the same run.
//      Both as time per cycle, and the ratio (target <= 1.3);
//   2. throughput: 100 data sources reading at once through the bridges,
//      in tags per second (answers x tags per source).
// Answers are counted by a subscriber to station 1's mailbox topic, so the
// stations run untouched.
//
//   stations_bench [--seconds S]
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/bridges/mqtt/mosquitto_broker.h"  // the tests' broker helper

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kManySources = 100;
constexpr int kLongsPerSource = 10;  // tags per data source
constexpr auto kWarmUp = 1500ms;
constexpr int kRounds = 6;
constexpr auto kSettle = 100ms;  // after an inhibit is set or released
constexpr int kQos = 1;
constexpr size_t kRequestBytes = 70;  // a forwarded read request on the wire, about
constexpr size_t kAnswerBytes = 100;  // and its answer with 10 longs

// Station 1: QUANTREL with `sources` continuous reads; station 2: the sim.
void write_stations(const std::string& dir, int sources, int port, const std::string& tag) {
  std::string s1 = "[application]\nname = \"" + tag + "a\"\ndomain = \"bench\"\nuser = \"st\"\n" +
                   "[tags]\nQTL_MBX = \"mailbox\"\nPLC1_MBX = \"mailbox\"\n" +
                   "QTL_STATUS = \"long\"\nQTL_MSG = { type = \"message\", capacity = 160 }\n";
  std::string s2 = "[application]\nname = \"" + tag + "b\"\ndomain = \"bench\"\nuser = \"st\"\n" +
                   "[tags]\nQTL_MBX = \"mailbox\"\nPLC1_MBX = \"mailbox\"\n";
  std::string sources1, sim;
  for (int i = 0; i < sources; ++i) {
    std::string n = "D" + std::to_string(i);
    s1 += n + " = \"digital\"\n" + n + "_INH = \"digital\"\n" + n + "_STATUS = \"analog\"\n" + n +
          "_RDY = \"digital\"\n" + n + "_STATE = \"analog\"\n" + n +
          "_V = { type = \"long\", dims = [" + std::to_string(kLongsPerSource) + "] }\n";
    s2 += n + "_STATE = \"analog\"\n";
    sources1 += "[[quantrel.provider.source]]\nname = \"" + n +
                "\"\nread_enabled = true\nread_inhibit = \"" + n + "_INH\"\nstatus = \"" + n +
                "_STATUS\"\nread_ready = \"" + n + "_RDY\"\nstate = \"" + n +
                "_STATE\"\nconversions = [{ tag = \"" + n +
                "_V[0]\", address = 0, count = " + std::to_string(kLongsPerSource) +
                ", type = \"DT_LONG\" }]\n";
    sim += "[[source]]\nname = \"" + n + "\"\ncount = " + std::to_string(2 * kLongsPerSource) +
           "\nunit_size = 2\nstate_tag = \"" + n + "_STATE\"\n";
  }
  s1 +=
      "[[task]]\nname = \"QUANTREL\"\nprogram = \"quantrel\"\narguments = \"-LS1\"\n"
      "status = \"QTL_STATUS\"\nmessage = \"QTL_MSG\"\n"
      "[[task]]\nname = \"MQTT\"\nprogram = \"zq mqtt --config mqtt.toml\"\n"
      "[quantrel]\nmailbox = \"QTL_MBX\"\n[[quantrel.provider]]\nmailbox = \"PLC1_MBX\"\n" +
      sources1;
  s2 +=
      "[[task]]\nname = \"PLC1\"\nprogram = \"zq sim --config sim.toml\"\n"
      "[[task]]\nname = \"MQTT\"\nprogram = \"zq mqtt --config mqtt.toml\"\n";
  std::ofstream(dir + "/st1.toml") << s1;
  std::ofstream(dir + "/st2.toml") << s2;
  for (const char* st : {"st1", "st2"}) {
    std::string build = std::string(ZQ_TOOL) + " ct build " + dir + "/" + st + ".toml --out " +
                        dir + "/" + st + " >/dev/null";
    if (system(build.c_str()) != 0) exit(1);
  }
  std::string p = std::to_string(port);
  std::ofstream(dir + "/st1/mqtt.toml")
      << "[mqtt]\nport = " << p << "\nprefix = \"" << tag << "/st1\"\naccept = [\"QTL_MBX\"]\n"
      << "[[forward]]\nmailbox = \"PLC1_MBX\"\nto = \"" << tag << "/st2\"\n"
      << "[[mirror]]\nfrom = \"" << tag << "/st2\"\ntags = [\"*_STATE\"]\n";
  std::ofstream(dir + "/st2/mqtt.toml")
      << "[mqtt]\nport = " << p << "\nprefix = \"" << tag << "/st2\"\naccept = [\"PLC1_MBX\"]\n"
      << "[[forward]]\nmailbox = \"QTL_MBX\"\nto = \"" << tag << "/st1\"\n"
      << "[[publish]]\ntags = [\"*_STATE\"]\n";
  std::ofstream(dir + "/st2/sim.toml")
      << "[sim]\ntask = \"PLC1\"\nmailbox = \"PLC1_MBX\"\nquantrel_mailbox = \"QTL_MBX\"\n"
      << "station = 2\nquantrel_station = 1\ntick_ms = 100\n"
      << sim;
}

// Counts the messages on one topic.
struct Counter {
  std::atomic<uint64_t> count{0};
};

void on_count(mosquitto*, void* user, const mosquitto_message*) {
  ++static_cast<Counter*>(user)->count;
}

mosquitto* connect_client(const std::string& id, int port, void* user) {
  mosquitto* m = mosquitto_new(id.c_str(), true, user);
  if (!m) return nullptr;
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return nullptr;
  return m;
}

// Both stations running, and a subscriber counting the answers that reach
// station 1.
struct Stations {
  std::string dir;
  pid_t runs[2] = {-1, -1};
  Counter answers;
  mosquitto* sub = nullptr;
};

bool start_stations(Stations* st, int sources, int port, const std::string& tag) {
  write_stations(st->dir, sources, port, tag);
  st->sub = connect_client(tag + "-count", port, &st->answers);
  if (!st->sub) return false;
  mosquitto_message_callback_set(st->sub, on_count);
  std::string topic = tag + "/st1/mbx/QTL_MBX";
  mosquitto_subscribe(st->sub, nullptr, topic.c_str(), 0);
  mosquitto_loop_start(st->sub);
  int n = 0;
  for (const char* name : {"st2", "st1"}) {
    st->runs[n++] = spawn_logged(
        {ZQ_TOOL, "run", "--app", st->dir + "/" + name, "--for", "600", "--bin", ZQ_BIN_DIR},
        st->dir + "/" + name + ".log");
  }
  std::this_thread::sleep_for(kWarmUp);
  return true;
}

void stop_stations(Stations* st) {
  for (pid_t run : st->runs) {
    if (run <= 0) continue;
    kill(run, SIGINT);
    waitpid(run, nullptr, 0);
  }
  if (!st->sub) return;
  mosquitto_disconnect(st->sub);
  mosquitto_loop_stop(st->sub, false);
  mosquitto_destroy(st->sub);
}

// Answers per second reaching station 1 over `window`.
double answers_rate(Stations* st, std::chrono::duration<double> window) {
  uint64_t before = st->answers.count;
  auto start = Clock::now();
  std::this_thread::sleep_for(window);
  uint64_t counted = st->answers.count - before;
  return static_cast<double>(counted) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets a tag of station 1 (zq tag).
void set_tag(const Stations& st, const std::string& assignment) {
  std::string cmd =
      std::string(ZQ_TOOL) + " tag --app " + st.dir + "/st1 set " + assignment + " >/dev/null";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "stations_bench: %s failed\n", cmd.c_str());
}

// The bare round trip: a requester publishes, a replier answers, the
// requester waits for the answer before the next request.
struct RoundTrip {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t replies = 0;
  mosquitto* replier = nullptr;
  std::string reply_topic;
};

void on_request(mosquitto*, void* user, const mosquitto_message*) {
  auto* rt = static_cast<RoundTrip*>(user);
  std::string reply(kAnswerBytes, 'a');
  mosquitto_publish(rt->replier, nullptr, rt->reply_topic.c_str(), static_cast<int>(reply.size()),
                    reply.data(), kQos, false);
}

void on_reply(mosquitto*, void* user, const mosquitto_message*) {
  auto* rt = static_cast<RoundTrip*>(user);
  std::lock_guard<std::mutex> lock(rt->mu);
  ++rt->replies;
  rt->cv.notify_all();
}

struct Bare {
  RoundTrip rt;
  mosquitto* requester = nullptr;
  std::string request = std::string(kRequestBytes, 'r');
};

bool start_bare(Bare* b, int port) {
  b->rt.reply_topic = "bare/reply";
  b->rt.replier = connect_client("bare-replier", port, &b->rt);
  b->requester = connect_client("bare-requester", port, &b->rt);
  if (!b->rt.replier || !b->requester) return false;
  mosquitto_message_callback_set(b->rt.replier, on_request);
  mosquitto_message_callback_set(b->requester, on_reply);
  mosquitto_subscribe(b->rt.replier, nullptr, "bare/request", kQos);
  mosquitto_subscribe(b->requester, nullptr, "bare/reply", kQos);
  mosquitto_loop_start(b->rt.replier);
  mosquitto_loop_start(b->requester);
  std::this_thread::sleep_for(300ms);  // both subscriptions in place
  return true;
}

// Round trips per second over `window`.
double bare_rate(Bare* b, std::chrono::duration<double> window) {
  RoundTrip& rt = b->rt;
  uint64_t done = 0;
  auto start = Clock::now();
  while (Clock::now() < start + window) {
    std::unique_lock<std::mutex> lock(rt.mu);
    uint64_t want = rt.replies + 1;
    lock.unlock();
    mosquitto_publish(b->requester, nullptr, "bare/request", static_cast<int>(b->request.size()),
                      b->request.data(), kQos, false);
    lock.lock();
    if (!rt.cv.wait_for(lock, 2s, [&] { return rt.replies >= want; })) break;
    ++done;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

void stop_bare(Bare* b) {
  for (mosquitto* m : {b->rt.replier, b->requester}) {
    if (!m) continue;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;  // of each kind
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
  }
  if (access(mqtt_test::kBroker, X_OK) != 0) {
    printf("stations_bench: %s is missing (install mosquitto); nothing measured\n",
           mqtt_test::kBroker);
    return 0;
  }
  char pattern[] = "/tmp/zqstationsbenchXXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  int port = mqtt_test::free_port();
  mqtt_test::Broker broker(dir, port);
  if (!broker.start()) {
    printf("stations_bench: the broker did not start\n");
    return 1;
  }
  mosquitto_lib_init();
  std::string tag = "sb" + std::to_string(getpid());
  fs::create_directories(dir + "/one");
  fs::create_directories(dir + "/many");
  // 1. Windows of the bridged cycle and of the bare round trip in turn (the
  // data source inhibited meanwhile), so that both see the same machine;
  // the best window of each counts.
  Stations one;
  one.dir = dir + "/one";
  Bare bare;
  double best_cycle = 0, best_bare = 0;
  auto window = std::chrono::duration<double>(seconds / kRounds);
  if (start_stations(&one, 1, port, tag + "o") && start_bare(&bare, port)) {
    for (int round = 0; round < kRounds; ++round) {
      set_tag(one, "D0_INH=0");
      std::this_thread::sleep_for(kSettle);
      best_cycle = std::max(best_cycle, answers_rate(&one, window));
      set_tag(one, "D0_INH=1");
      std::this_thread::sleep_for(kSettle);
      best_bare = std::max(best_bare, bare_rate(&bare, window));
    }
  }
  stop_bare(&bare);
  stop_stations(&one);
  // 2. Many data sources at once.
  Stations many;
  many.dir = dir + "/many";
  double many_rate = 0;
  if (start_stations(&many, kManySources, port, tag + "m"))
    many_rate = answers_rate(&many, std::chrono::duration<double>(seconds));
  stop_stations(&many);
  mosquitto_lib_cleanup();

  printf("stations_bench: loopback mosquitto, QoS %d, two stations (two databases, two zq run)\n",
         kQos);
  printf("  best of %d windows of %.2f s each, taken in turn:\n", kRounds, window.count());
  printf("  continuous read of 1 data source through both zq mqtt: %.0f cycles/s, %.1f us/cycle\n",
         best_cycle, best_cycle > 0 ? 1e6 / best_cycle : 0);
  printf("  bare libmosquitto request/reply round trip:           %.0f /s, %.1f us/round trip\n",
         best_bare, best_bare > 0 ? 1e6 / best_bare : 0);
  printf("  ratio cycle / round trip: %.2f (target <= 1.3)\n",
         best_cycle > 0 ? best_bare / best_cycle : 0);
  printf("  %d data sources reading at once: %.0f answers/s, %.0f tags/s (%d tags each)\n",
         kManySources, many_rate, many_rate * kLongsPerSource, kLongsPerSource);
  broker.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
