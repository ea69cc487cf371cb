// Per-device statistics records of provider tasks.
#include "providers/common/provider_stats.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr const char* kStatsEnv = "ZQSTATS";  // "off": no records (as in QUANTREL)
constexpr const char* kStatsOff = "off";

// Records are on unless ZQSTATS is exactly "off"; an unset variable or any other value keeps them.
bool stats_enabled() {
  const char* v = getenv(kStatsEnv);
  return v == nullptr || strcmp(v, kStatsOff) != 0;
}

}  // namespace

int provider_stats_open(int id, const std::string& device, ProviderStats* stats) {
  // Cleared first, so a disabled or failed open leaves figures null, and every later stat call
  // then returns at once.
  stats->record = ZqStat{nullptr, nullptr};
  if (!stats_enabled()) return 0;
  ZqStat s;
  if (zq_stat_open(id, PROVIDER_STAT_KIND_DEVICE, device.c_str(), &s) != 0) return zq_errno(id);
  stats->record = s;
  return 0;
}

void provider_stat_request(ProviderStats* stats, uint64_t response_ns) {
  if (stats == nullptr || stats->record.figures == nullptr) return;
  zq_stat_begin(stats->record);
  zq_stat_add(stats->record, PV_STAT_REQUESTS, 1);
  // A response_ns of 0 means the request was not timed, so the time group is left as it is.
  if (response_ns != 0) zq_stat_time(stats->record, PV_STAT_TIME, response_ns);
  zq_stat_end(stats->record);
}

void provider_stat_error(ProviderStats* stats, int code) {
  if (stats == nullptr || stats->record.figures == nullptr) return;
  ZqStat r = stats->record;
  zq_stat_begin(r);
  zq_stat_add(r, PV_STAT_ERRORS, 1);
  // Each of the PROVIDER_STAT_CODES pairs holds a code at `at` and its count at `at + 1`, and a
  // pair with count 0 is free and takes the code. For example, a first error with code 7 fills
  // pair 0 and code 9 then fills pair 1, while a ninth distinct code finds no pair and is counted
  // in PV_STAT_OTHER_CODES.
  int slot = PV_STAT_OTHER_CODES;
  for (int i = 0; i < PROVIDER_STAT_CODES; ++i) {
    const int at = PV_STAT_CODE0 + 2 * i;
    const uint64_t n = zq_stat_get(r, at + 1);
    if (n == 0) zq_stat_set(r, at, uint64_t(uint32_t(code)));
    if (n == 0 || zq_stat_get(r, at) == uint64_t(uint32_t(code))) {
      slot = at + 1;
      break;
    }
  }
  zq_stat_add(r, slot, 1);
  zq_stat_end(r);
}

void provider_stat_answer(ProviderStats* stats, const PvAnswer& a, uint64_t response_ns) {
  provider_stat_request(stats, response_ns);
  // An answer without the error bit counts only as a served request.
  if ((a.kind & PV_KIND_ERROR_BIT) == 0) return;
  const size_t at = PV_HEADER_SIZE;  // the code is the first data word
  // The code is read little-endian from data bytes 8 and 9, where pv_error_answer puts it; shorter
  // data counts as code 0.
  int code = a.data.size() >= at + 2 ? a.data[at] | (a.data[at + 1] << 8) : 0;
  provider_stat_error(stats, code);
}

void provider_stat_count(ProviderStats* stats, int figure) {
  if (stats == nullptr || stats->record.figures == nullptr) return;
  // Any other figure is ignored; requests, errors and code pairs change only through the calls
  // above.
  if (figure != PV_STAT_TIMEOUTS && figure != PV_STAT_RECONNECTS && figure != PV_STAT_DEMOTIONS) {
    return;
  }
  zq_stat_add(stats->record, figure, 1);
}

uint64_t provider_stat_clock_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The clock is monotonic, so differences between two readings are not moved by changes of the
  // wall clock.
  return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
}
