// Database region: layout, creation, opening and mapping of the shared (or
// private) memory, the process's current database and its lock.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "kernel/kernel_internal.h"

using namespace zqk;

namespace zqk {

// ---- Process-local state -----------------------------------------------------------

std::atomic<ZqDb*> g_current{nullptr};
std::mutex g_init_mutex;        // guards opening a database from zq_init
bool g_opened_by_init = false;  // g_current was opened by zq_init (closed by the last zq_exit)
int g_local_attached = 0;       // task ids attached by this process

// Clears the process's current database only if it is this one, then unmaps the region and frees
// the handle, which must not be used afterwards. The shared memory name stays linked.
void unmap(ZqDb* db) {
  ZqDb* expected = db;
  g_current.compare_exchange_strong(expected, nullptr);
  munmap(db->base, db->size);
  free(db);
}

}  // namespace zqk

namespace {

constexpr uint32_t kMagic = 0x4B42515Au;  // "ZQBK"
// check_region refuses a region whose header carries any other version as ZQ_ECORRUPT.
constexpr uint32_t kVersion = 4;
// Every section of the region starts on a 64-byte boundary.
constexpr uint64_t kAlign = 64;
constexpr uint32_t kMaxMbxMessages = 1u << 20;
constexpr uint32_t kMaxPoolBytes = 1u << 30;
constexpr uint32_t kMaxMessageBytes = 0xFFFF;  // MbxMessage.length is 16 bits
// Caps the computed region size at 4 GiB.
constexpr uint64_t kMaxRegionBytes = 4ull << 30;
// Used when a message declaration's capacity is zero. zq_db_create and init_region must apply the
// same default, or entry offsets would not match text_size.
constexpr uint16_t kDefaultMessageCapacity = ZQ_CHANGE_TEXT_CAPACITY;
// Owner read and write only.
constexpr mode_t kShmMode = 0600;

// kAlign is a power of two, so masking rounds up. For example, 100 becomes 128, and 128 stays 128.
uint64_t align_up(uint64_t v) {
  return (v + kAlign - 1) & ~(kAlign - 1);
}

// Places the sections in a fixed order from sizes alone. check_region recomputes this and compares
// it byte for byte with the stored layout, so changing the order or any size makes existing
// regions fail to open. Tag arrays get count + 1 elements because tag indexes start at 1.
void compute_layout(const uint32_t counts[ZQ_TAG_TYPE_COUNT], const ZqDbLimits& limits,
                    uint64_t text_size, Layout* l) {
  // Zeroed first because check_region compares the whole struct, padding included.
  memset(l, 0, sizeof *l);
  uint64_t at = align_up(sizeof(Header));
  l->off_tasks = at;
  at = align_up(at + sizeof(TaskSlot) * ZQ_MAX_TASKS);
  for (int t = 0; t < ZQ_TAG_TYPE_COUNT; ++t) {
    l->off_masks[t] = at;
    at = align_up(at + sizeof(uint64_t) * (uint64_t{counts[t]} + 1));
  }
  for (int t = 0; t < ZQ_VALUE_TYPE_COUNT; ++t) {
    l->off_values[t] = at;
    at = align_up(at + kValueElementSize[t] * (uint64_t{counts[t]} + 1));
  }
  l->off_text = at;
  l->text_size = text_size;
  at = align_up(at + text_size);
  l->off_mailboxes = at;
  at = align_up(at + sizeof(MailboxEntry) * (uint64_t{counts[TAG_MAILBOX]} + 1));
  l->off_descs = at;
  // Each mailbox gets room for mbx_messages descriptors.
  at = align_up(at + sizeof(MailboxDesc) * uint64_t{counts[TAG_MAILBOX]} * limits.mbx_messages);
  // Rounds the data pool up to whole chunks: a pool one byte over a chunk needs two. Without
  // mailboxes there are no chunks.
  l->chunk_count = counts[TAG_MAILBOX] == 0
                       ? 0
                       : (uint64_t{limits.mbx_data_bytes} + kChunkBytes - 1) / kChunkBytes;
  l->off_chunk_next = at;
  at = align_up(at + sizeof(uint32_t) * l->chunk_count);
  l->off_chunks = at;
  at = align_up(at + kChunkBytes * l->chunk_count);
  l->off_stats = at;
  // One statistics area per task slot.
  at = align_up(at + sizeof(StatArea) * ZQ_MAX_TASKS);
  l->total = at;
}

// ---- Database creation -----------------------------------------------------------------------

int check_limits(const ZqDbLimits& l) {
  // Mailbox messages must lie in 1..2^20, the pool may not exceed 1 GiB, and a message may not
  // exceed 65535 bytes.
  if (l.mbx_messages == 0 || l.mbx_messages > kMaxMbxMessages) return ZQ_ELIMIT;
  if (l.mbx_data_bytes > kMaxPoolBytes) return ZQ_ELIMIT;
  if (l.max_message_bytes > kMaxMessageBytes) return ZQ_ELIMIT;
  return ZQ_OK;
}

// Accepts a name starting with '/', followed by at least one character, shorter than kShmNameSize,
// with no further '/'. For example, "/a" passes, while "/" and "/a/b" fail.
bool shm_name_ok(const char* name) {
  if (!name || name[0] != '/') return false;
  size_t n = strnlen(name, kShmNameSize);
  if (n < 2 || n >= kShmNameSize) return false;
  return strchr(name + 1, '/') == nullptr;
}

// Process-shared because several processes map the region. Robust so that a holder dying makes the
// next locker see EOWNERDEAD instead of blocking forever.
void init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Lays out a fresh region: values zero, message texts empty, all chunks free.
void init_region(ZqDb* db, const uint32_t counts[ZQ_TAG_TYPE_COUNT], const ZqDbLimits& limits,
                 const Layout& layout, const ZqTagDecl* decls, uint32_t count) {
  // The memory is fresh from ftruncate or an anonymous mapping and so already zero, which is why
  // only non-zero fields are set here.
  Header* h = header_of(db);
  h->version = kVersion;
  h->total_size = layout.total;
  h->header_size = sizeof(Header);
  h->slot_size = sizeof(TaskSlot);
  h->owner_pid = getpid();
  memcpy(h->tag_count, counts, sizeof h->tag_count);
  h->limits = limits;
  h->layout = layout;
  init_mutex(&h->mutex);
  TaskSlot* slots = slots_of(db);
  for (int i = 0; i < ZQ_MAX_TASKS; ++i) {
    slots[i].status_tag = ZQ_UNSET_TAG;
    slots[i].message_tag = ZQ_UNSET_TAG;
  }
  // Message entries are numbered from 1 in declaration order, as zq_db_create numbered first_refs,
  // with texts packed back to back. For example, a declaration of two entries with capacity 10
  // followed by one with capacity 0 gives offsets 0, 10 and 20, the last with the default
  // capacity.
  uint32_t next_index = 1;
  uint32_t text_off = 0;
  for (uint32_t d = 0; d < count; ++d) {
    if (decls[d].type != TAG_MESSAGE) continue;
    uint16_t cap = decls[d].capacity ? decls[d].capacity : kDefaultMessageCapacity;
    for (uint32_t e = 0; e < decls[d].elements; ++e) {
      MessageEntry* m = message_entry(db, static_cast<uint16_t>(next_index++));
      m->text_off = text_off;
      m->capacity = cap;
      text_off += cap;
    }
  }
  // Chains every chunk into the free list in order. With three chunks: 0 -> 1 -> 2 -> kNoChunk,
  // free_head 0, free_count 3.
  uint32_t* next = chunk_next(db);
  for (uint64_t c = 0; c < layout.chunk_count; ++c) {
    next[c] = c + 1 < layout.chunk_count ? static_cast<uint32_t>(c + 1) : kNoChunk;
  }
  h->free_head = layout.chunk_count ? 0 : kNoChunk;
  h->free_count = static_cast<uint32_t>(layout.chunk_count);
  // The magic is written last with release order. check_region loads it with acquire, so an opener
  // sees either a complete header or a region refused as corrupt.
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
}

// Checks a mapped region before use.
int check_region(const uint8_t* base, size_t size) {
  // Checks the header, tag counts, limits and layout, recomputing the layout from the stored
  // counts. It then checks that each message entry's text lies inside the text area and that its
  // length is within its capacity.
  if (size < sizeof(Header)) return ZQ_ECORRUPT;
  const Header* h = reinterpret_cast<const Header*>(base);
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic) return ZQ_ECORRUPT;
  if (h->version != kVersion || h->header_size != sizeof(Header) ||
      h->slot_size != sizeof(TaskSlot) || h->total_size != size) {
    return ZQ_ECORRUPT;
  }
  for (uint32_t c : h->tag_count) {
    if (c > ZQ_MAX_TAGS_PER_TYPE) return ZQ_ECORRUPT;
  }
  if (check_limits(h->limits) != ZQ_OK) return ZQ_ECORRUPT;
  Layout expect;
  compute_layout(h->tag_count, h->limits, h->layout.text_size, &expect);
  if (memcmp(&expect, &h->layout, sizeof expect) != 0) return ZQ_ECORRUPT;
  const MessageEntry* m =
      reinterpret_cast<const MessageEntry*>(base + h->layout.off_values[TAG_MESSAGE]);
  for (uint32_t i = 1; i <= h->tag_count[TAG_MESSAGE]; ++i) {
    if (uint64_t{m[i].text_off} + m[i].capacity > h->layout.text_size ||
        m[i].length > m[i].capacity) {
      return ZQ_ECORRUPT;
    }
  }
  return ZQ_OK;
}

