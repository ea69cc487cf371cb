// Shared steps of the task subcommands; see task_cli.h.
#include "cli/task_cli.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <utility>

#include "kernel/zqkernel.h"
#include "providers/common/provider_config.h"

namespace {

// Ends the watcher thread without a stop.
constexpr int kQuitSignal = SIGUSR1;

// SIGINT and SIGTERM ask for a stop, while kQuitSignal only ends the watcher thread.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kQuitSignal);
  return set;
}

}  // namespace

void task_cli_print_mistakes(const char* program, const std::vector<std::string>& errors) {
  for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
  fprintf(stderr, "%s: the configuration has %zu mistake(s)\n", program, errors.size());
}

bool task_cli_settle(const char* program, const std::string& task_option, std::string* task,
                     std::string* app_dir) {
  if (!task_option.empty()) *task = task_option;
  // The name must be shorter than ZQ_TASK_NAME_SIZE, so at most ZQ_TASK_NAME_SIZE - 1 characters
  // are accepted.
  if (task->size() >= static_cast<size_t>(ZQ_TASK_NAME_SIZE)) {
    fprintf(stderr, "%s: task name '%s' is longer than %d characters\n", program, task->c_str(),
            ZQ_TASK_NAME_SIZE - 1);
    return false;
  }
  if (app_dir->empty()) *app_dir = provider_env("ZQAPP");
  return true;
}

bool task_cli_have_app(const char* program, const char* section, const std::string& app_dir) {
  if (!app_dir.empty()) return true;
  fprintf(stderr, "%s: no application directory: set [%s] app or ZQAPP\n", program, section);
  return false;
}

// Blocks the signals in the calling thread. The watcher thread created afterwards inherits this
// mask, which is what lets sigwait receive them.
void StopSignalWatcher::block_signals() {
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  block_signals();
  thread_ = std::thread([this] { run(); });
}

// Sends kQuitSignal to the watcher thread so its sigwait returns and run ends without calling
// on_stop. Only then is the thread joined.
StopSignalWatcher::~StopSignalWatcher() {
  pthread_kill(thread_.native_handle(), kQuitSignal);
  thread_.join();
}

// Each SIGINT or SIGTERM calls on_stop, and the loop continues afterwards, so repeated signals
// call it again.
void StopSignalWatcher::run() {
  sigset_t set = watched_signals();
  int signal = 0;
  while (sigwait(&set, &signal) == 0) {
    if (signal == kQuitSignal) return;
    on_stop_();
  }
}
