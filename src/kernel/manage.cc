// Task management for the run-time manager and tools, and fault injection
// for tests.
#include "kernel/kernel_internal.h"

using namespace zqk;

namespace {

// The fault table holds at most this many armed operations at once; a new operation injected while
// every entry is armed is dropped.
constexpr int kMaxFaults = 32;
// Operation names are stored in and compared over this many bytes.
constexpr size_t kFaultOpSize = 32;

// An entry is free when calls is zero or less. Otherwise each matching operation consumes one call
// and fails with error until calls reaches zero.
struct Fault {
  char op[kFaultOpSize];
  int calls;
  int error;
};

std::mutex g_fault_mutex;
Fault g_faults[kMaxFaults];
}  // namespace

namespace zqk {
// Changed only while g_fault_mutex is held, together with the calls field it counts, so at every
// unlock it equals the number of armed entries.
std::atomic<int> g_fault_count{0};  // entries with calls > 0
}  // namespace zqk

namespace zqk {

// Returns true for the first armed entry whose name matches op, writing its error and using up one
// call. For example, after zq_fault_inject("x", 2, E) the first two calls for "x" yield E and the
// third returns false.
bool fault_take_armed(const char* op, int* error) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  for (Fault& f : g_faults) {
    if (f.calls <= 0 || strncmp(f.op, op, kFaultOpSize) != 0) continue;
    *error = f.error;
    // The entry's last call frees it, so the armed count drops with it.
    if (--f.calls == 0) g_fault_count.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

}  // namespace zqk

// ---- Fault injection ---------------------------------------------------------------------------

void zq_fault_inject(const char* operation, int calls, int error) {
  // A null operation is ignored, with no error reported.
  if (!operation) return;
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  Fault* entry = nullptr;
  Fault* free_entry = nullptr;
  // One pass finds both the armed entry for this name, if any, and the first free entry to use if
  // there is none.
  for (Fault& f : g_faults) {
    if (f.calls > 0 && strncmp(f.op, operation, kFaultOpSize) == 0) entry = &f;
    if (f.calls <= 0 && !free_entry) free_entry = &f;
  }
  // An armed name is updated in place rather than added twice; calls of zero or less disarms it,
  // so it leaves the armed count.
  if (entry) {
    if (calls <= 0) g_fault_count.fetch_sub(1, std::memory_order_relaxed);
    entry->calls = calls > 0 ? calls : 0;
    entry->error = error;
    return;
  }
  // Disarming a name that is not armed does nothing, and a full table drops the injection
  // silently.
  if (calls <= 0 || !free_entry) return;
  copy_cut(free_entry->op, sizeof free_entry->op, operation);
  free_entry->calls = calls;
  free_entry->error = error;
  g_fault_count.fetch_add(1, std::memory_order_relaxed);
}

void zq_fault_clear_all(void) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  // Only calls is reset; stale names and errors stay, but free entries are skipped by every
  // lookup.
  for (Fault& f : g_faults) f.calls = 0;
  g_fault_count.store(0, std::memory_order_relaxed);
}

// ---- Task management ---------------------------------------------------------------------------

int zq_task_configure(ZqDb* db, const char* task_name, const ZqTaskSetup* setup) {
  int err = 0;
  // Injected faults are checked before the arguments, so an armed fault is returned even for
  // invalid arguments.
  if (fault_take("zq_task_configure", &err)) return fail_local(err);
  if (!db || !task_name || !task_name[0] || !setup) return fail_local(ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail_local(lock.error());
  int index = find_slot_by_name(db, task_name);
  // An existing slot with this name is reconfigured; only an unknown name claims a new slot.
  if (index < 0) index = claim_free_slot(db, task_name);
  if (index < 0) return fail_local(ZQ_ETASKFULL);
  TaskSlot* slot = slots_of(db) + index;
  copy_cut(slot->args, sizeof slot->args, setup->arguments);
  copy_cut(slot->app_dir, sizeof slot->app_dir, setup->app_dir);
  copy_cut(slot->bin_dir, sizeof slot->bin_dir, setup->bin_dir);
  slot->status_tag = setup->status_tag;
  slot->message_tag = setup->message_tag;
  // All fields are written under the region lock, so readers holding it never see a
  // half-configured slot.
  slot->configured = 1;
  return 0;
}

int zq_task_request_term(ZqDb* db, const char* task_name) {
  int err = 0;
  if (fault_take("zq_task_request_term", &err)) return fail_local(err);
  if (!db || !task_name) return fail_local(ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail_local(lock.error());
  int index = find_slot_by_name(db, task_name);
  if (index < 0) return fail_local(ZQ_ENOTASK);
  // The flag is set with release order before the task's waiter is woken, so a woken task finds it
  // set.
  __atomic_store_n(&slots_of(db)[index].term_requested, 1, __ATOMIC_RELEASE);
  wake_slot(db, index, &lock);
  return 0;
}

// Copies at most maximum in-use slots in slot order; number is the count copied, not the total in
// use. A maximum of zero with null tasks is allowed and returns zero.
int zq_task_list(ZqDb* db, ZqTaskState* tasks, int maximum, int* number) {
  if (!db || !number || maximum < 0 || (maximum > 0 && !tasks)) return fail_local(ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail_local(lock.error());
  int n = 0;
  const TaskSlot* slots = slots_of(db);
  for (int i = 0; i < ZQ_MAX_TASKS && n < maximum; ++i) {
    const TaskSlot& s = slots[i];
    if (!s.in_use) continue;
    ZqTaskState& t = tasks[n++];
    // Zeroes the whole record first, so fields and padding not copied below are zero.
    memset(&t, 0, sizeof t);
    memcpy(t.name, s.name, sizeof t.name);
    memcpy(t.description, s.description, sizeof t.description);
    t.pid = s.pid;
    // Task ids are one-based: slot 0 is reported as id 1.
    t.id = static_cast<int16_t>(i + 1);
    t.attached = s.attached;
    // A slot counts as alive only if it is attached and its recorded process still exists.
    t.alive = s.attached && process_alive(s.pid);
    t.term_requested = s.term_requested;
    t.configured = s.configured;
    t.status_tag = s.status_tag;
    t.message_tag = s.message_tag;
    // Bit i of the header's waiting mask belongs to slot i.
    t.waiting = (header_of(db)->waiting_mask >> i) & 1;
    t.wakes = __atomic_load_n(&s.wake_seq, __ATOMIC_RELAXED);
  }
  *number = n;
  return 0;
}