// A non-zero create_size creates the object at that size; zero opens an existing one and takes its
// size from fstat. A missing object gives ZQ_ENODB and an existing one under O_EXCL gives
// ZQ_EEXIST.
int map_shared(const char* name, int flags, uint64_t create_size, ZqDb** out) {
  int fd = shm_open(name, flags, kShmMode);
  if (fd < 0) {
    if (errno == EEXIST) return ZQ_EEXIST;
    return errno == ENOENT ? ZQ_ENODB : ZQ_ESYS;
  }
  // shm_open applies the umask to the mode, so it is set again explicitly.
  fchmod(fd, kShmMode);
  uint64_t size = create_size;
  if (create_size) {
    if (ftruncate(fd, static_cast<off_t>(create_size)) != 0) {
      close(fd);
      // Under O_EXCL this call created the object, so it removes it rather than leave an empty
      // name behind.
      shm_unlink(name);
      return ZQ_ESYS;
    }
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return ZQ_ESYS;
    }
    size = static_cast<uint64_t>(st.st_size);
    if (size < sizeof(Header)) {
      close(fd);
      return ZQ_ECORRUPT;
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) {
    if (create_size) shm_unlink(name);
    return ZQ_ENODB;
  }
  ZqDb* db = static_cast<ZqDb*>(calloc(1, sizeof(ZqDb)));
  if (!db) {
    munmap(p, size);
    return ZQ_ESYS;
  }
  db->base = static_cast<uint8_t*>(p);
  db->size = size;
  // Only named regions are marked shared, so zq_db_destroy unlinks nothing for anonymous ones.
  db->shared = true;
  copy_cut(db->name, sizeof db->name, name);
  *out = db;
  return ZQ_OK;
}

}  // namespace

