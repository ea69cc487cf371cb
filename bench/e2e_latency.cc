// The end-to-end benchmark's latency and idle parts (see e2e_latency.h).
#include "e2e_latency.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {

namespace {

// Reads done first and left out of the samples.
constexpr int kWarmUpReads = 200;
constexpr double kReadLimitS = 5;  // a read with no answer by then ends the run
constexpr auto kWatchdogTick = std::chrono::milliseconds(100);
constexpr auto kSettle = std::chrono::seconds(1);
constexpr int kStatUtimeField = 14;  // fields of /proc/<pid>/stat, from 1
constexpr double kNsPerMs = 1e6;
constexpr double kUsPerS = 1e6;
// The name Bench::open attaches this process under, so the watchdog's request ends this process's
// waits.
const char* const kBenchTask = "BENCH";
const char* const kRelayTask = "RELAY";

// Blocks until the tag changes. It returns false on any kernel error, including the termination
// requested by the watchdog or by relay_latency.
bool wait_change(int id, TagRef tag) {
  uint32_t at = 0;
  ChangeRecord record;
  char text[ZQ_CHANGE_TEXT_CAPACITY];
  change_record_prepare(&record, text, sizeof text);
  return zq_change_wait(id, &tag, 1, &at, &record) == 0;
}

// Ends the waits of the bench and relay tasks (a stop request) when no read
// completed for kReadLimitS: every loop of the run then stops.
class Watchdog {
 public:
  // thread_ is declared last, so db_ and the atomics are initialized before run() starts.
  explicit Watchdog(ZqDb* db) : db_(db), thread_([this] { run(); }) {}
  // run() notices done_ within one tick (100 ms), so the join returns promptly.
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  void progress() { ++progress_; }
  bool fired() const { return fired_; }

