// Internals of the Modbus provider (modbus_provider.h), shared by the files
// it is split into: the provider and device records, and the functions one
// file calls in another. Not for other modules.
#ifndef ZQ_PROVIDERS_MODBUS_MODBUS_INTERNAL_H_
#define ZQ_PROVIDERS_MODBUS_MODBUS_INTERNAL_H_

#include <modbus/modbus.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/common/provider_stats.h"
#include "providers/modbus/modbus_block.h"
#include "providers/modbus/modbus_provider.h"

namespace mb_internal {

using Clock = std::chrono::steady_clock;

struct Source {
  MbSourceConfig config;
  bool has_state_tag = false;
  TagRef state_tag{};
  size_t slot = 0;  // its place among its device's sources
};

// One request for a device, prepared by the main thread.
struct Job {
  bool write = false;
  size_t source = 0;
  TagRef key{};          // the key the answer carries
  uint16_t station = 0;  // the answer's station word
  uint16_t start = 0;    // read: the range
  uint16_t count = 0;
  PvHeader header;  // write: the request's header, echoed in the acknowledgement
  MbWritePlan plan;
  bool forced = false;  // a forced write of the data-source tag asked for it
  Clock::time_point queued;
  Clock::time_point due{};  // held by the scan rate: not served before
};

enum class LinkState { kUnknown, kConnected, kDown };

// Result of one Modbus exchange: 0 or an MB_ERR_* code, with libmodbus's errno.
struct IoResult {
  uint16_t code = 0;
  int err = 0;
};

enum class AheadState {
  kIdle,
  kInFlight,  // its request has gone out; the worker receives the answer
  kDone,      // result and answer hold a finished read
};

// The pacing and read ahead of one data source (under its line's mutex). A
// source with a scan period is read at most once per period: a read request
// that comes sooner after the start of the last read is held. A source
// without one that is read back to back is read ahead: once read data has
// gone out, the next read of the same range starts, its request sent at once
// when one request reads the range and the line is free, else the worker
// makes it when it is free. The next read request of the range takes the result.
struct ReadAhead {
  Clock::duration scan{};           // the source's scan_ms
  Clock::time_point last_start{};   // when the last read of the source was served
  bool back_to_back = false;        // the last request came within the window of the answer before
  Clock::time_point last_answer{};  // when read data of the source last went out
  bool wanted = false;              // the worker is to make one
  AheadState state = AheadState::kIdle;
  uint16_t start = 0;
  uint16_t count = 0;
  Clock::time_point started{};
  uint64_t epoch = 0;  // the line's write epoch when it started
  IoResult result;
  PvAnswer answer;
};

// How a device has been doing: read by the worker, and by the reports. The
// counts are totals since the start.
struct Health {
  uint32_t failures_in_row = 0;  // timeouts and lost connections
  bool demoted = false;
  Clock::time_point demoted_until{};
  uint64_t timeouts = 0;
  uint64_t connection_losses = 0;
  uint64_t demotions = 0;
};

// One configured device: a unit id on a line.
struct Device {
  MbDeviceConfig config;
  std::string label;  // "name (host:port unit n)" or "name (path unit n)"
  size_t line = 0;    // index into MbProvider::lines
  std::vector<size_t> sources;
  bool mask_write = true;        // worker
  Health health;                 // worker
  ProviderStats stats;           // written by its line's worker only
  std::vector<ReadAhead> ahead;  // per source of the device (Source::slot); line mutex
  Clock::duration window{};      // read_ahead_ms
};

// One connection and its worker: a Modbus TCP device, or a serial port that
// carries the requests of all its devices one at a time (half duplex).
struct Line {
  MbDeviceConfig config;  // connection settings: those of its first device
  bool rtu = false;
  std::string label;  // "device name (host:port unit n)" or "port /dev/..."
  std::vector<size_t> devices;
  modbus_t* ctx = nullptr;
  // Worker-only state.
  bool connected = false;
  uint32_t backoff_ms = 0;
  Clock::time_point next_attempt{};
  uint32_t timeouts_in_row = 0;
  int unit = -1;                    // the unit id the context addresses
  uint32_t timeout_ms = 0;          // the response timeout it is set to
  bool ever_connected = false;      // a later connection counts as a reconnect
  std::vector<uint16_t> registers;  // scratch of a read
  std::vector<uint8_t> bits;
  uint64_t connection_losses = 0;
  // Shared with the main thread.
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Job> queue;     // served in order
  std::vector<Job> held;     // in arrival order, each served from its due time
  int in_flight = -1;        // the source whose read ahead awaits its answer
  bool worker_idle = false;  // the worker waits and leaves the connection alone
  uint64_t write_epoch = 0;  // writes executed so far
  std::thread thread;
  LinkState state = LinkState::kUnknown;  // under MbProvider::state_mutex
};

}  // namespace mb_internal

