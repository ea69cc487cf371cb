// Tag values and change flags: reads, writes and the flag bits they set.
#include "kernel/kernel_internal.h"

using namespace zqk;

namespace {

char* text_of(ZqDb* db, const MessageEntry* e) {
  return reinterpret_cast<char*>(db->base + header_of(db)->layout.off_text + e->text_off);
}

// ---- Values --------------------------------------------------------------------------------

// Checks a tag list for a value operation.
int check_value_tags(ZqDb* db, const TagRef* tags, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!tag_valid(db, tags[i])) return ZQ_EBADTAG;
    if (tags[i].type == TAG_MAILBOX) return ZQ_EWRONGTYPE;
  }
  return ZQ_OK;
}

// Bytes of one value slot in a packed value block, by value type (what
// tag_value_size gives, without a call per tag).
constexpr uint8_t kSlotSize[ZQ_VALUE_TYPE_COUNT] = {2, 2, 8, sizeof(MessageValue), 4};

// Stores a numeric value of `size` bytes; true when the stored bytes changed.
template <typename Word>
bool store_word(uint8_t* dst, const uint8_t* src) {
  Word old_value, new_value;
  memcpy(&old_value, dst, sizeof(Word));
  memcpy(&new_value, src, sizeof(Word));
  if (old_value == new_value) return false;
  memcpy(dst, &new_value, sizeof(Word));
  return true;
}

// Stores a message value from a value slot; true when the stored text changed.
bool write_message(ZqDb* db, uint16_t index, const uint8_t* slot) {
  MessageEntry* e = message_entry(db, index);
  MessageValue mv;
  memcpy(&mv, slot, sizeof mv);
  uint16_t n = mv.length < e->capacity ? mv.length : e->capacity;
  if (!mv.text) n = 0;
  char* text = text_of(db, e);
  if (n == e->length && (n == 0 || memcmp(text, mv.text, n) == 0)) return false;
  if (n) memmove(text, mv.text, n);
  e->length = n;
  return true;
}

// Runs of a tag list: tags that follow the first of the run in its type
// with consecutive indexes (an array, a block's tags). The checking pass
// notes the first kRunMemo runs' lengths for the storing pass.
constexpr uint32_t kRunMemo = 32;

struct Runs {
  uint32_t noted;
  uint32_t length[kRunMemo];
};

// A tag reference as one word, so that a run is followed with one compare
// per tag: the next tag of a run is its predecessor's word plus kNextIndex.
constexpr uint32_t kIndexShift = 16;
constexpr uint32_t kNextIndex = uint32_t{1} << kIndexShift;
constexpr uint32_t kIndexLimit = 0x10000;  // indexes are 16 bits

inline uint32_t tag_word(TagRef t) {
  return uint32_t{t.type} | uint32_t{t.index} << kIndexShift;
}

// Length of the run from tags[i] on: at least 1. It stops before the index
// would pass 16 bits, so that the words never wrap into another type.
inline uint32_t run_length(const TagRef* tags, uint32_t i, uint32_t count) {
  const uint32_t room = kIndexLimit - tags[i].index;
  const uint32_t limit = count - i < room ? count - i : room;
  const TagRef* t = tags + i + 1;
  const TagRef* const end = tags + i + limit;
  uint32_t expect = tag_word(tags[i]) + kNextIndex;
  // Two tags to a compare while the run lasts.
  for (; end - t >= 2; t += 2, expect += 2 * kNextIndex) {
    const uint64_t pair = tag_word(t[0]) | uint64_t{tag_word(t[1])} << 32;
    if (pair != (expect | uint64_t{expect + kNextIndex} << 32)) break;
  }
  for (; t < end && tag_word(*t) == expect; ++t) expect += kNextIndex;
  return static_cast<uint32_t>(t - (tags + i));
}

