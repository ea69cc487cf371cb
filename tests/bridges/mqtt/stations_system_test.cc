// Two stations, each its own database and `zq run`, sharing nothing but
// Debian's mosquitto on a free loopback port: QUANTREL (-LS1) on station 1,
// the simulated PLC on station 2 (examples/stations), mailboxes carried by
// `zq mqtt` on both. Counts are taken on both sides: the sim's trace (what
// the provider took and answered) against station 1's bridge (what QUANTREL
// sent and received).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "bridges/mqtt/mqtt_wire.h"
#include "kernel/zqkernel.h"
#include "mosquitto_broker.h"
#include "providers/common/provider_protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mqtt_test::Broker;

constexpr const char* kOnline = "785";  // 0x311, the sim's ready state

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void replace(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

// The number before `what` on the "MQTT stations:" line of a run's output.
long long station_count(const std::string& out, const std::string& what) {
  size_t line = out.rfind("MQTT stations:");
  if (line == std::string::npos) return -1;
  size_t at = out.find(" " + what, line);
  size_t start = out.rfind(' ', at - 1);
  return std::stoll(out.substr(start + 1, at - start - 1));
}

class Stations : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {mqtt_test::kBroker, mqtt_test::kPub}) {
      if (access(tool, X_OK) != 0)
        GTEST_SKIP() << tool << " is missing: install mosquitto and mosquitto-clients";
    }
    char pattern[] = "/tmp/zqstationsXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    port_ = mqtt_test::free_port();
    ASSERT_GT(port_, 0);
    broker_ = std::make_unique<Broker>(dir_, port_);
    ASSERT_TRUE(broker_->start());
  }
  void TearDown() override {
    for (auto& run : runs_) stop(run.get());
    broker_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Builds station n from examples/stations under a name of its own;
  // `edit` changes its app.toml and sim.toml texts first.
  void build(int n, const std::function<void(std::string*, std::string*)>& edit = nullptr) {
    std::string src = std::string(ZQ_SOURCE_DIR) + "/examples/stations/station" + std::to_string(n);
    std::string app = read_file(src + "/app.toml");
    std::string sim = n == 2 ? read_file(src + "/sim.toml") : "";
    std::string name = "st" + std::to_string(n) + "p" + std::to_string(getpid());
    replace(&app, "name = \"st" + std::to_string(n) + "\"", "name = \"" + name + "\"");
    // The tests count continuous reads: unpaced, so that a few seconds hold many.
    if (n == 2) replace(&sim, "scan_ms = 250", "scan_ms = 0");
    if (edit) edit(&app, &sim);
    std::string dir = dir_ + "/st" + std::to_string(n);
    std::ofstream(dir_ + "/app" + std::to_string(n) + ".toml") << app;
    ProcessResult r = run_process(
        {ZQ_TOOL, "ct", "build", dir_ + "/app" + std::to_string(n) + ".toml", "--out", dir});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string mqtt = read_file(src + "/mqtt.toml");
    replace(&mqtt, "port = 1883", "port = " + std::to_string(port_));
    std::ofstream(dir + "/mqtt.toml") << mqtt;
    if (n == 2) std::ofstream(dir + "/sim.toml") << sim;
    app_[n] = dir;
  }
  void start() {
    for (int n : {1, 2}) {
      runs_.push_back(std::make_unique<Process>(std::vector<std::string>{
          ZQ_TOOL, "run", "--app", app_[n], "--for", "150", "--bin", ZQ_QUANTREL_DIR}));
    }
  }
  // Stops both runs; their whole output.
  void stop_all() {
    for (int n : {1, 2}) {
      out_[n] = stop(runs_[static_cast<size_t>(n - 1)].get());
      EXPECT_NE(out_[n].find("every task stopped cleanly"), std::string::npos) << out_[n];
      for (const char* fault : {"runtime error", "Sanitizer"})
        EXPECT_EQ(out_[n].find(fault), std::string::npos) << out_[n];
    }
    runs_.clear();
  }
  static std::string stop(Process* run) {
    run->signal(SIGINT);
    ProcessResult r = run->wait(30);
    return r.out + r.err;
  }

  // The counts of both sides, for the record.
  void report(long long requests, long long answers) {
    printf(
        "station 2's PLC took %lld requests and answered %lld; station 1 forwarded %lld and "
        "received %lld (%lld sent again, %lld duplicates dropped)\n",
        requests, answers, station_count(out_[1], "forwarded"), station_count(out_[1], "received"),
        station_count(out_[1], "sent again"), station_count(out_[1], "duplicate(s)"));
  }

  std::string get(int n, const std::string& name) {
    ProcessResult r = run_process({ZQ_TOOL, "tag", "--app", app_[n], "get", name}, 20);
    std::string prefix = name + " = ";
    if (r.exit_code != 0 || r.out.rfind(prefix, 0) != 0) return "";
    return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  }
  long long get_int(int n, const std::string& name) {
    std::string v = get(n, name);
    return v.empty() || v[0] == '"' ? -1 : std::stoll(v);
  }
  void set(int n, const std::string& assignment) {
    ProcessResult r = run_process({ZQ_TOOL, "tag", "--app", app_[n], "set", assignment}, 20);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      pause(50ms);
    }
    return false;
  }
  // Sleeps while reading the runs' output, so that a busy trace never
  // blocks a task on a full pipe.
  void pause(std::chrono::milliseconds how_long) {
    auto until = std::chrono::steady_clock::now() + how_long;
    do {
      for (auto& run : runs_) run->out_so_far();
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
  }
  bool wait_tag(int n, const std::string& name, const std::string& value) {
    return wait_for([&] { return get(n, name) == value; });
  }
  // LIVE_COUNTER on station 1 moves on: continuous reads come through.
  bool live_moves() {
    long long before = get_int(1, "LIVE_COUNTER");
    return wait_for([&] { return get_int(1, "LIVE_COUNTER") > before + 2; });
  }
  pid_t task_pid(int n, const std::string& task) {
    std::string out = runs_[static_cast<size_t>(n - 1)]->out_so_far();
    size_t at = out.rfind("] " + task + " ");
    if (at == std::string::npos) return -1;
    at = out.find("pid ", at);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 4));
  }
  // Both stations with the sim tracing and no unsolicited data, so that the
  // traffic stops once LIVE is inhibited.
  void build_counted() {
    build(1);
    build(2, [](std::string* app, std::string* sim) {
      replace(app, "zq sim --config sim.toml", "zq sim --config sim.toml --trace");
      replace(sim, "unsolicited_ms = 300", "unsolicited_ms = 3600000");
    });
  }
  // Inhibits LIVE, lets what is under way arrive and stops both stations.
  void settle_and_stop() {
    set(1, "LIVE_INHIBIT=1");
    pause(2s);
    EXPECT_EQ(get(1, "LIVE_STATUS"), "0");
    stop_all();
  }

  // Attaches to station n's database and writes messages into the mailbox
  // until it is full; how many.
  int fill_mailbox(int n, const std::string& mailbox) {
    PvResolver resolve = pv_object_table_resolver(app_[n]);
    if (!resolve(mailbox, &filled_)) return -1;
    std::string name = "st" + std::to_string(n) + "p" + std::to_string(getpid());
    filler_ = zq_init("FILL", "test", name.c_str(), "plant", "stations");
    if (filler_ < 0) return -1;
    uint8_t data[kFillerBytes] = {};
    MbxMessage m{};
    m.data = data;
    m.length = sizeof data;
    int count = 0;
    while (count < kMaxFillers && zq_write_mbx(filler_, filler_, filled_, &m) == 0) ++count;
    return zq_errno(filler_) == ZQ_EMBXFULL ? count : -1;
  }
  // Takes the fillers out again, leaving the bridge's messages where they are.
  void empty_mailbox(int fillers) {
    int index = 0, number = 0;
    MbxMessage d{};
    while (fillers > 0 && zq_peek_mbx(filler_, filled_, &d, index, 1, &number) == 0 &&
           number == 1) {
      if (d.sender != filler_) {
        ++index;
        continue;
      }
      MbxMessage m{};
      ASSERT_EQ(zq_read_mbx(filler_, filler_, filled_, &m, index), 0);
      --fillers;
    }
    EXPECT_EQ(fillers, 0);
    zq_exit(filler_);
    filler_ = -1;
  }

  static constexpr int kMaxFillers = 100000;
  static constexpr size_t kFillerBytes = 8;
  int filler_ = -1;
  TagRef filled_{};
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::map<int, std::string> app_, out_;
  std::vector<std::unique_ptr<Process>> runs_;
};

