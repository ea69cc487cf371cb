// Data-source handlers: reads, block writes, answers, completion, inhibit and
// sync handshakes and provider state. Blocks into tags and the entries'
// adaptation are in ds_block.cc, writes on change in ds_write_on_change.cc.
#include "datasource/datasource.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "convert/convert.h"
#include "datasource/ds_internal.h"
#include "diag/report.h"
#include "mci/mci_stats.h"
#include "runtime/triggers.h"

namespace ds_internal {

TaskContext* g_task = nullptr;

// The provider mailbox check shared by block writes and writes on change.
bool provider_mailbox_has_room(DataSource* ds) {
  DsState* st = ds->state;
  int count = 0;
  if (zq_count_mbx(g_task->task_id, ds->destination, &count) != 0) {
    int code = kernel_error();
    task_report(g_task, "ZQ_COUNT_MBX", STATUS_ERROR, ds->name, code);
    ds_complete(ds, DS_OP_WRITE, code);
    return false;
  }
  if (count >= st->max_messages) {
    task_report(g_task, "MAX_MSG", STATUS_ERROR, st->max_messages, ds->name);
    ds_complete(ds, DS_OP_WRITE, DS_CODE_MAILBOX_FULL);
    return false;
  }
  return true;
}

}  // namespace ds_internal

using namespace ds_internal;

namespace {

uint64_t (*g_clock)(void) = nullptr;

constexpr int TRACE_BLOCK = 1;  // trace levels
constexpr int TRACE_QUERY = 1;
constexpr int TRACE_ANSWER = 2;
constexpr int TRACE_STATE = 1;
constexpr uint16_t ERROR_CODE_MISSING = 0xFFFF;  // error reply too short to carry a code

// Provider state values that ask for a new query.
constexpr int32_t STATE_READY_A = 0x111;
constexpr int32_t STATE_READY_B = 0x211;
constexpr int32_t STATE_RESTART = 0x312;
constexpr int32_t STATE_ONLINE_A = 0x311;
constexpr int32_t STATE_ONLINE_B = 0x321;

const char* const COMPLETE_NAMES[DS_OP_COUNT] = {"read ready", "write ready", "rcv ready"};
const char* const ERROR_NAMES[DS_OP_COUNT] = {"READ", "WRITE", "RCV"};

constexpr uint64_t MS_PER_SECOND = 1000;
constexpr uint64_t NS_PER_MS = 1000000;

uint64_t now_ms() {
  if (g_clock != nullptr) return g_clock();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * MS_PER_SECOND + uint64_t(ts.tv_nsec) / NS_PER_MS;
}

// Read cycle bookkeeping. Requests carry no sequence number, so a continuous
// data source counts its reads under way: an answer carries the cycle on only
// when no other read is still under way, so that the requests a re-query, a
// deferred read or an inhibit release adds beside a running cycle die out as
// their answers come in. On the own station a request is a force-write of the
// data-source tag, and force-writes the provider has not taken yet coalesce:
// there at most one read counts as under way.
void read_requested(DataSource* ds) {
  DsState* st = ds->state;
  bool coalesced = mci_reads_by_tag(ds) && st->reads_outstanding > 0;
  if (!coalesced && st->reads_outstanding < UINT16_MAX) ++st->reads_outstanding;
  st->read_activity_ms = now_ms();
}

void read_answered(DsState* st) {
  if (st->reads_outstanding > 0) --st->reads_outstanding;
  st->read_activity_ms = now_ms();
}

void continue_reading(DataSource* ds);

// An answer that never comes (lost by the provider, or keyed to nothing here)
// would keep its read counted for good. A read nothing was heard of for
// DS_READ_LOST_MS is taken as lost; reads whose answers the read handshake
// holds back are not.
void give_up_lost_reads(DsState* st) {
  if (st->reads_outstanding == 0 || st->sync[DS_OP_READ] != 0) return;
  if (now_ms() - st->read_activity_ms >= DS_READ_LOST_MS) st->reads_outstanding = 0;
}

}  // namespace