 private:
  // Every tick it compares the progress counter, and any change restarts the timer. After
  // kReadLimitS with no change it sets fired_, requests termination of both tasks and returns, so
  // it fires at most once.
  void run() {
    long seen = -1;
    auto since = Clock::now();
    while (!done_) {
      std::this_thread::sleep_for(kWatchdogTick);
      if (progress_ != seen) {
        seen = progress_;
        since = Clock::now();
      } else if (seconds_since(since) > kReadLimitS) {
        fired_ = true;
        zq_task_request_term(db_, kBenchTask);
        zq_task_request_term(db_, kRelayTask);
        return;
      }
    }
  }
  ZqDb* db_;
  std::atomic<bool> done_{false}, fired_{false};
  std::atomic<long> progress_{0};
  std::thread thread_;
};

// Sets the trigger and times until the block's last tag is written, `reads`
// times after a warm-up.
bool time_reads(Bench* bench, TagRef trigger, int reads, std::vector<double>* us) {
  const int id = bench->id();
  const TagRef last = bench->word(kTagsPerSource - 1);
  const int16_t one = 1;
  Watchdog watchdog(bench->db());
  us->clear();
  for (int r = 0; r < kWarmUpReads + reads; ++r) {
    // Cleared before the trigger write, so the wait ends only on this read's answer; the
    // provider's moving value makes every answer change this word.
    zq_clear_chg(id, &last, 1);
    auto t0 = Clock::now();
    if (zq_f_write(id, &trigger, 1, &one) != 0 || !wait_change(id, last)) {
      // A fired watchdog marks a timeout rather than a kernel error.
      return bench->fail(watchdog.fired() ? "a triggered read got no answer" : "read failed");
    }
    if (r >= kWarmUpReads) us->push_back(seconds_since(t0) * kUsPerS);
    watchdog.progress();
  }
  return true;
}

// The relay task: per trigger one read request to the provider, its answer
// taken and its words written as they came. Ends when stopped.
void relay(int id, TagRef trigger, TagRef provider, TagRef reply, MbxMessage request,
           std::vector<TagRef> words) {
  std::vector<uint8_t> answer(kBufferSize);
  while (wait_change(id, trigger)) {
    if (zq_write_mbx(id, id, provider, &request) != 0 || !wait_change(id, reply)) return;
    MbxMessage in{};
    in.data = answer.data();
    in.capacity = static_cast<uint16_t>(answer.size());
    if (zq_read_mbx(id, id, reply, &in, 0) != 0) return;
    // The words start after the 8-byte header: 100 words, 200 bytes.
    zq_write(id, words.data(), static_cast<uint32_t>(words.size()), answer.data() + kHeaderSize);
  }
}

struct ProcStat {
  double run_ns = 0;
  long ticks = 0;
  long switches = 0;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields stay 0 when a file cannot be read. The first schedstat value is nanoseconds on the CPU.
ProcStat proc_stat(pid_t pid) {
  ProcStat s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  std::istringstream(read_text(dir + "schedstat")) >> s.run_ns;
  std::string stat = read_text(dir + "stat");
  // The command name in parentheses may contain spaces, so parsing starts after the last ')'.
  // Skipping ") " lands on field 3, and utime and stime are fields 14 and 15.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));  // from field 3 on
    std::string f;
    long utime = 0, stime = 0;
    for (int field = 3; fields >> f; ++field) {
      if (field == kStatUtimeField) utime = atol(f.c_str());
      if (field == kStatUtimeField + 1) {
        stime = atol(f.c_str());
        break;
      }
    }
    s.ticks = utime + stime;
  }
  std::istringstream status(read_text(dir + "status"));
  for (std::string line; std::getline(status, line);) {
    // Matches both voluntary_ctxt_switches and nonvoluntary_ctxt_switches, which are summed.
    if (line.find("ctxt_switches:") != std::string::npos) {
      s.switches += atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  return s;
}

}  // namespace

// Rounds q * (n - 1) to the nearest index. For n = 10000, q = 0.99 gives 9899.01 + 0.5, so index
// 9899; q = 0.5 gives index 5000. The index is clamped to n - 1.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The provider answers into QTL_MBX and the timed trigger is D000_TRG.
bool quantrel_latency(Bench* bench, int reads, std::vector<double>* us) {
  if (!bench->start_provider("QTL_MBX") || !bench->start_quantrel()) {
    bench->stop_all();
    return false;
  }
  bool ok = time_reads(bench, bench->ref(source_name(0) + "_TRG"), reads, us);
  bench->stop_all();
  return ok;
}

// The relay attaches as a second task of this process, with its replies in BASE_MBX and its
// trigger RLY_TRG. The stop request ends its wait, and the join comes before zq_exit and before
// request_header goes out of scope.
bool relay_latency(Bench* bench, int reads, std::vector<double>* us) {
  if (!bench->start_provider("BASE_MBX")) {
    bench->stop_all();
    return false;
  }
  const int id = zq_init(kRelayTask, "e2e_bench relay", "", "", "");
  if (id < 0) {
    bench->stop_all();
    return bench->fail("the relay cannot attach");
  }
  std::vector<TagRef> words;
  for (int k = 0; k < kTagsPerSource; ++k) words.push_back(bench->word(k));
  const TagRef trigger = bench->ref("RLY_TRG"), reply = bench->ref("BASE_MBX");
  uint8_t request_header[kHeaderSize];  // outlives the thread, joined below
  zq_clear_chg(id, &reply, 1);
  std::thread thread(relay, id, trigger, bench->ref("PROV_MBX"), reply,
                     bench->read_request(request_header), words);
  bool ok = time_reads(bench, trigger, reads, us);
  zq_task_request_term(bench->db(), kRelayTask);
  thread.join();
  zq_exit(id);
  bench->stop_all();
  return ok;
}

// Settles for kSettle so start-up work is not counted. Index 0 is QUANTREL and index 1 the
// provider, and the CPU time is the schedstat difference divided by 1e6.
bool idle_cpu(Bench* bench, double seconds, IdleFigures* figures) {
  if (!bench->start_provider("QTL_MBX") || !bench->start_quantrel()) {
    bench->stop_all();
    return false;
  }
  std::this_thread::sleep_for(kSettle);
  const pid_t pids[2] = {bench->quantrel_pid(), bench->provider_pid()};
  ProcStat before[2] = {proc_stat(pids[0]), proc_stat(pids[1])};
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (int i = 0; i < 2; ++i) {
    const ProcStat after = proc_stat(pids[i]);
    figures->cpu_ms[i] = (after.run_ns - before[i].run_ns) / kNsPerMs;
    figures->ticks[i] = after.ticks - before[i].ticks;
    figures->context_switches[i] = after.switches - before[i].switches;
  }
  bench->stop_all();
  return true;
}

}  // namespace e2e
