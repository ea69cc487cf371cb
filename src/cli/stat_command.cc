// zq stat: the statistics of a running application: one table of tasks,
// data sources and provider devices, refreshed in place with --watch, or
// JSON with --json. It maps the database and reads it without attaching,
// so it never disturbs the tasks.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "appdesc/app_files.h"
#include "cli/stat_view.h"
#include "cli/zq_command.h"

namespace {

// An ANSI cursor-home and clear-screen sequence. It is put before each --watch table so the table
// redraws in place.
constexpr const char* kClearScreen = "\033[H\033[2J";
constexpr double kDefaultInterval = 1.0;
// Bounds how long Ctrl-C waits during a pause, at 50 ms per step.
constexpr auto kPollStep = std::chrono::milliseconds(50);

// volatile sig_atomic_t is the object type a signal handler may write.
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
  g_interrupted = 1;
}

struct Options {
  std::string app;
  bool watch = false;
  bool json = false;
  double interval = kDefaultInterval;
  int count = 0;  // refreshes of --watch, 0 = until Ctrl-C
};

// Prints the message and hands back `status`, so callers can write `return fail(...)`.
int fail(const std::string& message, int status) {
  fprintf(stderr, "zq stat: %s\n", message.c_str());
  return status;
}

// Sleeps `seconds` in short steps, so Ctrl-C ends the wait at once.
void pause_for(double seconds) {
  // A wait can overrun `seconds` by up to one poll step. With interval 1.0 it sleeps about 20
  // steps of 50 ms.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_interrupted && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kPollStep);
  }
}

// The application directory comes from --app, else from ZQAPP; an unset or empty ZQAPP is a usage
// error. The shared-memory name is built from the run list's name, domain and user. Failure to
// build or open it is reported as the application not running.
int run_stat(const Options& o) {
  std::string app = o.app;
  if (app.empty()) {
    const char* env = getenv("ZQAPP");
    if (env == nullptr || *env == '\0')
      return fail("no application: give --app DIR or set ZQAPP", ZQ_EXIT_USAGE);
    app = env;
  }
  AppRunList list;
  std::string error;
  if (!app_run_list_read(app, &list, &error)) return fail(error, ZQ_EXIT_USAGE);
  const std::string identity = list.name + "." + list.domain + "." + list.user;
  char shm[256];
  ZqDb* db = nullptr;
  if (zq_db_shm_name(list.name.c_str(), list.domain.c_str(), list.user.c_str(), shm, sizeof shm) !=
          0 ||
      zq_db_open(shm, &db) != 0) {
    return fail("application " + identity + " is not running (start it with zq run)",
                ZQ_EXIT_FAILURE);
  }
  // Handlers are installed after the database is open, so Ctrl-C leaves the loop and zq_db_close
  // still runs.
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);
  int status = ZQ_EXIT_OK;
  // Without --watch the body runs once. With --count N it stops after N outputs: count 3 prints at
  // shown 0, 1 and 2, and shown + 1 >= 3 breaks after the third.
  for (int shown = 0; !g_interrupted; ++shown) {
    StatSnapshot snap;
    if (!stat_snapshot(db, identity, &snap, &error)) {
      status = fail(error, ZQ_EXIT_FAILURE);
      break;
    }
    std::string text = o.json ? stat_json(snap) : stat_table(snap);
    // Only the table gets the clear-screen prefix, so each JSON document stays plain JSON.
    if (o.watch && !o.json) text = kClearScreen + text;
    fputs(text.c_str(), stdout);
    fflush(stdout);
    if (!o.watch || (o.count > 0 && shown + 1 >= o.count)) break;
    pause_for(o.interval);
  }
  zq_db_close(db);
  return status;
}

ZqCommandRegistrar registrar("stat", [](CLI::App& app, int* status) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("stat", "Show the statistics of a running application");
  cmd->add_option("--app,-a", o->app, "Application directory (default: $ZQAPP)");
  cmd->add_flag("--watch,-w", o->watch, "Refresh in place until Ctrl-C");
  cmd->add_flag("--json", o->json, "Print JSON (with --watch: one document per refresh)");
  // The lower bound of 0.05 s equals kPollStep, the granularity of pause_for.
  cmd->add_option("--interval", o->interval, "Seconds between refreshes of --watch")
      ->check(CLI::Range(0.05, 3600.0));
  cmd->add_option("--count", o->count, "Refreshes of --watch before it ends (0: until Ctrl-C)")
      ->check(CLI::NonNegativeNumber);
  cmd->callback([o, status] { *status = run_stat(*o); });
});

}  // namespace
