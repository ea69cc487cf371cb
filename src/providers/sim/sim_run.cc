// zq sim: the task's loop: changes of the wait list, the tick, unsolicited data.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "providers/sim/sim_provider.h"

namespace {

// The numeric value of a changed data-source tag, whatever its type.
double record_value(const ChangeRecord& record) {
  // The tag's type decides how the changed value is read. A message tag, or any other type, gives
  // 0, which sim_handle_change takes as no request.
  switch (record.type) {
    case TAG_LONG:
      return change_record_int32(record);
    case TAG_FLOAT:
      return change_record_double(record);
    case TAG_DIGITAL:
    case TAG_ANALOG:
      return change_record_int16(record);
    default:
      return 0;  // a message tag carries no request
  }
}

// %g gives the shortest form for the trace line, for example 1 prints "1" and 0.25 prints "0.25".
// 32 bytes hold any %g output of a double.
std::string number_text(double v) {
  char text[32];
  snprintf(text, sizeof text, "%g", v);
  return text;
}

// Uses the steady clock, so changes to the wall clock never move the tick. sim_run subtracts its
// starting value, so sim_tick receives time since the start.
uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Wakes the loop every period with the simulator's tick signal, and once
// more at the time wake_at names (when a held request is due).
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // The thread starts in the body, after every member, including the mutex and condition variable,
  // has been built. So run() never sees an unconstructed member.
  Ticker(int id, std::string task, uint32_t period_ms)
      : id_(id), task_(std::move(task)), period_(period_ms) {
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set under the lock before the notify, so a waiting run() sees it and returns. join()
  // makes sure the thread is gone before the members it uses are destroyed.
  ~Ticker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  // due_ms: sim_clock_ms of the wake-up; 0 = none.
  void wake_at(uint64_t due_ms) {
    if (due_ms == 0) return;
    // due_ms is read as milliseconds since the steady clock's epoch, the same scale that
    // Clock::now() uses.
    Clock::time_point due{std::chrono::milliseconds(due_ms)};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A pending wake-up that is earlier or equal already wakes the thread soon enough, so only
      // an earlier time replaces it. With 1500 pending, 2000 is ignored and 1200 replaces it.
      if (has_due_ && due_ <= due) return;
      has_due_ = true;
      due_ = due;
      // rearmed_ makes the wait predicate true, so run() recomputes its deadline with the new due
      // time.
      rearmed_ = true;
    }
    cond_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point next_tick = Clock::now() + period_;
    for (;;) {
      // The thread sleeps until whichever comes first, the due time or the next tick.
      Clock::time_point until = has_due_ && due_ < next_tick ? due_ : next_tick;
      cond_.wait_until(lock, until, [this] { return stop_ || rearmed_; });
      if (stop_) return;
      rearmed_ = false;
      Clock::time_point now = Clock::now();
      // If a rearm wakes the thread before either time, it loops and recomputes without
      // signalling. next_tick restarts from now, so a late wake-up sends one signal and never a
      // burst. With a period of 100, a due wake-up at 1230 signals and leaves next_tick at 1300.
      bool due = has_due_ && now >= due_;
      if (due) has_due_ = false;
      if (now >= next_tick) {
        next_tick = now + period_;
      } else if (!due) {
        continue;
      }
      zq_send_signal(id_, task_.c_str(), SIM_TICK_SIGNAL);
    }
  }
  int id_;
  std::string task_;
  std::chrono::milliseconds period_;
  bool stop_ = false;
  bool has_due_ = false;
  bool rearmed_ = false;
  Clock::time_point due_{};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::thread thread_;
};

// The shortest period the loop must wake for: the tick or an unsolicited period.
uint32_t wake_period(const Sim& sim) {
  // An unsolicited_ms of 0 means no unsolicited data and is skipped. With tick_ms 500 and sources
  // at 200 and 0, the period is 200. The result never goes below SIM_MIN_TICK_MS.
  uint32_t p = sim.config.tick_ms;
  for (const SimSource& s : sim.sources) {
    if (s.config.unsolicited_ms != 0 && s.config.unsolicited_ms < p) p = s.config.unsolicited_ms;
  }
  return p < SIM_MIN_TICK_MS ? SIM_MIN_TICK_MS : p;
}

}  // namespace

