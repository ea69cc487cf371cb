// zq run: the run-time manager. Creates the application's database, starts
// its tasks, shows their status and message tags, stops them on Ctrl-C or
// after a timed run and removes the database.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appdesc/app_files.h"
#include "appdesc/app_values.h"
#include "cli/install_root.h"
#include "cli/run_database.h"
#include "cli/run_log.h"
#include "cli/run_supervisor.h"
#include "cli/run_task.h"
#include "cli/stat_http.h"
#include "cli/zq_command.h"
#include "files/object_table.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The name the manager itself attaches under, alongside the application's tasks.
constexpr const char* kManagerTask = "ZQRUN";
constexpr const char* kManagerDesc = "zq run: run-time manager";
// The main loop sleeps this long between rounds, so a task's end, a signal or a tag change is
// noticed within about one interval.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr double kDefaultStopTimeout = 10.0;
constexpr size_t kShmNameSize = 128;
constexpr size_t kMessageColumn = 60;  // message text shown in the live table

// Counts stop signals rather than flagging them. The first starts an orderly stop; a second one
// during the stop (g_stop_signals > 1) kills the remaining tasks at once.
volatile sig_atomic_t g_stop_signals = 0;
void on_stop_signal(int) {
  g_stop_signals = g_stop_signals + 1;
}

struct Options {
  std::string app;
  // 0 means no time limit, because the main loop tests for_seconds > 0 before comparing elapsed
  // time.
  double for_seconds = 0;
  std::string root;
  std::string bin;
  double stop_timeout = kDefaultStopTimeout;
  bool plain = false;
  std::string log;
  std::string http;  // ADDR:PORT of the statistics endpoint, "" = none
};

// Resolves the running binary through /proc/self/exe. readlink does not terminate the string, so
// one byte is kept free for the terminator. The result is "" when the link cannot be read.
std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

// The installation root: --root, else $ZQROOT, else the installed or the
// build tree's (cli/install_root.h).
std::string find_root(const Options& o, const fs::path& zq_dir) {
  return install_root(o.root, zq_dir.string());
}

// Drives one application run. run() calls the private steps in order; the destructor calls
// cleanup, so an early return or an exception still kills the children and destroys the database.
class Manager {
 public:
  explicit Manager(const Options& o) : o_(o) {}
  ~Manager() { cleanup(); }
  int run();

