// Device bytes to tag values: numbers, bits, strings, times and raw bytes.
#include "convert/convert.h"
#include "convert/convert_internal.h"

using namespace conv_internal;  // NOLINT: the shared helpers of this folder

namespace {

// Decodes a fixed-size numeric element (size already checked).
void decode_number(void* slot, const uint8_t* p, const ConvEntry& e, uint16_t flags) {
  // Called only after the caller has checked number_bytes against the available bytes. Each case
  // reads through a codec that honours the flags' byte order and stores the value in its natural
  // representation; store_* converts it to the target tag type.
  switch (e.data_type) {
    case DT_BYTE_LO:
      store_i16(slot, e, get_byte_lo(flags, p));
      return;
    case DT_BYTE_HI:
      store_i16(slot, e, get_byte_hi(flags, p));
      return;
    case DT_WORD:
      store_i16(slot, e, get_word(flags, p));
      return;
    case DT_LONG:
      store_i32(slot, e, get_long(flags, p));
      return;
    case DT_DOUBLE:
      store_f64(slot, e, get_double(flags, p));
      return;
    case DT_FLOAT:
      // The 32-bit pattern is reinterpreted as an IEEE single and widened to double.
      store_f64(slot, e, widen_float(static_cast<uint32_t>(get_long(flags, p))));
      return;
    case DT_EXP_FLOAT:
      store_f64(slot, e, decode_exp_float(static_cast<uint32_t>(get_long(flags, p))));
      return;
    case DT_BCD4:
    case DT_BCD4B:
      store_i16(slot, e, bcd_value(static_cast<uint16_t>(get_word(flags, p)), 4));
      return;
    case DT_BYTE:
      // A single byte is read directly, so the byte-swap flag plays no part here.
      store_i16(slot, e, *p);
      return;
    case DT_SCALE: {
      static const int16_t POWERS[] = {1, 10, 100, 1000};
      // The top two bits index a power of ten. Example: word 0x8000 >> 14 = 2, which gives 100.
      store_i16(slot, e, POWERS[static_cast<uint16_t>(get_word(flags, p)) >> SCALE_SHIFT]);
      return;
    }
    case DT_LOW14:
      store_i16(slot, e, static_cast<uint16_t>(get_word(flags, p)) & LOW14_MASK);
      return;
    case DT_SIGNED_BITS:
      // length is the sign-bit position. Bits above it are filled with copies of it, or cleared
      // when it is 0.
      store_i16(slot, e, signed_bits(static_cast<uint16_t>(get_word(flags, p)), e.length));
      return;
    case DT_LONG_WS:
      store_i32(slot, e, get_long_ws(flags, p));
      return;
    case DT_FLOAT_WS:
      store_f64(slot, e, widen_float(static_cast<uint32_t>(get_long_ws(flags, p))));
      return;
    case DT_FIXED:
      store_f64(slot, e, fixed_value(static_cast<uint16_t>(get_word(flags, p))));
      return;
    case DT_BCD2:
      store_i16(slot, e, bcd_value(*p, 2));
      return;
    case DT_BCD8:
      store_i32(slot, e, bcd_value(static_cast<uint32_t>(get_long(flags, p)), 8));
      return;
    case DT_TIME:
      // Device seconds since 1970 are shifted to the tags' 1980 epoch. Values at or before the
      // offset become 0.
      store_seconds(slot, e, device_to_tag_seconds(get_long(flags, p)));
      return;
    case DT_FFLOAT:
      store_f64(slot, e, widen_float(decode_f_float(static_cast<uint32_t>(get_long(flags, p)))));
      return;
    case DT_FFLOAT_WS:
      store_f64(slot, e, widen_float(decode_f_float(static_cast<uint32_t>(get_long_ws(flags, p)))));
      return;
    default:
      return;
  }
}

// ---- Read direction: the variable-size types ----------------------------------------------

void bit_from_block(void* slot, const uint8_t* p, size_t available, const ConvEntry& e,
                    const ConvBlock& b, const ConvReporter& r) {
  // A need of 0 is refused exactly like a span that is too short.
  const size_t need = bit_unit_bytes(b.flags);
  if (need == 0 || available < need) {
    report_bound(r, conv_unit_size(b.flags));
    return;
  }
  // Bit-addressed blocks select the bit by the entry's address; blocks with whole units select it
  // by length, the bit number within the unit.
  const int32_t selector = conv_unit_size(b.flags) == 0 ? e.address : e.length;
  store_digital(slot, e, get_bit(b, p, selector) != 0);
}

void string_from_block(void* slot, const uint8_t* p, size_t available, const ConvEntry& e,
                       const ConvBlock& b, const ConvReporter& r) {
  // Without a message target or a text buffer, the slot is left untouched.
  if (e.tag_type != TAG_MESSAGE || e.text == nullptr) return;
  const unsigned unit = conv_unit_size(b.flags);
  // On byte-swapped blocks or byte units, the bytes are copied as they lie.
  if (conv_byte_swap(b.flags) || unit <= 1) {
    copy_into_text(e, p, available);
  } else if (unit == 2 || unit == 4) {
    // Example: length 5 with unit 2 gives 3 units, so 6 zeroed scratch bytes. Each unit's bytes
    // are reversed before the text copy, which still stops at text_room.
    const size_t units = units_for(e.length, unit);
    Scratch scratch(units * unit);
    if (scratch.data() == nullptr) {
      report_no_memory(r);
    } else {
      copy_bytes(scratch.data(), p, min_size(scratch.size(), available));
      reverse_units(scratch.data(), units, unit);
      copy_into_text(e, scratch.data(), scratch.size());
    }
  } else {
    // For any other unit size the text is left as it was, but the slot is still set below.
    report_bound(r, unit);
  }
  // The slot's length is text_room, not the count of characters copied before a NUL.
  set_message_slot(slot, e, text_room(e));
}

void time_block_from_block(void* slot, const uint8_t* p, size_t available, const ConvEntry& e,
                           const ConvBlock& b, const ConvReporter& r) {
  const unsigned unit = conv_unit_size(b.flags);
  if (unit == 0) {  // whole units only
    report_bound(r, unit);
    return;
  }
  // A length shorter than one unit decodes nothing and reports nothing.
  if (e.length / unit == 0) return;
  const size_t units = units_for(e.length, unit);
  const size_t n = units * unit;
  if (available < n) {
    report_bound(r, unit);
    return;
  }
  const TimeLayout* layout = time_layout(e.data_type - DT_TIM0);
  if (layout == nullptr) return;
  Scratch scratch(n);
  if (scratch.data() == nullptr) {
    report_no_memory(r);
    return;
  }
  // Decoding from a scratch copy means the swap never alters the received block.
  copy_bytes(scratch.data(), p, n);
  if (conv_byte_swap(b.flags)) {
    if (unit == 2 || unit == 4) {
      reverse_units(scratch.data(), units, unit);
    } else if (unit != 1) {
      // With unit 3 or a unit above 4, the swap is reported but decoding still goes on.
      report_bound(r, unit);  // bytes taken as received
    }
  }
  store_seconds(slot, e, decode_time_block(scratch.data(), n, *layout));
}

void raw_from_block(void* slot, const uint8_t* p, size_t available, const ConvEntry& e,
                    const ConvBlock& b) {
  if (e.tag_type != TAG_MESSAGE || e.text == nullptr) return;
  // Bounded by the header's unit count. A bit-addressed block (unit size 0) gives 0, so no bytes
  // are copied.
  const size_t block_bytes = size_t{b.count} * conv_unit_size(b.flags);
  const size_t room = text_room(e);
  const size_t m = min_size(min_size(block_bytes, room), available);
  // The whole room is zeroed first so no earlier text survives. The slot length is the number of
  // bytes copied, and those bytes may include NULs.
  memset(e.text, 0, room);
  copy_bytes(e.text, p, m);
  e.text[room] = '\0';
  set_message_slot(slot, e, m);
}

// ---- Write direction ------------------------------------------------------------------------

}  // namespace

