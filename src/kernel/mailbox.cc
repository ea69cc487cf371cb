// Mailboxes: queues of message descriptors whose data lives in chunks of
// the database's data pool.
#include "kernel/kernel_internal.h"

using namespace zqk;

namespace {

// Indexed directly by tag index, which tag_valid keeps at 1 or more.
MailboxEntry* mailbox_entry(ZqDb* db, uint16_t index) {
  return reinterpret_cast<MailboxEntry*>(db->base + header_of(db)->layout.off_mailboxes) + index;
}

// Each mailbox owns mbx_messages consecutive descriptors from tag index 1 on: index 3 with 8
// messages starts at descriptor 16.
MailboxDesc* mailbox_descs(ZqDb* db, uint16_t index) {
  const Header* h = header_of(db);
  return reinterpret_cast<MailboxDesc*>(db->base + h->layout.off_descs) +
         uint64_t{index - 1u} * h->limits.mbx_messages;
}

uint8_t* chunk_data(ZqDb* db, uint32_t chunk) {
  return db->base + header_of(db)->layout.off_chunks + uint64_t{chunk} * kChunkBytes;
}

// Index of an attached slot (any process) of id, else -1.
int attached_slot_index(ZqDb* db, int id) {
  // Unlike task_slot_index, accepts a slot attached by any process, so reader and sender may be
  // other processes' tasks.
  if (id < 1 || id > ZQ_MAX_TASKS) return -1;
  return slots_of(db)[id - 1].attached ? id - 1 : -1;
}

// ---- Mailbox data pool -------------------------------------------------------------------------

uint32_t chunks_for(uint32_t bytes) {
  // Rounds up: 0 bytes need 0 chunks, 64 need 1, 65 need 2.
  return (bytes + kChunkBytes - 1) / kChunkBytes;
}

void pool_free(ZqDb* db, uint32_t chunk) {
  Header* h = header_of(db);
  uint32_t* next = chunk_next(db);
  uint32_t guard = 0;
  // Pushes each chunk of the chain onto the free list head. Stops at kNoChunk, at any out-of-range
  // link, or after chunk_count steps, so a looping chain cannot spin forever.
  while (chunk < h->layout.chunk_count && guard++ < h->layout.chunk_count) {
    uint32_t following = next[chunk];
    next[chunk] = h->free_head;
    h->free_head = chunk;
    ++h->free_count;
    chunk = following;
  }
}

// Stores bytes in a new chain (caller checked free_count) into *first;
// kNoChunk for 0 bytes. False when the free list ends early, which only a
// task killed in the middle of a pool update leaves behind: the count is then
// set to what the list really holds.
bool pool_store(ZqDb* db, const uint8_t* data, uint32_t bytes, uint32_t* first) {
  Header* h = header_of(db);
  uint32_t* next = chunk_next(db);
  *first = kNoChunk;
  uint32_t prev = kNoChunk;
  // One chunk per 64 bytes from the free list head: 150 bytes take three chunks holding 64, 64 and
  // 22 bytes.
  for (uint32_t done = 0; done < bytes; done += kChunkBytes) {
    uint32_t c = h->free_head;
    // An out-of-range head means the list ended early: it is reset to empty and the chunks already
    // taken go back onto it, so free_count then matches what the list holds.
    if (c >= h->layout.chunk_count) {
      h->free_head = kNoChunk;
      h->free_count = 0;
      pool_free(db, *first);
      *first = kNoChunk;
      return false;
    }
    h->free_head = next[c];
    --h->free_count;
    if (bytes - done >= kChunkBytes) {
      memcpy(chunk_data(db, c), data + done, kChunkBytes);  // a whole chunk: copied inline
    } else {
      memcpy(chunk_data(db, c), data + done, bytes - done);
    }
    // Each new chunk ends the chain until the next one is linked after it.
    next[c] = kNoChunk;
    if (prev == kNoChunk) {
      *first = c;
    } else {
      next[prev] = c;
    }
    prev = c;
  }
  return true;
}

void pool_copy_out(ZqDb* db, uint32_t chunk, uint8_t* out, uint32_t bytes) {
  const Header* h = header_of(db);
  const uint32_t* next = chunk_next(db);
  // Stops at an out-of-range link, leaving the rest of out unwritten.
  for (uint32_t done = 0; done < bytes && chunk < h->layout.chunk_count; done += kChunkBytes) {
    if (bytes - done >= kChunkBytes) {
      memcpy(out + done, chunk_data(db, chunk), kChunkBytes);  // a whole chunk: copied inline
    } else {
      memcpy(out + done, chunk_data(db, chunk), bytes - done);
    }
    chunk = next[chunk];
  }
}

MailboxDesc* desc_at(ZqDb* db, uint16_t mailbox, uint32_t position) {
  const MailboxEntry* m = mailbox_entry(db, mailbox);
  uint32_t slots = header_of(db)->limits.mbx_messages;
  // The queue is a ring over the mailbox's descriptors: with 8 slots, head 6 and position 3, the
  // descriptor is slot 1.
  return mailbox_descs(db, mailbox) + (m->head + position) % slots;
}

// Removes the descriptor at position; later ones move up.
void mailbox_remove(ZqDb* db, uint16_t mailbox, uint32_t position) {
  MailboxEntry* m = mailbox_entry(db, mailbox);
  // Removing the front only advances head; any other position shifts later descriptors one place
  // forward, keeping arrival order.
  if (position == 0) {
    m->head = (m->head + 1) % header_of(db)->limits.mbx_messages;
  } else {
    for (uint32_t j = position; j + 1 < m->count; ++j) {
      *desc_at(db, mailbox, j) = *desc_at(db, mailbox, j + 1);
    }
  }
  --m->count;
  // An emptied queue restarts at slot 0.
  if (m->count == 0) m->head = 0;
}

// Copies header fields only; m's data and capacity stay as the caller set them.
void desc_to_message(const MailboxDesc& d, MbxMessage* m) {
  m->length = d.length;
  m->reserved1 = d.reserved1;
  m->reserved2 = d.reserved2;
  m->control = d.control;
  m->station = d.station;
  m->key = d.key;
  m->sender = d.sender;
}

}  // namespace

