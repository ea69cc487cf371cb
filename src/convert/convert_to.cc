// Tag values to device bytes: numbers, bits, strings, times and raw bytes.
#include "convert/convert.h"
#include "convert/convert_internal.h"

using namespace conv_internal;  // NOLINT: the shared helpers of this folder

namespace {

// Encodes a fixed-size numeric element (size already checked).
void encode_number(uint8_t* p, const void* slot, const ConvEntry& e, uint16_t flags) {
  int16_t a;
  int32_t l;
  double x;
  uint32_t seconds;
  // Each case takes the value in the form its type needs and writes only when the take succeeds; a
  // failed take, or a type with no case, leaves the bytes at p as they were.
  switch (e.data_type) {
    case DT_BYTE_LO:
      if (take_i16(slot, e, TAG_ANALOG, &a)) put_byte_lo(flags, p, static_cast<uint16_t>(a));
      return;
    case DT_BYTE_HI:
      if (take_i16(slot, e, TAG_ANALOG, &a)) put_byte_hi(flags, p, static_cast<uint16_t>(a));
      return;
    case DT_WORD:
    case DT_LOW14:
    case DT_SIGNED_BITS:
      if (take_i16(slot, e, TAG_ANALOG, &a)) put_word(flags, p, static_cast<uint16_t>(a));
      return;
    case DT_LONG:
      if (take_i32(slot, e, &l)) put_long(flags, p, static_cast<uint32_t>(l));
      return;
    case DT_LONG_WS:
      if (take_i32(slot, e, &l)) put_long_ws(flags, p, static_cast<uint32_t>(l));
      return;
    case DT_DOUBLE:
      if (take_f64(slot, e, &x)) put_double(flags, p, x);
      return;
    case DT_FLOAT:
      // The float types share the pattern from float_bits and differ only in put_long against
      // put_long_ws.
      if (take_f64(slot, e, &x)) put_long(flags, p, float_bits(x));
      return;
    case DT_FLOAT_WS:
      if (take_f64(slot, e, &x)) put_long_ws(flags, p, float_bits(x));
      return;
    case DT_EXP_FLOAT:
      if (take_f64(slot, e, &x)) put_long(flags, p, encode_exp_float(x));
      return;
    case DT_FFLOAT:
      if (take_f64(slot, e, &x)) put_long(flags, p, encode_f_float(float_bits(x)));
      return;
    case DT_FFLOAT_WS:
      if (take_f64(slot, e, &x)) put_long_ws(flags, p, encode_f_float(float_bits(x)));
      return;
    case DT_BYTE:
      if (take_i16(slot, e, TAG_ANALOG, &a)) *p = static_cast<uint8_t>(a);
      return;
    case DT_BCD2:
      if (take_i16(slot, e, TAG_ANALOG, &a)) *p = static_cast<uint8_t>(bcd16(a, 2, true));
      return;
    case DT_BCD4:
    case DT_BCD4B:
      if (take_i16(slot, e, TAG_ANALOG, &a)) put_word(flags, p, bcd16(a, 4, true));
      return;
    case DT_BCD8:
      if (take_i32(slot, e, &l)) put_long(flags, p, bcd32(static_cast<uint32_t>(l)));
      return;
    case DT_SCALE:
      if (take_i16(slot, e, TAG_ANALOG, &a)) put_word(flags, p, scale_word(a));
      return;
    case DT_FIXED:
      if (take_f64(slot, e, &x)) put_word(flags, p, fixed_word(x));
      return;
    case DT_TIME:
      // The sum is unsigned 32-bit, so a value past 4294967295 wraps around.
      if (take_seconds(slot, e, &seconds)) put_long(flags, p, seconds + CONV_DEVICE_EPOCH_OFFSET);
      return;
    default:
      return;
  }
}

void bit_to_block(uint8_t* p, size_t available, const void* slot, const ConvEntry& e,
                  const ConvBlock& b, const ConvReporter& r) {
  const size_t need = bit_unit_bytes(b.flags);
  if (need == 0) return;  // no bits in such units; nothing written
  // A short element reports the block's unit size as the bound and leaves its bytes untouched.
  if (available < need) {
    report_bound(r, conv_unit_size(b.flags));
    return;
  }
  int16_t v;
  if (!take_i16(slot, e, TAG_DIGITAL, &v)) return;
  // With a unit size of 0 the entry's address selects the bit; otherwise its length does.
  const int32_t selector = conv_unit_size(b.flags) == 0 ? e.address : e.length;
  put_bit(b, p, selector, v);
}

// The entry's text as `length` characters: up to its NUL, then NULs.
void padded_text(const ConvEntry& e, uint8_t* out, size_t length) {
  // strnlen stops at text_size when no NUL comes first; for text "AB" and length 4 the output is
  // 'A', 'B', 0, 0, and a longer text is cut at length.
  const size_t n = min_size(strnlen(e.text, e.text_size), length);
  memcpy(out, e.text, n);
  memset(out + n, 0, length - n);
}

// Writes `length` bytes of src into the element of `units` units at p, whose
// device bytes are unit-reversed: the bytes of the last unit beyond `length`
// keep their places. Only `available` bytes of the element are touched.
void write_unit_reversed(uint8_t* p, size_t available, const uint8_t* src, size_t length,
                         size_t units, size_t unit, Scratch* image) {
  const size_t n = units * unit;
  const size_t kept = min_size(n, available);
  copy_bytes(image->data(), p, kept);
  // The last unit is reversed ahead so that reverse_units, turning each unit around, brings its
  // kept bytes back: unit 2, length 3, device d0 d1 d2 d3 gives d0 d1 d3 d2, then s0 s1 s2 d2,
  // then s1 s0 d2 s2, with d2 still third.
  reverse_bytes(image->data() + (units - 1) * unit, unit);
  copy_bytes(image->data(), src, length);
  reverse_units(image->data(), units, unit);
  copy_bytes(p, image->data(), kept);
}

void string_to_block(uint8_t* p, size_t available, const ConvEntry& e, const ConvBlock& b,
                     const ConvReporter& r) {
  // Only message tags with text are written; any other entry leaves the block as it is.
  if (e.tag_type != TAG_MESSAGE || e.text == nullptr) return;
  const unsigned unit = conv_unit_size(b.flags);
  const size_t length = e.length;
  // Byte-swapped blocks and units of 0 or 1 byte take the text in order, cut to the room left.
  if (conv_byte_swap(b.flags) || unit <= 1) {
    Scratch text(length);
    if (text.data() == nullptr) {
      report_no_memory(r);
      return;
    }
    padded_text(e, text.data(), length);
    copy_bytes(p, text.data(), min_size(length, available));
  } else if (unit == 2 || unit == 4) {
    const size_t units = units_for(length, unit);
    Scratch text(length);
    Scratch image(units * unit);
    if (text.data() == nullptr || image.data() == nullptr) {
      report_no_memory(r);
      return;
    }
    if (units == 0) return;
    padded_text(e, text.data(), length);
    write_unit_reversed(p, available, text.data(), length, units, unit, &image);
  } else {
    // Any other unit size is reported as the bound and nothing is written.
    report_bound(r, unit);
  }
}

void time_block_to_block(uint8_t* p, size_t available, const void* slot, const ConvEntry& e,
                         const ConvBlock& b, const ConvReporter& r) {
  const unsigned unit = conv_unit_size(b.flags);
  if (unit == 0) {
    report_bound(r, unit);
    return;
  }
  // An entry shorter than one unit writes nothing: length 3 with unit 4 gives 3 / 4 = 0.
  if (e.length / unit == 0) return;
  const size_t units = units_for(e.length, unit);
  const bool swap = conv_byte_swap(b.flags);
  if (swap && unit != 1 && unit != 2 && unit != 4) {
    report_bound(r, unit);
    return;
  }
  // Here the swap flag is what asks for unit-reversed order, and 1-byte units never get it.
  const bool reversed = swap && unit != 1;
  // Reversed writes touch whole units, so they need units * unit bytes of room; in-order writes
  // need just the entry's length.
  if (available < (reversed ? units * unit : e.length)) {
    report_bound(r, unit);
    return;
  }
  // The data type's distance from DT_TIM0 picks the layout; no layout, or no seconds from the
  // slot, writes nothing.
  const TimeLayout* layout = time_layout(e.data_type - DT_TIM0);
  uint32_t seconds;
  if (layout == nullptr || !take_seconds(slot, e, &seconds)) return;
  // A negative layout size counts as 0, and the scratch area is the larger of the layout and the
  // whole units.
  const size_t layout_size = layout->size > 0 ? static_cast<size_t>(layout->size) : 0;
  Scratch fields(units * unit > layout_size ? units * unit : layout_size);
  Scratch image(reversed ? units * unit : 0);
  if (fields.data() == nullptr || (reversed && image.data() == nullptr)) {
    report_no_memory(r);
    return;
  }
  encode_time_block(fields.data(), seconds, *layout);
  if (reversed) {
    write_unit_reversed(p, available, fields.data(), e.length, units, unit, &image);
  } else {
    copy_bytes(p, fields.data(), e.length);
  }
}

void raw_to_block(uint8_t* p, size_t available, const ConvEntry& e, const ConvBlock& b) {
  if (e.tag_type != TAG_MESSAGE || e.text == nullptr) return;
  // size_t{b.count} widens the count, so the product is taken in size_t.
  const size_t block_bytes = size_t{b.count} * conv_unit_size(b.flags);
  // The copy is the smallest of block size, text room and space left: count 10, unit 2, room 8,
  // available 30 copies 8 bytes.
  const size_t m = min_size(min_size(block_bytes, text_room(e)), available);
  copy_bytes(p, e.text, m);
}

// ---- Typed values ------------------------------------------------------------------------------

}  // namespace

void convert_to_block(uint8_t* destination, size_t available, const void* slot,
                      const ConvEntry& entry, ConvBlock block, const ConvReporter& reporter) {
  // A null slot or unknown data type writes and reports nothing.
  if (slot == nullptr || !dt_is_valid(entry.data_type)) return;
  // A null destination counts as no room, so a numeric type reports a bound instead of writing.
  if (destination == nullptr) available = 0;
  // A nonzero size marks a fixed-size numeric type, handled in one step; 0 sends the type to the
  // cases below.
  const size_t need = number_bytes(entry.data_type, block.flags);
  if (need != 0) {
    if (available < need) {
      report_bound(reporter, conv_unit_size(block.flags));
      return;
    }
    encode_number(destination, slot, entry, block.flags);
    return;
  }
  switch (entry.data_type) {
    case DT_BIT:
      bit_to_block(destination, available, slot, entry, block, reporter);
      return;
    case DT_STRING:
      string_to_block(destination, available, entry, block, reporter);
      return;
    case DT_RAW:
      raw_to_block(destination, available, entry, block);
      return;
    // Every other valid type goes down the time-block path.
    default:
      time_block_to_block(destination, available, slot, entry, block, reporter);
      return;
  }
}
