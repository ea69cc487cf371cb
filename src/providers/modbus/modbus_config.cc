// zq modbus: reading and checking the provider's TOML configuration.
#include "providers/modbus/modbus_config.h"
#include "providers/common/provider_config.h"

#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>

namespace {

// Inclusive bounds handed to get_int and get_string below; a key outside its range is reported
// through the checker's error list, and the record keeps its default.
constexpr int64_t U16_MAX = 0xFFFF;
constexpr int64_t U8_MAX = 0xFF;
constexpr int64_t ADDRESS_SPACE = 0x10000;  // Modbus addresses 0..65535
constexpr int64_t TIMEOUT_MS_MAX = 60000;
constexpr int64_t RETRY_MS_MAX = 600000;
constexpr int64_t TIMEOUTS_MAX = 1000;
constexpr int64_t READ_AHEAD_MS_MAX = 1000;
constexpr int64_t SCAN_MS_MAX = 86400000;
constexpr int64_t DEMOTE_MS_MAX = 3600000;
constexpr int64_t BAUD_MAX = 4000000;
constexpr int64_t DATA_BITS_MIN = 5;
constexpr int64_t DATA_BITS_MAX = 8;
constexpr int64_t STOP_BITS_MAX = 2;
constexpr size_t SERIAL_PATH_MAX = 255;
// One less than the kernel's size constant, the same way SOURCE_NAME_MAX leaves one byte of
// QUANTREL's 50 for the NUL.
constexpr size_t TASK_NAME_MAX = ZQ_TASK_NAME_SIZE - 1;
constexpr size_t DESCRIPTION_MAX = ZQ_TASK_DESC_SIZE - 1;
constexpr size_t SOURCE_NAME_MAX = 49;  // QUANTREL's data-source names hold 50 with the NUL
constexpr size_t TAG_NAME_MAX = 48;
constexpr size_t DEVICE_NAME_MAX = 64;
constexpr size_t HOST_MAX = 255;
constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint32_t REGISTER_BYTES = 2;

struct NamedTable {
  const char* name;
  MbTable table;
};
// One table serves both directions: parse_table maps a file name to the enum, and mb_table_name
// maps it back, so the names in messages are the ones a file must use.
constexpr NamedTable TABLES[] = {
    {"coils", MbTable::kCoils},
    {"discrete_inputs", MbTable::kDiscreteInputs},
    {"holding_registers", MbTable::kHoldingRegisters},
    {"input_registers", MbTable::kInputRegisters},
};

// Data bytes of a whole-block message of the source (the data rule).
uint32_t block_bytes(const MbSourceConfig& s) {
  // Same data rule as mb_block_bytes. Registers take 2 bytes each; bits take count / 8 + 1, so 16
  // bits need 3 bytes and 10 bits need 2. count is widened first, so 65535 registers give 131070
  // with no wrap.
  return mb_table_is_registers(s.table) ? uint32_t{s.count} * REGISTER_BYTES
                                        : s.count / BITS_PER_BYTE + 1u;
}

// Walks the parsed TOML tree and fills *c_ record by record. Each mistake goes into the shared
// error list and parsing goes on, so a single run reports every problem it finds.
class Parser : public TomlChecker {
 public:
  Parser(const std::string& file, MbConfig* config, std::vector<std::string>* errors)
      : TomlChecker(file, errors), c_(config) {}

  // The order matters. [modbus] comes first because every device copies its scan_ms as a default.
  // Devices come before sources because a source looks up its device by name among those already
  // parsed and takes that device's scan_ms.
  void run(const toml::table& root) {
    check_keys(root, {"modbus", "device", "source"}, "the file");
    const toml::table* top = root.get_as<toml::table>("modbus");
    if (!top) {
      // There is no node to point at, so the error is placed at the start of the file.
      error(TomlPos{1, 1}, "missing [modbus] section (task, mailbox, quantrel_mailbox, ...)");
    } else {
      parse_top(*top);
    }
    for (const toml::table* d : tables(root, "device", "device")) parse_device(*d);
    // Raised only when the file has no 'device' key at all; a key that is present but yields no
    // devices gets no message from this line.
    if (c_->devices.empty() && !root.get("device"))
      error(TomlPos{1, 1}, "no [[device]]: name at least one Modbus device");
    for (const toml::table* s : tables(root, "source", "source")) parse_source(*s);
    if (c_->sources.empty() && !root.get("source"))
      error(TomlPos{1, 1}, "no [[source]]: the provider serves at least one data source");
  }