TEST_F(Stations, ReadsWritesAndUnsolicitedDataCrossTheBrokerAndAFullMailboxMakesThemWait) {
  build(1);
  build(2);
  start();
  ASSERT_TRUE(wait_tag(1, "LIVE_STATE", kOnline)) << runs_[0]->out_so_far();
  EXPECT_TRUE(live_moves());
  // Triggered read: the sim's initial tank levels.
  set(1, "TANK_READ=1");
  EXPECT_TRUE(wait_tag(1, "TANK_LEVEL[3]", "780"));
  EXPECT_EQ(get(1, "TANK_STATUS"), "0");
  // Block write, then read back over what was changed locally.
  set(1, "RCP_SPEED=7");
  set(1, "RCP_TIME=99");
  set(1, "RCP_WRITE=1");
  ASSERT_TRUE(wait_tag(1, "RCP_WREADY", "1"));
  set(1, "RCP_SPEED=0");
  set(1, "RCP_READ=1");
  EXPECT_TRUE(wait_tag(1, "RCP_SPEED", "7"));
  EXPECT_EQ(get(1, "RCP_TIME"), "99");
  // Write on change, and the PLC's refusal of its write-protected address.
  set(1, "SP_VALVE=42");
  set(1, "SP_READ=1");
  EXPECT_TRUE(wait_tag(1, "SP_VALVE_DEV", "42"));
  set(1, "SP_LIMIT=5");
  EXPECT_TRUE(wait_tag(1, "SP_STATUS", "1002"));
  // Unsolicited data keeps arriving.
  long long events = get_int(1, "EV_COUNT");
  EXPECT_TRUE(wait_for([&] { return get_int(1, "EV_COUNT") > events + 2; }));

  // Station 2's PLC1_MBX full (the PLC stopped, the rest filled here): a
  // request waits, told in station 2's message tag, and is answered once
  // there is room.
  pid_t sim = task_pid(2, "PLC1");
  ASSERT_GT(sim, 0);
  kill(sim, SIGSTOP);
  int fillers = fill_mailbox(2, "PLC1_MBX");
  ASSERT_GT(fillers, 0);
  set(1, "TANK_LEVEL[3]=0");
  set(1, "TANK_READ=0");  // a read is asked for by a change to 1
  set(1, "TANK_READ=1");
  EXPECT_TRUE(wait_for([&] {
    return get(2, "MQ_MSG").find("PLC1_MBX is full") != std::string::npos;
  })) << get(2, "MQ_MSG");
  EXPECT_EQ(get(1, "TANK_LEVEL[3]"), "0");
  empty_mailbox(fillers);
  kill(sim, SIGCONT);
  EXPECT_TRUE(wait_tag(2, "MQ_MSG", "\"PLC1_MBX has room again\""));
  EXPECT_TRUE(wait_tag(1, "TANK_LEVEL[3]", "780"))
      << runs_[0]->out_so_far() << runs_[1]->out_so_far();
  EXPECT_TRUE(live_moves());
  stop_all();
  EXPECT_EQ(station_count(out_[1], "malformed"), 0) << out_[1];
  EXPECT_EQ(station_count(out_[2], "malformed"), 0) << out_[2];
}

