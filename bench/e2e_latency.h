// The end-to-end benchmark's latency and idle parts.
//
// Trigger-to-tag latency: this process, as another task, sets a read trigger
// and times until the last tag of the block (which the provider changes in
// every answer) is written. Through QUANTREL, and beside it the same path
// without QUANTREL: a relay thread attached as a task of its own waits for
// its trigger, sends the same read request to the same provider, takes the
// answer and writes its 100 words as they came, without conversion.
//
// Idle: every data source triggered, none continuous, nothing changing: the
// CPU time QUANTREL and the provider use, from /proc/<pid>/schedstat and
// /proc/<pid>/stat, and their context switches.
#ifndef ZQ_BENCH_E2E_LATENCY_H_
#define ZQ_BENCH_E2E_LATENCY_H_

#include <vector>

#include "e2e_app.h"

namespace e2e {

// Microseconds of `reads` triggered reads through QUANTREL (into *us); false
// when a run failed or a read got no answer in time.
bool quantrel_latency(Bench* bench, int reads, std::vector<double>* us);
// The same through the relay thread, against the same provider.
bool relay_latency(Bench* bench, int reads, std::vector<double>* us);

struct IdleFigures {
  double cpu_ms[2];          // QUANTREL, provider: run time from schedstat
  long ticks[2];             // utime + stime from stat, in clock ticks
  long context_switches[2];  // voluntary and involuntary
};
// QUANTREL and the provider started on a triggered application and left
// alone for `seconds` after settling.
bool idle_cpu(Bench* bench, double seconds, IdleFigures* figures);

// The value at fraction q (0..1) of the sorted samples.
double percentile(std::vector<double> v, double q);

}  // namespace e2e

#endif  // ZQ_BENCH_E2E_LATENCY_H_