// Checks a value block for a write in one pass over the tags' runs: the
// first bad tag decides (ZQ_EBADTAG or ZQ_EWRONGTYPE); then a message slot
// with a length and no text is refused. A run's tags share the first one's
// type, so checking its first and last index checks them all.
int check_write_block(ZqDb* db, const TagRef* tags, uint32_t count, const uint8_t* block,
                      Runs* runs) {
  const uint32_t* counts = header_of(db)->tag_count;
  bool messages = false;
  runs->noted = 0;
  for (uint32_t i = 0; i < count;) {
    const TagRef t = tags[i];
    if (t.type >= ZQ_TAG_TYPE_COUNT || t.index < 1 || t.index > counts[t.type]) {
      return ZQ_EBADTAG;
    }
    if (t.type == TAG_MAILBOX) return ZQ_EWRONGTYPE;
    messages |= t.type == TAG_MESSAGE;
    const uint32_t n = run_length(tags, i, count);
    if (t.index + n - 1 > counts[t.type]) return ZQ_EBADTAG;
    if (runs->noted < kRunMemo) runs->length[runs->noted++] = n;
    i += n;
  }
  if (!messages) return ZQ_OK;
  size_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (tags[i].type == TAG_MESSAGE) {
      MessageValue mv;
      memcpy(&mv, block + off, sizeof mv);
      if (!mv.text && mv.length > 0) return ZQ_EINVAL;
    }
    off += kSlotSize[tags[i].type];
  }
  return ZQ_OK;
}

// Bytes compared at once where a run's values mostly stay as they are: a
// chunk, then the strides of a chunk that changed.
constexpr uint32_t kChunkBytes = 32;
constexpr uint32_t kStrideBytes = sizeof(uint64_t);

// Stores the values of one stride, element by element, flagging the changed.
template <typename Word>
bool store_stride(uint8_t* dst, const uint8_t* src, uint32_t n, uint64_t* masks,
                  uint64_t attached) {
  bool any = false;
  for (uint32_t j = 0; j < n; ++j) {
    if (!store_word<Word>(dst + j * sizeof(Word), src + j * sizeof(Word))) continue;
    masks[j] |= attached;
    any = true;
  }
  return any;
}

// Stores n numeric values into consecutive elements and flags the changed
// (with force: every) element for every attached task. Unchanged chunks and
// strides are passed over a compare at a time: most of a block stays as it
// was. True when any flag was set.
template <typename Word>
bool store_run(uint8_t* dst, const uint8_t* src, uint32_t n, uint64_t* masks, uint64_t attached,
               bool force) {
  constexpr uint32_t kPerChunk = kChunkBytes / sizeof(Word);
  constexpr uint32_t kPerStride = kStrideBytes / sizeof(Word);
  bool any = false;
  uint32_t k = 0;
  if (!force) {
    for (; k + kPerChunk <= n; k += kPerChunk) {
      const size_t at = k * sizeof(Word);
      if (memcmp(dst + at, src + at, kChunkBytes) == 0) continue;
      for (uint32_t j = k; j < k + kPerChunk; j += kPerStride) {
        const size_t off = j * sizeof(Word);
        if (memcmp(dst + off, src + off, kStrideBytes) == 0) continue;
        any |= store_stride<Word>(dst + off, src + off, kPerStride, masks + j, attached);
      }
    }
  }
  for (; k < n; ++k) {
    if (store_word<Word>(dst + k * sizeof(Word), src + k * sizeof(Word)) || force) {
      masks[k] |= attached;
      any = true;
    }
  }
  return any;
}

// Stores n values of one run from its element `first` on.
bool store_piece(ZqDb* db, TagRef first, uint32_t n, const uint8_t* bytes, uint64_t attached,
                 bool force) {
  uint64_t* masks = masks_of(db, first.type) + first.index;
  uint8_t* dst = values_of(db, first.type) + kValueElementSize[first.type] * first.index;
  switch (first.type) {
    case TAG_DIGITAL:
    case TAG_ANALOG:
      return store_run<uint16_t>(dst, bytes, n, masks, attached, force);
    case TAG_FLOAT:
      return store_run<uint64_t>(dst, bytes, n, masks, attached, force);
    case TAG_LONG:
      return store_run<uint32_t>(dst, bytes, n, masks, attached, force);
    default: {
      bool any = false;
      for (uint32_t k = 0; k < n; ++k, bytes += sizeof(MessageValue)) {
        if (!write_message(db, static_cast<uint16_t>(first.index + k), bytes) && !force) continue;
        masks[k] |= attached;
        any = true;
      }
      return any;
    }
  }
}