// ---- Mailboxes ---------------------------------------------------------------------------------

int zq_count_mbx(int id, TagRef mailbox, int* count) {
  ZqDb* db = current_db();
  int err = enter("zq_count_mbx", db);
  if (err) return fail(db, id, err);
  if (!count) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  // The calling id must be attached by this process.
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  if (!tag_valid(db, mailbox)) return fail(db, id, ZQ_EBADTAG);
  if (mailbox.type != TAG_MAILBOX) return fail(db, id, ZQ_EWRONGTYPE);
  *count = static_cast<int>(mailbox_entry(db, mailbox.index)->count);
  return 0;
}

int zq_peek_mbx(int id, TagRef mailbox, MbxMessage* messages, int first, int maximum, int* number) {
  ZqDb* db = current_db();
  int err = enter("zq_peek_mbx", db);
  if (err) return fail(db, id, err);
  // maximum 0 allows a null messages array and reports 0.
  if (!number || first < 0 || maximum < 0 || (maximum > 0 && !messages)) {
    return fail(db, id, ZQ_EINVAL);
  }
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  if (!tag_valid(db, mailbox)) return fail(db, id, ZQ_EBADTAG);
  if (mailbox.type != TAG_MAILBOX) return fail(db, id, ZQ_EWRONGTYPE);
  const MailboxEntry* m = mailbox_entry(db, mailbox.index);
  int n = 0;
  // A first at or past the count yields 0 messages rather than an error.
  for (uint32_t pos = static_cast<uint32_t>(first); pos < m->count && n < maximum; ++pos, ++n) {
    MbxMessage& out = messages[n];
    // Zeroed first, so fields desc_to_message does not set, such as data and capacity, come back
    // as zero.
    memset(&out, 0, sizeof out);
    desc_to_message(*desc_at(db, mailbox.index, pos), &out);
  }
  *number = n;
  return 0;
}

int zq_peek_mbx_data(int id, TagRef mailbox, int index, uint8_t* buffer, uint32_t capacity,
                     uint32_t* length) {
  ZqDb* db = current_db();
  int err = enter("zq_peek_mbx_data", db);
  if (err) return fail(db, id, err);
  if (!length || (capacity > 0 && !buffer)) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0) return fail(db, id, ZQ_ENOTATTACHED);
  if (!tag_valid(db, mailbox)) return fail(db, id, ZQ_EBADTAG);
  if (mailbox.type != TAG_MAILBOX) return fail(db, id, ZQ_EWRONGTYPE);
  const MailboxEntry* m = mailbox_entry(db, mailbox.index);
  if (index < 0 || static_cast<uint32_t>(index) >= m->count) return fail(db, id, ZQ_ENOMSG);
  const MailboxDesc d = *desc_at(db, mailbox.index, static_cast<uint32_t>(index));
  *length = d.length;
  pool_copy_out(db, d.first_chunk, buffer, d.length < capacity ? d.length : capacity);
  return 0;
}

