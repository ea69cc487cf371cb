// zq run's log file; see run_log.h.
#include "cli/run_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kStampSize = 32;
constexpr long kMillisPerSecond = 1000;

}  // namespace

bool run_log_open(RunLog* log, const std::string& path, std::string* error) {
  // "a" appends and creates the file; "e" is the glibc close-on-exec flag, so spawned tasks do not
  // inherit the log.
  log->file = fopen(path.c_str(), "ae");
  if (log->file) return true;
  *error = "cannot open log file " + path + ": " + strerror(errno);
  return false;
}

void run_log_write(RunLog* log, const std::string& text) {
  if (!log->file) return;
  std::string line = run_log_stamp(std::chrono::system_clock::now()) + " ";
  // Line breaks become spaces and trailing spaces are dropped. For example, "error\n(is x ...)\n"
  // becomes "<stamp> error (is x ...)".
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += '\n';
  fputs(line.c_str(), log->file);
  fflush(log->file);
}

void run_log_close(RunLog* log) {
  if (log->file) fclose(log->file);
  log->file = nullptr;
}

// Milliseconds since the epoch are split into whole seconds and the remainder. For example, 1234
// ms gives second 1 and ".234Z". strftime writes 19 characters and the suffix 5 more, which fits
// in 32.
std::string run_log_stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / kMillisPerSecond);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char buf[kStampSize];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(buf + n, sizeof buf - n, ".%03ldZ", static_cast<long>(ms % kMillisPerSecond));
  return buf;
}
