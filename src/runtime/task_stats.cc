// The task record of the statistics area.
#include "runtime/task_stats.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

// Cleared to figures = nullptr whenever no record is open, so task_stat_add returns at once
// instead of calling zq_stat_add.
ZqStat g_record = {nullptr, nullptr};
// Thread-local, so a pass running on one thread never sees the start time of a pass on another.
thread_local uint64_t g_pass_start_ns = 0;  // of the pass this thread runs

}  // namespace

bool task_stats_enabled(void) {
  // Computed once, on the first call; later changes to ZQSTATS are ignored. Statistics stay on
  // when the variable is unset or holds anything other than exactly "off" (strcmp is
  // case-sensitive).
  static const bool enabled = [] {
    const char* v = getenv(TASK_STATS_ENV);
    return v == nullptr || strcmp(v, TASK_STATS_OFF) != 0;
  }();
  return enabled;
}

int task_stats_open(int task_id, const char* name) {
  // Cleared before the checks, so when statistics are off or the open fails, no record from an
  // earlier attach is left behind.
  g_record = ZqStat{nullptr, nullptr};
  if (!task_stats_enabled()) return 0;
  ZqStat s;
  if (zq_stat_open(task_id, TASK_STAT_KIND, name, &s) != 0) return zq_errno(task_id);
  g_record = s;
  return 0;
}

void task_stats_close(void) {
  g_record = ZqStat{nullptr, nullptr};
}

ZqStat task_stats(void) {
  return g_record;
}

void task_stat_add(int figure, uint64_t n) {
  if (g_record.figures == nullptr) return;
  zq_stat_add(g_record, figure, n);
}

uint64_t task_stat_pass_start_ns(void) {
  return g_pass_start_ns;
}

void task_stat_set_pass_start_ns(uint64_t ns) {
  g_pass_start_ns = ns;
}

uint64_t task_stat_clock_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 3 s and 250 ns give 3000000250.
  return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
}
