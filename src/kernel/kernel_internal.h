// Internal to the kernel, not for other modules: the region's layout records,
// offsets and the helpers the kernel's files share. Other modules include
// only zqkernel.h.
//
// The region starts with a Header; every other part is found through offsets
// recorded there, so the same bytes work at any mapping address. One
// process-shared robust mutex guards the whole region. A task blocks on a
// futex word in its own slot: a wake is a counter increment and a futex wake,
// which never blocks the waker and keeps no state that a killed waiter could
// leave inconsistent (a process-shared condition variable does: glibc's
// broadcast then waits forever for the dead waiter).

#ifndef ZQ_KERNEL_KERNEL_INTERNAL_H_
#define ZQ_KERNEL_KERNEL_INTERNAL_H_

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "kernel/zqkernel.h"

// Everything here is in namespace zqk; the kernel's .cc files bring it in
// with a using-directive.
namespace zqk {
constexpr size_t kShmNameSize = 256;
}  // namespace zqk

// A mapped database, local to the process that mapped it.
struct ZqDb {
  uint8_t* base;
  size_t size;
  bool shared;  // POSIX shared memory (else private anonymous memory)
  char name[zqk::kShmNameSize];
};

namespace zqk {

constexpr uint32_t kChunkBytes = 64;  // mailbox data pool granule
constexpr uint32_t kNoChunk = 0xFFFFFFFFu;

// Element of a message tag: its text lives in the text pool.
struct MessageEntry {
  uint32_t text_off;  // offset in the text pool
  uint16_t capacity;
  uint16_t length;
};

// Queue head of one mailbox: a ring of descriptors.
struct MailboxEntry {
  uint32_t head;
  uint32_t count;
};

// One queued message; its data is a chain of pool chunks.
struct MailboxDesc {
  uint32_t first_chunk;
  uint16_t length;
  uint16_t control;
  uint16_t station;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t sender;
  TagRef key;
};

// A waiting task's tag list, kept so that writers wake only the tasks that
// watch what they wrote; a longer list is recorded as "any tag".
constexpr uint16_t kWatchMax = 16;
constexpr uint16_t kWatchAny = 0xFFFF;

struct TaskSlot {
  uint32_t wake_seq;  // futex word: bumped by every wake of this task
  int32_t pid;
  int32_t last_errno;
  uint8_t in_use;  // the slot has a name
  uint8_t attached;
  uint8_t term_requested;
  uint8_t configured;
  uint32_t signals_enabled;  // bit s = signal s
  uint32_t signals_pending;
  TagRef status_tag;
  TagRef message_tag;
  char name[ZQ_TASK_NAME_SIZE];
  char description[ZQ_TASK_DESC_SIZE];
  char args[ZQ_TB_ARGS_SIZE];
  char app_dir[ZQ_TB_APP_DIR_SIZE];
  char bin_dir[ZQ_TB_BIN_DIR_SIZE];
  uint16_t watch_count;  // tags in `watch`, or kWatchAny
  TagRef watch[kWatchMax];
};

struct Layout {
  uint64_t off_tasks;
  uint64_t off_masks[ZQ_TAG_TYPE_COUNT];
  uint64_t off_values[ZQ_VALUE_TYPE_COUNT];
  uint64_t off_text;
  uint64_t text_size;
  uint64_t off_mailboxes;
  uint64_t off_descs;
  uint64_t off_chunk_next;
  uint64_t off_chunks;
  uint64_t chunk_count;
  uint64_t off_stats;  // statistics areas, one per task slot
  uint64_t total;
};

struct Header {
  uint32_t magic;
  uint32_t version;
  uint64_t total_size;
  uint32_t header_size;
  uint32_t slot_size;
  int32_t owner_pid;
  uint32_t tag_count[ZQ_TAG_TYPE_COUNT];
  ZqDbLimits limits;
  Layout layout;
  uint32_t free_head;  // mailbox data pool free list
  uint32_t free_count;
  uint64_t attached_mask;  // bit per attached slot
  uint64_t waiting_mask;   // bit per slot blocked in a wait
  pthread_mutex_t mutex;
};

// Bytes of one element in a value array, by type.
constexpr uint64_t kValueElementSize[ZQ_VALUE_TYPE_COUNT] = {2, 2, 8, sizeof(MessageEntry), 4};

// A statistics record in the region. `seq` is odd while its owner writes it.
struct StatRecord {
  uint32_t seq;
  uint16_t kind;
  uint16_t reserved;
  char name[ZQ_STAT_NAME_SIZE];
  uint64_t figures[ZQ_STAT_FIGURES];
};

// The statistics area of one task slot: records 0..count-1 are in use.
struct StatArea {
  uint32_t count;
  uint32_t reserved;
  StatRecord records[ZQ_STAT_RECORDS];
};

// ---- Region access -----------------------------------------------------------------

inline Header* header_of(ZqDb* db) {
  return reinterpret_cast<Header*>(db->base);
}

inline TaskSlot* slots_of(ZqDb* db) {
  return reinterpret_cast<TaskSlot*>(db->base + header_of(db)->layout.off_tasks);
}

inline StatArea* stat_area_of(ZqDb* db, int slot_index) {
  return reinterpret_cast<StatArea*>(db->base + header_of(db)->layout.off_stats) + slot_index;
}

inline uint64_t* masks_of(ZqDb* db, uint16_t type) {
  return reinterpret_cast<uint64_t*>(db->base + header_of(db)->layout.off_masks[type]);
}

inline uint8_t* values_of(ZqDb* db, uint16_t type) {
  return db->base + header_of(db)->layout.off_values[type];
}

inline MessageEntry* message_entry(ZqDb* db, uint16_t index) {
  return reinterpret_cast<MessageEntry*>(values_of(db, TAG_MESSAGE)) + index;
}

inline uint32_t* chunk_next(ZqDb* db) {
  return reinterpret_cast<uint32_t*>(db->base + header_of(db)->layout.off_chunk_next);
}

inline bool tag_valid(ZqDb* db, TagRef tag) {
  return tag.type < ZQ_TAG_TYPE_COUNT && tag.index >= 1 &&
         tag.index <= header_of(db)->tag_count[tag.type];
}

inline bool process_alive(int32_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

inline void copy_cut(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

// ---- Process-local state -----------------------------------------------------------

extern std::atomic<ZqDb*> g_current;
extern std::mutex g_init_mutex;  // guards opening a database from zq_init
extern bool g_opened_by_init;    // g_current was opened by zq_init (closed by the last zq_exit)
extern int g_local_attached;     // task ids attached by this process

// True when the next call of `op` is to fail; *error receives the number.
extern std::atomic<int> g_fault_count;  // faults armed (tests); 0 in a plant
bool fault_take_armed(const char* op, int* error);
inline bool fault_take(const char* op, int* error) {
  return g_fault_count.load(std::memory_order_relaxed) != 0 && fault_take_armed(op, error);
}

// This process's id, cached: every operation checks slot ownership by pid.
int32_t self_pid();

// The slot of id when it is attached by this process (read without the lock:
// only the owner changes pid and attached of its own slot).
TaskSlot* own_slot(ZqDb* db, int id);

// Records error for the task (if id is ours) and the process; returns -1.
int fail(ZqDb* db, int id, int error);
int fail_local(int error);

// ---- Locking -------------------------------------------------------------------------

inline int lock_region(Header* h) {
  int r = pthread_mutex_lock(&h->mutex);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(&h->mutex);
    return ZQ_OK;
  }
  return r == 0 ? ZQ_OK : ZQ_ESYS;
}

inline void futex_wake_all(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Holds the region lock for a scope. Wake-ups collected while it is held are
// delivered after the unlock, so a woken task does not block on the lock.
class RegionLock {
 public:
  explicit RegionLock(ZqDb* db) : db_(db), error_(lock_region(header_of(db))) {}
  ~RegionLock() {
    if (error_ != ZQ_OK) return;
    pthread_mutex_unlock(&header_of(db_)->mutex);
    TaskSlot* slots = slots_of(db_);
    while (wake_) {
      futex_wake_all(&slots[__builtin_ctzll(wake_)].wake_seq);
      wake_ &= wake_ - 1;
    }
  }
  RegionLock(const RegionLock&) = delete;
  RegionLock& operator=(const RegionLock&) = delete;
  int error() const { return error_; }
  // Marks the slot's wake word; the futex wake follows the unlock.
  void wake_later(int slot_index) {
    __atomic_fetch_add(&slots_of(db_)[slot_index].wake_seq, 1, __ATOMIC_RELEASE);
    wake_ |= uint64_t{1} << slot_index;
  }
  // Blocks the calling task until its slot is woken; the lock is released
  // meanwhile and held again on return (0), or lost (an error number).
  int wait(TaskSlot* slot) {
    Header* h = header_of(db_);
    uint32_t seen = __atomic_load_n(&slot->wake_seq, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&h->mutex);
    syscall(SYS_futex, &slot->wake_seq, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    error_ = lock_region(h);
    return error_;
  }

 private:
  ZqDb* db_;
  int error_;
  uint64_t wake_ = 0;
};

// Wakes the tasks blocked in a wait on any of the tags, whose flags the
// caller has just set, so that they look at their flags again. The others
// sleep on: their flags stay set for later.
void wake_waiters(ZqDb* db, RegionLock* lock, const TagRef* tags, uint32_t count);
void wake_slot(ZqDb* db, int slot_index, RegionLock* lock);

// ---- Task resolution (lock held) ---------------------------------------------------------

// Index of the slot of id when this process has it attached, else -1.
inline int task_slot_index(ZqDb* db, int id) {
  return own_slot(db, id) ? id - 1 : -1;
}

int find_slot_by_name(ZqDb* db, const char* name);
// A slot for a new name: a free one, else one whose unconfigured task died.
int claim_free_slot(ZqDb* db, const char* name);

inline int check_any_tags(ZqDb* db, const TagRef* tags, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!tag_valid(db, tags[i])) return ZQ_EBADTAG;
  }
  return ZQ_OK;
}

// Copies the tag's value into a value slot of its type.
void read_value(ZqDb* db, TagRef tag, uint8_t* slot);

// Marks a tag changed for every attached task and wakes the waiting ones.
inline void mark_changed(ZqDb* db, TagRef tag) {
  masks_of(db, tag.type)[tag.index] |= header_of(db)->attached_mask;
}

// Unmaps a database and frees its handle; it stops being the current one.
void unmap(ZqDb* db);

// Finds the database a task operation works on.
inline ZqDb* current_db() {
  return g_current.load(std::memory_order_acquire);
}

// Common prologue of the task operations: fault check and database present.
// Returns 0 or an error number.
inline int enter(const char* op, ZqDb* db) {
  int error = 0;
  if (fault_take(op, &error)) return error;
  if (!db) return ZQ_ENOTATTACHED;
  return ZQ_OK;
}

}  // namespace zqk

#endif  // ZQ_KERNEL_KERNEL_INTERNAL_H_
