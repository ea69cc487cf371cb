// zq run's log file (--log FILE): every event zq run reports, one line each
// with a UTC time stamp (ISO 8601 to the millisecond), appended so that the
// history of a service outlives its runs.
#ifndef ZQ_CLI_RUN_LOG_H_
#define ZQ_CLI_RUN_LOG_H_

#include <chrono>
#include <cstdio>
#include <string>

struct RunLog {
  FILE* file = nullptr;
};

// Opens `path` for appending, creating it; false with *error when it cannot.
bool run_log_open(RunLog* log, const std::string& path, std::string* error);
// Appends "<stamp> <text>" with each line break of `text` as a space; does
// nothing when the log is not open.
void run_log_write(RunLog* log, const std::string& text);
void run_log_close(RunLog* log);

// "2026-12-10T10:15:08.123Z".
std::string run_log_stamp(std::chrono::system_clock::time_point t);

#endif  // ZQ_CLI_RUN_LOG_H_