void ds_set_task(TaskContext* ctx) {
  g_task = ctx;
}

void ds_set_clock(uint64_t (*clock)(void)) {
  g_clock = clock;
}

// ---- Triggers ------------------------------------------------------------------

int ds_on_read_trigger(void* p, ChangeRecord record) {
  DataSource* ds = as_ds(p);
  DsState* st = ds->state;
  if (record_value(record) == 0 || st->inhibit[DS_OP_READ] != 0) return 0;
  if (mci_query_pending(ds)) {
    st->flags |= DS_FLAG_READ_DEFERRED;
    return 0;
  }
  task_trace(g_task, "DBG_BLOCK_R", TRACE_BLOCK, ds->name);
  int r = mci_request_read(handle(), ds);
  if (r != 0) {
    task_report(g_task, "IMX_DS_TRIGGER", STATUS_ERROR, ds->name, r + DS_KERNEL_ERROR_BASE);
  } else {
    read_requested(ds);
  }
  return 0;
}

namespace {

void continue_reading(DataSource* ds) {
  if (ds->state->continuous_read && ds->state->reads_outstanding == 0) {
    ds_on_read_trigger(ds, record_of(1));
  }
}

}  // namespace

namespace {

// Message slots must name the entries' texts before the kernel reads into them.
void prepare_message_slots(DsState* st) {
  for (uint32_t i = 0; i < st->entry_count; ++i) {
    if (st->types[i] != TAG_MESSAGE) continue;
    const ConvEntry& e = st->entries[i];
    MessageValue slot = {e.text, static_cast<uint16_t>(e.text_size + 1), 0};
    memcpy(st->values + st->value_offsets[i], &slot, sizeof slot);
  }
}

// Encodes every entry into the block write's data area.
void encode_entries(DataSource* ds, const MciBlockHeader& h, uint8_t* data, uint32_t size) {
  DsState* st = ds->state;
  ConvBlock block = block_of(h, st->lowest_offset);
  ConvReporter rep = reporter_for(ds);
  unsigned unit = mci_header_unit_size(h);
  for (uint32_t i = 0; i < st->entry_count; ++i) {
    const ConvEntry& e = st->entries[i];
    uint32_t pos = byte_position(e.address, st->lowest_offset, unit);
    if (pos >= size) continue;
    convert_to_block(data + pos, size - pos, st->values + st->value_offsets[i], e, block, rep);
  }
}

}  // namespace

int ds_on_block_write(void* p, ChangeRecord record) {
  DataSource* ds = as_ds(p);
  DsState* st = ds->state;
  if (record_value(record) == 0 || st->inhibit[DS_OP_WRITE] != 0) return 0;
  if (mci_query_pending(ds)) {
    st->flags |= DS_FLAG_BW_DEFERRED;
    return 0;
  }
  if (!provider_mailbox_has_room(ds)) return 0;
  task_trace(g_task, "DBG_BLOCK_W", TRACE_BLOCK, ds->name);
  prepare_message_slots(st);
  if (st->entry_count > 0 && zq_read(g_task->task_id, st->tags, st->entry_count, st->values) != 0) {
    int code = kernel_error();
    task_report(g_task, "ZQ_READ", STATUS_ERROR, "'block write'", ds->name, code);
    ds_complete(ds, DS_OP_WRITE, code);
    return 0;
  }
  mci_prepare_request(ds, nullptr);
  set_kind(ds, MCI_KIND_WRITE);
  uint8_t* buffer = ds->default_buffer.data;
  MciBlockHeader h;
  mci_header_read(buffer, &h);
  h.flags &= static_cast<uint16_t>(~MCI_FLAG_UNTYPED);
  h.transfer_type = MCI_TRANSFER_WHOLE_UNITS;
  h.start = st->addressing_mode == DS_ADDRESSING_ABSOLUTE
                ? st->lowest_offset
                : static_cast<uint16_t>(st->lowest_offset + ds->start);
  h.count = st->offset_span;
  unsigned unit = mci_header_unit_size(h);
  // A span that does not fit the shared buffer is refused, never written past
  // it; a span that fills it exactly is sent (the spare cleared byte is dropped).
  uint32_t size = data_bytes(h.count, unit);
  if (size > BLOCK_DATA_CAPACITY) {
    task_report(g_task, "IMX_BOUND", STATUS_ERROR, ds->name, unit);
    ds_complete(ds, DS_OP_WRITE, DS_CODE_BLOCK_TOO_BIG);
    return 0;
  }
  mci_header_write(buffer, h);
  uint8_t* data = buffer + MCI_HEADER_SIZE;
  uint32_t cleared = unit == 0 ? size : size + 1;
  memset(data, 0, cleared < BLOCK_DATA_CAPACITY ? cleared : BLOCK_DATA_CAPACITY);
  encode_entries(ds, h, data, size);
  int r = mci_send(handle(), ds);
  if (r != 0) task_report(g_task, "IMX_SEND", STATUS_ERROR, ds->name, r);
  return 0;
}

