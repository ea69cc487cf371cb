// zq modbus: the provider task: its mailbox and data-source tags, answers, set-up
// and stop (the device workers are in modbus_worker.cc, their I/O in modbus_device.cc).
#include "providers/modbus/modbus_provider.h"

#include <modbus/modbus.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <thread>

#include "providers/modbus/modbus_internal.h"

namespace mb_internal {

namespace {

// Handed to the main loop as its failures_to_stop: the number of failed waits after which
// provider_run_loop gives up.
constexpr int MAX_UNEXPLAINED_WAIT_ERRORS = 3;

}  // namespace

// The sink is checked before the lock, so without a sink nothing is locked. sink_mutex keeps lines
// from the main thread and the workers from mixing inside the sink.
void emit(MbProvider* p, const std::string& line) {
  if (!p->sink) return;
  std::lock_guard<std::mutex> lock(p->sink_mutex);
  p->sink(line);
}

// Keeps everything pv_error_answer builds and only replaces the note with the code in hex and its
// text.
PvAnswer error_answer(uint16_t reply_kind, TagRef key, uint16_t station, int source,
                      uint16_t code) {
  PvAnswer a = pv_error_answer(reply_kind, key, station, source, code);
  a.note = "code " + pv_hex4(code) + " (" + mb_error_text(code) + ")";
  return a;
}

// An answer whose send flag is off is skipped entirely: it is neither counted nor traced. The
// kernel lock covers only pv_send; the counters are atomics and are updated after the lock is
// released.
void send_answer(MbProvider* p, const PvAnswer& a) {
  if (!a.send) return;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(p->kernel);
    err = pv_send(p->id, p->quantrel_mailbox, p->config.station, a);
  }
  if (err == 0) {
    ++p->answered;
    // Error replies count in errors only when they were actually sent; a failed send counts only
    // in send_failures.
    if (a.kind & PV_KIND_ERROR_BIT) ++p->errors;
  } else {
    ++p->send_failures;
  }
  // A failed send is traced even when request tracing is off, so send failures always reach the
  // sink.
  if (!p->trace_requests && err == 0) return;
  // Answers not tied to a source (source -1, such as an unknown key or name) are traced with the
  // name "-".
  std::string name = a.source >= 0 ? p->sources[a.source].config.name : std::string("-");
  std::string line = pv_answer_line(p->config.task, a, name);
  if (err != 0) line += std::string(" NOT SENT: ") + zq_strerror(err);
  emit(p, line);
}

// Writes the task's message tag, when it has one. Called under the kernel lock.
void write_message(MbProvider* p, const std::string& text) {
  if (p->task_tags.has_message) provider_write_message(p->id, p->task_tags.message, text);
}

