// zq modbus: the Modbus provider task (TCP and RTU) (its own process, started by zq run).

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
#include "providers/modbus/modbus_block.h"
#include "providers/modbus/modbus_config.h"
#include "providers/modbus/modbus_provider.h"

namespace {

// Shown after the option list through cmd->footer. Nothing here parses it; it describes the
// requests, error codes and state tags handled by the provider.
const char* const HELP_FOOTER = R"(
Attaches to the database named by ZQNAME, ZQDOMAIN and ZQUSER as task NAME
(--task, else [modbus] task) and serves the data sources of FILE from Modbus
TCP devices and Modbus RTU devices on serial ports (several unit ids per
port, their requests one at a time) until a stop is requested. Names are resolved in
{app}/ct/object.ct ([modbus] app, else ZQAPP). A relative FILE that does not
exist is looked up under ZQAPP.

Requests (answers go to [modbus] quantrel_mailbox):
  query (0)      -> query reply (1) with the data source's geometry: unit size
                    2 for holding/input registers, 0 for coils/discrete
                    inputs; start = the first Modbus address; count.
  read (2), or a forced write of the data-source tag on QUANTREL's station
                 -> Modbus reads (function 1, 2, 3 or 4), split at 125
                    registers / 2000 bits per request -> read data (3).
  write (4)      -> function 6/16 (registers), 5/15 (coils), 22 (one bit or
                    byte of a register; read+write where 22 is refused)
                 -> write acknowledgement (5).
A data source read back to back (the next request within read_ahead_ms of
the answer) is read ahead: its next Modbus read starts as the answer goes out,
and is used when the request comes within read_ahead_ms of that read's start
and no write went to the device meanwhile. That is with scan_ms = 0; with
scan_ms (per source, default per device and per file: 100 ms) a read of a
data source is made at most once per scan_ms: a read request that comes
sooner after the last one's start is held until then, without holding up
other requests.
Registers lie in the block big-endian (header flag byte_swap set), so DT_WORD
is the register, DT_LONG/DT_FLOAT take the first register as the high word
and DT_LONG_WS/DT_FLOAT_WS the second; bits are packed as on the wire, bit 0
the lowest (low_bit_first).

Error replies (read error 11, write error 13, query error 9) carry a code
that QUANTREL writes into the data source's status tag:
  0x101..0x1FF  257..511  Modbus exception from the device, 0x100 + its code
                          (0x101 illegal function, 0x102 illegal data
                          address, 0x103 illegal data value, 0x104 device
                          failure, 0x106 busy, 0x10B gateway target failed)
  0x200  512  response timeout
  0x201  513  connection lost during the request (and not made again)
  0x202  514  not connected: the device cannot be reached; retrying
  0x203  515  invalid response
  0x204  516  device demoted: demote_after failed requests in a row (timeouts,
              lost connection); its requests fail at once for demote_ms,
              then one tries it again
  0x300  768  write to discrete inputs or input registers
  0x301  769  addresses (or bit number) outside the data source
  0x302  770  transfer_type the table cannot take
  0x303  771  malformed request
  0x304  772  no data source of that name or key
  0x305  773  write with another unit size than the table's
Connection changes are reported once each: a line on standard output, the
data sources' state tags (0x311 = 785 ready and connected, 0x321 = 801 ready
but not connected, 0x322 = 802 ready but the device demoted, 0 stopped;
QUANTREL queries a data source with a state tag when it first turns ready),
the task's status tag (1 running, 2 a device is not connected, 3 a device is
demoted, 0 stopped) and message tag; so are demotions.
Exit status: 0 stopped on request, 1 kernel failure, 2 bad configuration.
See docs/modbus.md.)";

// config is the path as given and is resolved by provider_find_config. task, when given, goes to
// task_cli_settle along with the task name from the configuration.
struct Options {
  std::string config;
  std::string task;
  bool trace = false;
  bool check = false;
};

// Used by --check only. It prints one line for the file, one per device and one per data source.
// An RTU device shows its serial port, baud and the parity string followed by data and stop bits
// (parity N, 8 and 1 give "N81"). A TCP device shows host:port.
void print_summary(const MbConfig& c) {
  printf("%s: task %s, mailbox %s, answers to %s, station %u (QUANTREL %u: %s)\n", c.file.c_str(),
         c.task.c_str(), c.mailbox.c_str(), c.quantrel_mailbox.c_str(), c.station,
         c.quantrel_station, c.station == c.quantrel_station ? "same station" : "other station");
  for (const MbDeviceConfig& d : c.devices) {
    std::string where = mb_device_is_rtu(d)
                            ? d.serial + " " + std::to_string(d.baud) + " " + d.parity +
                                  std::to_string(d.data_bits) + std::to_string(d.stop_bits) +
                                  (d.rs485 ? " RS-485" : "")
                            : d.host + ":" + std::to_string(d.port);
    printf("  device %s: %s unit %d, timeout %u ms, retry %u..%u ms, demoted after %u for %u ms\n",
           d.name.c_str(), where.c_str(), d.unit_id, d.response_timeout_ms, d.retry_min_ms,
           d.retry_max_ms, d.demote_after, d.demote_ms);
  }
  for (const MbSourceConfig& s : c.sources) {
    // The address range is inclusive: start 100 with count 10 prints 100..109. s.device is used as
    // an index into c.devices.
    printf("  %s: %s %u..%u of %s (%u %s), scan %u ms\n", s.name.c_str(), mb_table_name(s.table),
           s.start, s.start + s.count - 1, c.devices[s.device].name.c_str(), s.count,
           mb_table_is_registers(s.table) ? "registers" : "bits", s.scan_ms);
  }
}