TEST_F(Stations, BrokerRestartMidContinuousReadAnswersEveryRequestExactlyOnce) {
  build_counted();
  start();
  ASSERT_TRUE(wait_tag(1, "LIVE_STATE", kOnline)) << runs_[0]->out_so_far();
  ASSERT_TRUE(live_moves());
  broker_->stop();
  pause(2s);
  ASSERT_TRUE(broker_->start());
  EXPECT_TRUE(live_moves()) << runs_[0]->out_so_far();
  settle_and_stop();
  // Station 1's bridge is the only reader of PLC1_MBX and the only writer of
  // QTL_MBX: what it forwarded QUANTREL sent, what it received QUANTREL got.
  long long requests = static_cast<long long>(count_of(out_[2], "PLC1 < "));
  long long answers = static_cast<long long>(count_of(out_[2], "PLC1 > "));
  EXPECT_GT(count_of(out_[2], "PLC1 < read"), 10u);
  report(requests, answers);
  EXPECT_EQ(station_count(out_[1], "forwarded"), requests) << out_[1];
  EXPECT_EQ(station_count(out_[1], "received"), answers) << out_[1];
  EXPECT_EQ(answers, requests) << "every request answered";
  EXPECT_EQ(count_of(out_[2], "NOT SENT"), 0u);
}

