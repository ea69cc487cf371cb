// zq modbus: a device's connection and its Modbus exchanges (worker thread).
#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include "providers/modbus/modbus_internal.h"

namespace mb_internal {

namespace {

constexpr unsigned BITS_PER_BYTE = 8;
// Used to split millisecond timeouts into the seconds and microseconds that
// modbus_set_response_timeout takes, and for ms_text.
constexpr uint32_t MS_PER_S = 1000;
constexpr uint32_t US_PER_MS = 1000;

}  // namespace

namespace {

// The task's status from the link states and demotions (state_mutex held).
int16_t task_status(const MbProvider& p) {
  // A down line outranks a demotion: with one line down and another device demoted, the status is
  // MB_TASK_DEVICE_DOWN.
  for (const auto& l : p.lines) {
    if (l->state == LinkState::kDown) return MB_TASK_DEVICE_DOWN;
  }
  for (const auto& d : p.devices) {
    if (d->health.demoted) return MB_TASK_DEVICE_DEMOTED;
  }
  return PROVIDER_TASK_RUNNING;
}

int16_t device_state(const MbProvider& p, const Device& d) {
  // Any line state other than kConnected reads as not connected. Demotion shows only while the
  // line is up.
  if (p.lines[d.line]->state != LinkState::kConnected) return MB_STATE_NOT_CONNECTED;
  return d.health.demoted ? MB_STATE_DEMOTED : MB_STATE_CONNECTED;
}

// Writes the state tags of the device's sources (state_mutex and kernel held).
void write_states(MbProvider* p, const Device& d) {
  // Every source of the device gets the same value; sources without a state tag are skipped.
  int16_t value = device_state(*p, d);
  for (size_t i : d.sources) {
    if (p->sources[i].has_state_tag) provider_write_number(p->id, p->sources[i].state_tag, value);
  }
}

// Writes the task's status and message tags (state_mutex and kernel held).
void write_task(MbProvider* p, const std::string& message) {
  if (p->task_tags.has_status) provider_write_number(p->id, p->task_tags.status, task_status(*p));
  write_message(p, message);
}

}  // namespace

// Records a line's link state; a change is reported once: a line, the state
// tags of its devices' sources, the task's status and message tags.
void set_link_state(MbProvider* p, Line* l, LinkState state, const std::string& why) {
  // The early return makes repeated reports of the same state silent. For example, try_connect
  // failing again and again reports kDown only once. Both setters take state_mutex before kernel.
  std::lock_guard<std::mutex> state_lock(p->state_mutex);
  if (l->state == state) return;
  l->state = state;
  emit(p, p->config.task + " " + l->label + ": " + why);
  std::lock_guard<std::mutex> lock(p->kernel);
  // The state tags of every device on the line change together, since they all depend on the
  // line's state.
  for (size_t i : l->devices) write_states(p, *p->devices[i]);
  write_task(p, l->label + ": " + why);
}

namespace {

// Demotes or restores a device; reported once per change like a link state.
void set_demoted(MbProvider* p, Device* d, bool demoted, const std::string& why) {
  std::lock_guard<std::mutex> state_lock(p->state_mutex);
  // Same pattern as set_link_state: state_mutex is taken first, and an unchanged flag writes
  // nothing.
  if (d->health.demoted == demoted) return;
  d->health.demoted = demoted;
  emit(p, p->config.task + " device " + d->label + ": " + why);
  std::lock_guard<std::mutex> lock(p->kernel);
  write_states(p, *d);
  write_task(p, "device " + d->label + ": " + why);
}

}  // namespace

bool is_demoted(const Device& d, Clock::time_point now) {
  // The flag stays set after demoted_until passes. Once that time is reached, is_demoted turns
  // false so that one request is let through, and note_health then either restores the device or
  // pushes demoted_until out again.
  return d.health.demoted && now < d.health.demoted_until;
}

namespace {

std::string ms_text(uint32_t ms) {
  // 2000 gives "2 s"; 250 and 1500 give "250 ms" and "1500 ms".
  return ms % MS_PER_S == 0 ? std::to_string(ms / MS_PER_S) + " s" : std::to_string(ms) + " ms";
}

bool connect_once(Line* l, int* err) {
  if (modbus_connect(l->ctx) == 0) {
    // RS-485 mode is set only for serial lines that ask for it. If that call fails, the connection
    // fails too, so the context is closed below.
    if (!l->rtu || !l->config.rs485 || modbus_rtu_set_serial_mode(l->ctx, MODBUS_RTU_RS485) == 0)
      return true;
  }
  *err = errno;
  modbus_close(l->ctx);
  return false;
}

void schedule_retry(Line* l) {
  // Waits the current back-off, then doubles it up to retry_max_ms. With the defaults 250 and
  // 2000, the waits are 250, 500, 1000, 2000, 2000 ms.
  l->next_attempt = Clock::now() + std::chrono::milliseconds(l->backoff_ms);
  l->backoff_ms = std::min(l->backoff_ms * 2, l->config.retry_max_ms);
}

void link_up(MbProvider* p, Line* l) {
  if (l->ever_connected) {
    // A reconnect is counted only after the first success, so the initial connection is not
    // counted as a reconnect.
    for (size_t i : l->devices) provider_stat_count(&p->devices[i]->stats, PV_STAT_RECONNECTS);
  }
  l->ever_connected = true;
  l->connected = true;
  l->backoff_ms = l->config.retry_min_ms;
  l->timeouts_in_row = 0;
  // Clearing the cached unit and timeout makes select_device set both again on the new connection.
  l->unit = -1;
  l->timeout_ms = 0;
  set_link_state(p, l, LinkState::kConnected, l->rtu ? "open" : "connected");
}

// Points the context at the device: its unit id and response timeout.
bool select_device(Line* l, const Device& d) {
  // The cache skips the libmodbus calls when consecutive requests go to the same device. 1500 ms
  // is split into 1 s and 500000 µs.
  if (l->unit != d.config.unit_id) {
    if (modbus_set_slave(l->ctx, d.config.unit_id) != 0) return false;
    l->unit = d.config.unit_id;
  }
  if (l->timeout_ms != d.config.response_timeout_ms) {
    uint32_t ms = d.config.response_timeout_ms;
    if (modbus_set_response_timeout(l->ctx, ms / MS_PER_S, (ms % MS_PER_S) * US_PER_MS) != 0)
      return false;
    l->timeout_ms = ms;
  }
  return true;
}

}  // namespace

// One connection attempt; a failure schedules the next one.
bool try_connect(MbProvider* p, Line* l) {
  int err = 0;
  if (connect_once(l, &err)) {
    link_up(p, l);
    return true;
  }
  schedule_retry(l);
  set_link_state(p, l, LinkState::kDown,
                 std::string(l->rtu ? "cannot open: " : "cannot connect: ") + modbus_strerror(err) +
                     " (requests get error 0x202; retrying, at most every " +
                     ms_text(l->config.retry_max_ms) + ")");
  return false;
}

namespace {

// A call that failed (rc < 0, errno set) or answered another count than asked.
IoResult io_failure(int rc) {
  IoResult r;
  // rc < 0 means libmodbus failed and set errno. Any other rc is a count other than the one asked
  // for, which is treated as a bad answer with EMBBADDATA.
  r.err = rc < 0 ? errno : EMBBADDATA;
  r.code = rc < 0 ? mb_error_from_errno(r.err) : MB_ERR_BAD_RESPONSE;
  return r;
}

IoResult read_range(MbProvider* p, Line* l, const Device* d, const MbSourceConfig& s,
                    uint16_t start, uint16_t count) {
  const bool registers = mb_table_is_registers(s.table);
  // The range is split into chunks of the device's limit. For 300 registers with a limit of 125,
  // the chunks are 125, 125 and 50, read from start, start + 125 and start + 250.
  const uint16_t chunk = registers ? d->config.max_read_registers : d->config.max_read_bits;
  if (registers) {
    // The scratch vectors belong to the line, so every device on it fills the same buffers. Each
    // chunk is read into its offset.
    l->registers.resize(count);
  } else {
    l->bits.resize(count);
  }
  for (uint32_t done = 0; done < count;) {
    int n = static_cast<int>(std::min<uint32_t>(chunk, count - done));
    int address = static_cast<int>(start + done);
    int rc = 0;
    ++p->modbus_requests;
    switch (s.table) {
      case MbTable::kHoldingRegisters:
        rc = modbus_read_registers(l->ctx, address, n, l->registers.data() + done);
        break;
      case MbTable::kInputRegisters:
        rc = modbus_read_input_registers(l->ctx, address, n, l->registers.data() + done);
        break;
      case MbTable::kCoils:
        rc = modbus_read_bits(l->ctx, address, n, l->bits.data() + done);
        break;
      case MbTable::kDiscreteInputs:
        rc = modbus_read_input_bits(l->ctx, address, n, l->bits.data() + done);
        break;
    }
    // Any short or failed chunk ends the read with the scratch only partly filled; read_answer is
    // then not called.
    if (rc != n) return io_failure(rc);
    done += static_cast<uint32_t>(n);
  }
  return IoResult{};
}

}  // namespace

// Read data of `count` units from `start` out of the device's scratch.
void read_answer(const Line& l, const MbSourceConfig& s, uint16_t start, uint16_t count,
                 PvAnswer* a) {
  a->kind = PV_KIND_READ_DATA;
  // Zero-filled to the full block size first, so the pad bits of a bit block read as 0. Header:
  // the source's flags, count and start, with the last field 0.
  a->data.assign(PV_HEADER_SIZE + mb_block_bytes(s, count), 0);
  pv_header_write(a->data.data(), PvHeader{mb_source_flags(s), count, start, 0});
  uint8_t* out = a->data.data() + PV_HEADER_SIZE;
  if (mb_table_is_registers(s.table)) {
    mb_pack_registers(s, l.registers.data(), count, out);
  } else {
    mb_pack_bits(s, l.bits.data(), count, out);
  }
}

namespace {

uint8_t read_function(MbTable table) {
  switch (table) {
    case MbTable::kCoils:
      return MODBUS_FC_READ_COILS;
    case MbTable::kDiscreteInputs:
      return MODBUS_FC_READ_DISCRETE_INPUTS;
    case MbTable::kHoldingRegisters:
      return MODBUS_FC_READ_HOLDING_REGISTERS;
    case MbTable::kInputRegisters:
      return MODBUS_FC_READ_INPUT_REGISTERS;
  }
  // Not reached for the four listed tables.
  return 0;
}

}  // namespace

// True when one Modbus request reads `count` units of the source.
bool one_request(const Device& d, const MbSourceConfig& s, uint16_t count) {
  // send_read builds exactly one request, so it suits only counts within the device's per-request
  // limit.
  return count <=
         (mb_table_is_registers(s.table) ? d.config.max_read_registers : d.config.max_read_bits);
}

namespace {

constexpr int READ_REQUEST_BYTES = 6;  // unit, function, address, quantity
constexpr uint8_t EXCEPTION_FLAG = 0x80;

}  // namespace

// Sends a read request without waiting for its answer (receive_read takes it).
IoResult send_read(MbProvider* p, Line* l, const Device& d, const MbSourceConfig& s, uint16_t start,
                   uint16_t count) {
  if (!select_device(l, d)) return io_failure(-1);
  // The unit byte is followed by the PDU: function, then address and quantity high byte first, so
  // start 0x1234 is sent as 0x12, 0x34. libmodbus adds the TCP header or RTU CRC.
  const uint8_t request[READ_REQUEST_BYTES] = {
      static_cast<uint8_t>(d.config.unit_id),       read_function(s.table),
      static_cast<uint8_t>(start >> BITS_PER_BYTE), static_cast<uint8_t>(start),
      static_cast<uint8_t>(count >> BITS_PER_BYTE), static_cast<uint8_t>(count)};
  ++p->modbus_requests;
  if (modbus_send_raw_request(l->ctx, request, READ_REQUEST_BYTES) < 0) return io_failure(-1);
  return IoResult{};
}

// Receives the answer to send_read's request into the device's scratch.
IoResult receive_read(Line* l, const MbSourceConfig& s, uint16_t count) {
  // The largest TCP ADU; it is also large enough for an RTU frame.
  uint8_t response[MODBUS_TCP_MAX_ADU_LENGTH];
  int n = modbus_receive_confirmation(l->ctx, response);
  if (n < 0) return io_failure(-1);
  // h is the length of the part before the function byte, so response[h] is the function code and
  // response[h + 1] the next byte.
  const int h = modbus_get_header_length(l->ctx);
  const uint8_t function = read_function(s.table);
  // An exception reply is the function with 0x80 set, followed by the exception code. Code 2
  // becomes error 0x102, with the errno set the way libmodbus does.
  if (n >= h + 2 && response[h] == (function | EXCEPTION_FLAG)) {
    return IoResult{static_cast<uint16_t>(MB_ERR_EXCEPTION + response[h + 1]),
                    MODBUS_ENOBASE + response[h + 1]};
  }
  const bool registers = mb_table_is_registers(s.table);
  // Bits round up to whole bytes: 10 coils take 2 bytes.
  const int bytes = registers ? count * 2 : (count + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
  // The reply must echo the function and announce exactly the expected byte count, and it must be
  // long enough to hold those bytes.
  if (n < h + 2 + bytes || response[h] != function || response[h + 1] != bytes) {
    return IoResult{MB_ERR_BAD_RESPONSE, EMBBADDATA};
  }
  const uint8_t* data = response + h + 2;
  if (registers) {
    l->registers.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
      // Registers arrive high byte first and are stored as host values; mb_pack_registers later
      // lays them out in block form.
      l->registers[i] = static_cast<uint16_t>((data[2 * i] << BITS_PER_BYTE) | data[2 * i + 1]);
    }
  } else {
    l->bits.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
      // Within each byte, the lowest bit is the first address: bit 9 is byte 1, bit 1.
      l->bits[i] = (data[i / BITS_PER_BYTE] >> (i % BITS_PER_BYTE)) & 1;
    }
  }
  return IoResult{};
}

