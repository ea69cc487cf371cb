// zq sim: the provider simulator task (its own process, started by zq run).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/task_cli.h"
#include "cli/zq_command.h"
#include "providers/common/provider_config.h"
#include "providers/common/provider_task.h"
#include "providers/sim/sim_config.h"
#include "providers/sim/sim_provider.h"

namespace {

constexpr size_t ENV_VALUE_SIZE = 256;

// Shown by --help after the option list. It is text only, and nothing in this file reads or checks
// it.
const char* const HELP_FOOTER = R"(
Attaches to the database named by ZQNAME, ZQDOMAIN and ZQUSER as task NAME
(--task, else [sim] task) and serves the data sources of FILE until a stop is
requested. Names are resolved in {app}/ct/object.ct ([sim] app, else ZQAPP).
Runs on QUANTREL's station when [sim] station equals quantrel_station.

How each request is answered (answers go to [sim] quantrel_mailbox):
  query (0)       the data source named by the text after the header ->
                  query reply (1): flags (format 3, byte_swap, low_bit_first,
                  bit 10, one_based_bits, unit_size), count, start; data = the
                  sim's name for it (provider_name). Key: the query's own key on
                  QUANTREL's station, else the sim's remote_key.
  read (2)        units start..start+count-1 (count 0 = the whole block) ->
                  read data (3): header + count x unit_size bytes
                  (bits: count/8+1 bytes) of the memory.
  write (4)       by transfer_type: 0x0C00 whole units (bits packed from bit 0
                  of the first byte); 0x100+b bit b of the unit at start;
                  below 0x600 one byte (0x408 the high byte); below 0x800 two
                  bytes; below 0xB00 four; 0xB00 eight. Typed values (flag bit
                  4 clear) are little-endian numbers as wide as a unit; untyped
                  ones are in block form. Memory updated -> write ack (5),
                  header only.
  data-source tag force-written with a non-zero value (QUANTREL's station
  only) -> read data (3) of the whole block.
  every unsolicited_ms, once the data source has been queried -> unsolicited
  data (7) of the whole block.
Error replies (9, 11, 13, 15) carry a 16-bit code after the header (unit size
2, count 2): 801 no such data source, 802 malformed request, 803 addresses
outside the block, 804 transfer_type not served, 805 unit size differs, or
the code of a matching [[source.error]] rule. Other kinds are dropped.
Exit status: 0 stopped on request, 1 kernel failure, 2 bad configuration.
See docs/sim.md for the configuration file.)";

// Filled in by CLI11 from the command line. The registrar holds it in a shared_ptr so the callback
// still sees it after registration returns.
struct Options {
  std::string config;
  std::string task;
  bool trace = false;
  bool check = false;
};

// Set by on_interrupt and handed to the Sim as its interrupt pointer, so the run loop can see a
// stop request.
std::atomic<bool> g_interrupted{false};

// The handler only stores to the flag and does no other work.
void on_interrupt(int) {
  g_interrupted.store(true);
}

// Writes the task's status into the status tag the run-time manager gave it.
void write_status(int id, int16_t status) {
  // Nothing is written when the run-time manager gave the task no status tag.
  ProviderTaskTags tags = provider_task_tags(id);
  if (tags.has_status) provider_write_number(id, tags.status, status);
}

// Output of --check: one line for the whole configuration, then one line per data source. The
// unsolicited period is printed only when it is non-zero.
void print_summary(const SimConfig& c) {
  printf("%s: task %s, mailbox %s, answers to %s, station %u (QUANTREL %u: %s)\n", c.file.c_str(),
         c.task.c_str(), c.mailbox.c_str(), c.quantrel_mailbox.c_str(), c.station,
         c.quantrel_station, c.station == c.quantrel_station ? "same station" : "other station");
  for (const SimSourceConfig& s : c.sources) {
    printf("  %s: start %u count %u unit %u, %zu init, %zu mover(s), %zu error rule(s)",
           s.name.c_str(), s.start, s.count, s.unit_size, s.inits.size(), s.movers.size(),
           s.errors.size());
    if (s.unsolicited_ms) printf(", unsolicited every %u ms", s.unsolicited_ms);
    printf("\n");
  }
}

