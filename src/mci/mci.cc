// MCI data-source layer: registry, request building and sending. Answers
// and the own-mailbox handler are in mci_mailbox.cc.
#include "mci/mci.h"

#include <stdlib.h>
#include <string.h>

#include "files/object_table.h"
#include "mci/mci_internal.h"
#include "mci/mci_stats.h"

namespace mci_internal {

// The layer's one registry, holding the handle copy, the slot array, the slot count and the
// pending count. mci_release frees what it owns and resets it to a value-initialized Registry, so
// a count of 0 means unstarted or empty.
Registry g_mci;
NoticeSeen g_notice_seen = {};

}  // namespace mci_internal

using namespace mci_internal;

namespace {

// Peeks in clear_old_replies start at the head of the own mailbox.
constexpr int kFirstIndex = 0;
constexpr uint16_t kBitsPerByte = 8;
// Bit-addressed blocks take count / 8 + 9 bytes, which is the header plus the whole bytes plus
// one. For example, 20 bits give 2 + 9 = 11 bytes: 8 of header and 3 of data.
constexpr uint16_t kBitBlockExtra = MCI_HEADER_SIZE + 1;  // count / 8 + 9
constexpr uint16_t kUnusedField = 0xFFFF;                 // descriptor words set before every send
// This is the test hook behind mci_fail_allocations_after; only mci_realloc and mci_alloc_zeroed
// consult it.
int g_allocations_left = -1;  // successes before allocations fail; -1 = never

// Counts successes down and then refuses every call until it is reset. With 2 left, the first two
// calls pass (2 → 1 → 0) and the third and all later ones return true.
bool allocation_refused() {
  if (g_allocations_left < 0) return false;
  if (g_allocations_left == 0) return true;
  --g_allocations_left;
  return false;
}

bool has_header_room(const MbxMessage& m) {
  return m.data != nullptr && m.capacity >= MCI_HEADER_SIZE;
}

// Message length by kind; 0 for kinds that cannot be sent.
uint32_t send_length(uint16_t kind, const MciBlockHeader& h) {
  const uint32_t unit = mci_header_unit_size(h);
  const uint32_t data_rule = unit != 0 ? uint32_t{h.count} * unit + MCI_HEADER_SIZE
                                       : h.count / kBitsPerByte + kBitBlockExtra;
  switch (kind) {
    case MCI_KIND_QUERY:
    case MCI_KIND_QUERY_REPLY:
      return uint32_t{h.count} + MCI_HEADER_SIZE;
    case MCI_KIND_READ:
    case MCI_KIND_WRITE_ACK:
      return MCI_HEADER_SIZE;
    case MCI_KIND_READ_DATA:
    case MCI_KIND_WRITE:
    case MCI_KIND_UNSOLICITED:
    case MCI_KIND_QUERY_ERROR:
    case MCI_KIND_READ_ERROR:
    case MCI_KIND_WRITE_ERROR:
    case MCI_KIND_RECEIVE_ERROR:
      return data_rule;
    default:
      return 0;
  }
}

void* mci_realloc(void* old, size_t size) {
  return allocation_refused() ? nullptr : realloc(old, size);
}

// Force-writes 1 into the data-source tag. The value block is built for the
// tag's type, so that a long, float or message tag is never read past a
// 16-bit value.
int force_write_one(const MciHandle* h, TagRef tag) {
  // The tag's type decides the value layout, so the kernel reads a value block of the right shape.
  uint16_t type = 0;
  if (zq_tag_info(&tag, 1, &type, nullptr) != 0) return kernel_error(h);
  alignas(8) unsigned char block[ZQ_VALUE_SLOT_MAX] = {};
  // sizeof text is 2 because it counts the terminating NUL.
  char text[] = "1";
  switch (type) {
    case TAG_FLOAT: {
      const double one = 1.0;
      memcpy(block, &one, sizeof one);
      break;
    }
    case TAG_MESSAGE: {
      const MessageValue value = {text, sizeof text, 1};
      memcpy(block, &value, sizeof value);
      break;
    }
    case TAG_LONG: {
      const int32_t one = 1;
      memcpy(block, &one, sizeof one);
      break;
    }
    default: {  // digital, analog; the kernel refuses anything else
      const int16_t one = 1;
      memcpy(block, &one, sizeof one);
      break;
    }
  }
  if (zq_f_write(h->task_id, &tag, 1, block) != 0) return kernel_error(h);
  return MCI_OK;
}

// Slot 0 is a zeroed record whose local and remote keys are both the own mailbox tag, so
// mci_find_by_key can resolve that tag. On a partial failure both blocks are freed (free of null
// does nothing) and the registry stays empty.
bool create_slot_zero() {
  DataSource* zero = static_cast<DataSource*>(mci_alloc_zeroed(sizeof(DataSource)));
  MciSlot* slots = static_cast<MciSlot*>(mci_realloc(nullptr, sizeof(MciSlot)));
  if (zero == nullptr || slots == nullptr) {
    free(zero);
    free(slots);
    return false;
  }
  slots[0] = {zero, g_mci.handle.own_mailbox, g_mci.handle.own_mailbox, g_mci.handle.station};
  g_mci.slots = slots;
  g_mci.count = 1;
  return true;
}

// Removes replies from the own mailbox at start; queries stay.
int clear_old_replies(const MciHandle* h) {
  int n = 0;
  if (zq_count_mbx(h->task_id, h->own_mailbox, &n) != 0) return kernel_error(h);
  // An empty mailbox returns before any allocation, which also avoids a zero-sized block.
  if (n <= 0) return MCI_OK;
  MbxMessage* seen = static_cast<MbxMessage*>(mci_alloc_zeroed(sizeof(MbxMessage) * n));
  if (seen == nullptr) return MCI_ENOMEM;
  int number = 0;
  if (zq_peek_mbx(h->task_id, h->own_mailbox, seen, kFirstIndex, n, &number) != 0) {
    const int e = kernel_error(h);
    free(seen);
    return e;
  }
  // k is the index of the message seen at i after earlier removals: each reply taken out shifts
  // later messages down, and only kept queries stay ahead. For the kinds [query, reply, query,
  // reply], i=0 gives k=1, i=1 reads at 1, i=2 gives k=2, and i=3 reads at 2.
  int k = 0;
  for (int i = 0; i < number && i < n; ++i) {
    if (mci_kind(seen[i]) == MCI_KIND_QUERY) {
      ++k;
      continue;
    }
    // With no buffer attached, the read removes the message and copies none of its data.
    clear_buffer(&seen[i]);  // take it out without its data
    if (zq_read_mbx(h->task_id, h->task_id, h->own_mailbox, &seen[i], k) != 0) {
      const int e = kernel_error(h);
      free(seen);
      return e;
    }
  }
  free(seen);
  return MCI_OK;
}

}  // namespace