// Stores one checked run of n tags, the first of which is at position `at`
// of the write: those from position `forced_from` on are flagged whether
// changed or not. True when any flag was set.
bool store_split(ZqDb* db, TagRef t, uint32_t n, const uint8_t* bytes, uint32_t at,
                 uint32_t forced_from, uint64_t attached) {
  const uint32_t plain = at >= forced_from ? 0 : (forced_from - at < n ? forced_from - at : n);
  bool any = false;
  if (plain > 0) any |= store_piece(db, t, plain, bytes, attached, false);
  if (plain < n) {
    const TagRef rest = {t.type, static_cast<uint16_t>(t.index + plain)};
    any |=
        store_piece(db, rest, n - plain, bytes + size_t{kSlotSize[t.type]} * plain, attached, true);
  }
  return any;
}

// Stores the checked values, run by run, and flags the changed tags for
// every attached task (from position `forced_from` on: every tag). True
// when any flag was set.
bool store_values(ZqDb* db, const TagRef* tags, uint32_t count, const uint8_t* bytes,
                  uint32_t forced_from, const Runs& runs) {
  const uint64_t attached = header_of(db)->attached_mask;
  bool any = false;
  for (uint32_t i = 0, r = 0; i < count; ++r) {
    const TagRef t = tags[i];
    const uint32_t n = r < runs.noted ? runs.length[r] : run_length(tags, i, count);
    any |= store_split(db, t, n, bytes, i, forced_from, attached);
    bytes += size_t{kSlotSize[t.type]} * n;
    i += n;
  }
  return any;
}

// Checks the runs of a write: the first bad run decides. An empty run is
// ZQ_EINVAL; a run's tags must exist (ZQ_EBADTAG) and hold values
// (ZQ_EWRONGTYPE); a message slot with a length and no text is ZQ_EINVAL.
int check_runs(ZqDb* db, const TagRun* runs, uint32_t run_count, const uint8_t* block) {
  const uint32_t* counts = header_of(db)->tag_count;
  size_t off = 0;
  for (uint32_t r = 0; r < run_count; ++r) {
    const TagRef t = runs[r].first;
    const uint32_t n = runs[r].count;
    if (n == 0) return ZQ_EINVAL;
    if (t.type >= ZQ_TAG_TYPE_COUNT || t.index < 1 || t.index > counts[t.type]) {
      return ZQ_EBADTAG;
    }
    if (t.type == TAG_MAILBOX) return ZQ_EWRONGTYPE;
    if (uint64_t{t.index} + n - 1 > counts[t.type]) return ZQ_EBADTAG;
    for (uint32_t k = 0; t.type == TAG_MESSAGE && k < n; ++k) {
      MessageValue mv;
      memcpy(&mv, block + off + k * sizeof mv, sizeof mv);
      if (!mv.text && mv.length > 0) return ZQ_EINVAL;
    }
    off += size_t{kSlotSize[t.type]} * n;
  }
  return ZQ_OK;
}

int write_common(const char* op, int id, const TagRef* tags, uint32_t count, const void* block,
                 uint32_t forced_from) {
  ZqDb* db = current_db();
  int err = enter(op, db);
  if (err) return fail(db, id, err);
  if (count > 0 && (!tags || !block)) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  Runs runs;
  err = check_write_block(db, tags, count, bytes, &runs);
  if (err) return fail(db, id, err);
  if (store_values(db, tags, count, bytes, forced_from, runs)) {
    wake_waiters(db, &lock, tags, count);
  }
  return 0;
}

int change_flags_common(const char* op, int id, const TagRef* tags, uint32_t count, bool set) {
  ZqDb* db = current_db();
  int err = enter(op, db);
  if (err) return fail(db, id, err);
  if (count > 0 && !tags) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  int slot = task_slot_index(db, id);
  if (slot < 0) return fail(db, id, ZQ_ENOTATTACHED);
  err = check_any_tags(db, tags, count);
  if (err) return fail(db, id, err);
  uint64_t bit = uint64_t{1} << slot;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t* mask = masks_of(db, tags[i].type) + tags[i].index;
    *mask = set ? (*mask | bit) : (*mask & ~bit);
  }
  if (set && count > 0) wake_slot(db, slot, &lock);
  return 0;
}

}  // namespace