namespace {

// ---- Requests (main thread) -------------------------------------------------------------------

PvAnswer answer_query(MbProvider* p, const MbxMessage& m, const uint8_t* data, uint16_t length) {
  // A query names a source; the reply carries the source's flags, count and start in its header
  // and the source name as data. Unknown names are refused with source -1.
  std::string name;
  if (!pv_query_name(m, data, length, &name)) {
    return error_answer(PV_KIND_QUERY_REPLY, m.key, m.station, -1, MB_ERR_MALFORMED);
  }
  int index = pv_find_by_name(p->keys, name);
  if (index < 0) {
    PvAnswer a = error_answer(PV_KIND_QUERY_REPLY, m.key, m.station, -1, MB_ERR_NO_SOURCE);
    a.note += ": \"" + name + "\"";
    return a;
  }
  Source& s = p->sources[index];
  // The querying key is noted with the source before the reply's key is taken from the same keys.
  pv_note_query(&p->keys, index, m.key);
  PvAnswer a =
      pv_answer(PV_KIND_QUERY_REPLY, pv_answer_key(p->keys, index, &m.key), m.station, index,
                PvHeader{mb_source_flags(s.config), s.config.count, s.config.start, 0});
  a.data.insert(a.data.end(), s.config.name.begin(), s.config.name.end());
  a.note = std::string("(") + mb_table_name(s.config.table) + ")";
  return a;
}

// A read or write request: queued for its device, or refused at once.
void take_request(MbProvider* p, const MbxMessage& m, const uint8_t* data, uint16_t length,
                  bool write) {
  // The reply kind follows the request, so every refusal below answers a read with read data and a
  // write with an acknowledgement.
  uint16_t reply = write ? PV_KIND_WRITE_ACK : PV_KIND_READ_DATA;
  int index = pv_find_by_key(p->keys, m.key);
  if (index < 0) {
    // With no source found, the error goes back under the key exactly as received.
    send_answer(p, error_answer(reply, m.key, m.station, -1, MB_ERR_NO_SOURCE));
    return;
  }
  Source& s = p->sources[index];
  Job job;
  job.write = write;
  job.source = static_cast<size_t>(index);
  // The answer key is derived before the header is parsed, so a malformed request is refused under
  // the source's key and index.
  job.key = pv_answer_key(p->keys, index, &m.key);
  job.station = m.station;
  PvHeader h;
  if (!pv_request_header(m, data, length, &h)) {
    send_answer(p, error_answer(reply, job.key, job.station, index, MB_ERR_MALFORMED));
    return;
  }
  // A write plans from the header and the payload that follows it. A read puts its range into
  // job.start and job.count. A nonzero code is refused here and never reaches a worker.
  uint16_t code =
      write ? mb_plan_write(s.config, h, data + PV_HEADER_SIZE, length - PV_HEADER_SIZE, &job.plan)
            : mb_plan_read(s.config, h, &job.start, &job.count);
  if (code != 0) {
    send_answer(p, error_answer(reply, job.key, job.station, index, code));
    return;
  }
  // Stored for reads as well as writes; a write's acknowledgement echoes it.
  job.header = h;
  // May be held, answered at once from a finished read ahead, or queued for the line's worker.
  enqueue(p, std::move(job));
}

void handle_message(MbProvider* p, const MbxMessage& m, const uint8_t* data, uint16_t length) {
  if (p->trace_requests) emit(p, pv_request_line(p->config.task, m, data, length));
  // Only the kind bits of control choose the handling. Any other kind gets no answer and is only
  // counted as dropped.
  switch (m.control & PV_CTRL_KIND_MASK) {
    case PV_KIND_QUERY:
      send_answer(p, answer_query(p, m, data, length));
      return;
    case PV_KIND_READ:
      take_request(p, m, data, length, false);
      return;
    case PV_KIND_WRITE:
      take_request(p, m, data, length, true);
      return;
    default:
      ++p->dropped;
      if (p->trace_requests)
        emit(p, p->config.task + " x " + pv_kind_name(m.control & PV_CTRL_KIND_MASK) +
                    " dropped: not a request");
      return;
  }
}

// Takes every message out of the own mailbox and serves it. -1 with *error
// when the mailbox cannot be read.
int drain_mailbox(MbProvider* p, std::string* error) {
  // Reads until provider_read_message returns 0 (empty) or less (failed). The kernel lock is
  // released before handling, because send_answer takes it again and std::mutex is not recursive.
  // The one buffer is reused, so each message is served before the next read.
  for (;;) {
    MbxMessage m;
    uint16_t length = 0;
    int got = 0;
    {
      std::lock_guard<std::mutex> lock(p->kernel);
      got = provider_read_message(p->id, p->mailbox, &p->buffer, &m, &length, error);
    }
    if (got <= 0) return got;
    ++p->received;
    handle_message(p, m, p->buffer.data(), length);
  }
}

// A forced write of a data-source tag (own station): a read of the whole block.
void forced_read(MbProvider* p, size_t index) {
  // A request with no mailbox message: its key comes from pv_answer_key without a request key, its
  // answer goes to QUANTREL's station, and it reads the source's whole block.
  ++p->forced;
  Source& s = p->sources[index];
  Job job;
  job.source = index;
  job.key = pv_answer_key(p->keys, index, nullptr);
  job.station = p->config.quantrel_station;
  job.start = s.config.start;
  job.count = s.config.count;
  job.forced = true;
  enqueue(p, std::move(job));
}

int handle_change(MbProvider* p, uint32_t index, const ChangeRecord& record, std::string* error) {
  // Indexes beyond the waited tags are ignored.
  if (index >= p->wait_tags.size()) return 0;
  int source = p->wait_source[index];
  // Entry 0 is the mailbox (source -1): any change there drains it, and a mailbox error ends the
  // loop with -1.
  if (source < 0) return drain_mailbox(p, error) < 0 ? -1 : 0;
  // Only a nonzero forced value triggers a read. For example, forcing the tag to 1 queues one read
  // of the full block, while forcing 0 does nothing.
  if (change_record_int16(record) == 0) return 0;
  if (p->trace_requests)
    emit(p, p->config.task + " < " + p->sources[source].config.name + " forced");
  forced_read(p, static_cast<size_t>(source));
  return 0;
}

// ---- Set-up and stop ----------------------------------------------------------------------------

void stop_workers(MbProvider* p) {
  // stopping is set first. The empty lock of each line's mutex means a worker that checked
  // stopping under it is already waiting when notified, so it cannot miss the wake-up.
  p->stopping = true;
  for (auto& l : p->lines) {
    { std::lock_guard<std::mutex> lock(l->mutex); }
    l->cond.notify_all();
  }
  for (auto& l : p->lines) {
    // The joinable check lets this run twice (from run, then from destroy) and skips lines whose
    // thread never started.
    if (l->thread.joinable()) l->thread.join();
  }
}

// A device on its line: a serial port shared with the devices before it on
// the same port, else a line of its own.
bool add_device(MbProvider* p, const MbDeviceConfig& c, std::string* error) {
  // Serial devices share the line of an earlier device on the same port, which keeps that device's
  // connection settings. A TCP device always gets a line of its own.
  auto d = std::make_unique<Device>();
  d->config = c;
  d->mask_write = c.mask_write;
  d->label = c.name + " (" +
             (mb_device_is_rtu(c) ? c.serial : c.host + ":" + std::to_string(c.port)) + " unit " +
             std::to_string(c.unit_id) + ")";
  d->line = p->lines.size();
  for (size_t i = 0; i < p->lines.size(); ++i) {
    if (mb_device_is_rtu(c) && p->lines[i]->rtu && p->lines[i]->config.serial == c.serial)
      d->line = i;
  }
  if (d->line == p->lines.size()) {
    auto l = std::make_unique<Line>();
    bool ok = setup_line(c, l.get(), error);
    // A line is kept even when setup_line fails, so mb_provider_destroy, which the caller runs on
    // failure, closes and frees any context it holds. The device itself is not added.
    p->lines.push_back(std::move(l));
    if (!ok) return false;
  }
  p->lines[d->line]->devices.push_back(p->devices.size());
  p->devices.push_back(std::move(d));
  return true;
}

// Runs after the workers are joined, so no worker can overwrite a state tag after it reads
// stopped.
void publish_stopped(MbProvider* p) {
  std::lock_guard<std::mutex> lock(p->kernel);
  for (const Source& s : p->sources) {
    if (s.has_state_tag) provider_write_number(p->id, s.state_tag, MB_STATE_STOPPED);
  }
  if (p->task_tags.has_status) {
    provider_write_number(p->id, p->task_tags.status, PROVIDER_TASK_STOPPED);
  }
  write_message(p, "stopped");
}

}  // namespace

}  // namespace mb_internal

