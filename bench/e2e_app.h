// The end-to-end benchmarks' application: an application of data sources
// read from a minimal provider task (e2e_provider), compiled with `zq ct
// build`, its shared-memory database created through the kernel, QUANTREL and
// the provider started as processes and stopped with termination requests.
#ifndef ZQ_BENCH_E2E_APP_H_
#define ZQ_BENCH_E2E_APP_H_

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files/ct_file.h"
#include "files/object_table.h"
#include "kernel/zqkernel.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each data source converts this many DT_WORD tags, so a read answer carries 100 units of 2 bytes:
// 8 header bytes plus 200 data bytes, 208 bytes in all.
constexpr int kTagsPerSource = 100;
constexpr int kManySources = 100;
// Matches the provider's BUFFER_SIZE; an answer read into a buffer of this size holds the 8-byte
// header followed by the data.
constexpr size_t kBufferSize = 4120;
constexpr size_t kHeaderSize = 8;
// Message kinds sit in the low four bits of a message's control word and the station from bit 8
// up, so a read from station 1 has control 2 | 1 << 8 = 0x0102.
constexpr uint16_t kKindRead = 2;
constexpr uint16_t kKindReadData = 3;
constexpr uint16_t kQuantrelStation = 1;
constexpr int kStationShift = 8;
constexpr uint16_t kRequestFlags = 0x2003;  // format 3, unit size 2
constexpr uint16_t kReserved = 0xFFFF;
// wait_for gives up after kStartLimitS; wait_exit sends SIGKILL after kStopLimitS.
constexpr double kStartLimitS = 15;
constexpr double kStopLimitS = 10;
constexpr auto kWarmUp = std::chrono::milliseconds(300);
// The value of QTL_STATUS that start_quantrel waits for.
constexpr int16_t kTaskRunning = 1;

// Uses the steady clock, so wall-clock adjustments do not distort the rates.
inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// TYPE:INDEX, the form the provider's parse_tag reads back with "%u:%u".
inline std::string tag_text(TagRef t) {
  return std::to_string(t.type) + ":" + std::to_string(t.index);
}

// Zero-padded to three digits: 7 gives "D007" and 42 gives "D042".
inline std::string source_name(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "D%03d", i);
  return buf;
}

// An application of `sources` data sources of 100 words each, read from the
// provider's mailbox PROV_MBX: continuously, or when `triggered`, each when
// its trigger tag Dnnn_TRG is set. RLY_TRG is the relay's trigger (latency
// baseline).
inline std::string app_toml(const std::string& name, int sources, bool triggered) {
  // The user is "u" plus this process's pid, the same string open puts in user_, so the TOML and
  // the database name computed there agree.
  std::string t = "[application]\nname = \"" + name + "\"\ndomain = \"bench\"\nuser = \"u" +
                  std::to_string(getpid()) +
                  "\"\n\n[tags]\nQTL_MBX = \"mailbox\"\nQTL_STATUS = \"long\"\n"
                  "QTL_MSG = { type = \"message\", capacity = 200 }\nPROV_MBX = \"mailbox\"\n"
                  "BASE_MBX = \"mailbox\"\nSERVED = \"long\"\nRLY_TRG = \"digital\"\n";
  std::string src =
      "[quantrel]\nmailbox = \"QTL_MBX\"\n\n[[quantrel.provider]]\nmailbox = \"PROV_MBX\"\n\n";
  // Each source declares five tags. Source 0 declares D000, D000_ST, D000_RDY, D000_W with dims
  // [100], and D000_TRG.
  for (int i = 0; i < sources; ++i) {
    std::string n = source_name(i);
    t += n + " = \"digital\"\n" + n + "_ST = \"analog\"\n" + n + "_RDY = \"digital\"\n" + n +
         "_W = { type = \"analog\", dims = [" + std::to_string(kTagsPerSource) + "] }\n" + n +
         "_TRG = \"digital\"\n";
    // With no read_trigger line the source reads continuously.
    std::string trigger = triggered ? "read_trigger = \"" + n + "_TRG\"\n" : "";
    src += "[[quantrel.provider.source]]\nname = \"" + n + "\"\nread_enabled = true\n" + trigger +
           "status = \"" + n + "_ST\"\nread_ready = \"" + n + "_RDY\"\nconversions = [ { tag = \"" +
           n + "_W[0]\", address = 0, count = " + std::to_string(kTagsPerSource) +
           ", type = \"DT_WORD\" } ]\n\n";
  }
  return t + "\n" + src;
}

// Forks. The parent returns at once, while the child appends its stdout and stderr to `log`, adds
// `env` to its environment and execs argv[0] as a path (execv does no PATH search), exiting 127 if
// exec fails.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log) {
  pid_t pid = fork();
  // The test covers both the parent and a failed fork, which returns -1 to the caller.
  if (pid != 0) return pid;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Polls every 10 ms for up to `seconds`. On timeout the child is killed and then reaped, and the