// ---- Inhibit and sync handshakes ---------------------------------------------------

int ds_on_read_inhibit(void* p, ChangeRecord record) {
  DataSource* ds = as_ds(p);
  DsState* st = ds->state;
  if (record_value(record) != 0) {
    st->inhibit[DS_OP_READ] = 1;
    return 0;
  }
  bool was_set = st->inhibit[DS_OP_READ] != 0;
  st->inhibit[DS_OP_READ] = 0;
  // Restart a paused continuous read. A read still under way carries the
  // cycle on by its answer; one taken as lost no longer counts. While the
  // query is pending its reply starts the read.
  if (was_set && st->continuous_read && !mci_query_pending(ds)) {
    give_up_lost_reads(st);
    continue_reading(ds);
  }
  return 0;
}

int ds_on_write_inhibit(void* p, ChangeRecord record) {
  as_ds(p)->state->inhibit[DS_OP_WRITE] = record_value(record) != 0 ? 1 : 0;
  return 0;
}

int ds_on_receive_inhibit(void* p, ChangeRecord record) {
  as_ds(p)->state->inhibit[DS_OP_RECEIVE] = record_value(record) != 0 ? 1 : 0;
  return 0;
}

namespace {

// A sync tag back at 0 releases the held answers: the next mailbox run looks
// at the whole mailbox again. The own mailbox is marked changed so that run
// happens even when no new answer arrives (a paused continuous read sends
// nothing more until its held answer is processed).
int on_sync(DataSource* ds, int op, ChangeRecord record) {
  DsState* st = ds->state;
  if (record_value(record) != 0) {
    st->sync[op] = 1;
    return 0;
  }
  st->sync[op] = 0;
  mci_reset_pending();
  const MciHandle* h = handle();
  if (h != nullptr) zq_set_chg(g_task->task_id, &h->own_mailbox, 1);
  return 0;
}

}  // namespace

int ds_on_read_sync(void* p, ChangeRecord r) {
  return on_sync(as_ds(p), DS_OP_READ, r);
}
int ds_on_write_sync(void* p, ChangeRecord r) {
  return on_sync(as_ds(p), DS_OP_WRITE, r);
}
int ds_on_receive_sync(void* p, ChangeRecord r) {
  return on_sync(as_ds(p), DS_OP_RECEIVE, r);
}