using namespace mb_internal;

MbProvider* mb_provider_create(const MbConfig& config, int id, const PvResolver& resolve,
                               MbTraceSink sink, bool trace_requests, std::string* error) {
  auto p = std::make_unique<MbProvider>();
  p->config = config;
  p->id = id;
  // Only when the provider serves its own station are the data-source tags waited on for forced
  // writes.
  p->keys.own_station = config.station == config.quantrel_station;
  p->sink = std::move(sink);
  p->trace_requests = trace_requests;
  p->buffer.assign(PV_MAX_MESSAGE, 0);
  if (!pv_resolve_mailbox(resolve, config.mailbox, "mailbox", &p->mailbox, error) ||
      !pv_resolve_mailbox(resolve, config.quantrel_mailbox, "quantrel_mailbox",
                          &p->quantrel_mailbox, error)) {
    return nullptr;
  }
  p->wait_tags.push_back(p->mailbox);
  p->wait_source.push_back(-1);
  for (const MbDeviceConfig& c : config.devices) {
    if (!add_device(p.get(), c, error)) {
      // From here on, lines may hold contexts, so failures go through mb_provider_destroy rather
      // than the unique_ptr alone.
      mb_provider_destroy(p.release());
      return nullptr;
    }
  }
  for (size_t i = 0; i < config.sources.size(); ++i) {
    const MbSourceConfig& c = config.sources[i];
    Source s;
    s.config = c;
    // Remote key numbers start at 1: source 0 gets number 1.
    TagRef remote_key{MB_REMOTE_KEY_TYPE, static_cast<uint16_t>(i + 1)};
    if (!pv_add_source(&p->keys, resolve, c.name, remote_key, "the provider", error)) {
      mb_provider_destroy(p.release());
      return nullptr;
    }
    if (!c.state_tag.empty()) {
      if (!pv_resolve_state_tag(resolve, c.state_tag, c.name, &s.state_tag, error)) {
        mb_provider_destroy(p.release());
        return nullptr;
      }
      s.has_state_tag = true;
    }
    if (p->keys.own_station) {
      // The tag pv_add_source just added for this source; wait_source records i for it.
      p->wait_tags.push_back(p->keys.keys.back().tag);
      p->wait_source.push_back(static_cast<int>(i));
    }
    // The source's position within its device, which indexes the device's ahead vector.
    s.slot = p->devices[c.device]->sources.size();
    p->devices[c.device]->sources.push_back(i);
    p->sources.push_back(std::move(s));
  }
  for (auto& d : p->devices) {
    // Sized only after every source has been assigned, one entry per slot.
    d->ahead.resize(d->sources.size());
    for (size_t i = 0; i < d->sources.size(); ++i) {
      d->ahead[i].scan = std::chrono::milliseconds(p->sources[d->sources[i]].config.scan_ms);
    }
    d->window = std::chrono::milliseconds(d->config.read_ahead_ms);
    provider_stats_open(p->id, d->config.name, &d->stats);  // without a record: uncounted
  }
  p->task_tags = provider_task_tags(p->id);
  return p.release();
}