TEST_F(Stations, KilledBridgeOfStation2LosesNothingAndItsReturnRequeries) {
  build_counted();
  start();
  ASSERT_TRUE(wait_tag(1, "LIVE_STATE", kOnline)) << runs_[0]->out_so_far();
  ASSERT_TRUE(live_moves());
  size_t queries = count_of(runs_[1]->out_so_far(), "PLC1 < query");
  pid_t bridge = task_pid(2, "MQTT");
  ASSERT_GT(bridge, 0);
  kill(bridge, SIGKILL);
  // Offline: the mirrored states drop to 0; zq run restarts the bridge, the
  // states return and QUANTREL queries every data source again.
  EXPECT_TRUE(wait_tag(1, "LIVE_STATE", "0"));
  EXPECT_TRUE(wait_tag(1, "LIVE_STATE", kOnline));
  EXPECT_TRUE(wait_for([&] {
    return count_of(runs_[1]->out_so_far(), "PLC1 < query") >= queries + 5;
  })) << runs_[1]->out_so_far();
  EXPECT_TRUE(live_moves());
  settle_and_stop();
  long long requests = static_cast<long long>(count_of(out_[2], "PLC1 < "));
  long long answers = static_cast<long long>(count_of(out_[2], "PLC1 > "));
  report(requests, answers);
  long long extra_request = requests - station_count(out_[1], "forwarded");
  long long extra_answer = station_count(out_[1], "received") - answers;
  // Nothing lost; at most the one duplicate a bridge killed between a
  // message's write and its acknowledgement can give.
  EXPECT_GE(extra_request, 0) << out_[1] << out_[2];
  EXPECT_GE(extra_answer, 0) << out_[1] << out_[2];
  EXPECT_LE(extra_request + extra_answer, 1) << out_[1] << out_[2];
  EXPECT_EQ(answers, requests) << "every request answered";
}

// The forwarded message's bytes: a round trip keeps every field; anything
// cut, padded or of another version is refused with a reason.
TEST(StationWire, RoundTripsAndRefusesMalformedBytes) {
  MqttWireMessage m;
  m.origin = "zq/st1/ack/PLC1_MBX";
  m.start = 0x0102030405060708ull;
  m.sequence = 9;
  m.base = 7;
  m.control = 0x0102;  // read request from station 1
  m.station = 1;
  m.key_type = 1;
  m.key_index = 300;
  m.data = {3, 0, 4, 0, 0, 0, 0, 0xC};
  std::string bytes;
  ASSERT_TRUE(mqtt_wire_encode(m, &bytes));
  EXPECT_EQ(static_cast<uint8_t>(bytes[2 + m.origin.size()]), 0x08) << "little-endian start";
  MqttWireMessage back;
  std::string why;
  ASSERT_TRUE(mqtt_wire_decode(bytes, &back, &why)) << why;
  auto fields = [](const MqttWireMessage& w) {
    return std::tie(w.origin, w.start, w.sequence, w.base, w.control, w.station, w.key_type,
                    w.key_index, w.data);
  };
  EXPECT_TRUE(fields(back) == fields(m));
  std::string wrong_version = bytes, base_after = bytes;
  wrong_version[0] = 2;
  base_after[2 + m.origin.size() + 16] = 10;  // base beyond the sequence number
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {wrong_version, "version"},
      {bytes.substr(0, 5), "truncated origin"},
      {bytes.substr(0, bytes.size() - m.data.size() - 1), "truncated descriptor"},
      {bytes.substr(0, bytes.size() - 1), "data length"},
      {bytes + "x", "data length"},
      {base_after, "out of order"},
  };
  for (const Case& c : cases) {
    why.clear();
    EXPECT_FALSE(mqtt_wire_decode(c.bytes, &back, &why)) << c.why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  MqttWireAck ack;
  ASSERT_TRUE(mqtt_wire_decode_ack(mqtt_wire_encode_ack({5, 6}), &ack, &why));
  EXPECT_EQ(ack.start, 5u);
  EXPECT_EQ(ack.sequence, 6u);
  EXPECT_FALSE(mqtt_wire_decode_ack(mqtt_wire_encode_ack({5, 6}) + "x", &ack, &why));
}

}  // namespace
