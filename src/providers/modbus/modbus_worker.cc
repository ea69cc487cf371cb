// zq modbus: the worker of one device, and the read ahead of sources read back to back.
#include <stdio.h>

#include "providers/modbus/modbus_internal.h"

namespace mb_internal {

namespace {

constexpr double US_PER_S = 1e6;

}  // namespace

namespace {

uint16_t reply_kind(const Job& job) {
  return job.write ? PV_KIND_WRITE_ACK : PV_KIND_READ_DATA;
}

std::string job_note(const Job& job, const MbSourceConfig& s) {
  std::string what = job.write ? "write" : "read";
  const bool registers = mb_table_is_registers(s.table);
  if (job.write) {
    switch (job.plan.op) {
      case MbWriteOp::kRegisters:
        what += " " + std::to_string(job.plan.registers.size()) + " register(s) at " +
                std::to_string(job.plan.address);
        break;
      case MbWriteOp::kCoils:
        what += " " + std::to_string(job.plan.bits.size()) + " coil(s) at " +
                std::to_string(job.plan.address);
        break;
      case MbWriteOp::kMaskRegister:
        what += " register " + std::to_string(job.plan.address) + " and " +
                pv_hex4(job.plan.and_mask) + " or " + pv_hex4(job.plan.or_mask);
        break;
    }
  } else {
    what += " " + std::to_string(job.count) + (registers ? " register(s)" : " bit(s)") + " at " +
            std::to_string(job.start);
  }
  double us = std::chrono::duration<double>(Clock::now() - job.queued).count() * US_PER_S;
  char took[32];
  snprintf(took, sizeof took, " in %.0f us", us);
  return "(" + what + took + ")";
}

// The answer to a job: `a` as execute filled it, or the error reply of `r`.
PvAnswer build_reply(MbProvider* p, const Job& job, const IoResult& r, PvAnswer a,
                     bool read_ahead) {
  const MbSourceConfig& s = p->sources[job.source].config;
  int source = static_cast<int>(job.source);
  if (r.code != 0) {
    PvAnswer e = error_answer(reply_kind(job), job.key, job.station, source, r.code);
    if (p->trace_requests) e.note += " " + job_note(job, s);
    return e;
  }
  a.send = true;
  a.key = job.key;
  a.station = job.station;
  a.source = source;
  if (p->trace_requests) {
    a.note = job_note(job, s) + (read_ahead ? " (read ahead)" : "") +
             (job.forced ? " (data-source tag forced)" : "");
  }
  return a;
}

// Takes the source's finished read ahead when it answers `job`: a good
// result of the same range, started within the window before the request
// came, and no write to the device since it started. A read ahead that does
// not fit is dropped. Device mutex held.
bool take_read_ahead(Device* d, ReadAhead* ra, const Job& job, IoResult* r, PvAnswer* a) {
  if (ra->state != AheadState::kDone) return false;
  ra->state = AheadState::kIdle;
  if (ra->result.code != 0 || ra->start != job.start || ra->count != job.count ||
      ra->epoch != d->write_epoch || job.queued - ra->started > d->window) {
    return false;
  }
  *r = ra->result;
  *a = std::move(ra->answer);
  return true;
}

void begin_read_ahead(Device* d, ReadAhead* ra, uint16_t start, uint16_t count) {
  ra->start = start;
  ra->count = count;
  ra->started = Clock::now();
  ra->epoch = d->write_epoch;
}

// Read data of a source is going out (device mutex held; the caller is free
// to use the connection). A source read back to back gets its next read
// started: its request sent now when one request reads the range, else the
// worker is asked to make it.
void answered_read(MbProvider* p, Device* d, ReadAhead* ra, const Job& job) {
  ra->last_answer = Clock::now();
  if (!ra->back_to_back || d->window.count() == 0) return;
  const MbSourceConfig& s = p->sources[job.source].config;
  if (d->connected && d->in_flight < 0 && one_request(*d, s, job.count) &&
      send_read(p, d, s, job.start, job.count).code == 0) {
    begin_read_ahead(d, ra, job.start, job.count);
    ra->state = AheadState::kInFlight;
    d->in_flight = static_cast<int>(p->sources[job.source].slot);
    return;
  }
  ra->wanted = true;
  ra->start = job.start;
  ra->count = job.count;
}

ReadAhead* read_ahead_of(MbProvider* p, Device* d, const Job& job) {
  return job.write ? nullptr : &d->ahead[p->sources[job.source].slot];
}

// Serves one job on a connected device and sends its answer.
void serve(MbProvider* p, Device* d, const Job& job) {
  PvAnswer a;
  IoResult r;
  ReadAhead* ra = read_ahead_of(p, d, job);
  bool ahead = false;
  if (ra) {
    std::lock_guard<std::mutex> lock(d->mutex);
    ahead = take_read_ahead(d, ra, job, &r, &a);
  }
  if (ahead) {
    ++p->read_ahead_used;
  } else {
    r = run_job(p, d, job, &a);
  }
  PvAnswer reply = build_reply(p, job, r, std::move(a), ahead);
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (ra && r.code == 0) {
      // The next read starts before QUANTREL has this answer.
      answered_read(p, d, ra, job);
    } else if (ra) {
      ra->last_answer = Clock::now();  // a failing read is not read ahead
    } else {
      ++d->write_epoch;
    }
  }
  send_answer(p, reply);
}

// Receives the answer of the read ahead in flight.
void complete_in_flight(MbProvider* p, Device* d, size_t slot) {
  const MbSourceConfig& s = p->sources[d->sources[slot]].config;
  uint16_t start = 0, count = 0;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    start = d->ahead[slot].start;
    count = d->ahead[slot].count;
  }
  PvAnswer a;
  IoResult r = receive_read(d, s, count);
  if (r.code == 0) {
    read_answer(*d, s, start, count, &a);
    d->timeouts_in_row = 0;
  } else if (r.code == MB_ERR_CONNECTION_LOST) {
    reconnect_after_loss(p, d, r.err);
  } else {
    modbus_flush(d->ctx);
    if (r.code == MB_ERR_TIMEOUT) ++d->timeouts_in_row;
  }
  std::lock_guard<std::mutex> lock(d->mutex);
  ReadAhead& ra = d->ahead[slot];
  d->in_flight = -1;
  ra.state = AheadState::kDone;
  ra.result = r;
  ra.answer = std::move(a);
}

