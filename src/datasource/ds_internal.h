// Internals the data-source handlers' files share: the task they report
// through, the block geometry helpers and the provider mailbox check. Not a
// contract for other modules (datasource/datasource.h is).
#ifndef ZQ_DATASOURCE_DS_INTERNAL_H_
#define ZQ_DATASOURCE_DS_INTERNAL_H_

#include <stdint.h>
#include <string.h>

#include "convert/convert.h"
#include "datasource/datasource.h"
#include "mci/mci.h"

namespace ds_internal {

extern TaskContext* g_task;

constexpr int BITS_PER_BYTE = 8;
constexpr uint16_t TRANSFER_BIT_BASE = 0x100;
constexpr uint16_t TRANSFER_BYTE = 0x400;
constexpr uint16_t TRANSFER_WORD = 0x600;
constexpr uint16_t TRANSFER_LONG = 0x800;
constexpr uint16_t TRANSFER_DOUBLE = 0xB00;
constexpr uint16_t BLOCK_DATA_CAPACITY = MCI_MESSAGE_BUFFER_SIZE - MCI_HEADER_SIZE;
constexpr uint16_t KIND_MASK = 0x000F;

inline DataSource* as_ds(void* p) {
  return static_cast<DataSource*>(p);
}
inline int16_t record_value(const ChangeRecord& r) {
  return change_record_int16(r);
}
inline int kernel_error() {
  return zq_errno(g_task->task_id) + DS_KERNEL_ERROR_BASE;
}
inline const MciHandle* handle() {
  return mci_handle();
}

inline ChangeRecord record_of(int16_t value) {
  ChangeRecord r;
  memset(&r, 0, sizeof r);
  memcpy(r.value, &value, sizeof value);
  return r;
}

inline uint8_t* message_data(DataSource* ds) {
  return ds->message.data != nullptr ? ds->message.data : ds->default_buffer.data;
}

inline void set_kind(DataSource* ds, uint16_t kind) {
  ds->message.control = static_cast<uint16_t>((ds->message.control & ~KIND_MASK) | kind);
}

inline ConvReporter reporter_for(DataSource* ds) {
  return ConvReporter{g_task, ds->name, nullptr, nullptr};
}

// The block as the conversions see it. `origin` is the entry address at the
// first bit of the data area: bits of a bit-addressed block are numbered from
// there, so the bit within a byte agrees with the byte the element lies in,
// whatever the addressing mode and the data source's start.
inline ConvBlock block_of(const MciBlockHeader& h, uint16_t origin) {
  return ConvBlock{h.flags, h.count, h.start, origin};
}

// Form size of a transfer type: bytes of a single value, -1 when none.
inline int form_size(uint16_t transfer) {
  if (transfer < TRANSFER_WORD) return 1;
  if (transfer < TRANSFER_LONG) return 2;
  if (transfer < TRANSFER_DOUBLE) return 4;
  if (transfer == TRANSFER_DOUBLE) return 8;
  return -1;
}

inline bool is_length_sized(uint16_t dt) {
  return dt == DT_STRING || (dt >= DT_TIM0 && dt <= DT_RAW);
}

// Bytes of data area a block of `count` units takes.
inline uint32_t data_bytes(uint16_t count, unsigned unit) {
  return unit == 0 ? count / BITS_PER_BYTE + 1u : uint32_t{count} * unit;
}

// Byte position of an element at or after `origin`, in the block's units.
// Never taken modulo 16 bits: a far element of a long block lies beyond the
// bytes a message can carry, not back among them.
inline uint32_t byte_position(uint16_t address, uint16_t origin, unsigned unit) {
  uint32_t rel = static_cast<uint16_t>(address - origin);
  return unit == 0 ? rel / BITS_PER_BYTE : rel * unit;
}

// The provider mailbox check shared by block writes and writes on change.
bool provider_mailbox_has_room(DataSource* ds);

}  // namespace ds_internal

#endif  // ZQ_DATASOURCE_DS_INTERNAL_H_
