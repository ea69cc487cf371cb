// Task table: attaching and detaching tasks, slot lookup, each task's error
// number and its task block.
#include <stdlib.h>

#include "kernel/kernel_internal.h"

using namespace zqk;

namespace {

// Process-wide last error number. fail and fail_local always set it. zq_errno falls back to it
// when the id is not a slot this process owns, for example after a failed zq_init, which leaves no
// id to report against.
std::atomic<int> g_errno{0};

// This process's id, cached: every operation checks slot ownership by pid.
std::atomic<int32_t> g_pid{0};
// Registered by self_pid as the fork child handler. A child then caches its own pid, not its
// parent's, so own_slot in the child does not accept the parent's slots.
void reset_pid_after_fork() {
  g_pid.store(getpid(), std::memory_order_relaxed);
}

// Clears a slot for a new task. Its wake word keeps counting: a writer may
// still be waking it after releasing the lock.
void reset_slot(TaskSlot* slot) {
  slot->pid = 0;
  slot->last_errno = 0;
  slot->in_use = 0;
  slot->attached = 0;
  __atomic_store_n(&slot->term_requested, 0, __ATOMIC_RELEASE);
  slot->configured = 0;
  slot->signals_enabled = 0;
  slot->signals_pending = 0;
  memset(slot->name, 0, sizeof slot->name);
  memset(slot->description, 0, sizeof slot->description);
  memset(slot->args, 0, sizeof slot->args);
  memset(slot->app_dir, 0, sizeof slot->app_dir);
  memset(slot->bin_dir, 0, sizeof slot->bin_dir);
}

// Clears this slot's bit in the change mask of every tag of all six types, so an attach starts
// with no old pending changes. i runs from 0 through tag_count inclusive because indexes start at
// 1 and index 0 is reserved. Example: slot_index 3 gives keep with every bit set except bit 3.
void clear_slot_changes(ZqDb* db, int slot_index) {
  Header* h = header_of(db);
  uint64_t keep = ~(uint64_t{1} << slot_index);
  for (uint16_t t = 0; t < ZQ_TAG_TYPE_COUNT; ++t) {
    uint64_t* masks = masks_of(db, t);
    for (uint32_t i = 0; i <= h->tag_count[t]; ++i) masks[i] &= keep;
  }
}

}  // namespace

namespace zqk {

// Fast path is one relaxed load. The first call registers the fork handler exactly once through
// call_once, then caches getpid(). Threads racing here all store the same pid.
int32_t self_pid() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, reset_pid_after_fork); });
  pid = getpid();
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// The slot of id when it is attached by this process (read without the lock:
// only the owner changes pid and attached of its own slot).
TaskSlot* own_slot(ZqDb* db, int id) {
  // Ids are 1-based: id 1 is slot 0 and id 64 is slot 63. Zero, negative and larger ids give
  // nullptr.
  if (!db || id < 1 || id > ZQ_MAX_TASKS) return nullptr;
  TaskSlot* slot = slots_of(db) + (id - 1);
  if (__atomic_load_n(&slot->attached, __ATOMIC_RELAXED) == 0) return nullptr;
  // A slot attached by another process yields nullptr, so its error number and flags are never
  // touched through this path.
  if (__atomic_load_n(&slot->pid, __ATOMIC_RELAXED) != self_pid()) return nullptr;
  return slot;
}

// Records error for the task (if id is ours) and the process; returns -1.
int fail(ZqDb* db, int id, int error) {
  g_errno.store(error, std::memory_order_relaxed);
  if (TaskSlot* slot = own_slot(db, id))
    __atomic_store_n(&slot->last_errno, error, __ATOMIC_RELAXED);
  return -1;
}

// Used where no task id or database exists yet, such as the failure paths of zq_init. Only the
// process-wide number changes.
int fail_local(int error) {
  g_errno.store(error, std::memory_order_relaxed);
  return -1;
}

// ---- Task resolution (lock held) ---------------------------------------------------------

int find_slot_by_name(ZqDb* db, const char* name) {
  char key[ZQ_TASK_NAME_SIZE];
  // Cut the same way claim_free_slot stores names, so an over-long name still matches its stored
  // form.
  copy_cut(key, sizeof key, name);
  TaskSlot* slots = slots_of(db);
  for (int i = 0; i < ZQ_MAX_TASKS; ++i) {
    // Any in_use slot matches, attached or not, so a configured but detached task is still found
    // by name. The result is the 0-based slot index.
    if (slots[i].in_use && strncmp(slots[i].name, key, ZQ_TASK_NAME_SIZE) == 0) return i;
  }
  return -1;
}