namespace mci_internal {

int kernel_error(const MciHandle* h) {
  return zq_errno(h->task_id);
}

// Relies on the slot index stored in the record at registration and rejects any value outside the
// current count.
MciSlot* slot_of(const DataSource* ds) {
  if (ds == nullptr || ds->slot < 0 || ds->slot >= g_mci.count) return nullptr;
  return &g_mci.slots[ds->slot];
}

void clear_buffer(MbxMessage* m) {
  m->data = nullptr;
  m->capacity = 0;
  m->length = 0;
}

void set_kind(MbxMessage* m, uint16_t kind) {
  // Replaces only bits 0-3 and keeps the rest of the control word, such as the swapped flag and
  // the station.
  m->control =
      static_cast<uint16_t>((m->control & ~MCI_CTRL_KIND_MASK) | (kind & MCI_CTRL_KIND_MASK));
}

void set_sender_station(MbxMessage* m, uint8_t station) {
  // Keeps the low byte and puts the station into bits 8-15.
  m->control = static_cast<uint16_t>((m->control & 0x00FF) | (station << MCI_CTRL_STATION_SHIFT));
}

// Geometry of a data source from a header.
void take_geometry(DataSource* ds, const MciBlockHeader& h) {
  // Each flag bit becomes a 0/1 field; mci_prepare_request turns these fields back into header
  // flags.
  ds->start = h.start;
  ds->count = h.count;
  ds->unit_size = mci_header_unit_size(h);
  ds->byte_swap = (h.flags & MCI_FLAG_BYTE_SWAP) ? 1 : 0;
  ds->low_bit_first = (h.flags & MCI_FLAG_LOW_BIT_FIRST) ? 1 : 0;
  ds->flag_bit10 = (h.flags & MCI_FLAG_BIT10) ? 1 : 0;
  ds->one_based_bits = (h.flags & MCI_FLAG_ONE_BASED) ? 1 : 0;
}

// These are the kinds 0, 2 and 4 that get the sender's station stamped and are counted in
// statistics.
bool is_request(uint16_t kind) {
  return kind == MCI_KIND_QUERY || kind == MCI_KIND_READ || kind == MCI_KIND_WRITE;
}

void* mci_alloc_zeroed(size_t size) {
  return allocation_refused() ? nullptr : calloc(1, size);
}

}  // namespace mci_internal

