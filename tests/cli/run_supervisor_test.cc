// zq run's restart policy, driven by time points instead of a clock.
#include "cli/run_supervisor.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "appdesc/app_model.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RunSupervisor, EachPolicyRestartsOnlyTheEndsItNames) {
  struct Case {
    uint16_t policy;
    bool failed;
    RunAfterEnd expected;
  } cases[] = {
      {APP_RESTART_ON_FAILURE, true, RunAfterEnd::kRestart},
      {APP_RESTART_ON_FAILURE, false, RunAfterEnd::kLeaveDown},
      {APP_RESTART_ALWAYS, false, RunAfterEnd::kRestart},
      {APP_RESTART_ALWAYS, true, RunAfterEnd::kRestart},
      {APP_RESTART_NEVER, true, RunAfterEnd::kLeaveDown},
  };
  for (const Case& c : cases) {
    RunRestart r;
    RunAfterEnd got = run_after_end(&r, c.policy, c.failed, RunClock::time_point{} + seconds(1));
    EXPECT_EQ(got, c.expected) << app_restart_name(c.policy) << " failed=" << c.failed;
    EXPECT_EQ(r.pending, c.expected == RunAfterEnd::kRestart);
  }
}

// A task that fails at once: 1, 2, 4 ... s up to a minute, then it is left down; a run
// of a minute starts the back-off afresh, and restarts older than the window
// no longer count.
TEST(RunSupervisor, BackOffDoublesResetsAfterAMinuteAndStopsAtTheLimit) {
  RunRestart r;
  RunClock::time_point now{};
  run_started(&r, now);
  for (int i = 0; i < RUN_RESTART_LIMIT; ++i) {
    ASSERT_EQ(run_after_end(&r, APP_RESTART_ON_FAILURE, true, now), RunAfterEnd::kRestart);
    EXPECT_EQ(r.due - now, std::min(RUN_BACKOFF_FIRST * (1 << i), RUN_BACKOFF_MAX))
        << "restart " << i + 1;
    now = r.due;
    run_started(&r, now);
  }
  EXPECT_EQ(run_after_end(&r, APP_RESTART_ON_FAILURE, true, now), RunAfterEnd::kGiveUp);
  EXPECT_TRUE(r.given_up);
  EXPECT_FALSE(r.pending);

  RunRestart later;
  run_started(&later, now);
  ASSERT_EQ(run_after_end(&later, APP_RESTART_ALWAYS, true, now), RunAfterEnd::kRestart);
  now = later.due;
  run_started(&later, now);
  ASSERT_EQ(run_after_end(&later, APP_RESTART_ALWAYS, true, now), RunAfterEnd::kRestart);
  EXPECT_EQ(later.due - now, RUN_BACKOFF_FIRST * 2);
  now = later.due;
  run_started(&later, now);
  now += RUN_BACKOFF_RESET;  // ran a minute
  ASSERT_EQ(run_after_end(&later, APP_RESTART_ALWAYS, true, now), RunAfterEnd::kRestart);
  EXPECT_EQ(later.due - now, RUN_BACKOFF_FIRST);

  // Failures spaced wider than window / limit never reach the limit.
  RunRestart spaced;
  now = RunClock::time_point{};
  for (int i = 0; i < 2 * RUN_RESTART_LIMIT; ++i) {
    run_started(&spaced, now);
    now += RUN_RESTART_WINDOW / RUN_RESTART_LIMIT + milliseconds(1);
    EXPECT_EQ(run_after_end(&spaced, APP_RESTART_ALWAYS, true, now), RunAfterEnd::kRestart) << i;
  }
}

TEST(RunSupervisor, EndsAreToldAsTheOperatorReadsThem) {
  EXPECT_EQ(run_end_text(1, 0), "exited with status 1");
  EXPECT_EQ(run_end_text(-1, 9), "killed by signal 9");
}

}  // namespace