namespace {

IoResult write_registers(MbProvider* p, Line* l, const Device* d, uint16_t address,
                         const std::vector<uint16_t>& values) {
  // A single value uses function 6, which libmodbus reports as 1 on success. Longer runs use
  // function 16, chunked below.
  if (values.size() == 1) {
    ++p->modbus_requests;
    int rc = modbus_write_register(l->ctx, address, values[0]);
    return rc == 1 ? IoResult{} : io_failure(rc);
  }
  for (size_t done = 0; done < values.size();) {
    // 300 registers with a limit of 123 go out as 123, 123 and 54. A failed chunk stops the write,
    // leaving the earlier chunks already written.
    int n = static_cast<int>(std::min<size_t>(d->config.max_write_registers, values.size() - done));
    ++p->modbus_requests;
    int rc =
        modbus_write_registers(l->ctx, static_cast<int>(address + done), n, values.data() + done);
    if (rc != n) return io_failure(rc);
    done += static_cast<size_t>(n);
  }
  return IoResult{};
}

IoResult write_coils(MbProvider* p, Line* l, const Device* d, uint16_t address,
                     const std::vector<uint8_t>& bits) {
  // Same split as write_registers: one coil uses function 5, more use function 15 in chunks of
  // max_write_bits.
  if (bits.size() == 1) {
    ++p->modbus_requests;
    int rc = modbus_write_bit(l->ctx, address, bits[0]);
    return rc == 1 ? IoResult{} : io_failure(rc);
  }
  for (size_t done = 0; done < bits.size();) {
    int n = static_cast<int>(std::min<size_t>(d->config.max_write_bits, bits.size() - done));
    ++p->modbus_requests;
    int rc = modbus_write_bits(l->ctx, static_cast<int>(address + done), n, bits.data() + done);
    if (rc != n) return io_failure(rc);
    done += static_cast<size_t>(n);
  }
  return IoResult{};
}

IoResult mask_register(MbProvider* p, Line* l, Device* d, const MbWritePlan& plan) {
  // If the device answers function 22 with illegal function, mask writing is turned off for this
  // device for good. The same call then falls through to a read followed by a write; every other
  // failure is returned as it is.
  if (d->mask_write) {
    ++p->modbus_requests;
    int rc = modbus_mask_write_register(l->ctx, plan.address, plan.and_mask, plan.or_mask);
    if (rc == 1) return IoResult{};
    IoResult r = io_failure(rc);
    if (r.err != EMBXILFUN) return r;
    d->mask_write = false;
    emit(p, p->config.task + " device " + d->label +
                ": no function 22 (mask write); bits and bytes of registers are written by "
                "reading and writing the register from now on");
  }
  // The fallback takes two requests: it reads the register, then writes back the result of
  // mb_apply_mask.
  uint16_t old = 0;
  ++p->modbus_requests;
  int rc = modbus_read_registers(l->ctx, plan.address, 1, &old);
  if (rc != 1) return io_failure(rc);
  ++p->modbus_requests;
  rc = modbus_write_register(l->ctx, plan.address, mb_apply_mask(plan, old));
  return rc == 1 ? IoResult{} : io_failure(rc);
}

IoResult execute(MbProvider* p, Line* l, Device* d, const Job& job, PvAnswer* a) {
  const MbSourceConfig& s = p->sources[job.source].config;
  if (!job.write) {
    IoResult r = read_range(p, l, d, s, job.start, job.count);
    // The answer is built only from a read that completed; a failed read leaves *a untouched.
    if (r.code == 0) read_answer(*l, s, job.start, job.count, a);
    return r;
  }
  IoResult r;
  switch (job.plan.op) {
    case MbWriteOp::kRegisters:
      r = write_registers(p, l, d, job.plan.address, job.plan.registers);
      break;
    case MbWriteOp::kCoils:
      r = write_coils(p, l, d, job.plan.address, job.plan.bits);
      break;
    case MbWriteOp::kMaskRegister:
      r = mask_register(p, l, d, job.plan);
      break;
  }
  if (r.code != 0) return r;
  a->kind = PV_KIND_WRITE_ACK;
  PvHeader h = job.header;
  // The acknowledgement echoes the request header with only the format field replaced, and it has
  // no data bytes.
  h.flags = static_cast<uint16_t>((h.flags & ~PV_FLAG_FORMAT_MASK) | PV_FLAG_FORMAT);
  a->data.assign(PV_HEADER_SIZE, 0);
  pv_header_write(a->data.data(), h);
  return r;
}

}  // namespace