// ---- Database management -----------------------------------------------------------------------

void zq_db_default_limits(ZqDbLimits* limits) {
  if (!limits) return;
  limits->mbx_messages = ZQ_DEFAULT_MBX_MESSAGES;
  limits->mbx_data_bytes = ZQ_DEFAULT_MBX_DATA_BYTES;
  limits->max_message_bytes = ZQ_DEFAULT_MAX_MESSAGE_BYTES;
}

// Builds "/zq.<name>.<domain>.<user>" with no '/' in any part; it must fit both size and
// kShmNameSize. For example, "a", "b", "c" give "/zq.a.b.c", which needs size 10 or more. On
// failure out is left empty.
int zq_db_shm_name(const char* zq_name, const char* zq_domain, const char* zq_user, char* out,
                   size_t size) {
  if (!zq_name || !zq_domain || !zq_user || !out || size == 0) return fail_local(ZQ_EINVAL);
  if (strchr(zq_name, '/') || strchr(zq_domain, '/') || strchr(zq_user, '/')) {
    return fail_local(ZQ_EINVAL);
  }
  int n = snprintf(out, size, "/zq.%s.%s.%s", zq_name, zq_domain, zq_user);
  if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= kShmNameSize) {
    out[0] = '\0';
    return fail_local(ZQ_EINVAL);
  }
  return 0;
}

