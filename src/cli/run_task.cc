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

namespace {

namespace fs = std::filesystem;

bool is_executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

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
  for (RunTask& t : *tasks) {
    std::istringstream words(t.spec.program);
    std::string first, w;
    words >> first;
    std::vector<std::string> rest;
    while (words >> w) rest.push_back(w);
    if (first == "zq") {
      t.exe = zq;
    } else {
      for (const fs::path& d : dirs) {
        if (is_executable(d / first)) {
          t.exe = (d / first).string();
          break;
        }
      }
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

bool run_process_alive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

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
    if (getppid() != parent) _exit(RUN_EXEC_FAILED);
    if (console >= 0) {
      dup2(console, STDOUT_FILENO);
      dup2(console, STDERR_FILENO);
    }
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(RUN_EXEC_FAILED);
  }
  t->pid = pid;
  t->running = true;
  return true;
}

std::string run_process_text(const RunTask& t) {
  if (t.running) return "running";
  if (t.pid < 0) return "not started";
  if (t.killed) return "killed";
  if (t.exit_signal) return "signal " + std::to_string(t.exit_signal);
  if (t.exit_code == RUN_EXEC_FAILED) return "exec failed";
  return "exit " + std::to_string(t.exit_code);
}

std::string run_one_line(const std::string& s, size_t max) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > max) out = out.substr(0, max - 3) + "...";
  return out;
}
