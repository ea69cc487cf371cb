// Data-source handlers: single-tag writes on change.
#include <stdlib.h>
#include <string.h>

#include "convert/convert.h"
#include "datasource/datasource.h"
#include "datasource/ds_internal.h"
#include "diag/report.h"

using namespace ds_internal;

namespace {

// Trace level passed with the DBG_EXCEPT trace that each accepted change emits.
constexpr int TRACE_EXCEPT = 1;

}  // namespace

// ---- Writes on change ---------------------------------------------------------------------

namespace {

// Units one value takes on the data source (0 when not writable on change).
// Strings and raw bytes are sent whole: as many units as their length needs.
int change_unit_count(const ConvEntry& e, unsigned u) {
  // On a bit-addressed data source (unit size 0), every value takes one unit, whatever its type.
  if (u == 0) return 1;
  switch (e.data_type) {
    case DT_BIT:
    case DT_BYTE_LO:
    case DT_BYTE_HI:
    case DT_BYTE:
    case DT_BCD2:
      return 1;
    case DT_WORD:
    case DT_BCD4:
    case DT_SCALE:
    case DT_LOW14:
    case DT_SIGNED_BITS:
    case DT_BCD4B:
      // A 16-bit value takes 2 / u units on one-byte units (u = 1 gives 2) and one unit on
      // anything wider.
      return u < 2 ? static_cast<int>(2 / u) : 1;
    case DT_LONG:
    case DT_FLOAT:
    case DT_EXP_FLOAT:
    case DT_LONG_WS:
    case DT_FLOAT_WS:
    case DT_TIME:
    case DT_FFLOAT:
    case DT_FFLOAT_WS:
      // For example, u = 1 gives 4 units, u = 2 gives 2, and u = 4 or more gives 1.
      return u < 4 ? static_cast<int>(4 / u) : 1;
    case DT_DOUBLE:
      return u < 8 ? static_cast<int>(8 / u) : 1;
    default:
      break;
  }
  // Rounded up to whole units: a length of 5 on 2-byte units takes 3. Types neither listed nor
  // length-sized give 0.
  if (is_length_sized(e.data_type)) return static_cast<int>((e.length + u - 1) / u);
  return 0;
}

// Write mode 1: a value narrower than one unit keeps its own transfer type,
// anything else travels as whole units (also on unusual unit sizes).
uint16_t typed_transfer(uint16_t transfer, unsigned u) {
  switch (u) {
    case 1:
      // For example, on 2-byte units a byte transfer (below TRANSFER_WORD) keeps its type, while a
      // word or wider goes as whole units.
      return transfer < TRANSFER_BYTE ? transfer : MCI_TRANSFER_WHOLE_UNITS;
    case 2:
      return transfer < TRANSFER_WORD ? transfer : MCI_TRANSFER_WHOLE_UNITS;
    case 4:
      return transfer < TRANSFER_LONG ? transfer : MCI_TRANSFER_WHOLE_UNITS;
    case 8:
      return transfer < TRANSFER_DOUBLE ? transfer : MCI_TRANSFER_WHOLE_UNITS;
    default:
      return MCI_TRANSFER_WHOLE_UNITS;
  }
}

}  // namespace

int ds_on_tag_change(void* p, ChangeRecord record) {
  ConvEntry* e = static_cast<ConvEntry*>(p);
  DataSource* ds = e->data_source;
  DsState* st = ds->state;
  // While a query is pending or writes are inhibited, the change is dropped without a message, and
  // 0 is returned.
  if (mci_query_pending(ds) || st->inhibit[DS_OP_WRITE] != 0) return 0;
  if (!provider_mailbox_has_room(ds)) return 0;
  task_trace(g_task, "DBG_EXCEPT", TRACE_EXCEPT, ds->name, e->address);
  if (e->tag_type == TAG_MESSAGE) {
    task_report(g_task, "EX_MSG", STATUS_ERROR);
    return 0;
  }
  unsigned u = ds->unit_size;
  // DT_FIXED and DT_BCD8 are refused only on unit-sized data sources; a bit-addressed one skips
  // this check.
  bool writable = dt_is_valid(e->data_type) && e->data_type != DT_FIXED && e->data_type != DT_BCD8;
  if (u != 0 && !writable) {
    task_report(g_task, "EW_CONV", STATUS_ERROR, ds->name, e->data_type);
    return 0;
  }
  int count = change_unit_count(*e, u);
  // The data the message carries: what the length rule of the kind gives.
  uint32_t bytes = data_bytes(static_cast<uint16_t>(count), u);
  // A value too long for one message is not sent: the write operation is completed with
  // DS_CODE_BLOCK_TOO_BIG instead.
  if (count > UINT16_MAX || bytes > BLOCK_DATA_CAPACITY) {
    task_report(g_task, "IMX_BOUND", STATUS_ERROR, ds->name, u);
    ds_complete(ds, DS_OP_WRITE, DS_CODE_BLOCK_TOO_BIG);
    return 0;
  }
  mci_prepare_request(ds, nullptr);
  set_kind(ds, MCI_KIND_WRITE);
  // The header is read from the default buffer, edited below, and only written back just before
  // sending.
  uint8_t* buffer = ds->default_buffer.data;
  MciBlockHeader h;
  mci_header_read(buffer, &h);
  // In absolute addressing the entry's address goes out as is; otherwise it is an offset from the
  // data source's start, summed in 16 bits.
  h.start = st->addressing_mode == DS_ADDRESSING_ABSOLUTE
                ? e->address
                : static_cast<uint16_t>(ds->start + e->address);
  h.count = static_cast<uint16_t>(count);
  uint8_t* data = buffer + MCI_HEADER_SIZE;
  // Zeroed first so that bits and bytes the conversion does not set go out as zero.
  memset(data, 0, bytes);
  bool untyped = false;
  if (st->flags & DS_FLAG_WRITE_MODE1) {
    h.flags &= static_cast<uint16_t>(~MCI_FLAG_UNTYPED);
    h.transfer_type = typed_transfer(e->transfer_type, u);
  } else {
    h.flags |= MCI_FLAG_UNTYPED;
    h.transfer_type = e->transfer_type;
    untyped = true;
  }
  // A bit's transfer type is lowered by one when the header marks the provider as one-based.
  if (u != 0 && e->data_type == DT_BIT) {
    h.transfer_type =
        static_cast<uint16_t>(h.transfer_type - ((h.flags & MCI_FLAG_ONE_BASED) ? 1 : 0));
  }
  if (h.transfer_type == MCI_TRANSFER_WHOLE_UNITS || untyped) {
    convert_to_block(data, BLOCK_DATA_CAPACITY, record.value, *e, block_of(h, e->address),
                     reporter_for(ds));
  } else {
    // The typed form goes without the byte-swap flag, both in the header sent and in the block the
    // conversion sees. A failed conversion is reported and nothing is sent.
    h.flags &= static_cast<uint16_t>(~MCI_FLAG_BYTE_SWAP);
    if (convert_to_typed(data, BLOCK_DATA_CAPACITY, record.value, *e, block_of(h, e->address),
                         nullptr) != 0) {
      task_report(g_task, "EX_CONVERT", STATUS_ERROR, ds->name, e->address);
      return 0;
    }
  }
  mci_header_write(buffer, h);
  // The send's result is also the handler's return value; a nonzero one is reported first.
  int r = mci_send(handle(), ds);
  if (r != 0) task_report(g_task, "IMX_SEND", STATUS_ERROR, ds->name, r);
  return r;
}
