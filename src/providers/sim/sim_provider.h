// zq sim: a provider task that serves simulated data sources to QUANTREL.
//
// Requests arrive in the simulator's own mailbox; every answer goes to
// QUANTREL's mailbox. What each request gets:
//
//   query (0)   -> query reply (1): geometry in the header, the sim's own name
//                  for the data source as data; key = the query's key when
//                  the sim runs on QUANTREL's station, else the sim's remote key
//   read (2)    -> read data (3): the asked units of the memory (count 0 = the
//                  whole block)
//   write (4)   -> the memory is updated, write acknowledgement (5), header only
//   forced write of a data-source tag (own station only) -> read data (3) of
//                  the whole block
//   every unsolicited_ms -> unsolicited data (7) of the whole block, once the
//                  data source has been queried
//
// Pacing (scan_ms of a source): a read that arrives within scan_ms of the
// source's previous read answer, as the next read of a continuous read does,
// is held and answered from the memory as it is when scan_ms has passed.
// Requests of the source that arrive meanwhile wait behind it, so that the
// source's requests are answered in order; other sources are not held up. A
// read arriving later (a triggered read) is answered at once.
//
// A request that cannot be served gets the error reply of its kind (9, 11,
// 13; 15 replaces unsolicited data) with one of the SIM_ERR_* codes or a
// configured code in its first data word; anything else is dropped (traced).
#ifndef ZQ_PROVIDERS_SIM_SIM_PROVIDER_H_
#define ZQ_PROVIDERS_SIM_SIM_PROVIDER_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernel/zqkernel.h"
#include "providers/common/provider_protocol.h"
#include "providers/common/provider_stats.h"
#include "providers/common/provider_task.h"
#include "providers/sim/sim_config.h"
#include "providers/sim/sim_memory.h"

// Error codes the simulator puts into its error replies (configured codes
// from [[source.error]] come on top).
constexpr uint16_t SIM_ERR_NO_SOURCE = 801;  // no data source of that name or key
constexpr uint16_t SIM_ERR_MALFORMED = 802;  // shorter than its header or than its count says
constexpr uint16_t SIM_ERR_RANGE = 803;      // addresses (or bit number) outside the block
constexpr uint16_t SIM_ERR_FORM = 804;       // transfer_type that the simulator does not serve
constexpr uint16_t SIM_ERR_UNIT = 805;       // write in a unit size other than the block's

// The simulator's own tick signal (it enables PROVIDER_STOP_SIGNAL too).
constexpr int SIM_TICK_SIGNAL = 20;

// One line of --trace output (no newline).
using SimTraceSink = std::function<void(const std::string& line)>;

// A request held back by its source's scan_ms: copied out of the mailbox,
// or a forced write of the data-source tag (a read of the whole block).
struct SimHeld {
  bool forced = false;
  MbxMessage message{};
  std::vector<uint8_t> data;
};

struct SimSource {
  SimSourceConfig config;
  SimMemory memory;
  std::vector<SimMoverState> movers;
  bool answered_query = false;  // a query reply has gone out
  bool has_state_tag = false;
  TagRef state_tag{};
  uint32_t requests[SIM_REQ_KINDS] = {};  // served requests of each kind
  uint64_t next_unsolicited_ms = 0;       // 0 = not scheduled yet
  bool read_answered = false;             // a read answer has gone out ...
  uint64_t last_read_ms = 0;              // ... at this time (sim_clock_ms)
  std::deque<SimHeld> held;               // requests waiting for the scan period
  ProviderStats stats;                    // the source's record (zq stat)
};

struct SimCounters {
  uint64_t received = 0;  // messages taken from the own mailbox
  uint64_t answered = 0;  // answers sent (errors included)
  uint64_t errors = 0;    // error replies among them
  uint64_t dropped = 0;   // messages not answered
  uint64_t send_failures = 0;
};

struct Sim {
  SimConfig config;
  int id = -1;  // kernel task id
  TagRef mailbox{};
  TagRef quantrel_mailbox{};
  std::vector<SimSource> sources;
  PvSources keys;  // how QUANTREL names each source; own_station: station == quantrel_station
  // What the main loop waits on: [0] the own mailbox, then (own station only)
  // the data-source tags, wait_source[i] naming the source of tag i.
  std::vector<TagRef> wait_tags;
  std::vector<int> wait_source;
  SimTraceSink trace;  // empty = no trace
  // Set from outside (a signal handler) to end sim_run at its next wake-up.
  const std::atomic<bool>* interrupt = nullptr;
  SimRandom random;
  uint64_t last_tick_ms = 0;
  SimCounters counters;
  std::vector<uint8_t> buffer;  // one received message
};

// Resolves the configuration's names, builds the memories (initial values
// applied) and the wait list. The caller has attached (id, zq_init) to the
// database whose tags the names stand for. False with *error on a name that
// does not resolve or a tag of the wrong type.
bool sim_setup(Sim* sim, const SimConfig& config, int id, const PvResolver& resolve,
               std::string* error);

// Writes every configured state value (stopping: the stop values, where
// given). Returns the number of failed writes (traced).
int sim_publish_state(Sim* sim, bool stopping);

// The answer to a message taken from the own mailbox (descriptor and data).
// Updates memory and counters as serving it does; sends nothing.
PvAnswer sim_answer(Sim* sim, const MbxMessage& message, const uint8_t* data, uint16_t length);
// Sends an answer to QUANTREL's mailbox (traced). 0 or the kernel's error number.
int sim_send(Sim* sim, const PvAnswer& answer);
// Takes every message out of the own mailbox and answers it. Returns the
// number handled, or -1 when the mailbox cannot be read (*error set).
int sim_drain_mailbox(Sim* sim, std::string* error);

// The simulator's clock for pacing: steady milliseconds.
uint64_t sim_clock_ms();
// Answers the held requests that are due at now_ms. Returns when the next
// held request is due (sim_clock_ms), 0 when none is held.
uint64_t sim_release_held(Sim* sim, uint64_t now_ms);

// Read data (or the configured read error) of the whole block, as a forced
// write of the data-source tag asks for on the own station.
PvAnswer sim_forced_read(Sim* sim, size_t source);
// Serves a forced write of the data-source tag: answered now, or held like a read.
void sim_force(Sim* sim, size_t source);
// Unsolicited data (or the configured receive error) of the whole block.
PvAnswer sim_unsolicited(Sim* sim, size_t source);

// Handles one change the wait reported: the mailbox is drained, a data-source
// tag force-written with a non-zero value is answered with read data.
int sim_handle_change(Sim* sim, uint32_t index, const ChangeRecord& record, std::string* error);
// Handles every change waiting for the simulator without blocking.
int sim_poll(Sim* sim, std::string* error);
// Moves the memories once tick_ms has passed since the last step and sends
// the unsolicited data that is due. now_ms counts from the simulator's start.
void sim_tick(Sim* sim, uint64_t now_ms);

// The task's loop: waits on the wait list, woken every tick by its own
// signal, until a stop is requested. PROVIDER_RUN_STOPPED on a stop request,
// PROVIDER_RUN_FAILED with *error when the kernel fails.
int sim_run(Sim* sim, std::string* error);

#endif  // ZQ_PROVIDERS_SIM_SIM_PROVIDER_H_
