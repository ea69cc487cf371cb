// zq modbus: a device's connection and its Modbus exchanges (worker thread).
#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include "providers/modbus/modbus_internal.h"

namespace mb_internal {

namespace {

constexpr unsigned BITS_PER_BYTE = 8;
constexpr uint32_t MS_PER_S = 1000;
constexpr uint32_t US_PER_MS = 1000;

}  // namespace

namespace {

// The task's status from the link states (state_mutex held).
int16_t task_status(const MbProvider& p) {
  for (const auto& d : p.devices) {
    if (d->state == LinkState::kDown) return MB_TASK_DEVICE_DOWN;
  }
  return PROVIDER_TASK_RUNNING;
}

}  // namespace

// Records a device's link state; a change is reported once: a line, the
// state tags of its sources, the task's status and message tags.
void set_link_state(MbProvider* p, Device* d, LinkState state, const std::string& why) {
  std::lock_guard<std::mutex> state_lock(p->state_mutex);
  if (d->state == state) return;
  d->state = state;
  std::string line = p->config.task + " device " + d->label + ": " + why;
  emit(p, line);
  int16_t value = state == LinkState::kConnected ? MB_STATE_CONNECTED : MB_STATE_NOT_CONNECTED;
  std::lock_guard<std::mutex> lock(p->kernel);
  for (size_t i : d->sources) {
    if (p->sources[i].has_state_tag) provider_write_number(p->id, p->sources[i].state_tag, value);
  }
  if (p->task_tags.has_status) provider_write_number(p->id, p->task_tags.status, task_status(*p));
  write_message(p, "device " + d->label + ": " + why);
}

namespace {

std::string ms_text(uint32_t ms) {
  return ms % MS_PER_S == 0 ? std::to_string(ms / MS_PER_S) + " s" : std::to_string(ms) + " ms";
}

bool connect_once(Device* d, int* err) {
  if (modbus_connect(d->ctx) == 0) return true;
  *err = errno;
  modbus_close(d->ctx);
  return false;
}

void schedule_retry(Device* d) {
  d->next_attempt = Clock::now() + std::chrono::milliseconds(d->backoff_ms);
  d->backoff_ms = std::min(d->backoff_ms * 2, d->config.retry_max_ms);
}

void link_up(MbProvider* p, Device* d) {
  if (d->ever_connected) provider_stat_count(&d->stats, PV_STAT_RECONNECTS);
  d->ever_connected = true;
  d->connected = true;
  d->backoff_ms = d->config.retry_min_ms;
  d->timeouts_in_row = 0;
  set_link_state(p, d, LinkState::kConnected, "connected");
}

}  // namespace

// One connection attempt; a failure schedules the next one.
bool try_connect(MbProvider* p, Device* d) {
  int err = 0;
  if (connect_once(d, &err)) {
    link_up(p, d);
    return true;
  }
  schedule_retry(d);
  set_link_state(p, d, LinkState::kDown,
                 std::string("cannot connect: ") + modbus_strerror(err) +
                     " (requests get error 0x202; retrying, at most every " +
                     ms_text(d->config.retry_max_ms) + ")");
  return false;
}

namespace {

// A call that failed (rc < 0, errno set) or answered another count than asked.
IoResult io_failure(int rc) {
  IoResult r;
  r.err = rc < 0 ? errno : EMBBADDATA;
  r.code = rc < 0 ? mb_error_from_errno(r.err) : MB_ERR_BAD_RESPONSE;
  return r;
}

IoResult read_range(MbProvider* p, Device* d, const MbSourceConfig& s, uint16_t start,
                    uint16_t count) {
  const bool registers = mb_table_is_registers(s.table);
  const uint16_t chunk = registers ? d->config.max_read_registers : d->config.max_read_bits;
  if (registers) {
    d->registers.resize(count);
  } else {
    d->bits.resize(count);
  }
  for (uint32_t done = 0; done < count;) {
    int n = static_cast<int>(std::min<uint32_t>(chunk, count - done));
    int address = static_cast<int>(start + done);
    int rc = 0;
    ++p->modbus_requests;
    switch (s.table) {
      case MbTable::kHoldingRegisters:
        rc = modbus_read_registers(d->ctx, address, n, d->registers.data() + done);
        break;
      case MbTable::kInputRegisters:
        rc = modbus_read_input_registers(d->ctx, address, n, d->registers.data() + done);
        break;
      case MbTable::kCoils:
        rc = modbus_read_bits(d->ctx, address, n, d->bits.data() + done);
        break;
      case MbTable::kDiscreteInputs:
        rc = modbus_read_input_bits(d->ctx, address, n, d->bits.data() + done);
        break;
    }
    if (rc != n) return io_failure(rc);
    done += static_cast<uint32_t>(n);
  }
  return IoResult{};
}

}  // namespace

// Read data of `count` units from `start` out of the device's scratch.
void read_answer(const Device& d, const MbSourceConfig& s, uint16_t start, uint16_t count,
                 PvAnswer* a) {
  a->kind = PV_KIND_READ_DATA;
  a->data.assign(PV_HEADER_SIZE + mb_block_bytes(s, count), 0);
  pv_header_write(a->data.data(), PvHeader{mb_source_flags(s), count, start, 0});
  uint8_t* out = a->data.data() + PV_HEADER_SIZE;
  if (mb_table_is_registers(s.table)) {
    mb_pack_registers(s, d.registers.data(), count, out);
  } else {
    mb_pack_bits(s, d.bits.data(), count, out);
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
  return 0;
}

}  // namespace

// True when one Modbus request reads `count` units of the source.
bool one_request(const Device& d, const MbSourceConfig& s, uint16_t count) {
  return count <=
         (mb_table_is_registers(s.table) ? d.config.max_read_registers : d.config.max_read_bits);
}

namespace {

constexpr int READ_REQUEST_BYTES = 6;  // unit, function, address, quantity
constexpr uint8_t EXCEPTION_FLAG = 0x80;

}  // namespace

// Sends a read request without waiting for its answer (receive_read takes it).
IoResult send_read(MbProvider* p, Device* d, const MbSourceConfig& s, uint16_t start,
                   uint16_t count) {
  const uint8_t request[READ_REQUEST_BYTES] = {
      static_cast<uint8_t>(d->config.unit_id),      read_function(s.table),
      static_cast<uint8_t>(start >> BITS_PER_BYTE), static_cast<uint8_t>(start),
      static_cast<uint8_t>(count >> BITS_PER_BYTE), static_cast<uint8_t>(count)};
  ++p->modbus_requests;
  if (modbus_send_raw_request(d->ctx, request, READ_REQUEST_BYTES) < 0) return io_failure(-1);
  return IoResult{};
}

// Receives the answer to send_read's request into the device's scratch.
IoResult receive_read(Device* d, const MbSourceConfig& s, uint16_t count) {
  uint8_t response[MODBUS_TCP_MAX_ADU_LENGTH];
  int n = modbus_receive_confirmation(d->ctx, response);
  if (n < 0) return io_failure(-1);
  const int h = modbus_get_header_length(d->ctx);
  const uint8_t function = read_function(s.table);
  if (n >= h + 2 && response[h] == (function | EXCEPTION_FLAG)) {
    return IoResult{static_cast<uint16_t>(MB_ERR_EXCEPTION + response[h + 1]),
                    MODBUS_ENOBASE + response[h + 1]};
  }
  const bool registers = mb_table_is_registers(s.table);
  const int bytes = registers ? count * 2 : (count + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
  if (n < h + 2 + bytes || response[h] != function || response[h + 1] != bytes) {
    return IoResult{MB_ERR_BAD_RESPONSE, EMBBADDATA};
  }
  const uint8_t* data = response + h + 2;
  if (registers) {
    d->registers.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
      d->registers[i] = static_cast<uint16_t>((data[2 * i] << BITS_PER_BYTE) | data[2 * i + 1]);
    }
  } else {
    d->bits.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
      d->bits[i] = (data[i / BITS_PER_BYTE] >> (i % BITS_PER_BYTE)) & 1;
    }
  }
  return IoResult{};
}