// The read ahead the worker is to make next, as a job (device mutex held).
bool pick_read_ahead(MbProvider* p, Device* d, Job* job) {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < d->ahead.size(); ++i) {
    ReadAhead& ra = d->ahead[i];
    if (!ra.wanted) continue;
    ra.wanted = false;
    if (now - ra.last_answer > d->window) continue;  // no longer read back to back
    job->source = d->sources[i];
    job->start = ra.start;
    job->count = ra.count;
    job->key = p->keys.keys[job->source].tag;
    job->queued = now;
    ra.state = AheadState::kIdle;
    begin_read_ahead(d, &ra, ra.start, ra.count);
    return true;
  }
  return false;
}

bool read_ahead_wanted(const Device& d) {
  for (const ReadAhead& ra : d.ahead) {
    if (ra.wanted) return true;
  }
  return false;
}

void run_read_ahead(MbProvider* p, Device* d, const Job& job) {
  PvAnswer a;
  IoResult r = run_job(p, d, job, &a);
  std::lock_guard<std::mutex> lock(d->mutex);
  ReadAhead& ra = d->ahead[p->sources[job.source].slot];
  ra.state = AheadState::kDone;
  ra.result = r;
  ra.answer = std::move(a);
}

// Answers every job with the error of a device that cannot be reached.
void refuse_all(MbProvider* p, std::deque<Job>* jobs, uint16_t code) {
  for (const Job& job : *jobs) {
    send_answer(
        p, error_answer(reply_kind(job), job.key, job.station, static_cast<int>(job.source), code));
  }
  jobs->clear();
}

}  // namespace

void worker_main(MbProvider* p, Device* d) {
  try_connect(p, d);
  for (;;) {
    Job job;
    bool ahead = false;
    {
      std::unique_lock<std::mutex> lock(d->mutex);
      if (p->stopping) return;
      if (d->in_flight >= 0) {
        size_t slot = static_cast<size_t>(d->in_flight);
        lock.unlock();
        complete_in_flight(p, d, slot);
        continue;
      }
      if (!d->connected && Clock::now() < d->next_attempt) {
        // Requests wait for the next attempt: a continuous read of an absent
        // device goes at the pace of the back-off.
        d->cond.wait_until(lock, d->next_attempt, [p] { return p->stopping.load(); });
        continue;
      }
      if (!d->connected) {
        lock.unlock();
        if (!try_connect(p, d)) {
          std::deque<Job> waiting;
          lock.lock();
          waiting.swap(d->queue);
          lock.unlock();
          refuse_all(p, &waiting, MB_ERR_NOT_CONNECTED);
        }
        continue;
      }
      if (!d->queue.empty()) {
        job = std::move(d->queue.front());
        d->queue.pop_front();
      } else if (pick_read_ahead(p, d, &job)) {
        ahead = true;
      } else {
        // Idle: the main thread may start a read ahead on the connection meanwhile.
        d->worker_idle = true;
        d->cond.wait(lock, [p, d] {
          return p->stopping.load() || !d->queue.empty() || read_ahead_wanted(*d) ||
                 d->in_flight >= 0;
        });
        d->worker_idle = false;
        continue;
      }
    }
    if (ahead) {
      run_read_ahead(p, d, job);
    } else {
      serve(p, d, job);
    }
  }
}

// Hands a job to its device's worker. A read whose read ahead has finished
// is answered here at once; when the worker is idle the next read ahead's
// request goes out from here too, and the worker receives its answer.
void enqueue(MbProvider* p, Job job) {
  Device* d = p->devices[p->sources[job.source].config.device].get();
  job.queued = Clock::now();
  PvAnswer a;
  IoResult r;
  bool ahead = false;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    ReadAhead* ra = read_ahead_of(p, d, job);
    if (ra) {
      ra->back_to_back = job.queued - ra->last_answer <= d->window;
      if (d->queue.empty() && take_read_ahead(d, ra, job, &r, &a)) {
        ahead = true;
        if (d->worker_idle) {
          answered_read(p, d, ra, job);
        } else {
          ra->last_answer = Clock::now();
          ra->wanted = ra->back_to_back && d->window.count() != 0;
        }
      }
    }
    if (!ahead) d->queue.push_back(job);
  }
  d->cond.notify_one();
  if (!ahead) return;
  ++p->read_ahead_used;
  send_answer(p, build_reply(p, job, r, std::move(a), true));
}

}  // namespace mb_internal