// A slot for a new name: a free one, else one whose unconfigured task died.
int claim_free_slot(ZqDb* db, const char* name) {
  TaskSlot* slots = slots_of(db);
  int found = -1;
  // The first pass takes a slot that is not in use. Only when none is free does the second pass
  // reclaim an attached, unconfigured slot whose process is gone. Configured slots are never
  // reclaimed here.
  for (int i = 0; i < ZQ_MAX_TASKS && found < 0; ++i) {
    if (!slots[i].in_use) found = i;
  }
  for (int i = 0; i < ZQ_MAX_TASKS && found < 0; ++i) {
    if (!slots[i].configured && slots[i].attached && !process_alive(slots[i].pid)) found = i;
  }
  if (found < 0) return -1;
  Header* h = header_of(db);
  // A reclaimed slot may still have its attached and waiting bits set in the header, so both are
  // cleared.
  h->attached_mask &= ~(uint64_t{1} << found);
  h->waiting_mask &= ~(uint64_t{1} << found);
  reset_slot(&slots[found]);
  TaskSlot* slot = &slots[found];
  slot->in_use = 1;
  slot->status_tag = ZQ_UNSET_TAG;
  slot->message_tag = ZQ_UNSET_TAG;
  copy_cut(slot->name, sizeof slot->name, name);
  return found;
}

}  // namespace zqk

char* zq_getenv(const char* name, char* buffer, size_t size) {
  // A null or zero-size buffer is returned unwritten. A null name or an unset variable yields "".
  if (!buffer || size == 0) return buffer;
  const char* value = name ? getenv(name) : nullptr;
  copy_cut(buffer, size, value ? value : "");
  return buffer;
}

// ---- Task attach and state ---------------------------------------------------------------------

int16_t zq_init(const char* task_name, const char* description, const char* zq_name,
                const char* zq_domain, const char* zq_user) {
  int err = 0;
  // An injected test fault is taken before any argument check or locking.
  if (fault_take("zq_init", &err)) return static_cast<int16_t>(fail_local(err));
  if (!task_name || !task_name[0]) return static_cast<int16_t>(fail_local(ZQ_EINVAL));
  // Serializes attach and detach within this process, covering the open, the current database and
  // the g_local_attached count.
  std::lock_guard<std::mutex> guard(g_init_mutex);
  ZqDb* db = current_db();
  bool opened = false;
  if (!db) {
    char name[kShmNameSize];
    // With no current database, the name is built and the database opened here. opened tells the
    // later steps to unmap it on failure, or else to install it as current.
    if (zq_db_shm_name(zq_name, zq_domain, zq_user, name, sizeof name) != 0) return -1;
    if (zq_db_open(name, &db) != 0) return -1;
    opened = true;
  }
  int index = -1;
  {
    RegionLock lock(db);
    err = lock.error();
    if (!err) {
      index = find_slot_by_name(db, task_name);
      TaskSlot* slots = slots_of(db);
      // A name attached by a live process is busy. A name attached by a dead process is reused and
      // its stop request cleared. A name found but detached is reused as is. An unknown name
      // claims a new slot, or fails with ZQ_ETASKFULL.
      if (index >= 0 && slots[index].attached && process_alive(slots[index].pid)) {
        err = ZQ_ETASKBUSY;
      } else if (index >= 0 && slots[index].attached) {
        // Its process died: the slot starts a new life.
        __atomic_store_n(&slots[index].term_requested, 0, __ATOMIC_RELEASE);
      } else if (index < 0) {
        index = claim_free_slot(db, task_name);
        if (index < 0) err = ZQ_ETASKFULL;
      }
    }
    // Per-attach reset: description, signals, error, change flags and statistics count (emptying
    // the area). The waiting bit is cleared and the attached bit set, then pid is written before
    // attached.
    if (!err) {
      Header* h = header_of(db);
      TaskSlot* slot = slots_of(db) + index;
      copy_cut(slot->description, sizeof slot->description, description);
      slot->signals_enabled = 0;
      slot->signals_pending = 0;
      slot->last_errno = 0;
      clear_slot_changes(db, index);
      __atomic_store_n(&stat_area_of(db, index)->count, 0, __ATOMIC_RELEASE);
      h->waiting_mask &= ~(uint64_t{1} << index);
      h->attached_mask |= uint64_t{1} << index;
      __atomic_store_n(&slot->pid, self_pid(), __ATOMIC_RELAXED);
      __atomic_store_n(&slot->attached, 1, __ATOMIC_RELEASE);
    }
  }
  // On failure a database opened here is unmapped again, and g_current is left as it was.
  if (err) {
    if (opened) unmap(db);
    return static_cast<int16_t>(fail_local(err));
  }
  // Only a database opened by zq_init becomes current and is unmapped by the last zq_exit. One
  // installed with zq_db_use stays mapped.
  if (opened) {
    g_current.store(db, std::memory_order_release);
    g_opened_by_init = true;
    g_local_attached = 0;
  }
  ++g_local_attached;
  // The id is the slot index plus one, for example slot 0 gives id 1. Up to 64 fits in int16_t.
  return static_cast<int16_t>(index + 1);
}

