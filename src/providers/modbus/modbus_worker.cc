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

Device* device_of(MbProvider* p, const Job& job) {
  return p->devices[p->sources[job.source].config.device].get();
}

ReadAhead* read_ahead_of(MbProvider* p, const Job& job) {
  return job.write ? nullptr : &device_of(p, job)->ahead[p->sources[job.source].slot];
}

// Takes the source's finished read ahead when it answers `job`: a good
// result of the same range, started within the window before the request
// came, and no write on the line since it started. A read ahead that does
// not fit is dropped. Line mutex held.
bool take_read_ahead(const Line& l, const Device& d, ReadAhead* ra, const Job& job, IoResult* r,
                     PvAnswer* a) {
  if (ra->state != AheadState::kDone) return false;
  ra->state = AheadState::kIdle;
  if (ra->result.code != 0 || ra->start != job.start || ra->count != job.count ||
      ra->epoch != l.write_epoch || job.queued - ra->started > d.window) {
    return false;
  }
  *r = ra->result;
  *a = std::move(ra->answer);
  return true;
}

void begin_read_ahead(const Line& l, ReadAhead* ra, uint16_t start, uint16_t count) {
  ra->start = start;
  ra->count = count;
  ra->started = Clock::now();
  ra->epoch = l.write_epoch;
}

bool reads_ahead(const Device& d, const ReadAhead& ra) {
  return ra.back_to_back && d.window.count() != 0 && ra.scan.count() == 0;
}

// Read data of a source is going out (line mutex held; the caller is free
// to use the connection). A source read back to back gets its next read
// started: its request sent now when one request reads the range, else the
// worker is asked to make it.
void answered_read(MbProvider* p, Line* l, ReadAhead* ra, const Job& job) {
  ra->last_answer = Clock::now();
  Device* d = device_of(p, job);
  if (!reads_ahead(*d, *ra)) return;
  const MbSourceConfig& s = p->sources[job.source].config;
  if (l->connected && l->in_flight < 0 && one_request(*d, s, job.count) &&
      send_read(p, l, *d, s, job.start, job.count).code == 0) {
    begin_read_ahead(*l, ra, job.start, job.count);
    ra->state = AheadState::kInFlight;
    l->in_flight = static_cast<int>(job.source);
    return;
  }
  ra->wanted = true;
  ra->start = job.start;
  ra->count = job.count;
}

// Serves one job on a connected line and sends its answer. A demoted
// device's job fails at once.
void serve(MbProvider* p, Line* l, const Job& job) {
  Device* d = device_of(p, job);
  PvAnswer a;
  IoResult r;
  ReadAhead* ra = read_ahead_of(p, job);
  bool ahead = false;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    if (ra) {
      ra->last_start = Clock::now();
      ahead = take_read_ahead(*l, *d, ra, job, &r, &a);
    }
  }
  if (ahead) {
    ++p->read_ahead_used;
  } else if (is_demoted(*d, Clock::now())) {
    r.code = MB_ERR_DEMOTED;
  } else {
    r = run_job(p, l, d, job, &a);
  }
  PvAnswer reply = build_reply(p, job, r, std::move(a), ahead);
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    if (ra && r.code == 0) {
      // The next read starts before QUANTREL has this answer.
      answered_read(p, l, ra, job);
    } else if (ra) {
      ra->last_answer = Clock::now();  // a failing read is not read ahead
    } else {
      ++l->write_epoch;
    }
  }
  send_answer(p, reply);
}

// Receives the answer of the read ahead in flight.
void complete_in_flight(MbProvider* p, Line* l, size_t source) {
  const MbSourceConfig& s = p->sources[source].config;
  Device* d = p->devices[s.device].get();
  ReadAhead& ra = d->ahead[p->sources[source].slot];
  uint16_t start = 0, count = 0;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    start = ra.start;
    count = ra.count;
  }
  PvAnswer a;
  IoResult r = receive_read(l, s, count);
  if (r.code == 0) read_answer(*l, s, start, count, &a);
  after_exchange(p, l, d, r);
  std::lock_guard<std::mutex> lock(l->mutex);
  l->in_flight = -1;
  ra.state = AheadState::kDone;
  ra.result = r;
  ra.answer = std::move(a);
}

// The read ahead the worker is to make next, as a job (line mutex held).
bool pick_read_ahead(MbProvider* p, Line* l, Job* job) {
  const Clock::time_point now = Clock::now();
  for (size_t di : l->devices) {
    Device* d = p->devices[di].get();
    for (size_t i = 0; i < d->ahead.size(); ++i) {
      ReadAhead& ra = d->ahead[i];
      if (!ra.wanted) continue;
      ra.wanted = false;
      if (now - ra.last_answer > d->window || is_demoted(*d, now)) continue;
      job->source = d->sources[i];
      job->start = ra.start;
      job->count = ra.count;
      job->key = p->keys.keys[job->source].tag;
      job->queued = now;
      ra.state = AheadState::kIdle;
      begin_read_ahead(*l, &ra, ra.start, ra.count);
      return true;
    }
  }
  return false;
}

bool read_ahead_wanted(const MbProvider& p, const Line& l) {
  for (size_t di : l.devices) {
    for (const ReadAhead& ra : p.devices[di]->ahead) {
      if (ra.wanted) return true;
    }
  }
  return false;
}