 private:
  void parse_top(const toml::table& t) {
    check_keys(t,
               {"task", "description", "mailbox", "quantrel_mailbox", "station", "quantrel_station",
                "app", "scan_ms"},
               "[modbus]");
    if (auto s = get_string(t, "task", TASK_NAME_MAX)) {
      // The empty name is still stored; the error alone makes mb_config_parse fail.
      if (s->empty()) error(pos(*t.get("task")), "'task' must not be empty");
      c_->task = *s;
    }
    if (auto s = get_string(t, "description", DESCRIPTION_MAX)) c_->description = *s;
    if (auto s = get_string(t, "mailbox", TAG_NAME_MAX)) c_->mailbox = *s;
    if (auto s = get_string(t, "quantrel_mailbox", TAG_NAME_MAX)) c_->quantrel_mailbox = *s;
    // Checked after both reads, so an absent key and an empty string give the same message.
    if (c_->mailbox.empty()) error(pos(t), "[modbus] needs 'mailbox', the tag requests arrive in");
    if (c_->quantrel_mailbox.empty())
      error(pos(t), "[modbus] needs 'quantrel_mailbox', the tag answers are sent to");
    if (auto v = get_int(t, "station", 0, U8_MAX)) c_->station = static_cast<uint8_t>(*v);
    if (auto v = get_int(t, "quantrel_station", 0, U8_MAX))
      c_->quantrel_station = static_cast<uint8_t>(*v);
    // No length limit; a relative path is resolved against the file only after a successful parse,
    // in mb_config_parse.
    if (auto s = get_string(t, "app", SIZE_MAX)) c_->app_dir = *s;
    // Set before any [[device]] is parsed, because parse_device copies it as the device default.
    if (auto v = get_int(t, "scan_ms", 0, SCAN_MS_MAX)) c_->scan_ms = static_cast<uint32_t>(*v);
  }