struct MbProvider {
  MbConfig config;
  int id = -1;
  TagRef mailbox{};
  TagRef quantrel_mailbox{};
  std::vector<mb_internal::Source> sources;
  PvSources keys;  // how QUANTREL names each source
  std::vector<std::unique_ptr<mb_internal::Device>> devices;
  std::vector<std::unique_ptr<mb_internal::Line>> lines;
  // What the main loop waits on: [0] the own mailbox, then (own station only)
  // the data-source tags, wait_source[i] naming the source of tag i.
  std::vector<TagRef> wait_tags;
  std::vector<int> wait_source;
  ProviderTaskTags task_tags;  // the task's status and message tags
  MbTraceSink sink;
  bool trace_requests = false;
  std::vector<uint8_t> buffer;  // one received message (main thread)
  // Every kernel call but the main loop's wait runs under this lock: the
  // workers send answers and write state tags from their own threads.
  std::mutex kernel;
  std::mutex state_mutex;  // link states, demotions, the task's status
  std::mutex sink_mutex;
  std::atomic<bool> stopping{false};
  std::atomic<bool> interrupted{false};
  std::atomic<uint64_t> received{0}, forced{0}, answered{0}, errors{0}, dropped{0},
      send_failures{0}, modbus_requests{0}, read_ahead_used{0};
};

namespace mb_internal {

// ---- modbus_provider.cc: answers and the task's tags

// One line to the trace sink, when there is one (any thread).
void emit(MbProvider* p, const std::string& line);

// The error reply of `reply_kind` with `code`, its text in the note.
PvAnswer error_answer(uint16_t reply_kind, TagRef key, uint16_t station, int source, uint16_t code);

// Sends an answer to QUANTREL's mailbox under the kernel lock, counted and traced.
void send_answer(MbProvider* p, const PvAnswer& a);

// Writes the task's message tag, when it has one. Called under the kernel lock.
void write_message(MbProvider* p, const std::string& text);

// ---- modbus_device.cc: connections and Modbus exchanges (worker thread)

// Records a line's link state; a change is reported once: a line, the state
// tags of its devices' sources, the task's status and message tags.
void set_link_state(MbProvider* p, Line* l, LinkState state, const std::string& why);

// One connection attempt; a failure schedules the next one.
bool try_connect(MbProvider* p, Line* l);

// True while the device is demoted and not yet due for its next try.
bool is_demoted(const Device& d, Clock::time_point now);

// Read data of `count` units from `start` out of the line's scratch.
void read_answer(const Line& l, const MbSourceConfig& s, uint16_t start, uint16_t count,
                 PvAnswer* a);

// True when one Modbus request reads `count` units of the source.
bool one_request(const Device& d, const MbSourceConfig& s, uint16_t count);

// Sends a read request without waiting for its answer (receive_read takes it).
IoResult send_read(MbProvider* p, Line* l, const Device& d, const MbSourceConfig& s, uint16_t start,
                   uint16_t count);

// Receives the answer to send_read's request into the line's scratch.
IoResult receive_read(Line* l, const MbSourceConfig& s, uint16_t count);

// Bookkeeping after an exchange with the device: a broken connection made
// again, timeouts counted, the device demoted or restored.
void after_exchange(MbProvider* p, Line* l, Device* d, const IoResult& r);

// Runs a job on a connected line: the exchange, one more try on a new
// connection when the old one broke, and after_exchange.
IoResult run_job(MbProvider* p, Line* l, Device* d, const Job& job, PvAnswer* a);

// The line's libmodbus context from its configuration (not connected yet).
bool setup_line(const MbDeviceConfig& c, Line* l, std::string* error);

// ---- modbus_worker.cc: the line worker, pacing and read ahead

// The line's thread: connects, serves its queue, held jobs and read aheads until stopping.
void worker_main(MbProvider* p, Line* l);

// Hands a job to its line's worker. A read within its source's scan period
// is held; a read whose read ahead has finished is answered here at once;
// when the worker is idle the next read ahead's request goes out from here
// too, and the worker receives its answer.
void enqueue(MbProvider* p, Job job);

}  // namespace mb_internal

#endif  // ZQ_PROVIDERS_MODBUS_MODBUS_INTERNAL_H_