 private:
  int prepare();
  bool create_database();
  bool start_tasks();
  bool spawn(RunTask* t);
  void task_ended(RunTask* t);
  void restart_due();
  void say(FILE* to, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void poll_tasks();
  void read_tags();
  void show(bool final);
  void request_stop();
  void kill_remaining();
  int summary();
  void cleanup();
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
  // Counts tasks whose process has not yet been reaped by poll_tasks or kill_remaining.
  size_t live_count() const {
    size_t n = 0;
    for (const RunTask& t : tasks_) n += t.running;
    return n;
  }
  // Tasks waiting out a restart back-off; these keep the "all ended" stop condition false.
  size_t pending_count() const {
    size_t n = 0;
    for (const RunTask& t : tasks_) n += t.restart.pending;
    return n;
  }

  Options o_;
  std::string app_dir_;
  std::string zq_;
  AppRunList list_;
  std::vector<ZqTagDecl> decls_;
  std::vector<RunTask> tasks_;
  // Filled with the shared-memory name by run_database_create and printed in the start-up line.
  char shm_[kShmNameSize] = {};
  ZqDb* db_ = nullptr;
  int id_ = -1;
  bool tty_ = false;
  // Height of the last frame drawn on the terminal, used to move the cursor back to its top before
  // redrawing.
  int drawn_lines_ = 0;
  std::string last_frame_;
  bool stopping_ = false;
  std::vector<std::string> console_files_;
  fs::path console_dir_;
  RunLog log_;
  StatHttpHandle http_;
  Clock::time_point started_ = Clock::now();
};

// Prints one event to `to` (none: the log only) and appends it to the log.
void Manager::say(FILE* to, const char* format, ...) {
  // Messages longer than 1023 characters are cut by vsnprintf, both on screen and in the log.
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (to) {
    fprintf(to, "%s\n", buf);
    fflush(to);
  }
  run_log_write(&log_, buf);
}

int Manager::prepare() {
  std::error_code ec;
  if (!fs::is_directory(o_.app, ec)) {
    say(stderr, "zq run: %s is not a directory", o_.app.c_str());
    return ZQ_EXIT_USAGE;
  }
  app_dir_ = fs::canonical(o_.app, ec).string();
  std::string error;
  if (!app_run_list_read(app_dir_, &list_, &error)) {
    say(stderr, "zq run: %s\n(is %s an application directory written by zq ct build?)",
        error.c_str(), o_.app.c_str());
    return ZQ_EXIT_USAGE;
  }
  std::string objects_path = app_dir_ + "/" + APP_OBJECT_FILE;
  CtFile ct;
  // Opening, reading and converting are chained on st, so the first failure skips the later steps
  // and one message covers all three.
  int st = ct_open(&ct, nullptr, objects_path.c_str());
  std::vector<ObjectRecord> records;
  if (st == 0) {
    st = object_table_read_all(&ct, &records);
    ct_close(&ct);
  }
  if (st == 0) st = object_kernel_declarations(records, &decls_);
  if (st) {
    say(stderr, "zq run: %s: %s", objects_path.c_str(), ct_strerror(st));
    return ZQ_EXIT_USAGE;
  }
  zq_ = self_exe();
  // One RunTask per entry of the run list, in the list's order; spawning, polling and display all
  // follow this order.
  for (const AppTask& spec : list_.tasks) {
    RunTask t;
    t.spec = spec;
    tasks_.push_back(std::move(t));
  }
  if (!run_resolve_programs(&tasks_, o_.bin, zq_, &error)) {
    say(stderr, "zq run: %s", error.c_str());
    return ZQ_EXIT_FAILURE;
  }
  // Only a warning: the directory is still passed whole through ZQAPP.
  if (app_dir_.size() >= ZQ_TB_APP_DIR_SIZE)
    say(stderr,
        "zq run: warning: the application directory has more than %zu characters; the "
        "task block holds it cut (ZQAPP holds it whole)",
        ZQ_TB_APP_DIR_SIZE - 1);
  return ZQ_EXIT_OK;
}

bool Manager::create_database() {
  ZqDb* db = run_database_create(list_, decls_, shm_, sizeof shm_, [this](const std::string& line) {
    say(stderr, "%s", line.c_str());
  });
  if (!db) return false;
  db_ = db;
  // The database is selected for this process before zq_init attaches the manager; cleanup
  // deselects it before destroying it.
  zq_db_use(db_);
  id_ = zq_init(kManagerTask, kManagerDesc, list_.name.c_str(), list_.domain.c_str(),
                list_.user.c_str());
  if (id_ < 0) {
    say(stderr, "zq run: cannot attach to the database: %s", zq_strerror(zq_errno(-1)));
    return false;
  }
  return true;
}

// Every task is configured before any is spawned, so a configuration failure leaves no process
// started.
bool Manager::start_tasks() {
  for (RunTask& t : tasks_) {
    std::string bin_dir = fs::path(t.exe).parent_path().string();
    ZqTaskSetup setup{};
    setup.arguments = t.spec.arguments.c_str();
    setup.app_dir = app_dir_.c_str();
    setup.bin_dir = bin_dir.c_str();
    setup.status_tag = t.spec.status_tag;
    setup.message_tag = t.spec.message_tag;
    if (zq_task_configure(db_, t.spec.name.c_str(), &setup) != 0) {
      say(stderr, "zq run: cannot set up task %s: %s", t.spec.name.c_str(),
          zq_strerror(zq_errno(-1)));
      return false;
    }
  }
  // On a terminal the live table owns the screen: each task's console output
  // goes to <app>/<name>/<domain>/<user>/log/<TASK>.console instead.
  console_dir_ = fs::path(app_dir_) / list_.name / list_.domain / list_.user / "log";
  if (tty_) {
    std::error_code ec;
    fs::create_directories(console_dir_, ec);
  }
  for (RunTask& t : tasks_) {
    if (!spawn(&t)) return false;
  }
  return true;
}

// Starts (or starts again) one task. Until it reports, its status tag shows
// "starting", not the 0 ("stopped") of a fresh database or a dead process.
bool Manager::spawn(RunTask* t) {
  run_write_status(id_, t->spec.status_tag, RUN_STATUS_STARTING);
  int console = -1;
  if (tty_) {
    fs::path file = console_dir_ / (t->spec.name + ".console");
    // O_APPEND makes a restarted task add to the same file. The manager's own descriptor is closed
    // as soon as run_task_spawn returns, whether the start worked or not.
    console = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (console < 0) {
      say(stderr, "zq run: cannot open %s: %s", file.c_str(), strerror(errno));
      return false;
    }
    // Only the first start records the path. restart_due calls spawn while pending is still true,
    // so restarts are skipped and each file is listed once in the summary.
    if (t->restart.count == 0 && !t->restart.pending) console_files_.push_back(file.string());
  }
  std::string error;
  bool started = run_task_spawn(t, console, &error);
  if (console >= 0) close(console);
  if (!started) {
    say(stderr, "zq run: %s", error.c_str());
    return false;
  }
  // Records the start time that run_after_end compares with RUN_BACKOFF_RESET to decide whether
  // the back-off starts afresh.
  run_started(&t->restart, Clock::now());
  return true;
}

// A process that dies cannot say so: its status tag goes to 0 and its
// message tag tells how it ended, then its restart policy decides.
void Manager::task_ended(RunTask* t) {
  // During a stop every end is expected, so nothing is written to the tags and no restart is
  // decided.
  if (stopping_) return;
  std::string how = run_end_text(t->exit_code, t->exit_signal);
  if (t->exit_code == RUN_EXEC_FAILED) how += " (could not be executed)";
  run_write_status(id_, t->spec.status_tag, RUN_STATUS_STOPPED);
  run_write_message(id_, t->spec.message_tag, how);
  bool failed = t->exit_signal != 0 || t->exit_code != 0;
  Clock::time_point now = Clock::now();
  RunAfterEnd what = run_after_end(&t->restart, t->spec.restart, failed, now);
  // Giving up is always printed to stderr. Other outcomes go to stdout only without the live
  // table; say writes every outcome to the log.
  FILE* to = what == RunAfterEnd::kGiveUp ? stderr : (tty_ ? nullptr : stdout);
  say(to, "[%7.1fs] %s %s; %s", elapsed(), t->spec.name.c_str(), how.c_str(),
      run_after_end_text(what, t->restart, t->spec.restart, now).c_str());
}

// pending is cleared even when spawn fails, so a failed restart is not tried again and the task
// stays down. The count rises only on success.
void Manager::restart_due() {
  for (RunTask& t : tasks_) {
    if (!t.restart.pending || Clock::now() < t.restart.due) continue;
    bool started = spawn(&t);
    t.restart.pending = false;
    if (!started) continue;
    ++t.restart.count;
    say(tty_ ? nullptr : stdout, "[%7.1fs] %s restarted (restart %d), pid %d", elapsed(),
        t.spec.name.c_str(), t.restart.count, static_cast<int>(t.pid));
  }
}

// WNOHANG keeps the loop from blocking. r differs from pid both while the child runs (0) and on
// error (-1), and in either case the task stays running.
void Manager::poll_tasks() {
  for (RunTask& t : tasks_) {
    if (!t.running) continue;
    int st = 0;
    pid_t r = waitpid(t.pid, &st, WNOHANG);
    if (r != t.pid) continue;
    t.running = false;
    // Marks ends that happened before any stop request; the summary reports these when they were
    // unclean.
    t.ended_early = !stopping_;
    if (WIFEXITED(st)) t.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) t.exit_signal = WTERMSIG(st);
    task_ended(&t);
  }
}

