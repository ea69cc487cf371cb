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
#include "cli/run_supervisor.h"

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
  RunRestart restart;        // supervision: back-off and restarts so far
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

// Reads the task's status and message tags into status and message.
void run_task_read_tags(int id, RunTask* task);
// Writes a status value into a status tag, a text into a message tag (cut to
// its capacity); tags unset or of another type are left alone.
void run_write_status(int id, TagRef tag, int status);
void run_write_message(int id, TagRef tag, const std::string& text);

// The process's state as shown: "running", "exit 1", "signal 9", ...
std::string run_process_text(const RunTask& task);

// The live table's column heads and one row per task, the message cut to
// `message_column` characters.
std::vector<std::string> run_table_rows(const std::vector<RunTask>& tasks, size_t message_column);

// `s` on one line (line breaks and tabs as spaces), cut to `max` characters.
std::string run_one_line(const std::string& s, size_t max);

#endif  // ZQ_CLI_RUN_TASK_H_