int sim_handle_change(Sim* sim, uint32_t index, const ChangeRecord& record, std::string* error) {
  if (index >= sim->wait_tags.size()) return 0;
  int source = sim->wait_source[index];
  // A negative wait_source marks the mailbox entry, and a change there drains every waiting
  // message.
  if (source < 0) return sim_drain_mailbox(sim, error) < 0 ? -1 : 0;
  double value = record_value(record);
  if (sim->trace) {
    sim->trace(sim->config.task + " < " + sim->sources[source].config.name +
               " := " + number_text(value));
  }
  // The value is traced even when it is 0. Only a non-zero write asks for a forced read.
  if (value == 0) return 0;
  sim_force(sim, static_cast<size_t>(source));
  return 0;
}

int sim_poll(Sim* sim, std::string* error) {
  uint32_t index = 0;
  ChangeRecord record;
  for (;;) {
    change_record_prepare(&record, nullptr, 0);
    if (zq_get_chg(sim->id, sim->wait_tags.data(), static_cast<uint32_t>(sim->wait_tags.size()),
                   &index, &record) != 0) {
      int err = zq_errno(sim->id);
      // ZQ_ENOCHANGE is the normal end, meaning nothing more is waiting. Any other error stops the
      // poll with -1.
      if (err == ZQ_ENOCHANGE) return 0;
      *error = std::string("cannot scan for changes: ") + zq_strerror(err);
      return -1;
    }
    if (sim_handle_change(sim, index, record, error) != 0) return -1;
    index = 0;
  }
}

void sim_tick(Sim* sim, uint64_t now_ms) {
  // last_tick_ms starts at 0, so the first step happens once now_ms reaches tick_ms. With tick_ms
  // 100, a tick at 250 after a step at 100 steps again and records 250.
  if (now_ms - sim->last_tick_ms >= sim->config.tick_ms) {
    sim->last_tick_ms = now_ms;
    for (SimSource& s : sim->sources) {
      sim_movers_step(&s.memory, &s.movers, now_ms, &sim->random);
    }
  }
  for (size_t i = 0; i < sim->sources.size(); ++i) {
    SimSource& s = sim->sources[i];
    if (s.config.unsolicited_ms == 0 || !s.answered_query) continue;
    // The first eligible tick only schedules. With a period of 1000 first seen at 2300, the first
    // unsolicited data goes out at the first tick at or after 3300.
    if (s.next_unsolicited_ms == 0) {
      s.next_unsolicited_ms = now_ms + s.config.unsolicited_ms;
      continue;
    }
    if (now_ms < s.next_unsolicited_ms) continue;
    // The next time counts from now, not from the missed due time, so a late tick shifts the
    // schedule instead of sending twice.
    s.next_unsolicited_ms = now_ms + s.config.unsolicited_ms;
    sim_send(sim, sim_unsolicited(sim, i));
  }
}

int sim_run(Sim* sim, std::string* error) {
  if (zq_signal_setup(sim->id, SIM_TICK_SIGNAL, ZQ_SIGNAL_ENABLE) != 0 ||
      zq_signal_setup(sim->id, PROVIDER_STOP_SIGNAL, ZQ_SIGNAL_ENABLE) != 0) {
    *error = std::string("cannot enable signals: ") + zq_strerror(zq_errno(sim->id));
    return PROVIDER_RUN_FAILED;
  }
  const uint64_t origin = steady_ms();
  sim->last_tick_ms = 0;
  // Requests sent before the simulator attached are waiting already.
  if (sim_drain_mailbox(sim, error) < 0) return PROVIDER_RUN_FAILED;
  Ticker ticker(sim->id, sim->config.task, wake_period(*sim));
  ProviderLoop loop;
  loop.id = sim->id;
  loop.wait_tags = &sim->wait_tags;
  // With no interrupt set, only PROVIDER_STOP_SIGNAL ends the loop.
  loop.stop_requested = [sim] { return sim->interrupt != nullptr && sim->interrupt->load(); };
  loop.on_change = [sim, &ticker](uint32_t index, const ChangeRecord& record, std::string* e) {
    int rc = sim_handle_change(sim, index, record, e);
    // After each change, every held request that is due is answered, and the ticker is armed for
    // the next one. A return of 0 (none held) is ignored by wake_at.
    ticker.wake_at(sim_release_held(sim, sim_clock_ms()));
    return rc;
  };
  loop.on_signals = [sim, origin, &ticker] {
    bool stop = false;
    // All queued signals are taken, even after a stop is seen, so none stays behind. On a stop, no
    // tick is run.
    for (int signal = zq_get_signal(sim->id); signal > 0; signal = zq_get_signal(sim->id)) {
      stop = stop || signal == PROVIDER_STOP_SIGNAL;
    }
    if (stop) return true;
    sim_tick(sim, steady_ms() - origin);
    ticker.wake_at(sim_release_held(sim, sim_clock_ms()));
    return false;
  };
  return provider_run_loop(loop, error);
}