void Manager::read_tags() {
  for (RunTask& t : tasks_) run_task_read_tags(id_, &t);
}

// Each task's line is logged only when its text changes. The live table is redrawn only on a
// terminal and only when the whole frame differs from the last one.
void Manager::show(bool final) {
  char buf[512];
  for (RunTask& t : tasks_) {
    std::string state = run_process_text(t) + "  status " + t.status + "  \"" +
                        run_one_line(t.message, SIZE_MAX) + "\"";
    if (state == t.last_line) continue;
    t.last_line = state;
    snprintf(buf, sizeof buf, "[%7.1fs] %-12s pid %-7d ", elapsed(), t.spec.name.c_str(),
             static_cast<int>(t.pid));
    say(tty_ ? nullptr : stdout, "%s%s", buf, state.c_str());
  }
  if (!tty_) return;
  snprintf(buf, sizeof buf, "zq run  %s.%s.%s  %s  %.0fs%s", list_.name.c_str(),
           list_.domain.c_str(), list_.user.c_str(), app_dir_.c_str(), elapsed(),
           final ? "" : (stopping_ ? "  stopping..." : "  (Ctrl-C stops)"));
  std::vector<std::string> lines = {buf};
  for (std::string& row : run_table_rows(tasks_, kMessageColumn)) lines.push_back(row);
  std::string frame;
  for (const std::string& l : lines) frame += l + "\n";
  if (frame == last_frame_) return;
  last_frame_ = frame;
  std::string out;
  // ESC[nA moves up over the previous frame. Each line then starts with a carriage return and an
  // erase-line code, so it overwrites in place. For example, 3 tasks give 4 lines, so the next
  // redraw begins with ESC[4A.
  if (drawn_lines_ > 0) out += "\x1b[" + std::to_string(drawn_lines_) + "A";
  for (const std::string& l : lines) out += "\r\x1b[2K" + l + "\n";
  fputs(out.c_str(), stdout);
  fflush(stdout);
  drawn_lines_ = static_cast<int>(lines.size());
}

