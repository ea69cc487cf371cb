// zq mqtt against a broker no one here wrote: the demo application with an
// MQTT task, run by zq run (QUANTREL, zq sim as the device, zq mqtt), Debian's
// mosquitto on a free loopback port, mosquitto_sub and mosquitto_pub as the
// plant's client, zq tag as the operator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridges/mqtt/mqtt_config.h"
#include "mosquitto_broker.h"
#include "run_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr const char* kPub = "/usr/bin/mosquitto_pub";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";
constexpr const char* kUser = "plant";
constexpr const char* kPassword = "s3cret";

// Reads a whole file into a string. A missing file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How the broker and the task log in.
struct Security {
  // The broker uses only `tls` and `password`. `task_password` and `protocol` go into the task's
  // configuration alone, so a case can give the task a wrong password against a correct broker.
  bool tls = false;
  bool password = false;
  std::string task_password = kPassword;  // what zq mqtt sends
  std::string protocol = "3.1.1";
};

// Each test gets its own temporary directory, loopback port and application built from the demo.
// The tests start the broker and `zq run` in the order they need. TearDown stops the manager first
// and checks that it ended cleanly without a runtime error.
class MqttChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when a tool is missing.
    for (const char* tool : {kBroker, kSub, kPub, kPasswd}) {
      if (access(tool, X_OK) != 0)
        GTEST_SKIP() << tool << " is missing: install mosquitto and mosquitto-clients";
    }
    char pattern[] = "/tmp/zqmqttXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    port_ = mqtt_test::free_port();
    ASSERT_GT(port_, 0);
    // The application name is the process id plus the test name, cut to 31 characters. The tests
    // expect every topic under zq/ followed by that name, so parallel runs do not see each other's
    // topics.
    name_ = "q" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name_ = name_.substr(0, 31);
    prefix_ = "zq/" + name_;
    app_ = dir_ + "/app";
    std::string app = read_file(std::string(ZQ_SOURCE_DIR) + "/examples/demo/app.toml");
    size_t at = app.find("name = \"demo\"");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of `name = "demo"`.
    app.replace(at, 13, "name = \"" + name_ + "\"");
    at = app.find("\n[tags]\n");
    ASSERT_NE(at, std::string::npos);
    // 8 is the length of "\n[tags]\n", so the two new tags go right after the section header. They
    // are the task's status and message tags.
    app.insert(at + 8, "MQ_STATUS = \"analog\"\nMQ_MSG = { type = \"message\", capacity = 160 }\n");
    app +=
        "\n[[task]]\nname = \"MQTT\"\nprogram = \"zq mqtt --config mqtt.toml\"\n"
        "description = \"MQTT client\"\nstatus = \"MQ_STATUS\"\nmessage = \"MQ_MSG\"\n";
    std::ofstream(dir_ + "/app.toml") << app;
    // Builds the application into `app_`, which every later `zq run` and `zq tag` call uses.
    ProcessResult r = run_process({ZQ_TOOL, "ct", "build", dir_ + "/app.toml", "--out", app_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    fs::copy_file(std::string(ZQ_SOURCE_DIR) + "/examples/demo/sim.toml", app_ + "/sim.toml");
  }

  void TearDown() override {
    if (manager_) {
      manager_->signal(SIGINT);
      ProcessResult m = manager_->wait(30);
      // Turned off by a test that kills a task, since that task cannot stop cleanly.
      if (expect_clean_stop_) {
        EXPECT_NE(m.out.find("every task stopped cleanly"), std::string::npos) << m.out << m.err;
      }
      EXPECT_EQ(m.err.find("runtime error"), std::string::npos) << m.err;
    }
    subs_.clear();
    stop_broker();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The broker with a generated configuration; TLS with a certificate made
  // here, a password file made by mosquitto_passwd.
  void start_broker(const Security& s) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\npersistence false\n";
    if (getuid() == 0) conf << "user root\n";
    if (s.tls) {
      conf << "certfile " << dir_ << "/cert.pem\nkeyfile " << dir_ << "/key.pem\n";
      // Makes a self-signed certificate whose subject alternative name is IP 127.0.0.1. The same
      // file then serves as the clients' CA file, so clients can verify a connection made by IP
      // address.
      ProcessResult r =
          run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                       "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    if (s.password) {
      // Creates the password file with the single user in batch mode.
      ProcessResult r = run_process({kPasswd, "-b", "-c", dir_ + "/passwd", kUser, kPassword});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      conf << "allow_anonymous false\npassword_file " << dir_ << "/passwd\n";
    } else {
      conf << "allow_anonymous true\n";
    }
    conf.close();
    broker_ = std::make_unique<Process>(
        std::vector<std::string>{kBroker, "-c", dir_ + "/mosquitto.conf"});
    // Ready when a client gets through.
    for (int i = 0; i < 100; ++i) {
      // Polls up to 100 times, 50 ms apart, by publishing a probe with the same login the tests
      // use. The broker counts as ready only once it accepts that login.
      if (run_process(with_login(s, {kPub, "-t", "probe", "-m", "1"}), 10).exit_code == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the broker did not start: " << broker_->out_so_far();
  }
  void stop_broker() {
    if (!broker_) return;
    broker_->signal(SIGTERM);
    broker_->wait(10);
    broker_.reset();
  }

  // Adds the loopback host and port to the client arguments, then the CA file and user credentials
  // when the given security asks for them.
  std::vector<std::string> with_login(const Security& s, std::vector<std::string> argv) {
    for (const std::string& a :
         std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_)})
      argv.push_back(a);
    if (s.tls) {
      argv.push_back("--cafile");
      argv.push_back(dir_ + "/cert.pem");
    }
    if (s.password) {
      for (const char* a : {"-u", kUser, "-P", kPassword}) argv.push_back(a);
    }
    return argv;
  }

  // zq run with the test's zq mqtt configuration.
  void start_run(const Security& s = {}) {
    // The task reads its password from this file, so a test can hand it a wrong one.
    std::ofstream(dir_ + "/secret") << s.task_password << "\n";
    std::string login;
    if (s.password) login = "username = \"plant\"\npassword_file = \"" + dir_ + "/secret\"\n";
    std::string tls = s.tls ? "[mqtt.tls]\nca_file = \"" + dir_ + "/cert.pem\"\n" : "";
    // Reconnects are retried at 1 s, then 2 s. The publish groups are: the tank tags with
    // TANK_STATUS as their quality tag, RCP_RATIO with a 0.5 deadband, RCP_TIME paced to one
    // publish per 3000 ms, and a wildcard group for set points, RCP_SPEED and the task's own tags.
    std::ofstream(app_ + "/mqtt.toml")
        << "[mqtt]\nport = " << port_ << "\nprotocol = \"" << s.protocol
        << "\"\nretry_min_s = 1\nretry_max_s = 2\n"
        << login << "writable = [\"SP_VALVE\", \"SP_LIMIT\", \"RCP_SPEED\"]\n"
        << tls
        << "\n[[publish]]\ntags = [\"TANK_LEVEL\", \"TANK_TEMP\"]\nstatus = \"TANK_STATUS\"\n"
        << "\n[[publish]]\ntags = [\"RCP_RATIO\"]\ndeadband = 0.5\n"
        << "\n[[publish]]\ntags = [\"RCP_TIME\"]\nmin_interval_ms = 3000\n"
        << "\n[[publish]]\ntags = [\"SP_*\", \"RCP_SPEED\", \"MQ_*\"]\n";
    manager_ = std::make_unique<Process>(std::vector<std::string>{
        ZQ_TOOL, "run", "--app", app_, "--for", "120", "--bin", ZQ_QUANTREL_DIR});
  }

  // A subscriber to everything under the prefix; its lines are "topic payload".
  Process* subscribe(const Security& s = {}) {
    // With -v each output line is the topic, a space, then the payload. The process is kept in
    // `subs_` and lives until TearDown.
    subs_.push_back(std::make_unique<Process>(with_login(s, {kSub, "-v", "-t", prefix_ + "/#"})));
    return subs_.back().get();
  }
  // Polls the accumulated output every 20 ms until `text` appears or `limit` passes.
  bool wait_output(Process* p, const std::string& text, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (p->out_so_far().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A line after `from` of the prefix's topic `topic` ending in `tail`.
  bool wait_line(Process* p, const std::string& topic, const std::string& tail, size_t from) {
    // Polls 750 times at 20 ms, about 15 s. Every occurrence of the topic at or after `from` is
    // checked for whether its own line ends in `tail`. The size guard keeps `end - tail.size()`
    // from wrapping.
    for (int i = 0; i < 750; ++i) {
      const std::string& out = p->out_so_far();
      for (size_t at = out.find(prefix_ + topic, from); at != std::string::npos;
           at = out.find(prefix_ + topic, at + 1)) {
        size_t end = out.find('\n', at);
        if (end != std::string::npos && end >= tail.size() &&
            out.compare(end - tail.size(), tail.size(), tail) == 0)
          return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string topic_line(const std::string& tag, const std::string& value) {
    // The value is closed by a comma, so for RCP_SPEED the line for 7 does not also match a
    // payload of 70.
    return prefix_ + "/tag/" + tag + " {\"v\":" + value + ",";
  }

  ProcessResult tag(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZQ_TOOL, "tag", "--app", app_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, 20);
  }
  // Expects "NAME = value" on the first line and returns the value. Returns an empty string on a
  // failed call or any other form.
  std::string get(const std::string& name) {
    ProcessResult r = tag({"get", name});
    std::string prefix = name + " = ";
    if (r.exit_code != 0 || r.out.rfind(prefix, 0) != 0) return "";
    return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  }
  bool wait_tag(const std::string& name, const std::string& value,
                std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (get(name) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // QUANTREL has queried every data source (and written their status tags)
  // once these have data.
  void wait_ready() {
    // QUANTREL's status and the two data sources' ready tags must all read 1 before the tests set
    // tags that depend on them.
    for (const char* ready : {"QTL_STATUS", "LIVE_RREADY", "EV_RREADY"})
      ASSERT_TRUE(wait_tag(ready, "1")) << ready;
  }
  bool wait_message(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (get("MQ_MSG").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void set(const std::string& assignment) {
    ProcessResult r = tag({"set", assignment});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void command(const std::string& name, const std::string& payload, bool retain = false) {
    // Sends a write to the task's set topic for `name`, anonymously with no TLS. `retain` leaves
    // it on the broker.
    std::vector<std::string> argv = {kPub, "-t", prefix_ + "/set/" + name, "-m", payload};
    if (retain) argv.push_back("-r");
    ProcessResult r = run_process(with_login({}, argv), 10);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  pid_t task_pid(const std::string& task) {
    std::string out = manager_->out_so_far();
    // Finds the line `zq run` printed for the task, "] NAME ", then the next "pid " after it.
    // Returns -1 when either is missing.
    size_t at = out.find("] " + task + " ");
    if (at == std::string::npos) return -1;
    at = out.find("pid ", at);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 4));
  }

  std::string dir_, app_, name_, prefix_;
  int port_ = 0;
  bool expect_clean_stop_ = true;
  std::unique_ptr<Process> broker_, manager_;
  std::vector<std::unique_ptr<Process>> subs_;
};

TEST_F(MqttChain, BirthRetainedThenChangesByExceptionWithDeadbandPacingAndQuality) {
  start_broker({});
  start_run();
  ASSERT_TRUE(wait_tag("MQ_STATUS", "1")) << manager_->out_so_far();
  // A late subscriber gets the state and every value from the retained birth.
  Process* sub = subscribe();
  ASSERT_TRUE(wait_output(sub, prefix_ + "/state {\"state\":\"online\"")) << sub->out_so_far();
  // Array elements are published one topic each, named with their indexes.
  ASSERT_TRUE(wait_output(sub, topic_line("TANK_LEVEL[3]", "0"))) << sub->out_so_far();
  ASSERT_TRUE(wait_output(sub, topic_line("RCP_RATIO", "0.0")));
  // Waits for the data sources before changing tags.
  wait_ready();

  set("RCP_SPEED=7");
  EXPECT_TRUE(wait_output(sub, topic_line("RCP_SPEED", "7")));
  // Deadband 0.5: 1.2 after 1.0 stays unpublished, 2.0 goes out. Each value
  // is seen by the task before the next is set (a busy machine may otherwise
  // fold them): 1.2's turn is marked by a change of another tag behind it.
  set("RCP_RATIO=1.0");
  EXPECT_TRUE(wait_output(sub, topic_line("RCP_RATIO", "1.0"))) << sub->out_so_far();
  set("RCP_RATIO=1.2");
  set("RCP_SPEED=8");
  EXPECT_TRUE(wait_output(sub, topic_line("RCP_SPEED", "8"))) << sub->out_so_far();
  set("RCP_RATIO=2.0");
  EXPECT_TRUE(wait_output(sub, topic_line("RCP_RATIO", "2.0"))) << sub->out_so_far();
  // 1.2 differs from the last published 1.0 by 0.2, under the 0.5 deadband. 2.0 differs by 1.0, so
  // it is published.
  EXPECT_EQ(sub->out_so_far().find(topic_line("RCP_RATIO", "1.2")), std::string::npos);
  // 3 s pacing after the birth: a burst folds into its last value, which is not lost.
  for (const char* v : {"RCP_TIME=1", "RCP_TIME=2", "RCP_TIME=3", "RCP_TIME=4"}) set(v);
  EXPECT_TRUE(wait_output(sub, topic_line("RCP_TIME", "4"))) << sub->out_so_far();
  for (const char* v : {"2", "3"})
    EXPECT_EQ(sub->out_so_far().find(topic_line("RCP_TIME", v)), std::string::npos) << v;
  // The group's status tag turns its values bad and good again.
  for (const auto& [status, quality] : {std::pair{"5", "bad"}, std::pair{"0", "good"}}) {
    // Only lines after this point count, so the earlier "bad" line cannot satisfy the check for
    // "good".
    size_t mark = sub->out_so_far().size();
    set(std::string("TANK_STATUS=") + status);
    EXPECT_TRUE(wait_line(sub, "/tag/TANK_TEMP {\"v\":0.0,",
                          std::string("\"q\":\"") + quality + "\"}", mark))
        << sub->out_so_far();
  }
}

TEST_F(MqttChain, WritesReachTheDeviceOnlyWhenAllowedAndFitting) {
  start_broker({});
  // Left on the broker before the task came: a stale set point, never applied.
  command("SP_VALVE", "99", true);
  Process* sub = subscribe();
  start_run();
  ASSERT_TRUE(wait_tag("MQ_STATUS", "1")) << manager_->out_so_far();
  EXPECT_TRUE(wait_output(sub, "retained commands are not applied")) << sub->out_so_far();
  EXPECT_EQ(get("SP_VALVE"), "0");
  wait_ready();
  // A JSON object with member "v" is accepted, as is a bare number later on.
  command("SP_VALVE", "{\"v\":42}");
  ASSERT_TRUE(wait_tag("SP_VALVE", "42"));
  ASSERT_TRUE(wait_tag("SP_WREADY", "1"));  // the PLC took the write
  set("SP_READ=1");                         // QUANTREL sent the change to the PLC: read it back
  EXPECT_TRUE(wait_tag("SP_VALVE_DEV", "42"));

  struct Refusal {
    const char* tag;
    const char* payload;
    bool retain;
    const char* why;
  };
  // Each command is refused for the reason shown. QTL_STATUS and NO_SUCH_TAG are not in the
  // writable list, and 70000 is outside the 16-bit range of an analog tag.
  const Refusal refusals[] = {
      {"QTL_STATUS", "1", false, "not a writable tag"},
      {"NO_SUCH_TAG", "1", false, "not a writable tag"},
      {"SP_VALVE", "abc", false, "neither a number nor JSON"},
      {"SP_VALVE", "70000", false, "outside -32768..32767"},
      {"SP_VALVE", "1.5", false, "not a whole number"},
      {"SP_VALVE", "{\"value\":3}", false, "needs the member"},
      {"SP_VALVE", "[1]", false, "a number is needed"},
  };
  for (const Refusal& r : refusals) {
    command(r.tag, r.payload, r.retain);
    EXPECT_TRUE(wait_output(sub, r.why)) << r.tag << " " << r.payload << "\n" << sub->out_so_far();
  }
  // None of the refused commands changed either tag.
  EXPECT_EQ(get("SP_VALVE"), "42");
  EXPECT_EQ(get("QTL_STATUS"), "1");
  command("SP_VALVE", "-5");  // still taken after all that
  EXPECT_TRUE(wait_tag("SP_VALVE", "-5"));
}

TEST_F(MqttChain, BrokerLateOrRestartedGetsANewBirthAndKillLeavesTheLastWill) {
  // No broker yet: the task says so and connects once there is one.
  start_run();
  EXPECT_TRUE(wait_message("cannot reach the broker")) << manager_->out_so_far();
  // MQ_STATUS is 2 while the task has no broker and 1 once connected.
  EXPECT_EQ(get("MQ_STATUS"), "2");
  start_broker({});
  ASSERT_TRUE(wait_tag("MQ_STATUS", "1")) << manager_->out_so_far();
  // The broker goes away: the task says so once, and is back with a new birth.
  stop_broker();
  EXPECT_TRUE(wait_tag("MQ_STATUS", "2"));
  EXPECT_TRUE(wait_message("lost"));
  set("RCP_SPEED=9");  // changed while no broker is there
  start_broker({});
  EXPECT_TRUE(wait_tag("MQ_STATUS", "1"));
  Process* sub = subscribe();
  // persistence is off: these retained values come from the new birth.
  EXPECT_TRUE(wait_output(sub, prefix_ + "/state {\"state\":\"online\"")) << sub->out_so_far();
  EXPECT_TRUE(wait_output(sub, topic_line("RCP_SPEED", "9"))) << sub->out_so_far();
  // kill -9: the broker publishes the last will.
  pid_t pid = task_pid("MQTT");
  ASSERT_GT(pid, 0) << manager_->out_so_far();
  // Must be cleared before the kill, or TearDown would expect a clean stop.
  expect_clean_stop_ = false;
  kill(pid, SIGKILL);
  EXPECT_TRUE(wait_output(sub, prefix_ + "/state {\"state\":\"offline\"")) << sub->out_so_far();
}

TEST_F(MqttChain, TlsWithPasswordLogsInAndAWrongPasswordIsRefusedClearly) {
  struct Case {
    const char* password;
    const char* protocol;
    const char* status;
    const char* message;
  };
  for (const Case& c :
       {Case{kPassword, "5", "1", "connected to"},
        Case{"wrong", "3.1.1", "2", "not authorised. (check username and password)"},
        Case{"wrong", "5", "2", "Not authorized (check username and password)"}}) {
    SCOPED_TRACE(std::string(c.password) + " MQTT " + c.protocol);
    Security s{true, true, c.password, c.protocol};
    // The broker is started once, from the first case. Later cases differ only in the task's
    // password and protocol, which the broker's configuration does not use.
    if (!broker_) start_broker(s);
    start_run(s);
    EXPECT_TRUE(wait_message(c.message)) << get("MQ_MSG");
    EXPECT_EQ(get("MQ_STATUS"), c.status);
    if (c.status[0] == '1') {
      Process* sub = subscribe(s);
      EXPECT_TRUE(wait_output(sub, topic_line("SP_VALVE", "0"))) << sub->out_so_far();
    } else {
      // Gives the task time for further failed attempts, so a message repeated per attempt would
      // be counted.
      std::this_thread::sleep_for(2500ms);  // a few more attempts (1 s, then 2 s back-off)
    }
    manager_->signal(SIGINT);
    ProcessResult m = manager_->wait(30);
    // Said once per state change, not per attempt.
    size_t said = 0;
    for (size_t at = m.out.find(c.message); at != std::string::npos;
         at = m.out.find(c.message, at + 1))
      ++said;
    // Counted after `zq run` has exited, so the output is complete.
    EXPECT_EQ(said, 2u) << m.out;  // its own line and zq run's line showing the message tag
    EXPECT_NE(m.out.find("every task stopped cleanly"), std::string::npos) << m.out << m.err;
    // Searches for whichever password this case gave the task.
    EXPECT_EQ(m.out.find(c.password == std::string(kPassword) ? kPassword : "wrong"),
              std::string::npos);  // the password never shows
    // Drops the finished run, so the next case starts a fresh one and TearDown has no manager left
    // to stop.
    manager_.reset();
  }
}

// Each configuration must fail to parse, with an error naming the file, line and column where the
// position is known.
TEST(MqttConfig, MistakesArePositioned) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[mqtt]\nport = 0\n[[publish]]\ntags = [\"A\"]\n", "t.toml:2:8: 'port' must lie in"},
      {"[mqtt]\nprotocol = \"4\"\n[[publish]]\ntags = [\"A\"]\n", "t.toml:2:12: 'protocol'"},
      {"[mqtt]\n[[publish]]\ntags = [\"A\", 3]\n", "t.toml:3:14: 'tags' holds"},
      {"[mqtt]\nprefix = \"a/#\"\n[[publish]]\ntags = [\"A\"]\n", "t.toml:2:10: 'prefix'"},
      {"[mqtt]\nusername = \"u\"\npassword_env = \"ZQ_NO_SUCH_VARIABLE\"\n[[publish]]\n"
       "tags = [\"A\"]\n",
       "t.toml:3:16: environment variable"},
      {"[mqtt]\n[mqtt.tls]\ncert_file = \"x\"\n[[publish]]\ntags = [\"A\"]\n", "needs 'ca_file'"},
      {"[mqtt]\n", "no [[publish]]"},
      {"[mqtt]\n[[publish]]\ntags = []\n", "t.toml:3:8: 'tags' is empty"},
      {"[mqtt]\n[[forward]]\nmailbox = \"M\"\n", "t.toml:2:1: [[forward]] needs 'to'"},
      {"[mqtt]\n[[forward]]\nmailbox = \"M\"\nto = \"zq/+\"\n", "t.toml:4:6: 'to' must be"},
      {"[mqtt]\n[[forward]]\nmailbox = \"M\"\nto = \"a\"\n[[forward]]\nmailbox = \"M\"\nto = "
       "\"b\"\n",
       "'M' is forwarded twice"},
      {"[mqtt]\n[[mirror]]\nfrom = \"zq/st2\"\n", "t.toml:2:1: [[mirror]] needs 'tags'"},
      {"[mqtt]\nresend_ms = 5\naccept = [\"M\"]\n", "t.toml:2:13: 'resend_ms' must lie in"},
  };
  for (const Case& c : cases) {
    MqttConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(mqtt_config_parse(c.text, "t.toml", &config, &errors)) << c.text;
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    EXPECT_NE(all.find(c.error), std::string::npos) << c.text << "\n" << all;
  }
  MqttConfig config;
  std::vector<std::string> errors;
  // The shipped example configurations must parse without errors.
  for (const char* file : {"/examples/demo/mqtt.toml", "/examples/stations/station1/mqtt.toml",
                           "/examples/stations/station2/mqtt.toml"}) {
    std::string example = read_file(std::string(ZQ_SOURCE_DIR) + file);
    EXPECT_TRUE(mqtt_config_parse(example, "mqtt.toml", &config, &errors)) << file << errors[0];
  }
}

}  // namespace