int zq_db_create(const char* shm_name, const ZqTagDecl* decls, uint32_t count,
                 const ZqDbLimits* limits, TagRef* first_refs, ZqDb** out) {
  int err = 0;
  if (fault_take("zq_db_create", &err)) return fail_local(err);
  if (!out || (count > 0 && !decls)) return fail_local(ZQ_EINVAL);
  *out = nullptr;
  // A null name makes a private anonymous region that has no name and cannot be reopened by
  // zq_db_open.
  if (shm_name && !shm_name_ok(shm_name)) return fail_local(ZQ_EINVAL);
  ZqDbLimits lim;
  zq_db_default_limits(&lim);
  // Caller limits replace the defaults as a whole, not field by field.
  if (limits) lim = *limits;
  if ((err = check_limits(lim)) != 0) return fail_local(err);
  uint32_t counts[ZQ_TAG_TYPE_COUNT] = {};
  uint64_t text_size = 0;
  // Each declaration gets the one-based index of its first element. For example, two analog
  // declarations of 5 and 3 elements get indexes 1 and 6, and the analog count becomes 8. On a
  // later failure first_refs may already be partly filled.
  for (uint32_t d = 0; d < count; ++d) {
    const ZqTagDecl& decl = decls[d];
    if (decl.type >= ZQ_TAG_TYPE_COUNT || decl.elements == 0) return fail_local(ZQ_EINVAL);
    if (decl.type == TAG_MESSAGE && decl.capacity > ZQ_MAX_MESSAGE_CAPACITY) {
      return fail_local(ZQ_ELIMIT);
    }
    // Summed in 64 bits so a huge element count cannot wrap.
    if (counts[decl.type] + uint64_t{decl.elements} > ZQ_MAX_TAGS_PER_TYPE) {
      return fail_local(ZQ_ELIMIT);
    }
    if (first_refs) first_refs[d] = TagRef{decl.type, static_cast<uint16_t>(counts[decl.type] + 1)};
    counts[decl.type] += decl.elements;
    if (decl.type == TAG_MESSAGE) {
      uint16_t cap = decl.capacity ? decl.capacity : kDefaultMessageCapacity;
      text_size += uint64_t{cap} * decl.elements;
    }
  }
  Layout layout;
  compute_layout(counts, lim, text_size, &layout);
  if (layout.total > kMaxRegionBytes) return fail_local(ZQ_ELIMIT);
  ZqDb* db = nullptr;
  if (shm_name) {
    err = map_shared(shm_name, O_CREAT | O_EXCL | O_RDWR, layout.total, &db);
    if (err) return fail_local(err);
  } else {
    void* p =
        mmap(nullptr, layout.total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail_local(ZQ_ESYS);
    db = static_cast<ZqDb*>(calloc(1, sizeof(ZqDb)));
    if (!db) {
      munmap(p, layout.total);
      return fail_local(ZQ_ESYS);
    }
    db->base = static_cast<uint8_t*>(p);
    db->size = layout.total;
  }
  // A named region is visible before this sets its magic, so an opener in the meantime gets
  // ZQ_ECORRUPT.
  init_region(db, counts, lim, layout, decls, count);
  *out = db;
  return 0;
}

int zq_db_open(const char* shm_name, ZqDb** out) {
  int err = 0;
  if (fault_take("zq_db_open", &err)) return fail_local(err);
  if (!out) return fail_local(ZQ_EINVAL);
  *out = nullptr;
  if (!shm_name_ok(shm_name)) return fail_local(ZQ_EINVAL);
  ZqDb* db = nullptr;
  err = map_shared(shm_name, O_RDWR, 0, &db);
  if (err) return fail_local(err);
  // A region that fails the checks is unmapped and never returned.
  err = check_region(db->base, db->size);
  if (err) {
    unmap(db);
    return fail_local(err);
  }
  *out = db;
  return 0;
}

int zq_db_close(ZqDb* db) {
  if (!db) return fail_local(ZQ_EINVAL);
  // Leaves the shared memory name linked; zq_db_destroy removes it.
  unmap(db);
  return 0;
}

int zq_db_destroy(ZqDb* db) {
  if (!db) return fail_local(ZQ_EINVAL);
  bool shared = db->shared;
  char name[kShmNameSize];
  // The name is copied before unmap frees the handle that holds it.
  memcpy(name, db->name, sizeof name);
  unmap(db);
  // A name already removed elsewhere (ENOENT) still counts as success.
  if (shared && shm_unlink(name) != 0 && errno != ENOENT) return fail_local(ZQ_ESYS);
  return 0;
}

int zq_db_unlink(const char* shm_name) {
  if (!shm_name_ok(shm_name)) return fail_local(ZQ_EINVAL);
  if (shm_unlink(shm_name) != 0) return fail_local(errno == ENOENT ? ZQ_ENODB : ZQ_ESYS);
  return 0;
}

void zq_db_use(ZqDb* db) {
  std::lock_guard<std::mutex> guard(g_init_mutex);
  // Resets the process's current database and marks it as not opened by zq_init, with no tasks
  // attached.
  g_current.store(db, std::memory_order_release);
  g_opened_by_init = false;
  g_local_attached = 0;
}

ZqDb* zq_db_current(void) {
  return current_db();
}

int zq_db_info(ZqDb* db, ZqDbInfo* info) {
  if (!db || !info) return fail_local(ZQ_EINVAL);
  // Reads the header without taking the region lock.
  const Header* h = header_of(db);
  info->owner_pid = h->owner_pid;
  memcpy(info->tag_count, h->tag_count, sizeof info->tag_count);
  info->limits = h->limits;
  return 0;
}

int zq_db_lock_hold(ZqDb* db) {
  if (!db) return fail_local(ZQ_EINVAL);
  int err = lock_region(header_of(db));
  return err ? fail_local(err) : 0;
}

int zq_db_lock_release(ZqDb* db) {
  if (!db) return fail_local(ZQ_EINVAL);
  // Must pair with zq_db_lock_hold on the same thread; unlocking a robust mutex the caller does
  // not hold fails, which returns ZQ_ESYS.
  return pthread_mutex_unlock(&header_of(db)->mutex) == 0 ? 0 : fail_local(ZQ_ESYS);
}