// ---- Header -------------------------------------------------------------------------

void mci_header_read(const uint8_t* data, MciBlockHeader* header) {
  header->flags = mci_get16(data + MCI_HDR_FLAGS);
  header->count = mci_get16(data + MCI_HDR_COUNT);
  header->start = mci_get16(data + MCI_HDR_START);
  header->transfer_type = mci_get16(data + MCI_HDR_TRANSFER);
}

void mci_header_write(uint8_t* data, const MciBlockHeader& header) {
  mci_put16(data + MCI_HDR_FLAGS, header.flags);
  mci_put16(data + MCI_HDR_COUNT, header.count);
  mci_put16(data + MCI_HDR_START, header.start);
  mci_put16(data + MCI_HDR_TRANSFER, header.transfer_type);
}

// ---- Start and registry ---------------------------------------------------------------

int mci_init(const MciHandle* handle) {
  // Releasing first frees any earlier registry, so a repeated start does not leak. The handle is
  // copied before old replies are cleared because clear_old_replies works on that copy.
  mci_release();
  g_mci.handle = *handle;
  return clear_old_replies(&g_mci.handle);
}

const MciHandle* mci_handle(void) {
  return &g_mci.handle;
}

DataSource* mci_register(const DataSource* record) {
  if (record == nullptr) return nullptr;
  // Slot 0 is created lazily at the first registration after a start or a release.
  if (g_mci.count == 0 && !create_slot_zero()) return nullptr;
  const int32_t s = g_mci.count;
  MciSlot* grown = static_cast<MciSlot*>(mci_realloc(g_mci.slots, sizeof(MciSlot) * (s + 1)));
  if (grown == nullptr) return nullptr;
  g_mci.slots = grown;
  DataSource* copy = static_cast<DataSource*>(mci_alloc_zeroed(sizeof(DataSource)));
  if (copy == nullptr) return nullptr;
  *copy = *record;
  // Forces termination, so the name lookup and strnlen never run past the array.
  copy->name[DS_NAME_SIZE - 1] = '\0';
  // The data-source tag is taken from message.key before clear_buffer wipes the rest of the
  // message.
  const TagRef local = copy->message.key;

  TagRef found = {};
  // The record is accepted only when its name resolves to exactly the tag it carries.
  if (resolve_object_tag(copy->name, &found) != 0 || !tag_ref_equal(found, local)) {
    free(copy);
    return nullptr;
  }
  // A header too small to hold one is not read: the geometry stays as given.
  if (has_header_room(copy->message)) {
    MciBlockHeader h;
    mci_header_read(copy->message.data, &h);
    take_geometry(copy, h);
  }
  copy->mailbox_index = 0;
  clear_buffer(&copy->message);
  copy->slot = s;
  // The remote key stays MCI_NO_KEY until a query reply arrives, which keeps mci_query_pending
  // true.
  grown[s] = {copy, local, MCI_NO_KEY, g_mci.handle.station};
  g_mci.count = s + 1;
  mci_stat_open(s, copy->name);  // without a record the data source goes uncounted
  return copy;
}

DataSource* mci_find_by_key(TagRef key) {
  // A linear search that includes slot 0; the first match wins.
  for (int32_t i = 0; i < g_mci.count; ++i) {
    if (tag_ref_equal(g_mci.slots[i].local_key, key)) return g_mci.slots[i].source;
  }
  return nullptr;
}

