// zq run's supervision; see run_supervisor.h.
#include "cli/run_supervisor.h"

#include <algorithm>

#include "appdesc/app_model.h"

// Restarts are refused by policy first. Then restarts older than RUN_RESTART_WINDOW are dropped
// from recent, and the task gives up if RUN_RESTART_LIMIT still remain. Otherwise the restart is
// due after next_delay, which then doubles up to RUN_BACKOFF_MAX.
RunAfterEnd run_after_end(RunRestart* r, uint16_t policy, bool failed, RunClock::time_point now) {
  r->pending = false;
  if (policy == APP_RESTART_NEVER) return RunAfterEnd::kLeaveDown;
  if (policy == APP_RESTART_ON_FAILURE && !failed) return RunAfterEnd::kLeaveDown;
  while (!r->recent.empty() && now - r->recent.front() >= RUN_RESTART_WINDOW) r->recent.pop_front();
  if (static_cast<int>(r->recent.size()) >= RUN_RESTART_LIMIT) {
    r->given_up = true;
    return RunAfterEnd::kGiveUp;
  }
  // A run that lasted at least RUN_BACKOFF_RESET since its last start restarts after the first
  // delay again.
  if (now - r->started >= RUN_BACKOFF_RESET) r->next_delay = RUN_BACKOFF_FIRST;
  r->due = now + r->next_delay;
  r->next_delay = std::min(r->next_delay * 2, RUN_BACKOFF_MAX);
  r->pending = true;
  r->recent.push_back(now);
  return RunAfterEnd::kRestart;
}

void run_started(RunRestart* r, RunClock::time_point now) {
  r->started = now;
  r->pending = false;
}

std::string run_after_end_text(RunAfterEnd what, const RunRestart& r, uint16_t policy,
                               RunClock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  switch (what) {
    case RunAfterEnd::kLeaveDown:
      return std::string("restart = \"") + app_restart_name(policy) + "\": left down";
    case RunAfterEnd::kRestart:
      // count + 1, because restart_due raises count only after the spawn succeeds.
      return "restart " + std::to_string(r.count + 1) + " in " +
             std::to_string(duration_cast<seconds>(r.due - now).count()) + " s";
    case RunAfterEnd::kGiveUp:
      break;
  }
  return "left down after " + std::to_string(RUN_RESTART_LIMIT) + " restarts within " +
         std::to_string(duration_cast<seconds>(RUN_RESTART_WINDOW).count()) + " s";
}

std::string run_end_text(int exit_code, int exit_signal) {
  // A signal takes precedence; the exit code is reported only for a normal exit.
  if (exit_signal) return "killed by signal " + std::to_string(exit_signal);
  return "exited with status " + std::to_string(exit_code);
}
