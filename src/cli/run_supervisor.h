// zq run's supervision: whether a task whose process ended is started again,
// and when. The first restart waits RUN_BACKOFF_FIRST, each further one twice
// as long up to RUN_BACKOFF_MAX; a process that ran RUN_BACKOFF_RESET or
// longer starts the back-off afresh. A task restarted RUN_RESTART_LIMIT times
// within RUN_RESTART_WINDOW is left down. Plain data and time points given by
// the caller, so that the policy needs no clock of its own.
#ifndef ZQ_CLI_RUN_SUPERVISOR_H_
#define ZQ_CLI_RUN_SUPERVISOR_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

using RunClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds RUN_BACKOFF_FIRST{1000};
constexpr std::chrono::milliseconds RUN_BACKOFF_MAX{60000};
constexpr std::chrono::milliseconds RUN_BACKOFF_RESET{60000};
constexpr int RUN_RESTART_LIMIT = 10;  // enough to reach RUN_BACKOFF_MAX within the window
constexpr std::chrono::milliseconds RUN_RESTART_WINDOW{600000};

// What becomes of a task whose process ended.
enum class RunAfterEnd {
  kLeaveDown,  // its policy does not restart it after such an end
  kRestart,    // started again at RunRestart::due
  kGiveUp,     // restarted too often within the window: left down
};

struct RunRestart {
  std::chrono::milliseconds next_delay = RUN_BACKOFF_FIRST;
  std::deque<RunClock::time_point> recent;  // restarts within the window
  RunClock::time_point started{};           // of the current process
  RunClock::time_point due{};               // of the pending restart
  bool pending = false;
  bool given_up = false;
  int count = 0;  // restarts done so far (the caller counts them)
};

// Decides after the task's process ended at `now`: `failed` when it exited
// with a status other than 0 or was ended by a signal. On kRestart sets due
// and pending and advances the back-off; the restart is number count + 1.
RunAfterEnd run_after_end(RunRestart* r, uint16_t policy, bool failed, RunClock::time_point now);

// Records that the task's process was started (again) at `now`.
void run_started(RunRestart* r, RunClock::time_point now);

// What zq run reports of that decision: "restart = \"never\": left down",
// "restart 2 in 4 s", "left down after 10 restarts within 600 s".
std::string run_after_end_text(RunAfterEnd what, const RunRestart& r, uint16_t policy,
                               RunClock::time_point now);

// How a process ended, for its message tag: "exited with status 1",
// "killed by signal 9".
std::string run_end_text(int exit_code, int exit_signal);

#endif  // ZQ_CLI_RUN_SUPERVISOR_H_