void run_read_ahead(MbProvider* p, Line* l, const Job& job) {
  PvAnswer a;
  Device* d = device_of(p, job);
  IoResult r = run_job(p, l, d, job, &a);
  std::lock_guard<std::mutex> lock(l->mutex);
  ReadAhead& ra = d->ahead[p->sources[job.source].slot];
  ra.state = AheadState::kDone;
  ra.result = r;
  ra.answer = std::move(a);
}

// The next job to serve (line mutex held): the queue's first, else the
// first held job that is due. *next_due: when the earliest held job is due.
bool take_job(Line* l, Clock::time_point now, Job* job, Clock::time_point* next_due) {
  if (!l->queue.empty()) {
    *job = std::move(l->queue.front());
    l->queue.pop_front();
    return true;
  }
  *next_due = Clock::time_point::max();
  for (size_t i = 0; i < l->held.size(); ++i) {
    if (l->held[i].due <= now) {
      *job = std::move(l->held[i]);
      l->held.erase(l->held.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    *next_due = std::min(*next_due, l->held[i].due);
  }
  return false;
}

// Answers every job with the error of a line that cannot be reached.
void refuse_all(MbProvider* p, std::deque<Job>* jobs, uint16_t code) {
  for (const Job& job : *jobs) {
    send_answer(
        p, error_answer(reply_kind(job), job.key, job.station, static_cast<int>(job.source), code));
  }
  jobs->clear();
}

// The line cannot be connected: its queue and its due held jobs are refused.
void refuse_waiting(MbProvider* p, Line* l) {
  std::deque<Job> waiting;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    waiting.swap(l->queue);
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < l->held.size();) {
      if (l->held[i].due > now) {
        ++i;
        continue;
      }
      waiting.push_back(std::move(l->held[i]));
      l->held.erase(l->held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  refuse_all(p, &waiting, MB_ERR_NOT_CONNECTED);
}

// When a read of the job's source may be served (line mutex held): behind
// a held job of the same source, so a source's answers keep their order;
// else a read (a forced write of the data-source tag too: on the own station
// that is how QUANTREL reads) within the scan period after the last read's start.
Clock::time_point due_time(const Line& l, const ReadAhead* ra, const Job& job) {
  Clock::time_point due{};
  for (const Job& h : l.held) {
    if (h.source == job.source) due = std::max(due, h.due);
  }
  if (due != Clock::time_point{} || !ra || ra->scan.count() == 0) return due;
  return ra->last_start == Clock::time_point{} ? due : ra->last_start + ra->scan;
}

}  // namespace

void worker_main(MbProvider* p, Line* l) {
  try_connect(p, l);
  for (;;) {
    Job job;
    bool ahead = false;
    {
      std::unique_lock<std::mutex> lock(l->mutex);
      if (p->stopping) return;
      if (l->in_flight >= 0) {
        size_t source = static_cast<size_t>(l->in_flight);
        lock.unlock();
        complete_in_flight(p, l, source);
        continue;
      }
      if (!l->connected && Clock::now() < l->next_attempt) {
        // Requests wait for the next attempt: a continuous read of an absent
        // device goes at the pace of the back-off.
        l->cond.wait_until(lock, l->next_attempt, [p] { return p->stopping.load(); });
        continue;
      }
      if (!l->connected) {
        lock.unlock();
        if (!try_connect(p, l)) refuse_waiting(p, l);
        continue;
      }
      Clock::time_point next_due;
      if (take_job(l, Clock::now(), &job, &next_due)) {
      } else if (pick_read_ahead(p, l, &job)) {
        ahead = true;
      } else {
        // Idle: the main thread may start a read ahead on the connection meanwhile.
        auto wake = [p, l, next_due] {
          return p->stopping.load() || !l->queue.empty() || read_ahead_wanted(*p, *l) ||
                 l->in_flight >= 0 || Clock::now() >= next_due ||
                 (!l->held.empty() && l->held.back().due < next_due);
        };
        l->worker_idle = true;
        if (next_due == Clock::time_point::max()) {
          l->cond.wait(lock, wake);
        } else {
          l->cond.wait_until(lock, next_due, wake);
        }
        l->worker_idle = false;
        continue;
      }
    }
    if (ahead) {
      run_read_ahead(p, l, job);
    } else {
      serve(p, l, job);
    }
  }
}

// Hands a job to its line's worker. A read within its source's scan period
// is held; a read whose read ahead has finished is answered here at once;
// when the worker is idle the next read ahead's request goes out from here
// too, and the worker receives its answer.
void enqueue(MbProvider* p, Job job) {
  Device* d = device_of(p, job);
  Line* l = p->lines[d->line].get();
  job.queued = Clock::now();
  PvAnswer a;
  IoResult r;
  bool ahead = false;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    ReadAhead* ra = read_ahead_of(p, job);
    if (ra) ra->back_to_back = job.queued - ra->last_answer <= d->window;
    job.due = due_time(*l, ra, job);
    if (job.due > job.queued) {
      l->held.push_back(std::move(job));
    } else {
      if (ra && l->queue.empty() && take_read_ahead(*l, *d, ra, job, &r, &a)) {
        ahead = true;
        ra->last_start = job.queued;
        if (l->worker_idle) {
          answered_read(p, l, ra, job);
        } else {
          ra->last_answer = Clock::now();
          ra->wanted = reads_ahead(*d, *ra);
        }
      }
      if (!ahead) l->queue.push_back(job);
    }
  }
  l->cond.notify_one();
  if (!ahead) return;
  ++p->read_ahead_used;
  send_answer(p, build_reply(p, job, r, std::move(a), true));
}

}  // namespace mb_internal