namespace zqk {

// Copies the tag's value into a value slot of its type.
void read_value(ZqDb* db, TagRef tag, uint8_t* slot) {
  if (tag.type == TAG_MAILBOX) return;
  if (tag.type != TAG_MESSAGE) {
    uint64_t size = kValueElementSize[tag.type];
    memcpy(slot, values_of(db, tag.type) + size * tag.index, size);
    return;
  }
  const MessageEntry* e = message_entry(db, tag.index);
  MessageValue mv;
  memcpy(&mv, slot, sizeof mv);
  uint16_t n = 0;
  if (mv.text && mv.capacity > 0) {
    n = e->length < mv.capacity ? e->length : static_cast<uint16_t>(mv.capacity - 1);
    memcpy(mv.text, text_of(db, e), n);
    mv.text[n] = '\0';
  }
  mv.length = n;
  memcpy(slot, &mv, sizeof mv);
}

}  // namespace zqk

// ---- Plain helpers -------------------------------------------------------------------------

size_t tag_value_size(uint16_t type) {
  switch (type) {
    case TAG_DIGITAL:
    case TAG_ANALOG:
      return 2;
    case TAG_FLOAT:
      return 8;
    case TAG_MESSAGE:
      return sizeof(MessageValue);
    case TAG_LONG:
      return 4;
    default:
      return 0;
  }
}

// ---- Values ------------------------------------------------------------------------------------

int zq_read(int id, const TagRef* tags, uint32_t count, void* block) {
  ZqDb* db = current_db();
  int err = enter("zq_read", db);
  if (err) return fail(db, id, err);
  if (count > 0 && (!tags || !block)) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  err = check_value_tags(db, tags, count);
  if (err) return fail(db, id, err);
  uint8_t* bytes = static_cast<uint8_t*>(block);
  size_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    read_value(db, tags[i], bytes + off);
    off += tag_value_size(tags[i].type);
  }
  return 0;
}

int zq_write(int id, const TagRef* tags, uint32_t count, const void* block) {
  return write_common("zq_write", id, tags, count, block, count);
}

int zq_f_write(int id, const TagRef* tags, uint32_t count, const void* block) {
  return write_common("zq_f_write", id, tags, count, block, 0);
}

int zq_write_runs(int id, const TagRun* runs, uint32_t run_count, const void* block,
                  uint32_t forced_from) {
  ZqDb* db = current_db();
  int err = enter("zq_write_runs", db);
  if (err) return fail(db, id, err);
  if (run_count > 0 && (!runs || !block)) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  err = check_runs(db, runs, run_count, bytes);
  if (err) return fail(db, id, err);
  const uint64_t attached = header_of(db)->attached_mask;
  bool any = false;
  uint32_t at = 0;
  for (uint32_t r = 0; r < run_count; ++r) {
    const TagRun& run = runs[r];
    any |= store_split(db, run.first, run.count, bytes, at, forced_from, attached);
    bytes += size_t{kSlotSize[run.first.type]} * run.count;
    at += run.count;
  }
  if (any) wake_waiters(db, &lock, nullptr, 0);
  return 0;
}

int zq_tag_info(const TagRef* tags, uint32_t count, uint16_t* types, uint32_t* offsets) {
  ZqDb* db = current_db();
  int err = enter("zq_tag_info", db);
  if (err) return fail_local(err == ZQ_ENOTATTACHED ? ZQ_ENODB : err);
  if (count > 0 && !tags) return fail_local(ZQ_EINVAL);
  if (check_any_tags(db, tags, count) != ZQ_OK) return fail_local(ZQ_EBADTAG);
  uint32_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (types) types[i] = tags[i].type;
    if (offsets) offsets[i] = off;
    off += static_cast<uint32_t>(tag_value_size(tags[i].type));
  }
  return 0;
}

int zq_tag_capacity(TagRef tag) {
  ZqDb* db = current_db();
  int err = enter("zq_tag_capacity", db);
  if (err) return fail_local(err == ZQ_ENOTATTACHED ? ZQ_ENODB : err);
  if (!tag_valid(db, tag)) return fail_local(ZQ_EBADTAG);
  if (tag.type != TAG_MESSAGE) return 0;
  return message_entry(db, tag.index)->capacity;
}

int zq_set_chg(int id, const TagRef* tags, uint32_t count) {
  return change_flags_common("zq_set_chg", id, tags, count, true);
}

int zq_clear_chg(int id, const TagRef* tags, uint32_t count) {
  return change_flags_common("zq_clear_chg", id, tags, count, false);
}
