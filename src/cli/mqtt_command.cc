// zq mqtt: the MQTT client task (its own process, started by zq run).
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bridges/mqtt/mqtt_bridge.h"
#include "bridges/mqtt/mqtt_config.h"
#include "cli/task_cli.h"
#include "cli/zq_command.h"
#include "kernel/zqkernel.h"
#include "providers/common/provider_config.h"

namespace {

// Set as the subcommand's help footer at registration. It is plain text that nothing checks
// against the bridge, so it has to be edited along with the bridge's behaviour.
const char* const HELP_FOOTER = R"(
Attaches to the database named by ZQNAME, ZQDOMAIN and ZQUSER as task NAME
(--task, else [mqtt] task), connects to the MQTT broker of FILE and serves
until a stop is requested. Names are resolved in {app}/ct/object.ct ([mqtt]
app, else ZQAPP). A relative FILE that does not exist is looked up under ZQAPP.

Topics (prefix: [mqtt] prefix, else zq/<application>):
  <prefix>/state       retained {"state":"online"|"offline","task":..,
                       "application":..,"t":..}; offline is the last will
                       and is published on a clean stop
  <prefix>/tag/<NAME>  retained {"v":<value>,"t":"<UTC, ms>","q":"good"|"bad"}
                       for every tag of the [[publish]] groups (NAME[i] for
                       array elements): all on every connect, then each
                       change once (deadband, min_interval_ms per group;
                       "bad" while the group's status tag is non-zero)
  <prefix>/set/<NAME>  a plain value or {"v":...}: written with zq_write when
                       NAME matches [mqtt] writable and the value fits the
                       tag's type; otherwise refused on <prefix>/error.
                       Retained commands are refused; the session is clean,
                       so commands sent while the task was away are dropped.
Status tag: 1 connected, 2 connecting or retrying, 0 stopped; the message tag
and standard output say why, once per change.
Exit status: 0 stopped on request, 1 kernel failure, 2 bad configuration.
See docs/mqtt.md.)";

// Filled in by the CLI11 options in the registrar. The callback reads it only after parsing, so by
// then it holds the parsed values.
struct Options {
  std::string config;
  std::string task;
  bool check = false;
};

// Output of --check. It prints the settled configuration, not the raw file: an empty prefix is
// shown as the zq/<application> default. Publish groups, forwards, accepts and mirrors each get
// one line per entry, so a section with no entries prints nothing.
void print_summary(const MqttConfig& c) {
  printf("%s: task %s, broker %s:%d%s, MQTT %s, qos %d, prefix %s\n", c.file.c_str(),
         c.task.c_str(), c.host.c_str(), c.port, c.tls ? " (TLS)" : "",
         c.protocol == MQTT_PROTOCOL_5 ? "5" : "3.1.1", c.qos,
         c.prefix.empty() ? "zq/<application>" : c.prefix.c_str());
  if (!c.username.empty())
    printf("  login %s, %s\n", c.username.c_str(), c.has_password ? "password set" : "no password");
  for (const MqttPublishGroup& g : c.publish) {
    printf("  publish %zu pattern(s), deadband %g, min_interval_ms %u, quality from %s\n",
           g.tags.size(), g.deadband, g.min_interval_ms,
           g.status.text.empty() ? "(none)" : g.status.text.c_str());
  }
  printf("  writable: %zu pattern(s)\n", c.writable.size());
  for (const MqttForward& f : c.forward)
    printf("  forward %s to %s/mbx/%s\n", f.mailbox.text.c_str(), f.to.c_str(),
           f.remote_mailbox.c_str());
  for (const MqttPattern& a : c.accept) printf("  accept %s from other stations\n", a.text.c_str());
  for (const MqttMirror& m : c.mirror)
    printf("  mirror %zu pattern(s) from %s, offline value %g\n", m.tags.size(), m.from.c_str(),
           m.offline);
}

// Line sink handed to the bridge. The flush after each line lets the supervising zq run, or a
// pipe, see every status change as it happens rather than when the buffer fills.
void print_line(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// The order of steps matters. Configuration is loaded and the task name settled first. --check
// then returns before the application directory is checked and before any kernel attach. Signals
// are blocked before any thread starts. Each exit path after a successful zq_init detaches with
// zq_exit. Bad configuration gives ZQ_EXIT_USAGE, kernel or run failures give ZQ_EXIT_FAILURE, and
// a requested stop gives ZQ_EXIT_OK.
int run(const Options& o) {
  MqttConfig config;
  std::vector<std::string> errors;
  if (!mqtt_config_load(provider_find_config(o.config), &config, &errors)) {
    task_cli_print_mistakes("zq mqtt", errors);
    return ZQ_EXIT_USAGE;
  }
  // Settling runs before --check, so the summary shows the task name that would really be used
  // (--task, else the file's).
  if (!task_cli_settle("zq mqtt", o.task, &config.task, &config.app_dir)) return ZQ_EXIT_USAGE;
  if (o.check) {
    print_summary(config);
    return ZQ_EXIT_OK;
  }
  if (!task_cli_have_app("zq mqtt", "mqtt", config.app_dir)) return ZQ_EXIT_USAGE;
  // The signals go to the watcher thread only; every thread started from
  // here on inherits the mask.
  StopSignalWatcher::block_signals();
  signal(SIGPIPE, SIG_IGN);  // a broker that goes away must not end the task
  std::string name = provider_env("ZQNAME"), domain = provider_env("ZQDOMAIN"),
              user = provider_env("ZQUSER");
  // A negative id is failure; zq_errno(id) turns it into the code that is printed.
  int16_t id = zq_init(config.task.c_str(), config.description.c_str(), name.c_str(),
                       domain.c_str(), user.c_str());
  if (id < 0) {
    fprintf(stderr, "zq mqtt: cannot attach as task %s to database %s.%s.%s: %s\n",
            config.task.c_str(), name.c_str(), domain.c_str(), user.c_str(),
            zq_strerror(zq_errno(id)));
    return ZQ_EXIT_FAILURE;
  }
  // When ZQNAME is unset, the bridge is given "app" as the name instead of an empty string.
  MqttBridge* bridge =
      mqtt_bridge_create(config, id, name.empty() ? "app" : name, print_line, &errors);
  if (!bridge) {
    for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
    fprintf(stderr, "zq mqtt: the configuration does not fit the application under %s\n",
            config.app_dir.c_str());
    // The task attached above must be detached on this path too, because run returns before
    // reaching the final zq_exit.
    zq_exit(id);
    return ZQ_EXIT_USAGE;
  }
  std::string error;
  // Preset to the "stopped on request" value; only a different result from mqtt_bridge_run counts
  // as a failure.
  int rc = MQTT_RUN_STOPPED;
  {
    // The watcher lives only in this block. A stop signal turns into mqtt_bridge_interrupt, and
    // the watcher is torn down before the bridge is destroyed, so its callback can no longer reach
    // a freed bridge.
    StopSignalWatcher watcher([bridge] { mqtt_bridge_interrupt(bridge); });
    rc = mqtt_bridge_run(bridge, &error);
  }
  // The counters must be copied here, because the bridge is destroyed a few lines below.
  MqttCounters c = mqtt_bridge_counters(bridge);
  printf(
      "%s stopped: %llu published, %llu coalesced, %llu unchanged or within deadband, %llu "
      "written, %llu "
      "refused, %llu connection(s)\n",
      config.task.c_str(), static_cast<unsigned long long>(c.published),
      static_cast<unsigned long long>(c.coalesced), static_cast<unsigned long long>(c.suppressed),
      static_cast<unsigned long long>(c.written), static_cast<unsigned long long>(c.refused),
      static_cast<unsigned long long>(c.connects));
  // The station counters mean something only when forward, accept or mirror entries exist, so the
  // second line is printed just then.
  if (!config.forward.empty() || !config.accept.empty() || !config.mirror.empty()) {
    printf(
        "%s stations: %llu forwarded, %llu sent again, %llu received, %llu duplicate(s) dropped, "
        "%llu malformed, %llu mirrored\n",
        config.task.c_str(), static_cast<unsigned long long>(c.forwarded),
        static_cast<unsigned long long>(c.resent), static_cast<unsigned long long>(c.received),
        static_cast<unsigned long long>(c.duplicates), static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.mirrored));
  }
  fflush(stdout);
  // The bridge was created with the kernel id, so it is destroyed before zq_exit gives that id up.
  mqtt_bridge_destroy(bridge);
  zq_exit(id);
  // The error is printed only after cleanup, so a failing run still leaves the kernel detached.
  if (rc != MQTT_RUN_STOPPED) {
    fprintf(stderr, "zq mqtt: %s\n", error.c_str());
    return ZQ_EXIT_FAILURE;
  }
  return ZQ_EXIT_OK;
}

// Registers the "mqtt" subcommand. Its callback stores run's exit code through status, which the
// caller uses as the process's exit status.
ZqCommandRegistrar registrar("mqtt", [](CLI::App& app, int* status) {
  CLI::App* cmd = app.add_subcommand(
      "mqtt", "MQTT client: publishes the application's tags to a broker and takes writes");
  // Held by shared_ptr because both the option bindings and the callback lambda must still reach
  // it when parsing runs, after this registration lambda has returned.
  auto o = std::make_shared<Options>();
  cmd->add_option("--config,-c", o->config, "The task's configuration (TOML)")->required();
  cmd->add_option("--task,-t", o->task, "Task name to attach under (default: [mqtt] task)");
  cmd->add_flag("--check", o->check, "Check the configuration, print a summary and exit");
  cmd->footer(HELP_FOOTER);
  cmd->callback([o, status] { *status = run(*o); });
});

}  // namespace