// Termination is asked only of running tasks. Their ends are then collected by poll_tasks until
// none is left or the deadline passes.
void Manager::request_stop() {
  stopping_ = true;
  say(tty_ ? nullptr : stdout, "[%7.1fs] stopping: termination requested of %zu task(s)", elapsed(),
      live_count());
  for (RunTask& t : tasks_) t.restart.pending = false;  // a back-off does not hold up a stop
  for (RunTask& t : tasks_) {
    if (t.running && zq_task_request_term(db_, t.spec.name.c_str()) != 0)
      say(stderr, "zq run: cannot ask task %s to stop: %s", t.spec.name.c_str(),
          zq_strerror(zq_errno(-1)));
  }
}

// SIGKILL followed by a blocking waitpid, so each process is reaped before the loop moves on.
// killed makes the summary count the task as unclean.
void Manager::kill_remaining() {
  for (RunTask& t : tasks_) {
    if (!t.running) continue;
    say(stderr, "zq run: task %s did not stop; killing pid %d", t.spec.name.c_str(),
        static_cast<int>(t.pid));
    kill(t.pid, SIGKILL);
    int st = 0;
    waitpid(t.pid, &st, 0);
    t.running = false;
    t.killed = true;
  }
}

// A task is clean only if it was not killed, not ended by a signal and exited with 0. For a
// restarted task this looks only at its last end. Any unclean task makes the exit status
// ZQ_EXIT_FAILURE.
int Manager::summary() {
  int unclean = 0;
  for (const std::string& f : console_files_) say(stdout, "console output: %s", f.c_str());
  for (const RunTask& t : tasks_) {
    bool clean = !t.killed && t.exit_signal == 0 && t.exit_code == 0;
    if (!clean) ++unclean;
    std::string restarts;
    if (t.restart.count) restarts = " (restarted " + std::to_string(t.restart.count) + " times)";
    if (t.restart.given_up) restarts += " (left down: restarted too often)";
    say(stdout, "%s: %s%s%s", t.spec.name.c_str(), run_process_text(t).c_str(),
        t.ended_early && !clean ? " (ended before the stop request)" : "", restarts.c_str());
  }
  if (unclean) {
    say(stdout, "zq run: %d task(s) did not stop cleanly", unclean);
    return ZQ_EXIT_FAILURE;
  }
  say(stdout, "zq run: every task stopped cleanly");
  return ZQ_EXIT_OK;
}