namespace {

IoResult write_registers(MbProvider* p, Device* d, uint16_t address,
                         const std::vector<uint16_t>& values) {
  if (values.size() == 1) {
    ++p->modbus_requests;
    int rc = modbus_write_register(d->ctx, address, values[0]);
    return rc == 1 ? IoResult{} : io_failure(rc);
  }
  for (size_t done = 0; done < values.size();) {
    int n = static_cast<int>(std::min<size_t>(d->config.max_write_registers, values.size() - done));
    ++p->modbus_requests;
    int rc =
        modbus_write_registers(d->ctx, static_cast<int>(address + done), n, values.data() + done);
    if (rc != n) return io_failure(rc);
    done += static_cast<size_t>(n);
  }
  return IoResult{};
}

IoResult write_coils(MbProvider* p, Device* d, uint16_t address, const std::vector<uint8_t>& bits) {
  if (bits.size() == 1) {
    ++p->modbus_requests;
    int rc = modbus_write_bit(d->ctx, address, bits[0]);
    return rc == 1 ? IoResult{} : io_failure(rc);
  }
  for (size_t done = 0; done < bits.size();) {
    int n = static_cast<int>(std::min<size_t>(d->config.max_write_bits, bits.size() - done));
    ++p->modbus_requests;
    int rc = modbus_write_bits(d->ctx, static_cast<int>(address + done), n, bits.data() + done);
    if (rc != n) return io_failure(rc);
    done += static_cast<size_t>(n);
  }
  return IoResult{};
}

IoResult mask_register(MbProvider* p, Device* d, const MbWritePlan& plan) {
  if (d->mask_write) {
    ++p->modbus_requests;
    int rc = modbus_mask_write_register(d->ctx, plan.address, plan.and_mask, plan.or_mask);
    if (rc == 1) return IoResult{};
    IoResult r = io_failure(rc);
    if (r.err != EMBXILFUN) return r;
    d->mask_write = false;
    emit(p, p->config.task + " device " + d->label +
                ": no function 22 (mask write); bits and bytes of registers are written by "
                "reading and writing the register from now on");
  }
  uint16_t old = 0;
  ++p->modbus_requests;
  int rc = modbus_read_registers(d->ctx, plan.address, 1, &old);
  if (rc != 1) return io_failure(rc);
  ++p->modbus_requests;
  rc = modbus_write_register(d->ctx, plan.address, mb_apply_mask(plan, old));
  return rc == 1 ? IoResult{} : io_failure(rc);
}

IoResult execute(MbProvider* p, Device* d, const Job& job, PvAnswer* a) {
  const MbSourceConfig& s = p->sources[job.source].config;
  if (!job.write) {
    IoResult r = read_range(p, d, s, job.start, job.count);
    if (r.code == 0) read_answer(*d, s, job.start, job.count, a);
    return r;
  }
  IoResult r;
  switch (job.plan.op) {
    case MbWriteOp::kRegisters:
      r = write_registers(p, d, job.plan.address, job.plan.registers);
      break;
    case MbWriteOp::kCoils:
      r = write_coils(p, d, job.plan.address, job.plan.bits);
      break;
    case MbWriteOp::kMaskRegister:
      r = mask_register(p, d, job.plan);
      break;
  }
  if (r.code != 0) return r;
  a->kind = PV_KIND_WRITE_ACK;
  PvHeader h = job.header;
  h.flags = static_cast<uint16_t>((h.flags & ~PV_FLAG_FORMAT_MASK) | PV_FLAG_FORMAT);
  a->data.assign(PV_HEADER_SIZE, 0);
  pv_header_write(a->data.data(), h);
  return r;
}

}  // namespace