bool mci_query_pending(const DataSource* ds) {
  const MciSlot* slot = slot_of(ds);
  // A missing slot counts as pending, so unregistered records never look ready.
  return slot == nullptr || tag_ref_equal(slot->remote_key, MCI_NO_KEY);
}

int32_t mci_pending_count(void) {
  return g_mci.pending;
}
void mci_reset_pending(void) {
  g_mci.pending = 0;
}
int32_t mci_slot_count(void) {
  return g_mci.count;
}

const MciSlot* mci_slot(int32_t slot) {
  if (slot < 0 || slot >= g_mci.count) return nullptr;
  return &g_mci.slots[slot];
}

// ---- Requests -------------------------------------------------------------------------

int mci_query(DataSource* ds) {
  const MciSlot* slot = slot_of(ds);
  if (slot == nullptr) return MCI_EKEY;
  // The name is at most 49 bytes. For example, "PLC1" gives name_length 4 and size 4 + 8 + 1 = 13,
  // and send_length then asks for 4 + 8 = 12 bytes, which fits.
  const uint16_t name_length = static_cast<uint16_t>(strnlen(ds->name, DS_NAME_SIZE - 1));
  const uint16_t size = static_cast<uint16_t>(name_length + MCI_HEADER_SIZE + 1);
  uint8_t* buffer = static_cast<uint8_t*>(mci_alloc_zeroed(size));
  if (buffer == nullptr) return MCI_ENOMEM;
  set_kind(&ds->message, MCI_KIND_QUERY);
  ds->message.data = buffer;
  ds->message.capacity = size;
  ds->message.key = slot->local_key;
  mci_put16(buffer + MCI_HDR_COUNT, name_length);
  memcpy(buffer + MCI_HEADER_SIZE, ds->name, name_length);  // NUL from the zeroed buffer
  const int rc = mci_send(&g_mci.handle, ds);
  // The temporary buffer is freed and detached right after the send, so the record never points at
  // freed memory.
  free(buffer);
  clear_buffer(&ds->message);
  return rc;
}

void mci_prepare_request(DataSource* ds, MciBuffer* buffer) {
  if (buffer != nullptr) {
    buffer->length = MCI_HEADER_SIZE;
    ds->message.data = buffer->data;
    ds->message.capacity = buffer->capacity;
  } else {
    ds->message.data = ds->default_buffer.data;
    ds->message.capacity = ds->default_buffer.capacity;
  }
  ds->message.length = MCI_HEADER_SIZE;
  // A built request is in local byte order, so the swapped mark from a received message must not
  // carry over.
  ds->message.control = static_cast<uint16_t>(ds->message.control & ~MCI_CTRL_SWAPPED);
  set_sender_station(&ds->message, g_mci.handle.station);
  if (const MciSlot* slot = slot_of(ds)) ds->message.key = slot->local_key;
  if (!has_header_room(ds->message)) return;  // mci_send refuses it

  MciBlockHeader h;
  mci_header_read(ds->message.data, &h);
  // Keeps bits 4-7 (for example MCI_FLAG_UNTYPED), clears the rest and sets format 3. Unit size
  // and option bits are then rebuilt from the record.
  h.flags = static_cast<uint16_t>((h.flags & 0x00F0) | MCI_FLAG_FORMAT);
  h.flags |= static_cast<uint16_t>((ds->unit_size & 0x0F) << MCI_FLAG_UNIT_SHIFT);
  if (ds->byte_swap & 1) h.flags |= MCI_FLAG_BYTE_SWAP;
  if (ds->low_bit_first & 1) h.flags |= MCI_FLAG_LOW_BIT_FIRST;
  if (ds->flag_bit10 & 1) h.flags |= MCI_FLAG_BIT10;
  if (ds->one_based_bits & 1) h.flags |= MCI_FLAG_ONE_BASED;
  h.start = ds->start;
  h.count = ds->count;
  mci_header_write(ds->message.data, h);
}

