// The task's own statistics record: dispatch passes, time in handlers and
// the messages of the own mailbox that no data source takes. The record
// lives in the kernel's statistics area of the task's slot, so any process
// reads it while the task runs. ZQSTATS=off in the environment turns all
// of the task's statistics off (benchmarks measure the cost with it).
#ifndef ZQ_RUNTIME_TASK_STATS_H_
#define ZQ_RUNTIME_TASK_STATS_H_

#include <stdint.h>

#include "kernel/zqkernel.h"

constexpr uint16_t TASK_STAT_KIND = 1;  // record kind of the task record
constexpr const char* TASK_STATS_ENV = "ZQSTATS";
constexpr const char* TASK_STATS_OFF = "off";

enum TaskStatFigure : int {
  TASK_STAT_PASSES = 0,  // wait-and-dispatch passes that ran handlers
  TASK_STAT_HANDLER_NS,  // time spent in those passes' handlers
  TASK_STAT_UNMATCHED,   // answers no data source matched, taken out
  TASK_STAT_REFUSED,     // requests of other tasks refused
  TASK_STAT_FIGURE_COUNT,
};
static_assert(TASK_STAT_FIGURE_COUNT <= ZQ_STAT_FIGURES);

// False when ZQSTATS=off (read once).
bool task_stats_enabled(void);
// Opens the task record in the slot of task_id (no record when statistics
// are off). 0, or the kernel's error number.
int task_stats_open(int task_id, const char* name);
// Forgets the record (tests that detach and attach again).
void task_stats_close(void);
// The record; figures is null when there is none.
ZqStat task_stats(void);
void task_stat_add(int figure, uint64_t n);
// Monotonic clock in nanoseconds.
uint64_t task_stat_clock_ns(void);
// When the dispatch pass under way began (its wait returned), 0 outside a
// pass: an answer taken in the pass had arrived by then, so its time needs
// no clock read of its own.
uint64_t task_stat_pass_start_ns(void);
void task_stat_set_pass_start_ns(uint64_t ns);

#endif  // ZQ_RUNTIME_TASK_STATS_H_
