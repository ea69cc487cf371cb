// End-to-end benchmark: QUANTREL reading from a minimal provider task
// (e2e_provider) in another process, against baselines without QUANTREL run
// in the same process and the same run.
//
//   1. Continuous reads of one data source of 100 DT_WORD tags: cycles per
//      second of QUANTREL and of the baseline (this process as the client
//      doing the same mailbox request and reply through the kernel with the
//      same message sizes, no conversion), alternating in several rounds;
//      time per cycle and the ratio QUANTREL / baseline (target: 1.2 at
//      most). Beside them the baseline that also writes the 100 tags, and
//      QUANTREL with its statistics off (ZQSTATS=off): the cost ratio with /
//      without them (target: 1.03 at most).
//   2. 100 such data sources reading at once: tags per second against the
//      baseline's (its cycles per second times 100).
//   3. Trigger-to-tag latency: p50 and p99 of --reads triggered reads through
//      QUANTREL and through a relay task without conversion (e2e_latency.h).
//   4. Idle: every data source triggered, nothing changing: the CPU time and
//      context switches of QUANTREL and the provider over --idle-seconds.
//
//   e2e_bench [--seconds S] [--rounds N] [--cpu C] [--reads N]
//             [--idle-seconds S] [--compare QUANTREL_PROGRAM]...
//
// --cpu C runs every process on CPU C alone: each cycle then costs its CPU
// work and context switches, free of cross-CPU wake-up latency, and the
// figures vary far less from run to run on a busy machine. --compare adds
// the continuous-read rounds of another QUANTREL build (an earlier commit's)
// to section 1, so that a change's gain is a ratio measured in one run.
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "e2e_app.h"
#include "e2e_latency.h"

using namespace e2e;

