// zq run's task processes: what the manager knows of each task, how it finds
// their programs, starts them and names their state.
#ifndef ZQ_CLI_RUN_TASK_H_
#define ZQ_CLI_RUN_TASK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "appdesc/app_model.h"

// Exit code of a child whose program could not be executed.
constexpr int RUN_EXEC_FAILED = 127;

// Task status values the tasks write into their status tag.
constexpr int RUN_STATUS_STOPPED = 0;
constexpr int RUN_STATUS_RUNNING = 1;
constexpr int RUN_STATUS_ERROR = 2;
constexpr int RUN_STATUS_STARTING = 3;

struct RunTask {
  AppTask spec;
  std::string exe;
  std::vector<std::string> argv;
  pid_t pid = -1;
  bool running = false;
  bool killed = false;       // by the manager, after the stop time-out
  bool ended_early = false;  // ended before termination was requested
  int exit_code = -1;        // when it exited
  int exit_signal = 0;       // when a signal ended it
  std::string status = "-";  // its status tag, as shown
  std::string message;       // its message tag
  std::string last_line;     // last plain line printed for it
};

// "running", "stopped", ... for a status tag's value; "?" for others.
const char* run_status_name(int64_t status);

// Finds the program of each task: "zq ..." is `zq` itself; any other name is
// looked up in `bin` when given, else in ../app beside zq (the build tree),
// else beside zq. Fills exe and argv; false with *error when one is missing.
bool run_resolve_programs(std::vector<RunTask>* tasks, const std::string& bin,
                          const std::string& zq, std::string* error);

// Whether a process of this pid exists.
bool run_process_alive(pid_t pid);

// Starts the task's program in a process group of its own that dies with
// the manager; its output goes to `console` when that is >= 0. Sets pid and
// running; false with *error when it cannot fork.
bool run_task_spawn(RunTask* task, int console, std::string* error);

// The process's state as shown: "running", "exit 1", "signal 9", ...
std::string run_process_text(const RunTask& task);

// `s` on one line (line breaks and tabs as spaces), cut to `max` characters.
std::string run_one_line(const std::string& s, size_t max);

#endif  // ZQ_CLI_RUN_TASK_H_