// The steps run in a fixed order. Configuration is loaded, the task name and application directory
// are settled, and then the application is checked. The task attaches and the Sim is set up;
// handlers and the running status come only after that. After sim_run the stopped status is
// written while still attached, and only then does the task detach. Configuration problems return
// the usage status and kernel problems the failure status.
int run(const Options& o) {
  SimConfig config;
  std::vector<std::string> errors;
  // provider_find_config resolves the --config argument. Every mistake found while loading is
  // printed together before returning.
  if (!sim_config_load(provider_find_config(o.config), &config, &errors)) {
    task_cli_print_mistakes("zq sim", errors);
    return ZQ_EXIT_USAGE;
  }
  if (!task_cli_settle("zq sim", o.task, &config.task, &config.app_dir)) return ZQ_EXIT_USAGE;
  // --check returns before the application check and before attaching, so a configuration can be
  // checked without a running database.
  if (o.check) {
    print_summary(config);
    return ZQ_EXIT_OK;
  }
  if (!task_cli_have_app("zq sim", "sim", config.app_dir)) return ZQ_EXIT_USAGE;
  std::string error;
  int id = provider_attach(config.task, config.description, &error);
  if (id < 0) {
    fprintf(stderr, "zq sim: %s\n", error.c_str());
    return ZQ_EXIT_FAILURE;
  }
  // Held in a unique_ptr that lives until run returns, past sim_run and the final counters.
  auto sim = std::make_unique<Sim>();
  if (o.trace) {
    // Each trace line is flushed at once, so it appears promptly even when stdout is a pipe.
    sim->trace = [](const std::string& line) {
      printf("%s\n", line.c_str());
      fflush(stdout);
    };
  }
  // Setup fails after attaching, so zq_exit detaches before the usage status is returned.
  if (!sim_setup(sim.get(), config, id, pv_object_table_resolver(config.app_dir), &error)) {
    fprintf(stderr, "zq sim: %s (object table under %s)\n", error.c_str(), config.app_dir.c_str());
    zq_exit(id);
    return ZQ_EXIT_USAGE;
  }
  sim->interrupt = &g_interrupted;
  // Handlers go in only after setup. A signal before that point still ends the process with the
  // default action. Afterwards it only sets the flag, and the task then writes its stopped status
  // and detaches.
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);
  write_status(id, PROVIDER_TASK_RUNNING);
  // sim_publish_state is called once before and once after the run loop, with false and then true.
  sim_publish_state(sim.get(), false);
  int rc = sim_run(sim.get(), &error);
  sim_publish_state(sim.get(), true);
  write_status(id, PROVIDER_TASK_STOPPED);
  if (o.trace) {
    const SimCounters& c = sim->counters;
    // The counters are uint64_t values cast to unsigned long long to match %llu. They are printed
    // only with --trace.
    printf("%s stopped: %llu received, %llu answered (%llu errors), %llu dropped, %llu not sent\n",
           config.task.c_str(), static_cast<unsigned long long>(c.received),
           static_cast<unsigned long long>(c.answered), static_cast<unsigned long long>(c.errors),
           static_cast<unsigned long long>(c.dropped),
           static_cast<unsigned long long>(c.send_failures));
    fflush(stdout);
  }
  zq_exit(id);
  // The run's error text is printed only after detaching. Any result other than
  // PROVIDER_RUN_STOPPED gives the failure status.
  if (rc != PROVIDER_RUN_STOPPED) {
    fprintf(stderr, "zq sim: %s\n", error.c_str());
    return ZQ_EXIT_FAILURE;
  }
  return ZQ_EXIT_OK;
}

// Built at static initialisation, it adds the subcommand. The callback runs `run` and stores its
// exit status in *status.
ZqCommandRegistrar registrar("sim", [](CLI::App& app, int* status) {
  CLI::App* cmd = app.add_subcommand(
      "sim", "Provider simulator: a provider task serving simulated data sources to QUANTREL");
  auto o = std::make_shared<Options>();
  // required() makes CLI11 reject the command without --config before run is reached.
  cmd->add_option("--config,-c", o->config, "The simulator's configuration (TOML)")->required();
  cmd->add_option("--task,-t", o->task, "Task name to attach under (default: [sim] task)");
  cmd->add_flag("--trace", o->trace, "Print one line per request received and answer sent");
  cmd->add_flag("--check", o->check, "Check the configuration, print a summary and exit");
  cmd->footer(HELP_FOOTER);
  cmd->callback([o, status] { *status = run(*o); });
});

}  // namespace