int zq_exit(int id) {
  ZqDb* db = current_db();
  int err = enter("zq_exit", db);
  if (err) return fail(db, id, err);
  std::lock_guard<std::mutex> guard(g_init_mutex);
  {
    RegionLock lock(db);
    if (lock.error()) return fail(db, id, lock.error());
    int index = task_slot_index(db, id);
    if (index < 0) return fail(db, id, ZQ_ENOTATTACHED);
    Header* h = header_of(db);
    TaskSlot* slot = slots_of(db) + index;
    uint64_t bit = uint64_t{1} << index;
    h->attached_mask &= ~bit;
    slot->signals_enabled = 0;
    slot->signals_pending = 0;
    __atomic_store_n(&slot->term_requested, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->attached, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->pid, 0, __ATOMIC_RELAXED);
    // A thread of this task still blocked in a wait sees the slot gone.
    wake_slot(db, index, &lock);
    // Configured slots stay in_use, keeping the name and the manager's setup for the next attach.
    // Unconfigured slots are freed.
    if (!slot->configured) slot->in_use = 0;
  }
  if (g_local_attached > 0) --g_local_attached;
  // g_local_attached counts this process's attachments. The database is unmapped on the last one
  // only.
  if (g_local_attached == 0 && g_opened_by_init) {
    g_opened_by_init = false;
    unmap(db);
  }
  return 0;
}

int zq_errno(int id) {
  // For an id this process owns, the slot's own error is returned; otherwise the process-wide
  // number, so zq_errno(-1) gives the latter.
  if (TaskSlot* slot = own_slot(current_db(), id)) {
    return __atomic_load_n(&slot->last_errno, __ATOMIC_RELAXED);
  }
  return g_errno.load(std::memory_order_relaxed);
}

int zq_task_info(int id, uint8_t* block) {
  ZqDb* db = current_db();
  int err = enter("zq_task_info", db);
  if (err) return fail(db, id, err);
  if (!block) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  int index = task_slot_index(db, id);
  if (index < 0) return fail(db, id, ZQ_ENOTATTACHED);
  const TaskSlot& s = slots_of(db)[index];
  // An unconfigured slot always reports unset tags, whatever is stored in it.
  TagRef status = s.configured ? s.status_tag : ZQ_UNSET_TAG;
  TagRef message = s.configured ? s.message_tag : ZQ_UNSET_TAG;
  // Little-endian: 0x1234 is written as 0x34 then 0x12.
  auto put_u16 = [block](size_t at, uint16_t v) {
    block[at] = static_cast<uint8_t>(v & 0xFF);
    block[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put_tag = [&put_u16](size_t at, TagRef t) {
    put_u16(at, t.type);
    put_u16(at + 2, t.index);
  };
  // The block is zeroed first, so an unconfigured task leaves the directories and arguments empty.
  // Tags are 4 bytes each (type, then index) at offsets 0, 4 and 8, then app_dir at 12, bin_dir at
  // 76 and args at 140 through 268.
  memset(block, 0, ZQ_TASK_BLOCK_SIZE);
  put_tag(ZQ_TB_UNUSED_TAG, ZQ_UNSET_TAG);
  put_tag(ZQ_TB_STATUS_TAG, status);
  put_tag(ZQ_TB_MESSAGE_TAG, message);
  if (s.configured) {
    copy_cut(reinterpret_cast<char*>(block + ZQ_TB_APP_DIR), ZQ_TB_APP_DIR_SIZE, s.app_dir);
    copy_cut(reinterpret_cast<char*>(block + ZQ_TB_BIN_DIR), ZQ_TB_BIN_DIR_SIZE, s.bin_dir);
    copy_cut(reinterpret_cast<char*>(block + ZQ_TB_ARGS), ZQ_TB_ARGS_SIZE, s.args);
  }
  return 0;
}

int zq_term_requested(int id) {
  ZqDb* db = current_db();
  int err = enter("zq_term_requested", db);
  if (err) return fail(db, id, err);
  // A flag of the task's own slot, one byte, read without the lock: the
  // task asks once per dispatch pass.
  const TaskSlot* slot = own_slot(db, id);
  // own_slot rejects detached slots and slots of other processes.
  if (!slot) return fail(db, id, ZQ_ENOTATTACHED);
  return __atomic_load_n(&slot->term_requested, __ATOMIC_ACQUIRE) ? 1 : 0;
}
