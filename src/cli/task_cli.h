// What the task subcommands (zq sim, zq modbus, zq mqtt) share between
// loading their configuration and attaching: the task name from --task, the
// application directory from ZQAPP, and the stop signals handled by a thread
// of their own.
#ifndef ZQ_CLI_TASK_CLI_H_
#define ZQ_CLI_TASK_CLI_H_

#include <functional>
#include <string>
#include <thread>
#include <vector>

// Prints the mistakes of a configuration that did not load.
void task_cli_print_mistakes(const char* program, const std::vector<std::string>& errors);

// --task (when given) over the configuration's task name, ZQAPP where the
// configuration names no application directory. False, after a message,
// when the name is too long for the task table.
bool task_cli_settle(const char* program, const std::string& task_option, std::string* task,
                     std::string* app_dir);

// False, after a message naming the configuration's section, when no
// application directory is known.
bool task_cli_have_app(const char* program, const char* section, const std::string& app_dir);

// Blocks SIGINT and SIGTERM in this thread and every thread started from it
// after this, and calls on_stop from a thread of its own each time one
// arrives; stops that thread when destroyed.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void()> on_stop);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Blocks the signals the watcher takes; call before starting other threads.
  static void block_signals();

 private:
  void run();
  std::function<void()> on_stop_;
  std::thread thread_;
};

#endif  // ZQ_CLI_TASK_CLI_H_
