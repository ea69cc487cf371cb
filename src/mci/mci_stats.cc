// Data-source statistics: a record per registry slot and the request time
// of the operation under way, for the request-to-answer time (the request's
// when it is sent, the answer's when the pass that takes it began).
#include "mci/mci_stats.h"

#include <stdlib.h>

#include "runtime/task_stats.h"

namespace {

constexpr int kOps = 3;  // query, read, write: the requests that are answered

struct SlotStats {
  ZqStat record;
  uint64_t request_ns[kOps];  // when the unanswered request went out; 0 = none
};

SlotStats* g_slots = nullptr;
int32_t g_count = 0;

SlotStats* stats_of(const DataSource* ds) {
  if (ds == nullptr || ds->slot < 0 || ds->slot >= g_count) return nullptr;
  SlotStats* s = &g_slots[ds->slot];
  return s->record.figures != nullptr ? s : nullptr;
}

// The operation a request or answer kind belongs to, -1 for none.
int op_of(uint16_t kind) {
  switch (kind & ~MCI_KIND_ERROR) {
    case MCI_KIND_QUERY:
    case MCI_KIND_QUERY_REPLY:
      return 0;
    case MCI_KIND_READ:
    case MCI_KIND_READ_DATA:
      return 1;
    case MCI_KIND_WRITE:
    case MCI_KIND_WRITE_ACK:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

int mci_stat_open(int32_t slot, const char* name) {
  if (slot < 0 || !task_stats_enabled()) return 0;
  if (slot >= g_count) {
    void* grown = realloc(g_slots, sizeof(SlotStats) * size_t(slot + 1));
    if (grown == nullptr) return MCI_ENOMEM;
    g_slots = static_cast<SlotStats*>(grown);
    for (int32_t i = g_count; i <= slot; ++i) g_slots[i] = SlotStats{};
    g_count = slot + 1;
  }
  ZqStat s;
  const int id = mci_handle()->task_id;
  if (zq_stat_open(id, MCI_STAT_KIND_DATA_SOURCE, name, &s) != 0) return zq_errno(id);
  g_slots[slot] = SlotStats{s, {}};
  return 0;
}

void mci_stat_release(void) {
  free(g_slots);
  g_slots = nullptr;
  g_count = 0;
}

void mci_stat_request(const DataSource* ds, uint16_t kind, uint32_t bytes) {
  SlotStats* s = stats_of(ds);
  const int op = op_of(kind);
  if (s == nullptr || op < 0 || (kind & MCI_KIND_ERROR) != 0 || (kind & 1) != 0) return;
  s->request_ns[op] = task_stat_clock_ns();
  zq_stat_begin(s->record);
  zq_stat_add(s->record, DS_STAT_REQ_QUERY + op, 1);
  zq_stat_add(s->record, DS_STAT_BYTES_OUT, bytes);
  zq_stat_end(s->record);
}

void mci_stat_answer(const DataSource* ds, uint16_t kind, uint32_t bytes, uint16_t code) {
  SlotStats* s = stats_of(ds);
  if (s == nullptr) return;
  const int op = op_of(kind);
  uint64_t sent = op >= 0 ? s->request_ns[op] : 0;
  uint64_t now = sent != 0 ? task_stat_pass_start_ns() : 0;
  if (now < sent) now = task_stat_clock_ns();  // outside a pass, or sent in this one
  if (op >= 0) s->request_ns[op] = 0;
  ZqStat r = s->record;
  zq_stat_begin(r);
  zq_stat_add(r, op >= 0 ? DS_STAT_ANS_QUERY + op : DS_STAT_ANS_RECEIVE, 1);
  zq_stat_add(r, DS_STAT_BYTES_IN, bytes);
  if (kind & MCI_KIND_ERROR) {
    zq_stat_add(r, DS_STAT_ERRORS, 1);
    zq_stat_set(r, DS_STAT_LAST_ERROR, code);
  }
  if (sent != 0) zq_stat_time(r, DS_STAT_TIME, now - sent);
  zq_stat_end(r);
}

void mci_stat_count(const DataSource* ds, int figure) {
  SlotStats* s = stats_of(ds);
  if (s == nullptr || figure < 0 || figure >= DS_STAT_FIGURE_COUNT) return;
  zq_stat_add(s->record, figure, 1);
}

ZqStat mci_stat_record(const DataSource* ds) {
  SlotStats* s = stats_of(ds);
  return s != nullptr ? s->record : ZqStat{nullptr, nullptr};
}