// A connection the device (or a firewall) closed is made again at once;
// when that fails the device counts as not connected. True when connected.
bool reconnect_after_loss(MbProvider* p, Device* d, int lost_errno) {
  std::string why = modbus_strerror(lost_errno);
  modbus_close(d->ctx);
  d->connected = false;
  int err = 0;
  if (connect_once(d, &err)) {
    link_up(p, d);
    return true;
  }
  d->backoff_ms = d->config.retry_min_ms;
  schedule_retry(d);
  set_link_state(p, d, LinkState::kDown,
                 "connection lost (" + why + "), cannot connect again: " + modbus_strerror(err) +
                     " (requests get error 0x201/0x202; retrying)");
  return false;
}

// Runs a job on a connected device: the exchange, one more try on a new
// connection when the old one broke, and the bookkeeping of timeouts.
IoResult run_job(MbProvider* p, Device* d, const Job& job, PvAnswer* a) {
  const uint64_t started = provider_stat_clock_ns();
  IoResult r = execute(p, d, job, a);
  // Modbus writes set values, so a repeated write does no harm.
  if (r.code == MB_ERR_CONNECTION_LOST && reconnect_after_loss(p, d, r.err)) {
    r = execute(p, d, job, a);
  }
  provider_stat_request(&d->stats, provider_stat_clock_ns() - started);
  if (r.code != 0) provider_stat_error(&d->stats, r.code);
  if (r.code == MB_ERR_TIMEOUT) {
    provider_stat_count(&d->stats, PV_STAT_TIMEOUTS);
    modbus_flush(d->ctx);
    ++d->timeouts_in_row;
    uint32_t limit = d->config.timeouts_before_reconnect;
    if (limit != 0 && d->timeouts_in_row >= limit && d->connected) {
      modbus_close(d->ctx);
      d->connected = false;
      d->backoff_ms = d->config.retry_min_ms;
      schedule_retry(d);
      set_link_state(p, d, LinkState::kDown,
                     "no answer to " + std::to_string(limit) +
                         " requests in a row (requests get error 0x200; reconnecting)");
    }
  } else if (r.code == MB_ERR_BAD_RESPONSE) {
    modbus_flush(d->ctx);
  } else if (d->connected) {
    d->timeouts_in_row = 0;
  }
  return r;
}

bool setup_device(const MbDeviceConfig& c, Device* d, std::string* error) {
  d->config = c;
  d->label = c.name + " (" + c.host + ":" + std::to_string(c.port) + " unit " +
             std::to_string(c.unit_id) + ")";
  d->backoff_ms = c.retry_min_ms;
  d->mask_write = c.mask_write;
  std::string port = std::to_string(c.port);
  d->ctx = modbus_new_tcp_pi(c.host.c_str(), port.c_str());
  if (!d->ctx) {
    *error = "device " + c.name + ": " + modbus_strerror(errno);
    return false;
  }
  uint32_t timeout_s = c.response_timeout_ms / MS_PER_S;
  uint32_t timeout_us = (c.response_timeout_ms % MS_PER_S) * US_PER_MS;
  if (modbus_set_slave(d->ctx, c.unit_id) != 0 ||
      modbus_set_response_timeout(d->ctx, timeout_s, timeout_us) != 0) {
    *error = "device " + c.name + ": " + modbus_strerror(errno);
    return false;
  }
  return true;
}

}  // namespace mb_internal