int mb_provider_run(MbProvider* p, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(p->kernel);
    if (zq_signal_setup(p->id, PROVIDER_STOP_SIGNAL, ZQ_SIGNAL_ENABLE) != 0) {
      *error = std::string("cannot enable signals: ") + zq_strerror(zq_errno(p->id));
      return PROVIDER_RUN_FAILED;
    }
    if (p->task_tags.has_status) {
      provider_write_number(p->id, p->task_tags.status, PROVIDER_TASK_RUNNING);
    }
  }
  // Workers start only after the signals are enabled and the status reads running.
  for (auto& l : p->lines) l->thread = std::thread(worker_main, p, l.get());
  int result = PROVIDER_RUN_STOPPED;
  // Requests sent before the provider attached are waiting already.
  if (drain_mailbox(p, error) < 0) result = PROVIDER_RUN_FAILED;
  if (result == PROVIDER_RUN_STOPPED) {
    ProviderLoop loop;
    loop.id = p->id;
    loop.wait_tags = &p->wait_tags;
    loop.stop_requested = [p] { return p->interrupted.load(); };
    loop.on_change = [p](uint32_t index, const ChangeRecord& record, std::string* e) {
      return handle_change(p, index, record, e);
    };
    // Empties the pending signals and returns false; whether to stop is decided by interrupted.
    loop.on_signals = [p] {
      std::lock_guard<std::mutex> lock(p->kernel);
      while (zq_get_signal(p->id) > 0) {
      }
      return false;
    };
    loop.failures_to_stop = MAX_UNEXPLAINED_WAIT_ERRORS;
    result = provider_run_loop(loop, error);
  }
  // Runs on both a normal stop and a failure, so the workers are always joined before the stopped
  // state is published.
  stop_workers(p);
  publish_stopped(p);
  return result;
}

void mb_provider_interrupt(MbProvider* p) {
  // Set before the signal is sent, so once the signal wakes the loop, stop_requested already reads
  // true. Callable from another thread.
  p->interrupted = true;
  std::lock_guard<std::mutex> lock(p->kernel);
  zq_send_signal(p->id, p->config.task.c_str(), PROVIDER_STOP_SIGNAL);
}

MbCounters mb_provider_counters(const MbProvider* p) {
  // Each counter is loaded on its own, so the values are not one consistent snapshot.
  MbCounters c;
  c.received = p->received;
  c.forced = p->forced;
  c.answered = p->answered;
  c.errors = p->errors;
  c.dropped = p->dropped;
  c.send_failures = p->send_failures;
  c.modbus_requests = p->modbus_requests;
  c.read_ahead_used = p->read_ahead_used;
  return c;
}

void mb_provider_destroy(MbProvider* p) {
  if (!p) return;
  // Workers are stopped before the contexts they use are closed and freed.
  stop_workers(p);
  for (auto& l : p->lines) {
    if (l->ctx) {
      modbus_close(l->ctx);
      modbus_free(l->ctx);
      l->ctx = nullptr;
    }
  }
  delete p;
}