  void parse_device(const toml::table& t) {
    check_keys(t,
               {"name",
                "host",
                "port",
                "serial",
                "baud",
                "parity",
                "data_bits",
                "stop_bits",
                "rs485",
                "unit_id",
                "response_timeout_ms",
                "retry_min_ms",
                "retry_max_ms",
                "timeouts_before_reconnect",
                "max_read_registers",
                "max_read_bits",
                "max_write_registers",
                "max_write_bits",
                "mask_write",
                "read_ahead_ms",
                "scan_ms",
                "demote_after",
                "demote_ms"},
               "[[device]]");
    MbDeviceConfig d;
    if (auto s = get_string(t, "name", DEVICE_NAME_MAX)) d.name = *s;
    if (d.name.empty()) error(pos(t), "[[device]] needs 'name', which sources refer to");
    // Compared only with devices parsed earlier. An empty name is skipped, so a missing name is
    // not also called a duplicate. The device is still appended after an error.
    for (const MbDeviceConfig& other : c_->devices) {
      if (!d.name.empty() && other.name == d.name)
        error(pos(t), "device name '" + d.name + "' is given twice");
    }
    if (auto s = get_string(t, "host", HOST_MAX)) d.host = *s;
    if (auto v = get_int(t, "port", 1, U16_MAX)) d.port = static_cast<uint16_t>(*v);
    // Must run before the unit_id check, which asks mb_device_is_rtu and so needs d.serial already
    // set.
    parse_serial(t, &d);
    // Both empty or both given are rejected: exactly one transport per device.
    if (d.host.empty() == d.serial.empty())
      error(pos(t), "[[device]] '" + d.name +
                        "' needs either 'host' (Modbus TCP) or 'serial' (Modbus RTU)");
    // get_int admits 0..255, and the branches below narrow it. Serial accepts 1..247; TCP accepts
    // 0..247 or 255. So 0 on a serial port and 250 on TCP are both errors, and a rejected value
    // leaves the default unit 1.
    if (auto v = get_int(t, "unit_id", 0, MB_UNIT_ID_TCP)) {
      if (mb_device_is_rtu(d) && (*v < 1 || *v > MB_UNIT_ID_MAX)) {
        error(pos(*t.get("unit_id")), "'unit_id' of a serial device must be 1..247");
      } else if (*v > MB_UNIT_ID_MAX && *v != MB_UNIT_ID_TCP) {
        error(pos(*t.get("unit_id")), "'unit_id' must be 0..247 or 255");
      } else {
        d.unit_id = static_cast<int>(*v);
      }
    }
    if (auto v = get_int(t, "response_timeout_ms", 1, TIMEOUT_MS_MAX))
      d.response_timeout_ms = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "retry_min_ms", 1, RETRY_MS_MAX))
      d.retry_min_ms = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "retry_max_ms", 1, RETRY_MS_MAX))
      d.retry_max_ms = static_cast<uint32_t>(*v);
    // Compared after both reads, so one key against the other's default also counts: retry_max_ms
    // = 100 alone is below the default minimum of 250 and is an error.
    if (d.retry_max_ms < d.retry_min_ms) {
      error(pos(t), "[[device]] '" + d.name + "': retry_max_ms (" + std::to_string(d.retry_max_ms) +
                        ") is below retry_min_ms (" + std::to_string(d.retry_min_ms) + ")");
    }
    if (auto v = get_int(t, "timeouts_before_reconnect", 0, TIMEOUTS_MAX))
      d.timeouts_before_reconnect = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "max_read_registers", 1, MB_PROTOCOL_READ_REGISTERS))
      d.max_read_registers = static_cast<uint16_t>(*v);
    if (auto v = get_int(t, "max_read_bits", 1, MB_PROTOCOL_READ_BITS))
      d.max_read_bits = static_cast<uint16_t>(*v);
    if (auto v = get_int(t, "max_write_registers", 1, MB_PROTOCOL_WRITE_REGISTERS))
      d.max_write_registers = static_cast<uint16_t>(*v);
    if (auto v = get_int(t, "max_write_bits", 1, MB_PROTOCOL_WRITE_BITS))
      d.max_write_bits = static_cast<uint16_t>(*v);
    d.mask_write = get_bool(t, "mask_write", true);
    if (auto v = get_int(t, "read_ahead_ms", 0, READ_AHEAD_MS_MAX))
      d.read_ahead_ms = static_cast<uint32_t>(*v);
    // A device inherits [modbus] scan_ms unless it gives its own.
    d.scan_ms = c_->scan_ms;
    if (auto v = get_int(t, "scan_ms", 0, SCAN_MS_MAX)) d.scan_ms = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "demote_after", 0, TIMEOUTS_MAX))
      d.demote_after = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "demote_ms", 1, DEMOTE_MS_MAX)) d.demote_ms = static_cast<uint32_t>(*v);
    // Runs before push_back, so the device is compared only with earlier ones and never with
    // itself.
    check_shared_line(t, d);
    c_->devices.push_back(std::move(d));
  }

  void parse_serial(const toml::table& t, MbDeviceConfig* d) {
    if (auto s = get_string(t, "serial", SERIAL_PATH_MAX)) d->serial = *s;
    if (auto v = get_int(t, "baud", 1, BAUD_MAX)) d->baud = static_cast<uint32_t>(*v);
    // A non-string parity reads as "" and falls to the error. Valid values become the single
    // letters 'N', 'E' and 'O' that modbus_new_rtu takes.
    if (const toml::node* n = t.get("parity")) {
      const auto* text = n->as_string();
      std::string p = text ? text->get() : "";
      if (p == "none" || p == "even" || p == "odd") {
        d->parity = p == "none" ? 'N' : p == "even" ? 'E' : 'O';
      } else {
        error(pos(*n), "'parity' must be \"none\", \"even\" or \"odd\"");
      }
    }
    if (auto v = get_int(t, "data_bits", DATA_BITS_MIN, DATA_BITS_MAX))
      d->data_bits = static_cast<int>(*v);
    if (auto v = get_int(t, "stop_bits", 1, STOP_BITS_MAX)) d->stop_bits = static_cast<int>(*v);
    d->rs485 = get_bool(t, "rs485", false);
    // Serial-line keys on a TCP device are errors rather than being silently ignored.
    if (d->serial.empty()) {
      for (const char* key : {"baud", "parity", "data_bits", "stop_bits", "rs485"}) {
        if (t.get(key)) error(pos(*t.get(key)), std::string("'") + key + "' needs 'serial'");
      }
    }
  }

  // Devices on one serial port share its settings (the port is opened once).
  void check_shared_line(const toml::table& t, const MbDeviceConfig& d) {
    // Only serial devices share a line; TCP devices each have their own.
    if (d.serial.empty()) return;
    // Only the first earlier device on the same port is compared, and the loop then returns.
    // Because every later device must match that first one, all devices on a port end up with
    // equal line settings.
    for (const MbDeviceConfig& o : c_->devices) {
      if (o.serial != d.serial) continue;
      if (o.unit_id == d.unit_id)
        error(pos(t), "[[device]] '" + d.name + "': unit_id " + std::to_string(d.unit_id) +
                          " is taken on " + d.serial + " by '" + o.name + "'");
      // The retry_* values belong to the line because the back-off is kept per line, taken from
      // one device's configuration in setup_line.
      if (o.baud != d.baud || o.parity != d.parity || o.data_bits != d.data_bits ||
          o.stop_bits != d.stop_bits || o.rs485 != d.rs485 || o.retry_min_ms != d.retry_min_ms ||
          o.retry_max_ms != d.retry_max_ms)
        error(pos(t), "[[device]] '" + d.name + "': " + d.serial + " is set up differently by '" +
                          o.name + "' (baud, parity, data_bits, stop_bits, rs485, retry_*)");
      return;
    }
  }

  void parse_source(const toml::table& t) {
    check_keys(t,
               {"name", "device", "table", "start", "count", "byte_swap", "low_bit_first",
                "one_based_bits", "state_tag", "scan_ms"},
               "[[source]]");
    MbSourceConfig s;
    if (auto v = get_string(t, "name", SOURCE_NAME_MAX)) s.name = *v;
    if (s.name.empty()) error(pos(t), "[[source]] needs 'name', QUANTREL's data-source tag name");
    for (const MbSourceConfig& other : c_->sources) {
      if (!s.name.empty() && other.name == s.name)
        error(pos(t), "data source '" + s.name + "' is given twice");
    }
    // A failed lookup leaves s.device at 0.
    parse_device_ref(t, &s);
    // The byte_swap check below runs only for a table that was actually read from the file.
    bool table_ok = parse_table(t, &s);
    if (auto v = get_int(t, "start", 0, U16_MAX)) s.start = static_cast<uint16_t>(*v);
    // A count that is present but out of range is left to get_int's own error. In every failing
    // case s.count stays 0, which skips check_geometry.
    if (auto v = get_int(t, "count", 1, U16_MAX)) {
      s.count = static_cast<uint16_t>(*v);
    } else if (!t.get("count")) {
      error(pos(t), "[[source]] '" + s.name + "' needs 'count', the number of registers or bits");
    }
    s.byte_swap = get_bool(t, "byte_swap", true);
    s.low_bit_first = get_bool(t, "low_bit_first", true);
    s.one_based_bits = get_bool(t, "one_based_bits", false);
    if (auto v = get_string(t, "state_tag", TAG_NAME_MAX)) s.state_tag = *v;
    // Defaults to the source's device scan_ms. If no devices parsed, it falls back to the [modbus]
    // value.
    s.scan_ms = s.device < c_->devices.size() ? c_->devices[s.device].scan_ms : c_->scan_ms;
    if (auto v = get_int(t, "scan_ms", 0, SCAN_MS_MAX)) s.scan_ms = static_cast<uint32_t>(*v);
    // Reported only when byte_swap was written; the default true is harmless for bit tables, where
    // it is not used.
    if (table_ok && t.get("byte_swap") && !mb_table_is_registers(s.table))
      error(pos(*t.get("byte_swap")), "'byte_swap' applies to register tables only");
    if (s.count > 0) check_geometry(t, s);
    c_->sources.push_back(std::move(s));
  }

  void parse_device_ref(const toml::table& t, MbSourceConfig* s) {
    std::optional<std::string> name = get_string(t, "device", DEVICE_NAME_MAX);
    // Three cases: the key is absent, the key is present but not a readable name, or the name is
    // looked up.
    if (!name && !t.get("device")) {
      // One device: sources may leave it out.
      if (c_->devices.size() == 1) return;
      error(pos(t), "[[source]] '" + s->name + "' needs 'device', the name of a [[device]]");
      return;
    }
    if (!name) return;
    for (size_t i = 0; i < c_->devices.size(); ++i) {
      if (c_->devices[i].name == *name) {
        s->device = i;
        return;
      }
    }
    // Only devices already parsed can match, hence the hint about the order in the file.
    error(pos(*t.get("device")), "no [[device]] named '" + *name +
                                     "' (devices must be written before the sources using them)");
  }

  bool parse_table(const toml::table& t, MbSourceConfig* s) {
    const toml::node* n = t.get("table");
    if (!n) {
      error(pos(t), "[[source]] '" + s->name +
                        "' needs 'table': coils, discrete_inputs, holding_registers or "
                        "input_registers");
      return false;
    }
    // A non-string value matches no entry and falls through to the error.
    const auto* text = n->as_string();
    for (const NamedTable& named : TABLES) {
      if (text && text->get() == named.name) {
        s->table = named.table;
        return true;
      }
    }
    error(pos(*n),
          "'table' must be one of coils, discrete_inputs, holding_registers, input_registers");
    return false;
  }

  void check_geometry(const toml::table& t, const MbSourceConfig& s) {
    // Worked in int64_t so the sum cannot wrap. start 65500 with count 36 ends at 65535 and
    // passes; count 37 fails.
    if (int64_t{s.start} + s.count > ADDRESS_SPACE) {
      error(pos(t), "[[source]] '" + s.name + "': start + count - 1 passes address 65535");
      // The byte check below is skipped when the range is already wrong, so only one geometry
      // error is reported.
      return;
    }
    // Registers: 2056 registers make 4112 bytes and fit, while 2057 make 4114 and do not. Bits:
    // 32895 bits make 4111 + 1 = 4112 bytes and fit, while 32896 bits need 4113.
    if (block_bytes(s) > MB_MAX_BLOCK_BYTES) {
      error(pos(t), "[[source]] '" + s.name + "': the block needs " +
                        std::to_string(block_bytes(s)) + " bytes; at most " +
                        std::to_string(MB_MAX_BLOCK_BYTES) + " fit in one message (" +
                        std::to_string(MB_MAX_BLOCK_BYTES / REGISTER_BYTES) + " registers)");
    }
  }

  // Points at the caller's MbConfig; the parser fills it but does not own it.
  MbConfig* c_;
};

}  // namespace