// Does nothing once db_ is null, so the destructor's call after run() finds nothing left to do.
// The order is: kill and reap the children, stop the HTTP endpoint, detach the manager, deselect
// the database, then destroy it.
void Manager::cleanup() {
  if (!db_) return;
  for (RunTask& t : tasks_) {
    if (t.running) {
      kill(t.pid, SIGKILL);
      waitpid(t.pid, nullptr, 0);
      t.running = false;
      t.killed = true;
    }
  }
  http_.reset();
  if (id_ >= 0) zq_exit(id_);
  id_ = -1;
  zq_db_use(nullptr);
  zq_db_destroy(db_);
  db_ = nullptr;
}

int Manager::run() {
  std::string error;
  // The log is opened first so that errors from prepare reach it too.
  if (!o_.log.empty() && !run_log_open(&log_, o_.log, &error)) {
    fprintf(stderr, "zq run: %s\n", error.c_str());
    return ZQ_EXIT_USAGE;
  }
  int st = prepare();
  if (st != ZQ_EXIT_OK) return st;
  std::string host;
  int port = 0;
  // --http is parsed before the database exists, so a bad address fails without creating or
  // replacing one.
  if (!o_.http.empty() && !stat_http_parse_address(o_.http, &host, &port)) {
    fprintf(stderr, "zq run: --http %s: give PORT, HOST:PORT or [V6]:PORT\n", o_.http.c_str());
    return ZQ_EXIT_USAGE;
  }
  if (!create_database()) return ZQ_EXIT_FAILURE;
  if (port != 0) {
    const std::string app = list_.name + "." + list_.domain + "." + list_.user;
    http_ = stat_http_start(db_, app, host, port, &error);
    if (!http_) {
      say(stderr, "zq run: %s", error.c_str());
      return ZQ_EXIT_FAILURE;
    }
    say(stdout, "zq run: statistics on http://%s:%d/ (/metrics, /api/status)", host.c_str(), port);
  }
  // Children inherit the environment: the application's identity and where
  // the installation is.
  setenv("ZQAPP", app_dir_.c_str(), 1);
  setenv("ZQROOT", find_root(o_, fs::path(zq_).parent_path()).c_str(), 1);
  setenv("ZQNAME", list_.name.c_str(), 1);
  setenv("ZQDOMAIN", list_.domain.c_str(), 1);
  setenv("ZQUSER", list_.user.c_str(), 1);

  // The handlers only count signals. The loop reads g_stop_signals on each round.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // --plain, or output that is not a terminal, gives one line per change instead of the redrawn
  // table.
  tty_ = !o_.plain && isatty(STDOUT_FILENO);
  {
    say(tty_ ? nullptr : stdout, "zq run: application %s.%s.%s from %s, database %s, ZQROOT %s",
        list_.name.c_str(), list_.domain.c_str(), list_.user.c_str(), app_dir_.c_str(), shm_,
        getenv("ZQROOT"));
    fflush(stdout);
  }
  // Reset here so that --for and the times shown count from the start of the tasks, not from
  // setup.
  started_ = Clock::now();
  // If any spawn fails, the tasks already started are asked to stop and then killed at once, with
  // no wait.
  if (!start_tasks()) {
    request_stop();
    kill_remaining();
    return ZQ_EXIT_FAILURE;
  }
  Clock::time_point stop_deadline{};
  // Without tasks, all_ended would hold on the first round; so an empty application runs until a
  // signal or --for.
  bool had_tasks = !tasks_.empty();
  for (;;) {
    poll_tasks();
    if (!stopping_) restart_due();
    read_tags();
    show(false);
    if (!stopping_) {
      bool timed_out = o_.for_seconds > 0 && elapsed() >= o_.for_seconds;
      // A task in its back-off still counts, so the manager keeps running until the restart
      // happens or the policy gives up.
      bool all_ended = had_tasks && live_count() == 0 && pending_count() == 0;
      if (g_stop_signals > 0 || timed_out || all_ended) {
        request_stop();
        // For example, --stop-timeout 2.5 gives a deadline 2.5 s after the stop request; the
        // double is converted to the steady clock's units.
        stop_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o_.stop_timeout));
      }
    } else {
      if (live_count() == 0) break;
      if (Clock::now() >= stop_deadline || g_stop_signals > 1) {
        kill_remaining();
        break;
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // A last collection catches tasks that ended during the final sleep. show(true) then draws the
  // frame without the Ctrl-C or stopping hint.
  poll_tasks();
  read_tags();
  show(true);
  int result = summary();
  cleanup();
  run_log_close(&log_);
  return result;
}

ZqCommandRegistrar registrar("run", [](CLI::App& app, int* status) {
  CLI::App* cmd = app.add_subcommand(
      "run", "Run an application: create its database, start its tasks, show their state");
  auto o = std::make_shared<Options>();
  cmd->add_option("--app,-a", o->app, "Application directory written by zq ct build")->required();
  cmd->add_option("--for", o->for_seconds, "Stop after this many seconds (default: Ctrl-C)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--root", o->root,
                  "Installation root (default: $ZQROOT, else the installed or the build tree's)");
  cmd->add_option("--bin", o->bin, "Directory of the task programs (default: beside zq)");
  cmd->add_option("--stop-timeout", o->stop_timeout,
                  "Seconds to wait for the tasks after asking them to stop, then kill")
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--plain", o->plain, "Print a line per change even on a terminal");
  cmd->add_option("--log", o->log,
                  "Append each event to FILE as well, one line each with a UTC time stamp")
      ->option_text("FILE");
  cmd->add_option("--http", o->http,
                  "Serve the statistics read-only: /metrics, /api/status and a status page "
                  "(host 127.0.0.1 unless given)")
      ->option_text("[HOST:]PORT");
  // Shows the back-off constants in the help text, rounded down to whole seconds.
  auto secs = [](std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  };
  cmd->footer(
      "Each task is started again when its process ends as its restart policy says "
      "(restart = \"on-failure\", \"always\" or \"never\" in app.toml): after " +
      secs(RUN_BACKOFF_FIRST) + ", doubling up to " + secs(RUN_BACKOFF_MAX) + ", afresh after " +
      secs(RUN_BACKOFF_RESET) + " of running; a task restarted " +
      std::to_string(RUN_RESTART_LIMIT) + " times within " + secs(RUN_RESTART_WINDOW) +
      " is left down. Task logs (-l in a task's arguments) go to "
      "<app>/<name>/<domain>/<user>/log/.");
  cmd->callback([o, status] {
    // An exception thrown by Manager becomes ZQ_EXIT_FAILURE. Unwinding runs ~Manager, which still
    // kills the tasks and destroys the database.
    try {
      Manager m(*o);
      *status = m.run();
    } catch (const std::exception& e) {
      fprintf(stderr, "zq run: %s\n", e.what());
      *status = ZQ_EXIT_FAILURE;
    }
  });
});

}  // namespace
