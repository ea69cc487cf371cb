// End-to-end benchmark: QUANTREL reading continuously from a minimal
// provider task (e2e_provider) in another process, against a baseline of two
// processes doing the same mailbox request and reply through the kernel with
// the same message sizes and no conversion (this process as the client,
// e2e_provider as the server).
//
//   1. one data source of 100 DT_WORD tags: cycles per second of QUANTREL and
//      of the baseline, alternating in several rounds; time per cycle and the
//      ratio QUANTREL / baseline (target: at most 1.5);
//   2. 100 such data sources reading at once: cycles and tags per second.
//
// The applications are compiled with `zq ct build`; this program creates
// their shared-memory databases through the kernel, starts the tasks and
// stops them with termination requests.
//
//   e2e_bench [--seconds S] [--rounds N] [--cpu C]
//
// --cpu C runs every process on CPU C alone: each cycle then costs its CPU
// work and context switches, free of cross-CPU wake-up latency, and the
// figures vary far less from run to run on a busy machine.
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "e2e_app.h"

using namespace e2e;

int main(int argc, char** argv) {
  double seconds = 1;
  int rounds = 7;
  int cpu = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--cpu")) cpu = atoi(argv[i + 1]);
  }
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      perror("e2e_bench: --cpu");
      return 1;
    }
    printf("every process on CPU %d\n", cpu);
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/zqbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
  std::string id = std::to_string(getpid());

  Bench one;
  if (!one.open(work, "e2eb1x" + id, 1)) return 1;
  std::vector<double> base, plus, qtl;
  printf("One data source of %d DT_WORD tags, %d rounds of %.1f s each\n", kTagsPerSource, rounds,
         seconds);
  printf("%-6s %16s %16s %16s\n", "round", "baseline/s", "+tag writes/s", "QUANTREL/s");
  for (int r = 0; r < rounds; ++r) {
    base.push_back(one.baseline_rate(seconds));
    plus.push_back(one.baseline_rate(seconds, true));
    qtl.push_back(one.quantrel_rate(seconds));
    printf("%-6d %16.0f %16.0f %16.0f\n", r + 1, base.back(), plus.back(), qtl.back());
    fflush(stdout);
  }
  double alone = one.tag_writes_alone_rate(seconds);
  one.close();
  if (median(base) <= 0 || median(plus) <= 0 || median(qtl) <= 0) {
    fprintf(stderr, "e2e_bench: a run failed; logs under %s\n", work.c_str());
    return 1;
  }
  // The machine's other load disturbs single rounds; the median and the best
  // round of each side are both shown.
  printf("\n%-8s %-28s %12s %14s %8s\n", "", "", "cycles/s", "us per cycle", "ratio");
  for (const char* which : {"median", "best"}) {
    auto pick = [&](const std::vector<double>& v) {
      return std::string(which) == "best" ? *std::max_element(v.begin(), v.end()) : median(v);
    };
    double b = pick(base), p = pick(plus), q = pick(qtl);
    printf("%-8s %-28s %12.0f %14.2f %7.2fx\n", which, "baseline (mailboxes only)", b, 1e6 / b,
           1.0);
    printf("%-8s %-28s %12.0f %14.2f %7.2fx\n", which, "baseline + the tag writes", p, 1e6 / p,
           b / p);
    printf("%-8s %-28s %12.0f %14.2f %7.2fx\n", which, "QUANTREL", q, 1e6 / q, b / q);
  }
  printf("ratio = time per cycle / the baseline's; target for QUANTREL <= 1.5x\n");
  if (alone > 0) printf("the tag writes alone, no task waiting: %.2f us per set\n", 1e6 / alone);

  Bench many;
  if (!many.open(work, "e2ebNx" + id, kManySources)) return 1;
  double m = many.quantrel_rate(seconds);
  many.close();
  printf("\n%d data sources of %d DT_WORD tags reading at once: %.0f cycles/s, %.0f tags/s\n",
         kManySources, kTagsPerSource, m, m * kTagsPerSource);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