// Handed to the provider as its line callback. The flush makes each line appear at once even when
// stdout is a pipe.
void print_line(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// The order is: load the configuration, settle the task and app directory, and with --check print
// the summary and stop before attaching. Otherwise check the app directory, block signals, attach,
// create the provider, run until stopped, print counters, destroy, then detach. Configuration
// problems return ZQ_EXIT_USAGE; attach and run errors return ZQ_EXIT_FAILURE.
int run(const Options& o) {
  MbConfig config;
  std::vector<std::string> errors;
  if (!mb_config_load(provider_find_config(o.config), &config, &errors)) {
    task_cli_print_mistakes("zq modbus", errors);
    return ZQ_EXIT_USAGE;
  }
  if (!task_cli_settle("zq modbus", o.task, &config.task, &config.app_dir)) return ZQ_EXIT_USAGE;
  if (o.check) {
    print_summary(config);
    return ZQ_EXIT_OK;
  }
  if (!task_cli_have_app("zq modbus", "modbus", config.app_dir)) return ZQ_EXIT_USAGE;
  // The signals go to the watcher thread only; every thread started from
  // here on inherits the mask.
  StopSignalWatcher::block_signals();
  std::string error;
  // A negative id means the attach failed, with the reason in error. From here on, every return
  // first releases the id with zq_exit.
  int id = provider_attach(config.task, config.description, &error);
  if (id < 0) {
    fprintf(stderr, "zq modbus: %s\n", error.c_str());
    return ZQ_EXIT_FAILURE;
  }
  MbProvider* provider = mb_provider_create(config, id, pv_object_table_resolver(config.app_dir),
                                            print_line, o.trace, &error);
  if (!provider) {
    fprintf(stderr, "zq modbus: %s (object table under %s)\n", error.c_str(),
            config.app_dir.c_str());
    // Creating the provider failed after the attach, so the task is detached before the usage
    // exit.
    zq_exit(id);
    return ZQ_EXIT_USAGE;
  }
  int rc = PROVIDER_RUN_STOPPED;
  {
    // The watcher exists only while mb_provider_run does. On a stop signal it calls
    // mb_provider_interrupt, which lets run return, and it is destroyed at the end of this block.
    StopSignalWatcher watcher([provider] { mb_provider_interrupt(provider); });
    rc = mb_provider_run(provider, &error);
  }
  {
    // The counters are read after the run ends but before mb_provider_destroy, while the provider
    // still exists.
    MbCounters c = mb_provider_counters(provider);
    printf(
        "%s stopped: %llu received, %llu forced reads, %llu answered (%llu errors), %llu "
        "dropped, %llu not sent, %llu Modbus requests, %llu reads answered ahead\n",
        config.task.c_str(), static_cast<unsigned long long>(c.received),
        static_cast<unsigned long long>(c.forced), static_cast<unsigned long long>(c.answered),
        static_cast<unsigned long long>(c.errors), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.send_failures),
        static_cast<unsigned long long>(c.modbus_requests),
        static_cast<unsigned long long>(c.read_ahead_used));
    fflush(stdout);
  }
  mb_provider_destroy(provider);
  zq_exit(id);
  // The run error is printed only after the provider is destroyed and the task detached.
  if (rc != PROVIDER_RUN_STOPPED) {
    fprintf(stderr, "zq modbus: %s\n", error.c_str());
    return ZQ_EXIT_FAILURE;
  }
  return ZQ_EXIT_OK;
}

ZqCommandRegistrar registrar("modbus", [](CLI::App& app, int* status) {
  CLI::App* cmd = app.add_subcommand(
      "modbus", "Modbus provider: serves QUANTREL's data sources from Modbus TCP and RTU devices");
  auto o = std::make_shared<Options>();
  cmd->add_option("--config,-c", o->config, "The provider's configuration (TOML)")->required();
  cmd->add_option("--task,-t", o->task, "Task name to attach under (default: [modbus] task)");
  cmd->add_flag("--trace", o->trace, "Print one line per request received and answer sent");
  cmd->add_flag("--check", o->check, "Check the configuration, print a summary and exit");
  cmd->footer(HELP_FOOTER);
  // The callback stores run's exit code in *status.
  cmd->callback([o, status] { *status = run(*o); });
});

}  // namespace