int ds_on_state(void* p, ChangeRecord record) {
  DataSource* ds = as_ds(p);
  DsState* st = ds->state;
  int32_t value = record_value(record);
  int32_t last = st->last_state;
  if (value == last) return 0;
  bool query = value == STATE_READY_A || value == STATE_READY_B || value == STATE_RESTART ||
               (value == STATE_ONLINE_A && last != STATE_ONLINE_B) ||
               (value == STATE_ONLINE_B && last != STATE_ONLINE_A);
  int result = query ? mci_query(ds) : 0;
  task_trace(g_task, "DBG_VRNSTAT", TRACE_STATE, value, last, query ? 1 : 0);
  st->last_state = value;
  return result;
}

// ---- Completion ---------------------------------------------------------------------

void ds_signal_sync(DataSource* ds, int op) {
  TagRef tag = ds->state->sync_tags[op];
  uint16_t type = tag_type_of(tag);
  if (type != TAG_DIGITAL && type != TAG_ANALOG) return;
  int16_t value = static_cast<int16_t>(op + 1);
  if (zq_write(g_task->task_id, &tag, 1, &value) != 0) {
    task_report(g_task, "ZQ_WRITE", STATUS_ERROR, "'sync'", ds->name, kernel_error());
  }
  dispatch_tag_now(g_task, tag);
}

void ds_complete(DataSource* ds, int op, int code) {
  DsState* st = ds->state;
  if (tag_type_of(st->status_tag) == TAG_ANALOG) {
    int16_t value = static_cast<int16_t>(code);
    if (zq_write(g_task->task_id, &st->status_tag, 1, &value) != 0) {
      task_report(g_task, "ZQ_WRITE", STATUS_ERROR, "'status'", ds->name, kernel_error());
    }
  }
  ds_signal_sync(ds, op);
  TagRef complete = st->complete_tags[op];
  if (tag_type_of(complete) == TAG_DIGITAL) {
    int16_t one = 1;
    if (zq_f_write(g_task->task_id, &complete, 1, &one) != 0) {
      task_report(g_task, "ZQ_F_WRITE", STATUS_ERROR, COMPLETE_NAMES[op], ds->name, kernel_error());
    }
  }
}

namespace {

void trace_geometry(const char* key, int level, DataSource* ds) {
  if (task_trace_off(g_task, level)) return;
  MciBlockHeader h;
  mci_header_read(message_data(ds), &h);
  task_trace(g_task, key, level, ds->name, mci_header_unit_size(h),
             (h.flags & MCI_FLAG_BYTE_SWAP) ? 1 : 0, (h.flags & MCI_FLAG_LOW_BIT_FIRST) ? 1 : 0,
             h.start, h.count);
}

uint16_t error_code(DataSource* ds) {
  if (ds->message.length < MCI_HEADER_SIZE + 2) return ERROR_CODE_MISSING;
  return mci_get16(message_data(ds) + MCI_HEADER_SIZE);
}

bool held(const DsState* st, uint16_t kind) {
  switch (kind) {
    case MCI_KIND_READ_DATA:
    case MCI_KIND_READ_ERROR:
      return st->sync[DS_OP_READ] != 0;
    case MCI_KIND_WRITE_ACK:
    case MCI_KIND_WRITE_ERROR:
      return st->sync[DS_OP_WRITE] != 0;
    case MCI_KIND_UNSOLICITED:
    case MCI_KIND_RECEIVE_ERROR:
      return st->sync[DS_OP_RECEIVE] != 0;
    default:
      return false;
  }
}

void on_query_reply(DataSource* ds) {
  DsState* st = ds->state;
  trace_geometry("DBG_QUERY", TRACE_QUERY, ds);
  ds_adapt_entries(ds);
  give_up_lost_reads(st);
  if (st->continuous_read) ds_on_read_trigger(ds, record_of(1));
  if (st->flags & DS_FLAG_READ_DEFERRED) {
    st->flags &= static_cast<uint8_t>(~DS_FLAG_READ_DEFERRED);
    ds_on_read_trigger(ds, record_of(1));
  }
  if (st->flags & DS_FLAG_BW_DEFERRED) {
    st->flags &= static_cast<uint8_t>(~DS_FLAG_BW_DEFERRED);
    ds_on_block_write(ds, record_of(1));
  }
}

void on_error_reply(DataSource* ds, int op) {
  uint16_t code = error_code(ds);
  task_report(g_task, "IMX_ERROR", STATUS_RUNNING, ERROR_NAMES[op], ds->name, code);
  ds_complete(ds, op, code);
  if (op == DS_OP_READ) continue_reading(ds);
}

}  // namespace

