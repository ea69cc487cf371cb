// Statistics areas: records opened by their task, copied by any reader.
#include <sched.h>

#include "kernel/kernel_internal.h"

using namespace zqk;

namespace {

constexpr int kReadTries = 1000;  // copies of a busy record tried before ZQ_EBUSY
constexpr int kSpinsBeforeYield = 16;

// The writer's handle of a record. A writer killed between zq_stat_begin
// and zq_stat_end left its counter odd; the task now opening the record is
// its only writer, so it puts the counter even again (else every write from
// here on would leave it odd and readers would find the record always busy).
ZqStat handle_of(StatRecord* r) {
  const uint32_t seq = __atomic_load_n(&r->seq, __ATOMIC_RELAXED);
  if (seq & 1u) __atomic_store_n(&r->seq, seq + 1, __ATOMIC_RELEASE);
  return ZqStat{&r->seq, r->figures};
}

// One copy of the record; false when its writer was at work meanwhile.
bool copy_once(const StatRecord* r, ZqStatRecord* out) {
  uint32_t before = __atomic_load_n(&r->seq, __ATOMIC_ACQUIRE);
  if (before & 1u) return false;
  memcpy(out->name, r->name, sizeof out->name);
  out->name[ZQ_STAT_NAME_SIZE - 1] = '\0';
  out->kind = __atomic_load_n(&r->kind, __ATOMIC_RELAXED);
  for (int i = 0; i < ZQ_STAT_FIGURES; ++i) {
    out->figures[i] = __atomic_load_n(&r->figures[i], __ATOMIC_RELAXED);
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&r->seq, __ATOMIC_RELAXED) == before;
}

}  // namespace

int zq_stat_open(int id, uint16_t kind, const char* name, ZqStat* stat) {
  ZqDb* db = current_db();
  int err = enter("zq_stat_open", db);
  if (err) return fail(db, id, err);
  if (!own_slot(db, id)) return fail(db, id, ZQ_ENOTATTACHED);
  if (!name || !name[0] || !stat) return fail(db, id, ZQ_EINVAL);
  StatArea* area = stat_area_of(db, id - 1);
  uint32_t count = area->count;
  for (uint32_t i = 0; i < count; ++i) {
    StatRecord* r = &area->records[i];
    if (r->kind == kind && strncmp(r->name, name, ZQ_STAT_NAME_SIZE - 1) == 0) {
      *stat = handle_of(r);
      return ZQ_OK;
    }
  }
  if (count >= ZQ_STAT_RECORDS) return fail(db, id, ZQ_ELIMIT);
  StatRecord* r = &area->records[count];
  ZqStat s = handle_of(r);
  zq_stat_begin(s);
  copy_cut(r->name, sizeof r->name, name);
  r->kind = kind;
  for (int i = 0; i < ZQ_STAT_FIGURES; ++i) zq_stat_set(s, i, 0);
  zq_stat_end(s);
  __atomic_store_n(&area->count, count + 1, __ATOMIC_RELEASE);
  *stat = s;
  return ZQ_OK;
}

int zq_stat_list(ZqDb* db, int task_id, ZqStatRecord* records, int maximum, int* number) {
  if (!db || !records || !number || maximum < 0) return fail_local(ZQ_EINVAL);
  if (task_id < 1 || task_id > ZQ_MAX_TASKS) return fail_local(ZQ_EINVAL);
  *number = 0;
  const StatArea* area = stat_area_of(db, task_id - 1);
  uint32_t count = __atomic_load_n(&area->count, __ATOMIC_ACQUIRE);
  if (count > ZQ_STAT_RECORDS) count = ZQ_STAT_RECORDS;
  int n = count < uint32_t(maximum) ? int(count) : maximum;
  for (int i = 0; i < n; ++i) {
    int tries = 0;
    while (!copy_once(&area->records[i], &records[i])) {
      if (++tries >= kReadTries) return fail_local(ZQ_EBUSY);
      if (tries % kSpinsBeforeYield == 0) sched_yield();
    }
  }
  *number = n;
  return ZQ_OK;
}
