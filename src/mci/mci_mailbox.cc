// MCI data-source layer: answers in the own mailbox (taking them out,
// refusals, matching, query replies) and the own-mailbox handler.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "files/object_table.h"
#include "mci/mci.h"
#include "mci/mci_internal.h"
#include "runtime/task_stats.h"

using namespace mci_internal;

namespace {

constexpr int kOneMessage = 1;
constexpr uint16_t kErrorReplySize = 12;  // header + 16-bit code + 2 zero bytes
constexpr uint16_t kErrorCodeCount = 2;   // `count` and `unit_size` of a refusal
constexpr uint16_t kErrorCodeUnit = 2;
// Bytes a short received message gets zeroed up to, so that neither the
// header nor an error code of the previous message shows through.
constexpr uint16_t kReceiveCleanBytes = MCI_HEADER_SIZE + 2;

MciNotice g_notice = nullptr;
void (*g_idle_pause)(int) = nullptr;

void sleep_milliseconds(int ms) {
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Header words that arrive byte-swapped (control bit 6) are put right when
// the header is of format 3 or later. The format nibble is read in the byte
// order the sender declares, the only order in which it means anything.
void unswap_header(MbxMessage* m) {
  if (m->length < MCI_HEADER_SIZE || (m->control & MCI_CTRL_SWAPPED) == 0) return;
  const uint16_t raw = mci_get16(m->data + MCI_HDR_FLAGS);
  const uint16_t flags = static_cast<uint16_t>((raw >> 8) | (raw << 8));
  if ((flags & MCI_FLAG_FORMAT_MASK) < MCI_FLAG_FORMAT) return;
  for (uint16_t off = 0; off < MCI_HEADER_SIZE; off += 2) {
    const uint8_t b = m->data[off];
    m->data[off] = m->data[off + 1];
    m->data[off + 1] = b;
  }
}

void notify(int notice, const MbxMessage& m, uint32_t who, int code) {
  const NoticeSeen seen = {notice, mci_kind(m), who};
  if (g_notice_seen.notice == seen.notice && g_notice_seen.kind == seen.kind &&
      g_notice_seen.who == seen.who) {
    return;
  }
  g_notice_seen = seen;
  if (g_notice != nullptr) g_notice(notice, m, code);
}

uint32_t key_word(TagRef key) {
  return uint32_t{key.type} << 16 | key.index;
}

// Frees the temporary buffer of the work record and clears its descriptor.
int drop_work_buffer(DataSource* work, uint8_t* buffer, int result) {
  free(buffer);
  clear_buffer(&work->message);
  return result;
}

// Refuses a request another task put into the own mailbox: it is taken out
// without its data (the refusal needs only its kind and key; the work record
// has no buffer to receive a query's name into) and answered with 59 at the
// work record's destination. Neither the request nor the kernel names the
// requester's mailbox (the descriptor carries only its task id and station),
// so that destination is unset and the kernel refuses it: the refusal is
// never delivered to a task that did not send the request, least of all to
// the provider of a data source the key happens to name. What could not be
// sent is told, and the run goes on, so that a foreign request cannot hold
// back the answers behind it.
int refuse_request(const MciHandle* h, DataSource* work) {
  const int rc = mci_discard(h, work);
  if (rc != MCI_OK) return rc;
  task_stat_add(TASK_STAT_REFUSED, 1);
  const MbxMessage request = work->message;
  const int sent = mci_error_reply(h, work, MCI_EREFUSED);
  if (sent != MCI_OK) notify(MCI_NOTICE_UNREFUSED, request, request.sender, sent);
  return MCI_OK;
}

// Hands an answer to its data source's message handler. `*result` receives
// the handler's result; the return value is a failure that ends the run.
int deliver_answer(const MciHandle* h, DataSource* work, int32_t idx, int* result) {
  DataSource* ds = mci_match_source(&work->message);
  if (ds == nullptr) {
    const int rc = mci_discard(h, work);
    if (rc == MCI_OK) task_stat_add(TASK_STAT_UNMATCHED, 1);
    return rc != MCI_OK ? rc : MCI_ENOSOURCE;
  }
  // Slot 0 (the own mailbox key) has no handler: left there, the answer would
  // stay counted as pending for good, and enough of them fill the mailbox.
  if (ds->handler == nullptr) {
    const MbxMessage stray = work->message;
    const int rc = mci_discard(h, work);
    if (rc == MCI_OK) task_stat_add(TASK_STAT_UNMATCHED, 1);
    if (rc == MCI_OK) notify(MCI_NOTICE_STRAY, stray, key_word(stray.key), MCI_OK);
    return rc;
  }
  const MbxMessage kept = work->message;
  *work = *ds;
  work->receive_state = MCI_RECEIVE_IN_MAILBOX;
  work->message = kept;
  if (ds->message.data == nullptr) {
    ds->message.data = ds->default_buffer.data;
    ds->message.capacity = ds->default_buffer.capacity;
  }
  work->mailbox_index = idx;
  if (ds->handler != nullptr) *result = ds->handler(work);
  return MCI_OK;
}

}  // namespace

// ---- Answers --------------------------------------------------------------------------

int mci_count(const MciHandle* handle, int* count) {
  if (zq_count_mbx(handle->task_id, handle->own_mailbox, count) != 0) return kernel_error(handle);
  return MCI_OK;
}

int mci_receive(const MciHandle* handle, DataSource* ds) {
  if (ds->receive_state == MCI_RECEIVE_TAKEN) return MCI_OK;
  if (ds->mailbox_index >= g_mci.pending) return MCI_EPENDING;
  MbxMessage* m = &ds->message;
  if (m->data == nullptr || m->capacity == 0) {
    if (ds->default_buffer.data == nullptr || ds->default_buffer.capacity == 0) {
      return MCI_ENOBUFFER;
    }
    m->data = ds->default_buffer.data;
    m->capacity = ds->default_buffer.capacity;
  }
  if (zq_read_mbx(handle->task_id, handle->task_id, handle->own_mailbox, m, ds->mailbox_index) !=
      0) {
    const int e = kernel_error(handle);
    m->length = 0;  // nothing of the message is in the buffer
    if (e != ZQ_ETOOBIG) return e;
    // A message that cannot fit its buffer can never be received: it is
    // dropped, so that it does not block the mailbox, and refused.
    MbxMessage drop = *m;
    clear_buffer(&drop);
    if (zq_read_mbx(handle->task_id, handle->task_id, handle->own_mailbox, &drop,
                    ds->mailbox_index) != 0) {
      return kernel_error(handle);
    }
    --g_mci.pending;
    return e;
  }
  --g_mci.pending;
  if (m->length < kReceiveCleanBytes) {
    const uint16_t end = m->capacity < kReceiveCleanBytes ? m->capacity : kReceiveCleanBytes;
    if (end > m->length) memset(m->data + m->length, 0, end - m->length);
  }
  unswap_header(m);
  return MCI_OK;
}

int mci_discard(const MciHandle* handle, DataSource* ds) {
  if (ds->receive_state == MCI_RECEIVE_TAKEN) return MCI_OK;
  if (ds->mailbox_index >= g_mci.pending) return MCI_EPENDING;
  clear_buffer(&ds->message);
  if (zq_read_mbx(handle->task_id, handle->task_id, handle->own_mailbox, &ds->message,
                  ds->mailbox_index) != 0) {
    return kernel_error(handle);
  }
  --g_mci.pending;
  return MCI_OK;
}

int mci_peek(const MciHandle* handle, DataSource* ds) {
  int number = 0;
  if (zq_peek_mbx(handle->task_id, handle->own_mailbox, &ds->message, ds->mailbox_index,
                  kOneMessage, &number) != 0) {
    return kernel_error(handle);
  }
  return number < kOneMessage ? MCI_ENOMSG : MCI_OK;
}

int mci_error_reply(const MciHandle* handle, DataSource* ds, uint16_t code) {
  uint8_t* buffer = static_cast<uint8_t*>(mci_alloc_zeroed(kErrorReplySize));
  if (buffer == nullptr) return MCI_ENOMEM;
  MbxMessage* m = &ds->message;
  m->data = buffer;
  m->capacity = kErrorReplySize;
  const MciBlockHeader h = {static_cast<uint16_t>(kErrorCodeUnit << MCI_FLAG_UNIT_SHIFT),
                            kErrorCodeCount, 0, 0};
  mci_header_write(buffer, h);
  mci_put16(buffer + MCI_HEADER_SIZE, code);
  int rc = MCI_OK;
  const uint16_t kind = mci_kind(*m);
  if (is_request(kind)) {
    set_kind(m, static_cast<uint16_t>(kind + MCI_KIND_QUERY_ERROR));
    rc = mci_send(handle, ds);
  }
  clear_buffer(m);
  free(buffer);
  return rc;
}

DataSource* mci_match_source(MbxMessage* message) {
  if (mci_sender_station(*message) == g_mci.handle.station) {
    for (int32_t i = 0; i < g_mci.count; ++i) {
      if (tag_ref_equal(g_mci.slots[i].local_key, message->key)) return g_mci.slots[i].source;
    }
    return nullptr;
  }
  // A data source whose provider is not known yet has no remote key: an
  // answer keyed (0xFFFF, 0xFFFF) from another station matches nothing.
  if (tag_ref_equal(message->key, MCI_NO_KEY)) return nullptr;
  for (int32_t i = 0; i < g_mci.count; ++i) {
    if (tag_ref_equal(g_mci.slots[i].remote_key, message->key)) {
      message->key = g_mci.slots[i].local_key;
      return g_mci.slots[i].source;
    }
  }
  return nullptr;
}

int mci_accept_query_reply(const MciHandle* handle, DataSource* work) {
  // Room for the whole reply, at least a header, and a NUL after the name.
  const uint32_t wanted =
      work->message.length < MCI_HEADER_SIZE ? MCI_HEADER_SIZE : work->message.length;
  if (wanted + 1 > UINT16_MAX) {
    const int rc = mci_discard(handle, work);
    return rc != MCI_OK ? rc : ZQ_ETOOBIG;
  }
  const uint16_t size = static_cast<uint16_t>(wanted + 1);
  uint8_t* buffer = static_cast<uint8_t*>(mci_alloc_zeroed(size));
  if (buffer == nullptr) return MCI_ENOMEM;
  work->message.data = buffer;
  work->message.capacity = size;
  work->message.length = 0;
  const int rc = mci_receive(handle, work);
  if (rc != MCI_OK) return drop_work_buffer(work, buffer, rc);

  TagRef remembered_key = work->message.key;
  uint8_t remembered_station = mci_sender_station(work->message);
  if (remembered_station != handle->station) {
    TagRef found = {};
    if (resolve_object_tag(reinterpret_cast<const char*>(buffer + MCI_HEADER_SIZE), &found) != 0) {
      task_stat_add(TASK_STAT_UNMATCHED, 1);
      return drop_work_buffer(work, buffer, MCI_ENAME);
    }
    work->message.key = found;
    set_sender_station(&work->message, handle->station);
  }
  DataSource* ds = mci_match_source(&work->message);
  if (ds == nullptr) {
    task_stat_add(TASK_STAT_UNMATCHED, 1);
    return drop_work_buffer(work, buffer, MCI_ENOSOURCE);
  }
  MciSlot* slot = slot_of(ds);
  slot->remote_station = remembered_station;
  slot->remote_key = remembered_key;

  MciBlockHeader h;
  mci_header_read(buffer, &h);
  take_geometry(ds, h);
  ds->message = work->message;
  ds->message.data = ds->default_buffer.data;
  ds->message.capacity = ds->default_buffer.capacity;
  ds->message.length = ds->default_buffer.length;
  if (ds->default_buffer.data != nullptr && ds->default_buffer.capacity >= MCI_HEADER_SIZE) {
    memcpy(ds->default_buffer.data, buffer, MCI_HEADER_SIZE);
  }
  ds->receive_state = MCI_RECEIVE_TAKEN;
  if (ds->handler != nullptr) ds->handler(ds);
  return drop_work_buffer(work, buffer, MCI_OK);
}

// ---- The mailbox handler ----------------------------------------------------------------

int mci_on_mailbox(void* /*user_data*/, ChangeRecord /*record*/) {
  const MciHandle* h = &g_mci.handle;
  int result = MCI_OK;
  int n = 0;
  const int rc = mci_count(h, &n);
  if (rc != MCI_OK) return rc;
  if (n <= g_mci.pending) {
    if (g_idle_pause != nullptr) {
      g_idle_pause(MCI_IDLE_PAUSE_MS);
    } else {
      sleep_milliseconds(MCI_IDLE_PAUSE_MS);
    }
  }
  int32_t idx = g_mci.pending;
  const int32_t repetitions = n - idx;
  int bad = MCI_OK;  // a message that could never be processed: the run's result
  for (int32_t r = 0; r < repetitions; ++r) {
    // A fresh work record for every message: a refusal must never go to the
    // provider of the answer handled just before.
    DataSource work = {};
    const int32_t old = g_mci.pending;
    g_mci.pending = old + 1;
    work.mailbox_index = idx;
    if (mci_peek(h, &work) != MCI_OK) {
      const int d = mci_discard(h, &work);
      if (d != MCI_OK) return d;
      continue;
    }
    const uint16_t kind = mci_kind(work.message);
    int step = MCI_OK;
    switch (kind) {
      case MCI_KIND_QUERY:
      case MCI_KIND_READ:
      case MCI_KIND_WRITE:
        step = refuse_request(h, &work);
        break;
      case MCI_KIND_QUERY_REPLY:
        step = mci_accept_query_reply(h, &work);
        break;
      case 8:
      case 10:
      case 12:
      case 14:
        step = mci_discard(h, &work);
        if (step == MCI_OK) step = MCI_EKIND;
        break;
      default:
        step = deliver_answer(h, &work, idx, &result);
        break;
    }
    // Taken out and not processable: the rest of the mailbox goes on, so that
    // the answers behind it do not wait for the next mailbox change.
    if (step == MCI_EKIND || step == MCI_ENOSOURCE || step == MCI_ENAME) {
      bad = step;
      step = MCI_OK;
    }
    if (step != MCI_OK) return step;
    if (g_mci.pending != old) idx = g_mci.pending;
  }
  return bad != MCI_OK ? bad : result;
}

// ---- Testing --------------------------------------------------------------------------

void mci_set_notice(MciNotice notice) {
  g_notice = notice;
}

void mci_set_idle_pause(void (*pause)(int milliseconds)) {
  g_idle_pause = pause;
}