void ds_report_mci_notice(int notice, const MbxMessage& m, int code) {
  if (g_task == nullptr) return;
  if (notice == MCI_NOTICE_STRAY) {
    task_report(g_task, "IMX_STRAY", STATUS_ERROR, mci_kind(m), m.key.type, m.key.index, m.sender);
  } else if (notice == MCI_NOTICE_UNREFUSED) {
    task_report(g_task, "IMX_REFUSE", STATUS_ERROR, mci_kind(m), m.sender, code);
  }
}

int ds_on_message(DataSource* ds) {
  DsState* st = ds->state;
  uint16_t kind = mci_kind(ds->message);
  if (held(st, kind)) {
    mci_stat_count(ds, DS_STAT_HELD);
    return 0;
  }
  bool read_answer = kind == MCI_KIND_READ_DATA || kind == MCI_KIND_READ_ERROR;
  int rc = mci_receive(handle(), ds);
  if (rc != 0) {
    mci_stat_count(ds, DS_STAT_DROP_REFUSED);
    task_report(g_task, "IMX_RECV", STATUS_ERROR, ds->name, kernel_error());
    // An answer too large to take out has been dropped: its read is answered
    // all the same, and the cycle goes on as after a read error.
    if (read_answer && rc == ZQ_ETOOBIG) {
      read_answered(st);
      continue_reading(ds);
    }
    return 0;
  }
  if (read_answer) read_answered(st);
  mci_stat_answer(ds, kind, ds->message.length, (kind & MCI_KIND_ERROR) ? error_code(ds) : 0);
  switch (kind) {
    case MCI_KIND_QUERY_REPLY:
      on_query_reply(ds);
      break;
    case MCI_KIND_READ_DATA:
      if ((st->flags & DS_FLAG_READ) == 0 || mci_query_pending(ds)) {
        mci_stat_count(ds, DS_STAT_DROP_DISABLED);
        break;
      }
      trace_geometry("DBG_READ", TRACE_ANSWER, ds);
      ds_apply_and_complete(ds, DS_OP_READ);
      continue_reading(ds);
      break;
    case MCI_KIND_WRITE_ACK:
      task_trace(g_task, "DBG_WRITE", TRACE_ANSWER, ds->name);
      ds_complete(ds, DS_OP_WRITE, 0);
      break;
    case MCI_KIND_UNSOLICITED:
      if (st->inhibit[DS_OP_RECEIVE] != 0) {
        mci_stat_count(ds, DS_STAT_DROP_INHIBITED);
        break;
      }
      if ((st->flags & DS_FLAG_UNSOLICITED) == 0 || mci_query_pending(ds)) {
        mci_stat_count(ds, DS_STAT_DROP_DISABLED);
        break;
      }
      trace_geometry("DBG_RECV", TRACE_ANSWER, ds);
      ds_apply_and_complete(ds, DS_OP_RECEIVE);
      break;
    case MCI_KIND_READ_ERROR:
      on_error_reply(ds, DS_OP_READ);
      break;
    case MCI_KIND_WRITE_ERROR:
      on_error_reply(ds, DS_OP_WRITE);
      break;
    case MCI_KIND_RECEIVE_ERROR:
      on_error_reply(ds, DS_OP_RECEIVE);
      break;
    default:
      mci_stat_count(ds, DS_STAT_DROP_UNKNOWN);
      task_report(g_task, "IMX_MSG", STATUS_ERROR, ds->name, kind);
      break;
  }
  return 0;
}