void convert_from_block_general(void* slot, const uint8_t* source, size_t available,
                                const ConvEntry& entry, ConvBlock block,
                                const ConvReporter& reporter) {
  // A null slot or an out-of-range data type leaves everything as it was, with no report.
  if (slot == nullptr || !dt_is_valid(entry.data_type)) return;
  // A null source counts as empty. Sized types then report IMX_BOUND, and strings and raw elements
  // get empty text.
  if (source == nullptr) available = 0;
  // A nonzero need marks a fixed-size number.
  const size_t need = number_bytes(entry.data_type, block.flags);
  if (need != 0) {
    if (available < need) {
      report_bound(reporter, conv_unit_size(block.flags));
      return;
    }
    decode_number(slot, source, entry, block.flags);
    return;
  }
  switch (entry.data_type) {
    case DT_BIT:
      bit_from_block(slot, source, available, entry, block, reporter);
      return;
    case DT_STRING:
      string_from_block(slot, source, available, entry, block, reporter);
      return;
    case DT_RAW:
      raw_from_block(slot, source, available, entry, block);
      return;
    default:
      // Only DT_TIM0..DT_TIM9 reach here, because every other valid type either is a fixed-size
      // number or is handled above.
      time_block_from_block(slot, source, available, entry, block, reporter);
      return;
  }
}
