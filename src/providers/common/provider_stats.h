// Statistics of a provider task per device or link (a Modbus device, a
// simulated data source, an MQTT broker link): requests, errors by code,
// timeouts, reconnects, demotions and response times. One record per
// device in the kernel's statistics area of the provider's slot, read by
// zq stat and zq run --http. Without a record the calls do nothing.
#ifndef ZQ_PROVIDERS_COMMON_PROVIDER_STATS_H_
#define ZQ_PROVIDERS_COMMON_PROVIDER_STATS_H_

#include <stdint.h>

#include <string>

#include "kernel/zqkernel.h"
#include "providers/common/provider_protocol.h"

constexpr uint16_t PROVIDER_STAT_KIND_DEVICE = 3;  // record kind of a device or link
constexpr int PROVIDER_STAT_CODES = 8;             // error codes counted one by one

enum ProviderStatFigure : int {
  PV_STAT_REQUESTS = 0,  // requests served (or messages forwarded by a link)
  PV_STAT_ERRORS,        // requests answered with an error
  PV_STAT_TIMEOUTS,      // device did not answer in time
  PV_STAT_RECONNECTS,    // connections made again after a loss
  PV_STAT_DEMOTIONS,     // times the device was demoted (its requests failed at once)
  PV_STAT_OTHER_CODES,   // errors whose code found no free pair below
  PV_STAT_CODE0,         // PROVIDER_STAT_CODES pairs: code, errors with it
  PV_STAT_TIME = PV_STAT_CODE0 + 2 * PROVIDER_STAT_CODES,  // response time group
  PV_STAT_FIGURE_COUNT = PV_STAT_TIME + ZQ_STAT_TIME_FIGURES,
};
static_assert(PV_STAT_FIGURE_COUNT <= ZQ_STAT_FIGURES);

// The record of one device; record.figures is null when there is none.
struct ProviderStats {
  ZqStat record{nullptr, nullptr};
};

// Opens the record named `device` in the task's area (ZQSTATS=off: none).
// 0 or the kernel's error number.
int provider_stats_open(int id, const std::string& device, ProviderStats* stats);
// A request served in `response_ns` (0 = not timed).
void provider_stat_request(ProviderStats* stats, uint64_t response_ns);
// An error reply with the code the device or provider gave.
void provider_stat_error(ProviderStats* stats, int code);
// A request answered with `a`: an error reply counts as an error with the
// code it carries.
void provider_stat_answer(ProviderStats* stats, const PvAnswer& a, uint64_t response_ns);
// One more of PV_STAT_TIMEOUTS, PV_STAT_RECONNECTS or PV_STAT_DEMOTIONS.
void provider_stat_count(ProviderStats* stats, int figure);
// Monotonic clock in nanoseconds, for response times.
uint64_t provider_stat_clock_ns();

#endif  // ZQ_PROVIDERS_COMMON_PROVIDER_STATS_H_