// result is false only in that case.
inline bool wait_exit(pid_t pid, double seconds) {
  auto start = Clock::now();
  int st = 0;
  while (seconds_since(start) < seconds) {
    if (waitpid(pid, &st, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return false;
}

// One compiled application with its database, this process attached.
class Bench {
 public:
  // Writes the TOML, builds it into dir_, loads object.ct into refs_ and kernel declarations,
  // creates the database, attaches this process as task BENCH and configures QUANTREL. Each
  // failure prints through fail() and returns false.
  bool open(const std::string& work, const std::string& name, int sources, bool triggered = false) {
    name_ = name;
    sources_ = sources;
    dir_ = work + "/" + name;
    log_ = dir_ + ".log";
    fs::create_directories(dir_);
    std::ofstream(dir_ + ".toml") << app_toml(name, sources, triggered);
    pid_t b = spawn({ZQ_TOOL, "ct", "build", dir_ + ".toml", "--out", dir_}, {}, log_);
    int st = 0;
    // A build killed by a signal fails the same way as a nonzero exit.
    waitpid(b, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail("zq ct build failed");
    CtFile ct;
    std::vector<ObjectRecord> records;
    std::string objects = dir_ + "/ct/object.ct";
    if (ct_open(&ct, nullptr, objects.c_str()) != 0) return fail("cannot open object.ct");
    int rc = object_table_read_all(&ct, &records);
    ct_close(&ct);
    std::vector<ZqTagDecl> decls;
    if (rc != 0 || object_kernel_declarations(records, &decls) != 0) return fail("object.ct");
    // Maps each object name, such as "QTL_STATUS" or "D000_W", to its tag; every later lookup goes
    // through these names.
    for (const ObjectRecord& r : records) refs_[r.name] = r.tag;
    user_ = "u" + std::to_string(getpid());
    char shm[128];
    zq_db_shm_name(name.c_str(), "bench", user_.c_str(), shm, sizeof shm);
    // Removes any segment already under this name before zq_db_create.
    zq_db_unlink(shm);
    ZqDbLimits limits;
    zq_db_default_limits(&limits);
    if (zq_db_create(shm, decls.data(), static_cast<uint32_t>(decls.size()), &limits, nullptr,
                     &db_) != 0)
      return fail("cannot create the database");
    // Made current before attaching; close clears it before destroying the database.
    zq_db_use(db_);
    // id_ is this process's task, used by every zq_read and zq_write here. A negative value means
    // not attached, which close checks.
    id_ = zq_init("BENCH", "e2e_bench", name.c_str(), "bench", user_.c_str());
    if (id_ < 0) return fail("cannot attach");
    ZqTaskSetup setup{};
    std::string bin = fs::path(QUANTREL_PATH).parent_path().string();
    setup.arguments = "-LS1";
    setup.app_dir = dir_.c_str();
    setup.bin_dir = bin.c_str();
    setup.status_tag = refs_["QTL_STATUS"];
    setup.message_tag = refs_["QTL_MSG"];
    if (zq_task_configure(db_, "QUANTREL", &setup) != 0) return fail("cannot configure QUANTREL");
    // Every child gets these, so the provider and QUANTREL find the same database; the provider
    // reads exactly ZQNAME, ZQDOMAIN and ZQUSER.
    env_ = {"ZQAPP=" + dir_, std::string("ZQROOT=") + ZQ_ROOT, "ZQNAME=" + name, "ZQDOMAIN=bench",
            "ZQUSER=" + user_};
    return true;
  }

  // Stops the children before detaching and destroying. id_ and db_ are reset so that a second
  // call does nothing more.
  void close() {
    stop_all();
    if (id_ >= 0) zq_exit(id_);
    id_ = -1;
    if (db_) {
      zq_db_use(nullptr);
      zq_db_destroy(db_);
    }
    db_ = nullptr;
  }

  // `reply` names the mailbox the provider answers into: QTL_MBX when QUANTREL reads, BASE_MBX for
  // the baselines. It returns once PROV is listed as attached.
  bool start_provider(const std::string& reply) {
    provider_ = spawn({PROVIDER_PATH, "PROV", tag_text(refs_["PROV_MBX"]), tag_text(refs_[reply]),
                       tag_text(refs_["SERVED"]), std::to_string(kTagsPerSource)},
                      env_, log_);
    // fail only runs on timeout, and since it returns false the result stays false.
    return wait_for([&] { return task_attached("PROV"); }) || fail("the provider did not start");
  }
  // stats_off: QUANTREL keeps no statistics (ZQSTATS=off), for their cost.
  bool start_quantrel(bool stats_off = false) {
    // Copied, so ZQSTATS=off applies to this start only.
    std::vector<std::string> env = env_;
    if (stats_off) env.push_back("ZQSTATS=off");
    // Runs whatever use_quantrel last set.
    quantrel_ = spawn({quantrel_path_}, env, log_);
    return wait_for([&] { return read_long("QTL_STATUS") == kTaskRunning; }) ||
           fail("QUANTREL did not start");
  }
  // QUANTREL is stopped before the provider. Each gets a kernel termination request and
  // kStopLimitS to exit, and its pid becomes -1 so later calls skip it.
  void stop_all() {
    for (auto [task, pid] : {std::pair<const char*, pid_t*>{"QUANTREL", &quantrel_},
                             std::pair<const char*, pid_t*>{"PROV", &provider_}}) {
      if (*pid <= 0) continue;
      zq_task_request_term(db_, task);
      if (!wait_exit(*pid, kStopLimitS)) fprintf(stderr, "e2e_bench: %s killed\n", task);
      *pid = -1;
    }
  }

  // Cycles per second served by the provider while QUANTREL reads.
  double quantrel_rate(double seconds, bool stats_off = false) {
    // The provider writes SERVED only every 64 reads, so each sample may lag by up to 63. For
    // example, s0 = 6400 and s1 = 70400 over 1.0 s gives 64000 cycles/s.
    if (!start_provider("QTL_MBX") || !start_quantrel(stats_off)) {
      stop_all();
      return 0;
    }
    std::this_thread::sleep_for(kWarmUp);
    int32_t s0 = read_long("SERVED");
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int32_t s1 = read_long("SERVED");
    // Divides by the measured time from t0, not by `seconds`, because the sleep may overrun.
    double rate = (s1 - s0) / seconds_since(t0);
    stop_all();
    return rate;
  }

  // What QUANTREL writes per answer of data source 0: its 100 words, its
  // status tag and, forced, its complete tag.
  bool write_source_tags(const uint8_t* words_block) {
    // Built once: 100 consecutive refs from D000_W's index, so index 50 gives 50..149. The block
    // holds two bytes per word.
    if (words_.empty()) {
      TagRef first = refs_[source_name(0) + "_W"];  // the array's first element
      for (int k = 0; k < kTagsPerSource; ++k)
        words_.push_back(TagRef{first.type, static_cast<uint16_t>(first.index + k)});
    }
    TagRef status = refs_[source_name(0) + "_ST"], ready = refs_[source_name(0) + "_RDY"];
    int16_t zero = 0, one = 1;
    // The && chain stops at the first write that fails.
    return zq_write(id_, words_.data(), kTagsPerSource, words_block) == 0 &&
           zq_write(id_, &status, 1, &zero) == 0 && zq_f_write(id_, &ready, 1, &one) == 0;
  }

  // Those writes alone, with no other task attached and waiting: their own
  // CPU cost, without the wake-ups they cause.
  double tag_writes_alone_rate(double seconds) {
    // block[0] takes the low byte of n, so successive sets write different data. The result is
    // sets per second, or 0 at the first failure.
    std::vector<uint8_t> block(kTagsPerSource * 2, 0);
    long n = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < seconds) {
      block[0] = static_cast<uint8_t>(n);
      if (!write_source_tags(block.data())) return 0;
      ++n;
    }
    return n / seconds_since(t0);
  }

  // The baseline: this process sends the 8-byte read request to the
  // provider and takes its 208-byte answer out of its own mailbox, in turn.
  // With `tag_writes` it also writes what QUANTREL writes per answer (the
  // 100 words copied as they came, the status tag, the forced complete tag),
  // without any conversion: the kernel's share of QUANTREL's cycle.
  double baseline_rate(double seconds, bool tag_writes = false) {
    if (!start_provider("BASE_MBX")) {
      stop_all();
      return 0;
    }
    TagRef prov = refs_["PROV_MBX"], base = refs_["BASE_MBX"];
    // The answer's data starts at kHeaderSize in `answer`.
    std::vector<uint8_t> request(kHeaderSize, 0), answer(kBufferSize);
    // Built once and reused every cycle; m.data points into `request`, which outlives both loops.
    MbxMessage m = read_request(request.data());
    // Clears any pending change on BASE_MBX so the first wait ends only on a change made after it.
    zq_clear_chg(id_, &base, 1);
    auto write_tags = [&]() { return write_source_tags(answer.data() + kHeaderSize); };
    // One round trip: request to PROV_MBX, wait for BASE_MBX to change, read the answer, and
    // optionally write the tags. Any kernel error or other message kind ends the cycle with false.
    auto cycle = [&]() -> bool {
      if (zq_write_mbx(id_, id_, prov, &m) != 0) return false;
      uint32_t at = 0;
      ChangeRecord rec;
      char text[ZQ_CHANGE_TEXT_CAPACITY];
      change_record_prepare(&rec, text, sizeof text);
      if (zq_change_wait(id_, &base, 1, &at, &rec) != 0) return false;
      MbxMessage in{};
      in.data = answer.data();
      in.capacity = static_cast<uint16_t>(answer.size());
      // Only kind 3, read data, counts; a query reply (kind 1) fails the cycle.
      if (zq_read_mbx(id_, id_, base, &in, 0) != 0 || (in.control & 0xF) != kKindReadData)
        return false;
      return !tag_writes || write_tags();
    };
    // Cycles run uncounted for kWarmUp (0.3 s) before the timed loop.
    for (auto t = Clock::now(); seconds_since(t) < kWarmUp.count() / 1000.0;)
      if (!cycle()) {
        fail("baseline cycle failed");
        stop_all();
        return 0;
      }
    long cycles = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < seconds) {
      if (!cycle()) {
        fail("baseline cycle failed");
        stop_all();
        return 0;
      }
      ++cycles;
    }
    double rate = cycles / seconds_since(t0);
    stop_all();
    return rate;
  }

  // Another QUANTREL program for the runs that follow (a build to compare).
  void use_quantrel(const std::string& path) { quantrel_path_ = path; }
  TagRef ref(const std::string& name) { return refs_[name]; }
  // The n-th word of data source 0.
  TagRef word(int n) {
    // Same arithmetic as words_. n = 99 is the last word, which the provider changes in every
    // answer.
    TagRef first = refs_[source_name(0) + "_W"];
    return TagRef{first.type, static_cast<uint16_t>(first.index + n)};
  }
  int id() const { return id_; }
  ZqDb* db() const { return db_; }
  pid_t quantrel_pid() const { return quantrel_; }
  pid_t provider_pid() const { return provider_; }
  const std::vector<std::string>& env() const { return env_; }

  // The 8-byte read request of data source 0 for the provider, as QUANTREL
  // sends it; `data` (8 bytes) holds its header.
  MbxMessage read_request(uint8_t* data) {
    // Bytes 0-1 hold the flags little-endian (0x03, 0x20), bytes 2-3 the count 100, and bytes 4-7
    // zero. The provider echoes bytes 4-5 and copies station and key into its answer.
    memset(data, 0, kHeaderSize);
    data[0] = kRequestFlags & 0xFF;
    data[1] = kRequestFlags >> 8;
    // Only the low byte is written; 100 fits, and data[3] stays 0 from the memset.
    data[2] = kTagsPerSource;
    MbxMessage m{};
    m.data = data;
    m.capacity = kHeaderSize;
    m.length = kHeaderSize;
    m.reserved1 = kReserved;
    m.reserved2 = kReserved;
    m.control = static_cast<uint16_t>(kKindRead | kQuantrelStation << kStationShift);
    m.station = kQuantrelStation;
    m.key = refs_[source_name(0)];
    return m;
  }

  // Always returns false, so both `return fail(...)` and `|| fail(...)` yield false. The message
  // names the application and its log.
  bool fail(const std::string& what) {
    fprintf(stderr, "e2e_bench: %s: %s (log %s)\n", name_.c_str(), what.c_str(), log_.c_str());
    return false;
  }

 private:
  template <typename F>
  bool wait_for(F done) {
    auto start = Clock::now();
    while (!done()) {
      if (seconds_since(start) > kStartLimitS) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Scans at most ZQ_MAX_TASKS entries of the kernel's task list for an attached task with this
  // name.
  bool task_attached(const char* name) {
    ZqTaskState tasks[ZQ_MAX_TASKS];
    int n = 0;
    zq_task_list(db_, tasks, ZQ_MAX_TASKS, &n);
    for (int i = 0; i < n; ++i)
      if (std::string(tasks[i].name) == name && tasks[i].attached) return true;
    return false;
  }
  int32_t read_long(const std::string& tag) {
    TagRef r = refs_[tag];
    int32_t v = 0;
    zq_read(id_, &r, 1, &v);
    return v;
  }

  // refs_ is filled by open and words_ lazily by write_source_tags; provider_ and quantrel_ are -1
  // whenever no child is running.
  std::string name_, user_, dir_, log_;
  int sources_ = 0;
  std::map<std::string, TagRef> refs_;
  std::vector<TagRef> words_;
  std::vector<std::string> env_;
  ZqDb* db_ = nullptr;
  int id_ = -1;
  pid_t provider_ = -1, quantrel_ = -1;
  std::string quantrel_path_ = QUANTREL_PATH;
};

// Takes a copy, so the caller's order is kept. For an even count it returns the upper middle
// value, so {1,2,3,4} gives 3; empty gives 0.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace e2e

#endif  // ZQ_BENCH_E2E_APP_H_