namespace {

// A connection the device (or a firewall) closed, or a serial port that went
// away, is made again at once; when that fails the line counts as not
// connected. True when connected.
bool reconnect_after_loss(MbProvider* p, Line* l, int lost_errno) {
  // The message is taken before modbus_close, whose work could change what errno-based text
  // reports.
  std::string why = modbus_strerror(lost_errno);
  modbus_close(l->ctx);
  l->connected = false;
  // Only the line's counter; the device's health is counted by note_health.
  ++l->connection_losses;
  int err = 0;
  if (connect_once(l, &err)) {
    link_up(p, l);
    return true;
  }
  // Resetting the back-off makes the first retry after a loss wait retry_min_ms instead of a long
  // back-off left from earlier failures.
  l->backoff_ms = l->config.retry_min_ms;
  schedule_retry(l);
  set_link_state(p, l, LinkState::kDown,
                 "connection lost (" + why + "), cannot connect again: " + modbus_strerror(err) +
                     " (requests get error 0x201/0x202; retrying)");
  return false;
}

// A TCP device that timed out too often is connected afresh. (On a serial
// line a timeout says a unit is silent, not that the port is gone.)
void count_line_timeout(MbProvider* p, Line* l) {
  // The counter grows on serial lines too, but only TCP acts on it. With the limit at 3, the third
  // timeout in a row closes the connection. Limit 0 never reconnects, and a line already closed is
  // left alone.
  ++l->timeouts_in_row;
  uint32_t limit = l->config.timeouts_before_reconnect;
  if (l->rtu || limit == 0 || l->timeouts_in_row < limit || !l->connected) return;
  modbus_close(l->ctx);
  l->connected = false;
  l->backoff_ms = l->config.retry_min_ms;
  schedule_retry(l);
  set_link_state(p, l, LinkState::kDown,
                 "no answer to " + std::to_string(limit) +
                     " requests in a row (requests get error 0x200; reconnecting)");
}

// Counts a failure the device may be demoted for; a good exchange restores it.
void note_health(MbProvider* p, Device* d, const IoResult& r) {
  Health& h = d->health;
  // Only timeouts and lost connections count against the device. An exception or a bad answer is
  // still an answer, so it resets the run and restores a demoted device.
  const bool failed = r.code == MB_ERR_TIMEOUT || r.code == MB_ERR_CONNECTION_LOST;
  if (r.code == MB_ERR_TIMEOUT) {
    ++h.timeouts;
    provider_stat_count(&d->stats, PV_STAT_TIMEOUTS);
  }
  if (r.code == MB_ERR_CONNECTION_LOST) ++h.connection_losses;
  if (!failed) {
    h.failures_in_row = 0;
    if (h.demoted) set_demoted(p, d, false, "answers again");
    return;
  }
  ++h.failures_in_row;
  const uint32_t limit = d->config.demote_after;
  if (limit == 0 || h.failures_in_row < limit) return;
  // Every failure past the limit pushes demoted_until out again. With demote_after 3, the third
  // failure in a row starts a demote_ms pause.
  h.demoted_until = Clock::now() + std::chrono::milliseconds(d->config.demote_ms);
  if (h.demoted) return;  // its try after demote_ms failed too
  ++h.demotions;
  provider_stat_count(&d->stats, PV_STAT_DEMOTIONS);
  set_demoted(p, d, true,
              "demoted after " + std::to_string(limit) + " failed requests in a row (" +
                  mb_error_text(r.code) + "); requests get error 0x204, tried again every " +
                  ms_text(d->config.demote_ms));
}

}  // namespace

