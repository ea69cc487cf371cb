// Change waits and signals: blocking on change flags, waking the waiting
// tasks, signals between tasks.
#include "kernel/kernel_internal.h"

using namespace zqk;

namespace {

// True when a tag the waiting slot watches has its flag set. A waiting task
// has every watched flag clear (else it would not wait), and every write that
// sets one wakes it: so a set flag is exactly a watched tag just written. The
// test costs the watch list's length, not the written list's.
bool has_watched_change(ZqDb* db, const TaskSlot& slot, uint64_t bit) {
  if (slot.watch_count == kWatchAny) return true;
  for (uint16_t j = 0; j < slot.watch_count && j < kWatchMax; ++j) {
    const TagRef t = slot.watch[j];
    if (tag_valid(db, t) && (masks_of(db, t.type)[t.index] & bit)) return true;
  }
  return false;
}

void fill_record(ZqDb* db, TagRef tag, ChangeRecord* record) {
  read_value(db, tag, record->value);
  record->tag = tag;
  record->type = tag.type;
  record->reserved = 0;
}

// Looks for a changed tag among tags[from, to); consumes its flag.
bool take_change(ZqDb* db, uint64_t bit, const TagRef* tags, uint32_t from, uint32_t to,
                 uint32_t* found) {
  for (uint32_t i = from; i < to; ++i) {
    uint64_t* mask = masks_of(db, tags[i].type) + tags[i].index;
    if (*mask & bit) {
      *mask &= ~bit;
      *found = i;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace zqk {

// Wakes the tasks blocked in a wait on any of the tags whose flags the
// caller has just set, so that they look at their flags again. The others
// sleep on: their flags stay set for later.
void wake_waiters(ZqDb* db, RegionLock* lock, const TagRef* /*tags*/, uint32_t /*count*/) {
  Header* h = header_of(db);
  const TaskSlot* slots = slots_of(db);
  for (uint64_t w = h->waiting_mask; w; w &= w - 1) {
    const int index = __builtin_ctzll(w);
    if (!has_watched_change(db, slots[index], uint64_t{1} << index)) continue;
    lock->wake_later(index);
    h->waiting_mask &= ~(uint64_t{1} << index);
  }
}

void wake_slot(ZqDb* db, int slot_index, RegionLock* lock) {
  Header* h = header_of(db);
  uint64_t bit = uint64_t{1} << slot_index;
  if (h->waiting_mask & bit) lock->wake_later(slot_index);
  h->waiting_mask &= ~bit;
}

}  // namespace zqk

// ---- Changes and waits ------------------------------------------------------------------------

int zq_change_wait(int id, const TagRef* tags, uint32_t count, uint32_t* index,
                   ChangeRecord* record) {
  ZqDb* db = current_db();
  int err = enter("zq_change_wait", db);
  if (err) return fail(db, id, err);
  if ((count > 0 && !tags) || !index || !record) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  int slot_index = task_slot_index(db, id);
  if (slot_index < 0) return fail(db, id, ZQ_ENOTATTACHED);
  err = check_any_tags(db, tags, count);
  if (err) return fail(db, id, err);
  Header* h = header_of(db);
  TaskSlot* slot = slots_of(db) + slot_index;
  const uint64_t bit = uint64_t{1} << slot_index;
  const uint32_t start = *index < count ? *index : 0;
  const int32_t pid = self_pid();
  slot->watch_count = count <= kWatchMax ? static_cast<uint16_t>(count) : kWatchAny;
  if (count <= kWatchMax && count > 0) memcpy(slot->watch, tags, count * sizeof(TagRef));
  for (;;) {
    if (!slot->attached || slot->pid != pid) return fail(db, id, ZQ_ENOTATTACHED);
    if (slot->term_requested) return fail(db, id, ZQ_ESTOP);
    if (slot->signals_pending) return fail(db, id, ZQ_EINTR);
    uint32_t found = 0;
    if (take_change(db, bit, tags, start, count, &found) ||
        take_change(db, bit, tags, 0, start, &found)) {
      *index = found;
      fill_record(db, tags[found], record);
      return 0;
    }
    h->waiting_mask |= bit;
    if (lock.wait(slot) != ZQ_OK) return fail(db, id, ZQ_ESYS);
    h->waiting_mask &= ~bit;
  }
}

int zq_get_chg(int id, const TagRef* tags, uint32_t count, uint32_t* index, ChangeRecord* record) {
  ZqDb* db = current_db();
  int err = enter("zq_get_chg", db);
  if (err) return fail(db, id, err);
  if ((count > 0 && !tags) || !index || !record) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  int slot_index = task_slot_index(db, id);
  if (slot_index < 0) return fail(db, id, ZQ_ENOTATTACHED);
  err = check_any_tags(db, tags, count);
  if (err) return fail(db, id, err);
  uint32_t found = 0;
  if (*index >= count || !take_change(db, uint64_t{1} << slot_index, tags, *index, count, &found)) {
    return fail(db, id, ZQ_ENOCHANGE);
  }
  *index = found;
  fill_record(db, tags[found], record);
  return 0;
}

// ---- Signals -----------------------------------------------------------------------------------

int zq_signal_setup(int id, int signal, int mode) {
  ZqDb* db = current_db();
  int err = enter("zq_signal_setup", db);
  if (err) return fail(db, id, err);
  if (signal < 1 || signal > ZQ_MAX_SIGNAL) return fail(db, id, ZQ_ENOSIGNAL);
  if (mode != ZQ_SIGNAL_ENABLE && mode != ZQ_SIGNAL_DISABLE) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  int index = task_slot_index(db, id);
  if (index < 0) return fail(db, id, ZQ_ENOTATTACHED);
  TaskSlot* slot = slots_of(db) + index;
  uint32_t bit = uint32_t{1} << signal;
  if (mode == ZQ_SIGNAL_ENABLE) {
    slot->signals_enabled |= bit;
  } else {
    slot->signals_enabled &= ~bit;
    slot->signals_pending &= ~bit;
  }
  return 0;
}

int zq_send_signal(int id, const char* target_task, int signal) {
  ZqDb* db = current_db();
  int err = enter("zq_send_signal", db);
  if (err) return fail(db, id, err);
  if (!target_task) return fail(db, id, ZQ_EINVAL);
  if (signal < 1 || signal > ZQ_MAX_SIGNAL) return fail(db, id, ZQ_ENOSIGNAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  int target = find_slot_by_name(db, target_task);
  if (target < 0 || !slots_of(db)[target].attached) return fail(db, id, ZQ_ENOTASK);
  TaskSlot* slot = slots_of(db) + target;
  uint32_t bit = uint32_t{1} << signal;
  if ((slot->signals_enabled & bit) == 0) return fail(db, id, ZQ_ENOSIGNAL);
  slot->signals_pending |= bit;
  wake_slot(db, target, &lock);
  return 0;
}

int zq_get_signal(int id) {
  ZqDb* db = current_db();
  int err = enter("zq_get_signal", db);
  if (err) return fail(db, id, err);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  int index = task_slot_index(db, id);
  if (index < 0) return fail(db, id, ZQ_ENOTATTACHED);
  TaskSlot* slot = slots_of(db) + index;
  if (slot->signals_pending == 0) return 0;
  int signal = __builtin_ctz(slot->signals_pending);
  slot->signals_pending &= ~(uint32_t{1} << signal);
  return signal;
}