namespace {

constexpr int kDefaultReads = 10000;
constexpr double kDefaultIdleSeconds = 10;
constexpr double kP50 = 0.5, kP99 = 0.99;

struct Options {
  double seconds = 1;
  int rounds = 7;
  int cpu = -1;
  int reads = kDefaultReads;
  double idle_seconds = kDefaultIdleSeconds;
  std::vector<std::string> compare;
};

double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Section 1; returns the baseline's median cycles per second (0 = failed).
double continuous_reads(const std::string& work, const std::string& id, const Options& o) {
  Bench one;
  if (!one.open(work, "e2eb1x" + id, 1)) return 0;
  const size_t others = o.compare.size();
  std::vector<double> base, plus, qtl, bare;
  std::vector<std::vector<double>> cmp(others);
  printf("One data source of %d DT_WORD tags, %d rounds of %.1f s each\n", kTagsPerSource, o.rounds,
         o.seconds);
  printf("%-6s %14s %14s %14s %14s", "round", "baseline/s", "+tag writes/s", "QUANTREL/s",
         "no stats/s");
  for (size_t c = 0; c < others; ++c) printf("   compare %zu/s", c + 1);
  printf("\n");
  for (int r = 0; r < o.rounds; ++r) {
    base.push_back(one.baseline_rate(o.seconds));
    plus.push_back(one.baseline_rate(o.seconds, true));
    one.use_quantrel(QUANTREL_PATH);
    qtl.push_back(one.quantrel_rate(o.seconds));
    bare.push_back(one.quantrel_rate(o.seconds, true));
    printf("%-6d %14.0f %14.0f %14.0f %14.0f", r + 1, base.back(), plus.back(), qtl.back(),
           bare.back());
    for (size_t c = 0; c < others; ++c) {
      one.use_quantrel(o.compare[c]);
      cmp[c].push_back(one.quantrel_rate(o.seconds));
      printf(" %14.0f", cmp[c].back());
    }
    printf("\n");
    fflush(stdout);
  }
  double alone = one.tag_writes_alone_rate(o.seconds);
  one.close();
  if (median(base) <= 0 || median(plus) <= 0 || median(qtl) <= 0 || median(bare) <= 0) return 0;
  // The machine's other load disturbs single rounds; the median and the best
  // round of each side are both shown.
  printf("\n%-8s %-28s %12s %14s %8s\n", "", "", "cycles/s", "us per cycle", "ratio");
  for (bool use_best : {false, true}) {
    auto pick = [&](const std::vector<double>& v) { return use_best ? best(v) : median(v); };
    const char* which = use_best ? "best" : "median";
    double b = pick(base);
    auto line = [&](const std::string& what, double rate) {
      printf("%-8s %-28s %12.0f %14.2f %7.2fx\n", which, what.c_str(), rate, 1e6 / rate, b / rate);
    };
    line("baseline (mailboxes only)", b);
    line("baseline + the tag writes", pick(plus));
    line("QUANTREL", pick(qtl));
    line("QUANTREL, no statistics", pick(bare));
    for (size_t c = 0; c < others; ++c) line("compare " + std::to_string(c + 1), pick(cmp[c]));
  }
  for (size_t c = 0; c < others; ++c) printf("compare %zu: %s\n", c + 1, o.compare[c].c_str());
  printf("ratio = time per cycle / the baseline's; target for QUANTREL <= 1.2x\n");
  printf("statistics cost: %.3fx the cycle without them (median; target <= 1.03x)\n",
         median(bare) / median(qtl));
  if (alone > 0) printf("the tag writes alone, no task waiting: %.2f us per set\n", 1e6 / alone);
  return median(base);
}

bool many_sources(const std::string& work, const std::string& id, const Options& o,
                  double baseline) {
  Bench many;
  if (!many.open(work, "e2ebNx" + id, kManySources)) return false;
  std::vector<double> rates;
  for (int r = 0; r < o.rounds; ++r) rates.push_back(many.quantrel_rate(o.seconds));
  many.close();
  double m = median(rates);
  if (m <= 0) return false;
  printf(
      "\n%d data sources of %d DT_WORD tags reading at once, median of %d rounds: %.0f "
      "cycles/s, %.0f tags/s\n",
      kManySources, kTagsPerSource, o.rounds, m, m * kTagsPerSource);
  printf("the baseline's %.0f tags/s / QUANTREL's: %.2fx (target <= 1.2x)\n",
         baseline * kTagsPerSource, baseline / m);
  return true;
}

bool latency(const std::string& work, const std::string& id, const Options& o) {
  Bench one;
  if (!one.open(work, "e2ebLx" + id, 1, true)) return false;
  std::vector<double> q, r;
  bool ok = quantrel_latency(&one, o.reads, &q) && relay_latency(&one, o.reads, &r);
  one.close();
  if (!ok) return false;
  printf("\nTrigger-to-tag latency, %d triggered reads of %d DT_WORD tags\n", o.reads,
         kTagsPerSource);
  printf("%-44s %10s %10s\n", "", "p50 us", "p99 us");
  printf("%-44s %10.2f %10.2f\n", "relay task, no conversion (baseline)", percentile(r, kP50),
         percentile(r, kP99));
  printf("%-44s %10.2f %10.2f\n", "QUANTREL", percentile(q, kP50), percentile(q, kP99));
  printf("%-44s %9.2fx %9.2fx\n", "ratio", percentile(q, kP50) / percentile(r, kP50),
         percentile(q, kP99) / percentile(r, kP99));
  return true;
}

bool idle(const std::string& work, const std::string& id, const Options& o) {
  Bench many;
  if (!many.open(work, "e2ebIx" + id, kManySources, true)) return false;
  IdleFigures f{};
  bool ok = idle_cpu(&many, o.idle_seconds, &f);
  many.close();
  if (!ok) return false;
  printf("\nIdle: %d triggered data sources, nothing changing, %.0f s\n", kManySources,
         o.idle_seconds);
  printf("%-12s %14s %14s %18s\n", "", "CPU ms", "clock ticks", "context switches");
  const char* names[2] = {"QUANTREL", "provider"};
  for (int i = 0; i < 2; ++i)
    printf("%-12s %14.3f %14ld %18ld\n", names[i], f.cpu_ms[i], f.ticks[i], f.context_switches[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) o.seconds = atof(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) o.rounds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--cpu")) o.cpu = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--reads")) o.reads = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--idle-seconds")) o.idle_seconds = atof(argv[i + 1]);
    if (!strcmp(argv[i], "--compare")) o.compare.push_back(argv[i + 1]);
  }
  if (o.rounds < 1 || o.reads < 1 || o.seconds <= 0 || o.idle_seconds < 0) {
    fprintf(stderr, "e2e_bench: --rounds and --reads need at least 1, --seconds more than 0\n");
    return 2;
  }
  if (o.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(o.cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      perror("e2e_bench: --cpu");
      return 1;
    }
    printf("every process on CPU %d\n", o.cpu);
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/zqbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
  std::string id = std::to_string(getpid());
  double baseline = continuous_reads(work, id, o);
  bool ok = baseline > 0 && many_sources(work, id, o, baseline) && latency(work, id, o) &&
            idle(work, id, o);
  if (!ok) {
    fprintf(stderr, "e2e_bench: a run failed; logs under %s\n", work.c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