void after_exchange(MbProvider* p, Line* l, Device* d, const IoResult& r) {
  if (r.code == MB_ERR_CONNECTION_LOST) {
    reconnect_after_loss(p, l, r.err);
  } else if (r.code == MB_ERR_TIMEOUT) {
    // Discards bytes still on the wire, so a late answer is not taken as the reply to the next
    // request.
    modbus_flush(l->ctx);
    count_line_timeout(p, l);
  } else if (r.code == MB_ERR_BAD_RESPONSE) {
    modbus_flush(l->ctx);
  } else if (l->connected) {
    // Any other outcome on an open line (success, exception) ends a run of timeouts.
    l->timeouts_in_row = 0;
  }
  note_health(p, d, r);
}

namespace {

// The exchange of run_job, untimed.
IoResult exchange(MbProvider* p, Line* l, Device* d, const Job& job, PvAnswer* a) {
  if (!select_device(l, *d)) return io_failure(-1);
  IoResult r = execute(p, l, d, job, a);
  // Modbus writes set values, so a repeated write does no harm.
  if (r.code == MB_ERR_CONNECTION_LOST && reconnect_after_loss(p, l, r.err)) {
    if (!select_device(l, *d)) return io_failure(-1);
    r = execute(p, l, d, job, a);
  }
  // The reconnect already failed, so after_exchange would try once more; only the device's health
  // is updated instead.
  if (r.code == MB_ERR_CONNECTION_LOST && !l->connected) {
    note_health(p, d, r);
    return r;
  }
  after_exchange(p, l, d, r);
  return r;
}

}  // namespace

