// zq run's task processes; see run_task.h.
#include "cli/run_task.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "appdesc/app_values.h"

namespace {

namespace fs = std::filesystem;

// The error_code overload makes a missing or unreadable path return false instead of throwing.
// access() then checks execute permission for the process's real user.
bool is_executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

// Any value a status tag may hold maps to a name. Values outside the four known codes give "?", so
// the table never shows an empty status.
const char* run_status_name(int64_t status) {
  switch (status) {
    case RUN_STATUS_STOPPED:
      return "stopped";
    case RUN_STATUS_RUNNING:
      return "running";
    case RUN_STATUS_ERROR:
      return "error";
    case RUN_STATUS_STARTING:
      return "starting";
    default:
      return "?";
  }
}

// Directories are searched in order and the first executable match wins: only `bin` when it is
// given, else `../app` beside zq and then zq's own directory. When `zq` has no directory part,
// these are `../app` and an empty path, both relative to the current directory. The program text
// is split on whitespace with no quoting. For example, "modbus -v x" yields exe `<dir>/modbus` and
// argv {exe, "-v", "x"}.
bool run_resolve_programs(std::vector<RunTask>* tasks, const std::string& bin,
                          const std::string& zq, std::string* error) {
  fs::path zq_dir = fs::path(zq).parent_path();
  std::vector<fs::path> dirs;
  if (!bin.empty()) {
    dirs.push_back(fs::absolute(bin));
  } else {
    dirs.push_back((zq_dir / ".." / "app").lexically_normal());
    dirs.push_back(zq_dir);
  }
  // exe is only ever set and argv is appended to, so each task list is resolved once. A task that
  // arrives with exe already set is kept without a lookup.
  for (RunTask& t : *tasks) {
    std::istringstream words(t.spec.program);
    std::string first, w;
    words >> first;
    std::vector<std::string> rest;
    while (words >> w) rest.push_back(w);
    // "zq" takes the given zq path verbatim, with no executable check.
    if (first == "zq") {
      t.exe = zq;
    } else {
      for (const fs::path& d : dirs) {
        if (is_executable(d / first)) {
          t.exe = (d / first).string();
          break;
        }
      }
      // An error stops at the first missing program. Tasks before it keep the exe and argv already
      // filled in.
      if (t.exe.empty()) {
        std::string where;
        for (const fs::path& d : dirs) where += (where.empty() ? "" : ", ") + d.string();
        *error = "task " + t.spec.name + ": program '" + first + "' not found in " + where +
                 " (give --bin DIR)";
        return false;
      }
    }
    t.argv.push_back(t.exe);
    for (auto& r : rest) t.argv.push_back(r);
  }
  return true;
}

// Signal 0 probes without sending anything. EPERM means the process exists but belongs to another
// user. A pid of 0 or below is refused, because kill() would address a process group instead.
bool run_process_alive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The char pointers point into t->argv's strings, so t->argv must stay unchanged until execv.
// fflush before fork keeps the child from writing a second copy of the manager's buffered output.
// The parent's pid is taken before fork so the child can check it.
bool run_task_spawn(RunTask* t, int console, std::string* error) {
  std::vector<char*> argv;
  for (std::string& a : t->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot start task " + t->spec.name + ": " + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Own process group: Ctrl-C reaches only the manager, which stops the
    // tasks through the kernel. A task outlives no manager.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG only covers a parent death after the prctl call. If the manager already
    // died between fork and prctl, the child has been reparented, so it exits with the exec-failed
    // status instead of running unsupervised.
    if (getppid() != parent) _exit(RUN_EXEC_FAILED);
    // Only stdout and stderr are redirected; stdin stays inherited.
    if (console >= 0) {
      dup2(console, STDOUT_FILENO);
      dup2(console, STDERR_FILENO);
    }
    // Ignored dispositions and the signal mask both survive execv. Resetting them gives the
    // program default SIGPIPE handling and no blocked signals, whatever the manager had set.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // _exit skips the atexit handlers and stdio buffers copied from the manager. Status 127 is
    // what run_process_text shows as "exec failed".
    _exit(RUN_EXEC_FAILED);
  }
  // These fields are reset on each start so a restarted task shows no exit code or signal left
  // from its previous process.
  t->pid = pid;
  t->running = true;
  t->killed = false;
  t->ended_early = false;
  t->exit_code = -1;
  t->exit_signal = 0;
  return true;
}

// A TAG_LONG value is read as 32 bits and any other type as 16 bits, copied out with memcpy so the
// slot's alignment does not matter. For example, a slot holding 2 becomes "2 error". A failed read
// leaves the previous status or message in place.
void run_task_read_tags(int id, RunTask* t) {
  AppValue v;
  if (t->spec.status_tag.type != ZQ_TAGREF_UNSET &&
      app_value_read(id, t->spec.status_tag, &v) == 0) {
    int64_t s = 0;
    if (v.type == TAG_LONG) {
      int32_t x;
      memcpy(&x, v.slot, sizeof x);
      s = x;
    } else {
      int16_t x;
      memcpy(&x, v.slot, sizeof x);
      s = x;
    }
    t->status = std::to_string(s) + " " + run_status_name(s);
  }
  if (t->spec.message_tag.type != ZQ_TAGREF_UNSET &&
      app_value_read(id, t->spec.message_tag, &v) == 0)
    t->message = v.text;
}

// The tag's own type is looked up and the number is parsed in that type, so the same call writes a
// 16-bit or a 32-bit tag. A non-empty parse result is an error and skips the write.
void run_write_status(int id, TagRef tag, int status) {
  uint16_t type = 0;
  if (tag.type == ZQ_TAGREF_UNSET || zq_tag_info(&tag, 1, &type, nullptr) != 0) return;
  AppValue value;
  if (!app_value_parse(type, 0, std::to_string(status), &value).empty()) return;
  zq_write(id, &tag, 1, value.slot);
}

// Only TAG_MESSAGE tags with a capacity of 0 or more are written. The text is cut to that many
// bytes before parsing, so with capacity 20 a 30-character text keeps its first 20.
void run_write_message(int id, TagRef tag, const std::string& text) {
  uint16_t type = 0;
  if (tag.type == ZQ_TAGREF_UNSET || zq_tag_info(&tag, 1, &type, nullptr) != 0) return;
  int capacity = zq_tag_capacity(tag);
  if (type != TAG_MESSAGE || capacity < 0) return;
  AppValue value;
  std::string cut = text.substr(0, static_cast<size_t>(capacity));
  if (!app_value_parse(type, static_cast<uint16_t>(capacity), cut, &value).empty()) return;
  zq_write(id, &tag, 1, value.slot);
}

// The order decides the text. A live process wins over a pending restart, then a never-started
// task (pid -1), then a kill by the manager, then a signal, then the exit code. A program that
// itself exits 127 also reads "exec failed".
std::string run_process_text(const RunTask& t) {
  if (t.running) return "running";
  if (t.restart.pending) return "restarting";
  if (t.pid < 0) return "not started";
  if (t.killed) return "killed";
  if (t.exit_signal) return "signal " + std::to_string(t.exit_signal);
  if (t.exit_code == RUN_EXEC_FAILED) return "exec failed";
  return "exit " + std::to_string(t.exit_code);
}

// Rows longer than the 512-byte buffer are cut by snprintf. A never-started task shows pid -1.
std::vector<std::string> run_table_rows(const std::vector<RunTask>& tasks, size_t message_column) {
  char buf[512];
  snprintf(buf, sizeof buf, "%-12s %-8s %-12s %-12s %s", "TASK", "PID", "PROCESS", "STATUS",
           "MESSAGE");
  std::vector<std::string> rows = {buf};
  for (const RunTask& t : tasks) {
    snprintf(buf, sizeof buf, "%-12s %-8d %-12s %-12s %s", t.spec.name.c_str(),
             static_cast<int>(t.pid), run_process_text(t).c_str(), t.status.c_str(),
             run_one_line(t.message, message_column).c_str());
    rows.push_back(buf);
  }
  return rows;
}

// Trailing spaces are dropped before the length check. A longer text keeps max - 3 characters plus
// "...", so the result is exactly `max` long: with max 10, a 14-character text becomes 7
// characters and "...".
std::string run_one_line(const std::string& s, size_t max) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > max) out = out.substr(0, max - 3) + "...";
  return out;
}