int zq_read_mbx(int id, int reader, TagRef mailbox, MbxMessage* message, int index) {
  ZqDb* db = current_db();
  int err = enter("zq_read_mbx", db);
  if (err) return fail(db, id, err);
  if (!message) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0 || attached_slot_index(db, reader) < 0) {
    return fail(db, id, ZQ_ENOTATTACHED);
  }
  if (!tag_valid(db, mailbox)) return fail(db, id, ZQ_EBADTAG);
  if (mailbox.type != TAG_MAILBOX) return fail(db, id, ZQ_EWRONGTYPE);
  const MailboxEntry* m = mailbox_entry(db, mailbox.index);
  if (index < 0 || static_cast<uint32_t>(index) >= m->count) return fail(db, id, ZQ_ENOMSG);
  const uint32_t pos = static_cast<uint32_t>(index);
  const MailboxDesc d = *desc_at(db, mailbox.index, pos);
  // A null data pointer discards the bytes while still removing the message.
  if (message->data) {
    // The message stays queued and its size is returned in length, so the caller can retry with a
    // larger buffer.
    if (d.length > message->capacity) {
      message->length = d.length;
      return fail(db, id, ZQ_ETOOBIG);
    }
    pool_copy_out(db, d.first_chunk, message->data, d.length);
  }
  desc_to_message(d, message);
  // Chunks return to the pool and the descriptor leaves the queue only after a successful copy.
  pool_free(db, d.first_chunk);
  mailbox_remove(db, mailbox.index, pos);
  return 0;
}

int zq_write_mbx(int id, int sender, TagRef mailbox, const MbxMessage* message) {
  ZqDb* db = current_db();
  int err = enter("zq_write_mbx", db);
  if (err) return fail(db, id, err);
  if (!message || (message->length > 0 && !message->data)) return fail(db, id, ZQ_EINVAL);
  RegionLock lock(db);
  if (lock.error()) return fail(db, id, lock.error());
  if (task_slot_index(db, id) < 0 || attached_slot_index(db, sender) < 0) {
    return fail(db, id, ZQ_ENOTATTACHED);
  }
  if (!tag_valid(db, mailbox)) return fail(db, id, ZQ_EBADTAG);
  if (mailbox.type != TAG_MAILBOX) return fail(db, id, ZQ_EWRONGTYPE);
  Header* h = header_of(db);
  // Checked before queue room and pool space, so an oversized message fails with ZQ_ETOOBIG even
  // when the mailbox is full.
  if (message->length > h->limits.max_message_bytes) return fail(db, id, ZQ_ETOOBIG);
  MailboxEntry* m = mailbox_entry(db, mailbox.index);
  if (m->count >= h->limits.mbx_messages) return fail(db, id, ZQ_EMBXFULL);
  // Free chunks are counted before any is taken, so pool_store fails only when the free list is
  // shorter than free_count says.
  if (chunks_for(message->length) > h->free_count) return fail(db, id, ZQ_ENOSPACE);
  MailboxDesc d;
  memset(&d, 0, sizeof d);
  if (!pool_store(db, message->data, message->length, &d.first_chunk)) {
    return fail(db, id, ZQ_ENOSPACE);
  }
  d.length = message->length;
  d.control = message->control;
  d.station = message->station;
  d.reserved1 = message->reserved1;
  d.reserved2 = message->reserved2;
  d.key = message->key;
  d.sender = static_cast<uint16_t>(sender);
  // Raising count first makes desc_at's position count-1, that is head+count-1 in the ring, land
  // on the free slot after the tail.
  ++m->count;
  *desc_at(db, mailbox.index, m->count - 1) = d;
  // Flags the mailbox changed for every attached task; the futex wakes of waiting tasks run after
  // the lock's destructor unlocks.
  mark_changed(db, mailbox);
  wake_waiters(db, &lock, &mailbox, 1);
  return 0;
}
