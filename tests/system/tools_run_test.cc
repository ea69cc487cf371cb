// The run-time manager with QUANTREL in it, and the tag tool against it:
// whole processes, as an operator uses them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "run_process.h"

namespace {

namespace fs = std::filesystem;

// The basic example under a name of this test run, so that parallel runs
// (other build trees) do not meet in one database.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zqtrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    name_ = "t" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name_ = name_.substr(0, 31);
    app_ = dir_ + "/app";
    build_example("basic");
  }
  void build_example(const std::string& example) {
    std::ifstream in(std::string(ZQ_SOURCE_DIR) + "/examples/" + example + "/app.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string app = text.str();
    std::string name = "name = \"" + example + "\"";
    size_t at = app.find(name);
    ASSERT_NE(at, std::string::npos);
    app.replace(at, name.size(), "name = \"" + name_ + "\"");
    build(app);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void build(const std::string& text) {
    std::ofstream(dir_ + "/app.toml", std::ios::trunc) << text;
    ProcessResult r = run_process({ZQ_TOOL, "ct", "build", dir_ + "/app.toml", "--out", app_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<std::string> run_args(const std::string& seconds) {
    return {ZQ_TOOL, "run", "--app", app_, "--for", seconds, "--bin", ZQ_QUANTREL_DIR};
  }
  std::string shm_file() const { return "/dev/shm/zq." + name_ + ".plant.demo"; }
  ProcessResult tag(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {ZQ_TOOL, "tag"};
    if (env.empty()) {
      argv.push_back("--app");
      argv.push_back(app_);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, 20, env);
  }
  // Waits until the manager shows QUANTREL running.
  bool wait_running(Process* p) {
    for (int i = 0; i < 200; ++i) {
      if (p->out_so_far().find("status 1 running") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_, name_, app_;
};

TEST_F(RunTest, ATimedRunStartsQuantrelShowsItAndStopsItCleanly) {
  ProcessResult r = run_process(run_args("3"), 40);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Plain lines (no terminal): one per change of a task's state.
  EXPECT_NE(r.out.find("QUANTREL     pid"), std::string::npos) << r.out;
  size_t running = r.out.find("running  status 1 running");
  size_t stopping = r.out.find("stopping: termination requested of 1 task(s)");
  size_t stopped = r.out.find("exit 0  status 0 stopped");
  ASSERT_NE(running, std::string::npos) << r.out;
  ASSERT_NE(stopping, std::string::npos) << r.out;
  ASSERT_NE(stopped, std::string::npos) << r.out;
  EXPECT_LT(running, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_NE(r.out.find("QUANTREL: exit 0"), std::string::npos);
  EXPECT_NE(r.out.find("every task stopped cleanly"), std::string::npos);
  EXPECT_FALSE(fs::exists(shm_file())) << "the database was left behind";
}

TEST_F(RunTest, TheTagToolReadsAndWritesTheRunningApplication) {
  Process manager(run_args("30"));
  ASSERT_TRUE(wait_running(&manager)) << manager.out_so_far();

  ProcessResult r =
      tag({"set", "B1_STATUS=42", "LABEL=hello", "FLOW=2.5", "LEVEL[1][3]=-7", "COUNTER=-100000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = tag({"get", "B1_STATUS", "LABEL", "FLOW", "LEVEL[1][3]", "COUNTER", "QTL_STATUS", "QTL_MSG"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("B1_STATUS = 42\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LABEL = \"hello\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FLOW = 2.5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LEVEL[1][3] = -7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COUNTER = -100000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QTL_STATUS = 1\n"), std::string::npos) << r.out;  // QUANTREL reports RUN
  // A whole array, through the environment instead of --app.
  r = tag({"get", "LEVEL"}, {"ZQAPP=" + app_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("LEVEL[0][0] = 0\nLEVEL[0][1] = 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LEVEL[1][3] = -7"), std::string::npos) << r.out;

  // Mistakes are refused before anything is written.
  r = tag({"set", "B1_STATUS=5", "B1_STATUS=70000"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("-32768 to 32767"), std::string::npos) << r.err;
  EXPECT_EQ(tag({"set", "NOPE=1"}).exit_code, 2);
  EXPECT_EQ(tag({"set", "LABEL=" + std::string(17, 'x')}).exit_code, 2);  // capacity 16
  EXPECT_EQ(tag({"set", "LEVEL[2][0]=1"}).exit_code, 2);
  EXPECT_EQ(tag({"set", "QTL_MBX=1"}).exit_code, 2);
  r = tag({"get", "B1_STATUS"});
  EXPECT_EQ(r.out, "B1_STATUS = 42\n");

  // A watcher sees a forced write of an unchanged value.
  Process watch({ZQ_TOOL, "tag", "--app", app_, "watch", "B1_READ", "--count", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tag({"set", "--force", "B1_READ=0"}).exit_code, 0);
  ProcessResult w = watch.wait(10);
  EXPECT_EQ(w.exit_code, 0) << w.err;
  size_t first = w.out.find("B1_READ = 0");
  ASSERT_NE(first, std::string::npos) << w.out;
  EXPECT_NE(w.out.find("B1_READ = 0", first + 1), std::string::npos) << w.out;

  r = tag({"list", "B1_*"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("B1_STATUS"), std::string::npos);
  EXPECT_EQ(r.out.find("LEVEL"), std::string::npos);
  r = tag({"mbx", "QTL_MBX"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("message(s)"), std::string::npos);

  // A second manager for the running application is refused.
  r = run_process(run_args("1"), 20);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already running"), std::string::npos) << r.err;

  manager.signal(SIGINT);
  ProcessResult m = manager.wait(30);
  EXPECT_EQ(m.exit_code, 0) << m.out << m.err;
  EXPECT_NE(m.out.find("every task stopped cleanly"), std::string::npos) << m.out;
  r = tag({"get", "B1_STATUS"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
}

TEST_F(RunTest, QuantrelLoadsTheCompiledConfigurationAndQueriesItsProvider) {
  // Without a data-source state tag, QUANTREL queries the provider while it
  // loads: the query (kind 0, keyed by the data-source tag, the name as data)
  // then waits in the provider's mailbox, nobody serving it.
  std::ifstream in(dir_ + "/app.toml");
  std::stringstream text;
  text << in.rdbuf();
  std::string app = text.str();
  app.replace(app.find("state = \"B1_STATE\""), 18, "");
  build(app);
  Process manager(run_args("30"));
  ASSERT_TRUE(wait_running(&manager)) << manager.out_so_far();
  ProcessResult r;
  for (int i = 0; i < 100; ++i) {
    r = tag({"mbx", "PLC1_MBX"});
    if (r.out.find("1 message(s)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("PLC1_MBX (5:2): 1 message(s)"), std::string::npos) << r.out;
  // kind 0, length 8 + "BLOCK1", key BLOCK1, sent by QUANTREL.
  EXPECT_NE(r.out.find("0     0     14      BLOCK1 (0:1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QUANTREL"), std::string::npos) << r.out;
  // The data: header (format 3, count 6) and the name without its NUL.
  EXPECT_NE(r.out.find("0300060000000000424c4f434b31"), std::string::npos) << r.out;
  manager.signal(SIGINT);
  EXPECT_EQ(manager.wait(30).exit_code, 0);
}

TEST_F(RunTest, TheDatabaseOfACrashedManagerIsReplaced) {
  {
    Process manager(run_args("30"));
    ASSERT_TRUE(wait_running(&manager)) << manager.out_so_far();
    manager.signal(SIGKILL);
    manager.wait(10);
  }
  ASSERT_TRUE(fs::exists(shm_file()));
  ProcessResult r = run_process(run_args("1"), 30);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("replacing database"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("status 1 running"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(shm_file()));
}

// BROKEN fails and is never restarted: its tags say how it ended. FLAKY fails
// again and again: the stop comes while it waits for its next restart. Both
// make the run fail; everything is written to the log file as well.
TEST_F(RunTest, AFailedTaskIsLeftDownOrRestartedAsItsPolicySaysAndTheRunIsLogged) {
  std::ifstream in(dir_ + "/app.toml");
  std::stringstream text;
  text << in.rdbuf();
  std::string app = text.str();
  app.replace(app.find("[tags]"), 6,
              "[tags]\nBRK_STATUS = \"analog\"\nBRK_MSG = { type = \"message\", capacity = 40 }");
  const std::string failing = "program = \"zq ct dump no-such-file\"\n";  // exits with status 1
  app.replace(app.find("[quantrel]"), 10,
              "[[task]]\nname = \"BROKEN\"\n" + failing +
                  "restart = \"never\"\nstatus = \"BRK_STATUS\"\nmessage = \"BRK_MSG\"\n\n"
                  "[[task]]\nname = \"FLAKY\"\n" +
                  failing + "restart = \"always\"\n\n[quantrel]");
  build(app);
  std::string log = dir_ + "/run.log";
  std::ofstream(log) << "an earlier run\n";
  std::vector<std::string> args = run_args("2");
  args.insert(args.end(), {"--log", log});
  ProcessResult r = run_process(args, 40);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("BROKEN exited with status 1; restart = \"never\": left down"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status 0 stopped  \"exited with status 1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BROKEN: exit 1 (ended before the stop request)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FLAKY exited with status 1; restart 1 in 1 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FLAKY: exit 1 (ended before the stop request) (restarted "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("did not stop"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("QUANTREL: exit 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 task(s) did not stop cleanly"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(shm_file()));

  std::ifstream lines(log);
  std::string line, first;
  std::getline(lines, first);
  EXPECT_EQ(first, "an earlier run");
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .+)");
  bool started = false, stopping = false, summary = false;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    started |= line.find(" zq run: application " + name_) != std::string::npos;
    stopping |= line.find("] stopping: termination requested") != std::string::npos;
    summary |= line.find(" zq run: 2 task(s) did not stop cleanly") != std::string::npos;
  }
  EXPECT_TRUE(started && stopping && summary);
}

// The demo's LIVE data source is read continuously from zq sim. QUANTREL
// killed under zq run is started again, takes its slot back and the reads
// go on: the counter the simulator advances moves again, each read answered.
TEST_F(RunTest, AKilledQuantrelIsRestartedAndItsReadsResume) {
  build_example("demo");
  fs::copy_file(std::string(ZQ_SOURCE_DIR) + "/examples/demo/sim.toml", app_ + "/sim.toml");
  Process manager(run_args("60"));
  ASSERT_TRUE(wait_running(&manager)) << manager.out_so_far();
  // The counter once it has moved (from `from`), or -1.
  auto counter_after = [&](long from) {
    for (int i = 0; i < 100; ++i) {
      ProcessResult r = tag({"get", "LIVE_COUNTER", "LIVE_STATUS"});
      long value = -1;
      if (sscanf(r.out.c_str(), "LIVE_COUNTER = %ld", &value) == 1 && value > from) {
        EXPECT_NE(r.out.find("LIVE_STATUS = 0\n"), std::string::npos) << r.out;
        return value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // at most 10 s
    }
    return -1L;
  };
  long before = counter_after(0);
  ASSERT_GT(before, 0) << manager.out_so_far();
  std::smatch m;
  std::string out = manager.out_so_far();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(QUANTREL +pid (\d+) +running)")));
  ASSERT_EQ(kill(std::stoi(m[1]), SIGKILL), 0);
  for (int i = 0; i < 200 && manager.out_so_far().find("QUANTREL restarted") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(manager.out_so_far().find("QUANTREL killed by signal 9; restart 1 in 1 s"),
            std::string::npos)
      << manager.out_so_far();
  ASSERT_NE(manager.out_so_far().find("QUANTREL restarted (restart 1)"), std::string::npos);
  // The value now may still be the killed process's; two moves after it are
  // two reads of the restarted one.
  long after = counter_after(counter_after(-1));
  ASSERT_GT(after, before) << manager.out_so_far();
  EXPECT_GT(counter_after(after), after) << manager.out_so_far();
  manager.signal(SIGINT);
  ProcessResult r = manager.wait(30);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("QUANTREL: exit 0 (restarted 1 times)"), std::string::npos) << r.out;
}

TEST_F(RunTest, AMissingProgramIsReportedBeforeAnythingStarts) {
  ProcessResult r = run_process({ZQ_TOOL, "run", "--app", app_, "--for", "1", "--bin", dir_}, 20);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("program 'quantrel' not found"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(shm_file()));
  r = run_process({ZQ_TOOL, "run", "--app", dir_ + "/nothing"}, 20);
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