int mci_send(const MciHandle* handle, DataSource* ds) {
  MbxMessage* m = &ds->message;
  if (zq_tag_info(&m->key, 1, nullptr, nullptr) != 0) return MCI_EKEY;
  if (zq_tag_info(&ds->destination, 1, nullptr, nullptr) != 0) return MCI_EMAILBOX;
  int waiting = 0;
  if (zq_count_mbx(handle->task_id, ds->destination, &waiting) != 0) return MCI_EMAILBOX;
  if (waiting > MCI_MAX_DEST_MESSAGES) return MCI_EFULL;
  // A message with no buffer falls back to the default buffer before the checks below.
  if (m->data == nullptr) {
    m->data = ds->default_buffer.data;
    m->capacity = ds->default_buffer.capacity;
  }
  m->reserved1 = kUnusedField;
  m->reserved2 = kUnusedField;

  const uint16_t kind = mci_kind(*m);
  // Refuses kind 6 and the even error values 8, 10, 12 and 14; the odd error kinds 9-15 are
  // replies that can be sent.
  if (kind == MCI_KIND_UNUSED || ((kind & MCI_KIND_ERROR) != 0 && (kind & 1) == 0)) {
    return MCI_EKIND;
  }
  // The length comes from the header, so the header must be there, and the
  // kernel copies `length` bytes from the buffer: a message that would reach
  // past its buffer is refused instead of being sent with foreign bytes.
  if (m->data == nullptr) return MCI_ENOBUFFER;
  if (m->capacity < MCI_HEADER_SIZE) return ZQ_ETOOBIG;
  MciBlockHeader h;
  mci_header_read(m->data, &h);
  const uint32_t length = send_length(kind, h);
  // For example, a read-data header with unit 2 and count 10 needs 28 bytes, so a buffer with
  // capacity 20 is refused.
  if (length > m->capacity) return ZQ_ETOOBIG;
  m->length = static_cast<uint16_t>(length);
  if (is_request(kind)) {
    // Only requests carry the own station in the station word's low byte, and its high byte is
    // kept.
    m->station = static_cast<uint16_t>((m->station & 0xFF00) | handle->station);
  }
  m->sender = static_cast<uint16_t>(handle->task_id);
  h.flags = static_cast<uint16_t>((h.flags & ~MCI_FLAG_FORMAT_MASK) | MCI_FLAG_FORMAT);
  // The format bits are forced to 3 in the buffer itself, since the kernel sends the buffer bytes,
  // not h.
  mci_put16(m->data + MCI_HDR_FLAGS, h.flags);
  m->control = static_cast<uint16_t>(m->control & ~MCI_CTRL_SWAPPED);
  set_sender_station(m, handle->station);
  if (zq_write_mbx(handle->task_id, handle->task_id, ds->destination, m) != 0) {
    return kernel_error(handle);
  }
  // Only requests are counted; replies and error replies are not.
  if (is_request(kind)) mci_stat_request(ds, kind, m->length);
  return MCI_OK;
}

int mci_request_read(const MciHandle* handle, DataSource* ds) {
  const MciSlot* slot = slot_of(ds);
  if (slot == nullptr) return MCI_EKEY;
  // A provider on the own station is asked by force-writing the data-source tag. The statistic
  // records such a read with length 0.
  if (slot->remote_station == handle->station) {
    const int rc = force_write_one(handle, slot->local_key);
    if (rc == MCI_OK) mci_stat_request(ds, MCI_KIND_READ, 0);
    return rc;
  }
  // Remote reads use the default buffer with only the 8-byte header.
  mci_prepare_request(ds, nullptr);
  set_kind(&ds->message, MCI_KIND_READ);
  return mci_send(handle, ds);
}

bool mci_reads_by_tag(const DataSource* ds) {
  const MciSlot* slot = slot_of(ds);
  return slot != nullptr && slot->remote_station == g_mci.handle.station;
}

// ---- Testing --------------------------------------------------------------------------

void mci_fail_allocations_after(int successes) {
  // Every negative count maps to -1, which allocation_refused treats as never refusing.
  g_allocations_left = successes < 0 ? -1 : successes;
}

void mci_release(void) {
  // Slot 0's zeroed record is owned by the registry too and is freed here with the rest.
  for (int32_t i = 0; i < g_mci.count; ++i) free(g_mci.slots[i].source);
  free(g_mci.slots);
  mci_stat_release();
  g_mci = Registry{};
  g_notice_seen = NoticeSeen{};
}