// Runs a job on a connected line: the exchange, one more try on a new
// connection when the old one broke, and after_exchange; counted in the
// device's statistics.
IoResult run_job(MbProvider* p, Line* l, Device* d, const Job& job, PvAnswer* a) {
  // The time measured includes any reconnect and the retry, because both happen inside exchange.
  const uint64_t started = provider_stat_clock_ns();
  IoResult r = exchange(p, l, d, job, a);
  provider_stat_request(&d->stats, provider_stat_clock_ns() - started);
  if (r.code != 0) provider_stat_error(&d->stats, r.code);
  return r;
}

bool setup_line(const MbDeviceConfig& c, Line* l, std::string* error) {
  // One device's configuration serves the whole line. For a shared serial port, check_shared_line
  // has made the line settings equal, so it does not matter which device's settings are used.
  l->config = c;
  l->rtu = mb_device_is_rtu(c);
  l->backoff_ms = c.retry_min_ms;
  if (l->rtu) {
    l->label = "port " + c.serial;
    // Only creates the context; the port is opened later by try_connect through connect_once.
    l->ctx = modbus_new_rtu(c.serial.c_str(), static_cast<int>(c.baud), c.parity, c.data_bits,
                            c.stop_bits);
  } else {
    l->label = "device " + c.name + " (" + c.host + ":" + std::to_string(c.port) + " unit " +
               std::to_string(c.unit_id) + ")";
    std::string port = std::to_string(c.port);
    // The port is passed as a service string, which is the form modbus_new_tcp_pi takes.
    l->ctx = modbus_new_tcp_pi(c.host.c_str(), port.c_str());
  }
  if (!l->ctx) {
    *error = "device " + c.name + ": " + modbus_strerror(errno);
    return false;
  }
  return true;
}

}  // namespace mb_internal