bool mb_table_is_registers(MbTable table) {
  return table == MbTable::kHoldingRegisters || table == MbTable::kInputRegisters;
}

bool mb_table_is_writable(MbTable table) {
  return table == MbTable::kHoldingRegisters || table == MbTable::kCoils;
}

const char* mb_table_name(MbTable table) {
  for (const NamedTable& named : TABLES) {
    if (named.table == table) return named.name;
  }
  // Returned for a value not listed in TABLES.
  return "?";
}

bool mb_config_parse(std::string_view text, const std::string& file, MbConfig* config,
                     std::vector<std::string>* errors) {
  *config = MbConfig{};
  config->file = file;
  // Only errors added by this call count, so messages already in the caller's list do not make it
  // fail.
  size_t before = errors->size();
  // The reset above clears fields left over from an earlier load. On failure the config stays
  // partly filled.
  toml::table root;
  if (!provider_toml_parse(text, file, &root, errors)) return false;
  Parser(file, config, errors).run(root);
  // Any new error rejects the whole file, even though the parser filled in all it could.
  if (errors->size() != before) return false;
  // Resolved only after a successful parse, so a relative path is anchored to the file's location.
  config->app_dir = provider_app_dir(config->app_dir, file);
  return true;
}

bool mb_config_load(const std::string& path, MbConfig* config, std::vector<std::string>* errors) {
  std::string text;
  // A read failure is recorded in *errors by provider_read_file, and no parse is attempted.
  if (!provider_read_file(path, &text, errors)) return false;
  return mb_config_parse(text, path, config, errors);
}
