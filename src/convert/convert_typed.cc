// Tag values as typed device values (the writes on change of single tags).
#include "convert/convert.h"
#include "convert/convert_internal.h"

using namespace conv_internal;  // NOLINT: the shared helpers of this folder

namespace {

// The value in host byte order; size stays 0 until typed_put, and 8 bytes hold the widest form, a
// double.
struct Typed {
  uint8_t bytes[8];
  size_t size;
};

template <class T>
void typed_put(Typed* t, T v) {
  // The bytes of v are copied as the machine holds them.
  memcpy(t->bytes, &v, sizeof v);
  t->size = sizeof v;
}

// The typed form of the tag value; false when there is none.
bool typed_value(const void* slot, const ConvEntry& e, unsigned unit, Typed* t) {
  int16_t a;
  int32_t l;
  double x;
  uint32_t seconds;
  // The block's unit size picks the width; a type and unit pair with no case here returns false
  // and writes nothing.
  switch (e.data_type) {
    case DT_BIT:
      if (!take_i16(slot, e, TAG_DIGITAL, &a)) return false;
      if (unit == 1) typed_put(t, static_cast<uint8_t>(a));
      if (unit == 2) typed_put(t, a);
      if (unit == 4) typed_put(t, static_cast<int32_t>(a));
      if (unit == 8) typed_put(t, static_cast<double>(a));
      // Units other than 1, 2, 4 or 8 leave size at 0, so the result is false.
      return t->size != 0;
    case DT_BYTE_LO:
    case DT_BYTE_HI:
    case DT_BYTE:
      // Byte types are typed only as 2-byte words.
      if (unit != 2 || !take_i16(slot, e, TAG_ANALOG, &a)) return false;
      typed_put(t, a);
      return true;
    case DT_WORD:
    case DT_LOW14:
    case DT_SIGNED_BITS:
      if ((unit != 4 && unit != 8) || !take_i16(slot, e, TAG_ANALOG, &a)) return false;
      if (unit == 4) typed_put(t, static_cast<int32_t>(a));
      if (unit == 8) typed_put(t, static_cast<double>(a));
      return true;
    case DT_LONG:
    case DT_LONG_WS:
      if (unit != 8 || !take_i32(slot, e, &l)) return false;
      typed_put(t, static_cast<double>(l));
      return true;
    case DT_FLOAT:
    case DT_FLOAT_WS:
      if (unit != 8 || !take_f64(slot, e, &x)) return false;
      typed_put(t, x);
      return true;
    case DT_EXP_FLOAT:
      if (unit != 8 || !take_f64(slot, e, &x)) return false;
      // The encoded pattern is converted to double as a number, not copied bitwise.
      typed_put(t, static_cast<double>(encode_exp_float(x)));
      return true;
    case DT_BCD4:
    case DT_BCD4B: {
      if ((unit != 4 && unit != 8) || !take_i16(slot, e, TAG_ANALOG, &a)) return false;
      // The BCD word is read as signed 16 bits before widening: a word 0x9999 becomes -26215.
      const int32_t word = static_cast<int16_t>(bcd16(a, 4, false));
      if (unit == 4) typed_put(t, word);
      if (unit == 8) typed_put(t, static_cast<double>(word));
      return true;
    }
    case DT_SCALE: {
      if ((unit != 4 && unit != 8) || !take_i16(slot, e, TAG_ANALOG, &a)) return false;
      const int32_t word = scale_word(a);
      if (unit == 4) typed_put(t, word);
      if (unit == 8) typed_put(t, static_cast<double>(word));
      return true;
    }
    case DT_BCD2:
      if (unit != 2 || !take_i16(slot, e, TAG_ANALOG, &a)) return false;
      typed_put(t, static_cast<int16_t>(bcd16(a, 2, true)));
      return true;
    case DT_TIME:
      if (unit != 8 || !take_seconds(slot, e, &seconds)) return false;
      // The sum wraps in 32 bits before it becomes a double.
      typed_put(t, static_cast<double>(seconds + CONV_DEVICE_EPOCH_OFFSET));
      return true;
    case DT_FFLOAT:
    case DT_FFLOAT_WS:
      if (unit != 8 || !take_f64(slot, e, &x)) return false;
      typed_put(t, encode_f_float(float_bits(x)));  // 4 bytes; the rest untouched
      return true;
    default:
      return false;
  }
}

}  // namespace

int convert_to_typed(uint8_t* destination, size_t available, const void* slot,
                     const ConvEntry& entry, ConvBlock block, size_t* written) {
  // *written is cleared first, so every failure leaves it at 0.
  if (written != nullptr) *written = 0;
  // DT_DOUBLE returns success with nothing written.
  if (entry.data_type == DT_DOUBLE) return 0;
  if (slot == nullptr || destination == nullptr) return -1;
  Typed t{};
  if (!typed_value(slot, entry, conv_unit_size(block.flags), &t)) return -1;
  // A destination too small for the typed value writes nothing and fails with -1.
  if (t.size > available) return -1;
  memcpy(destination, t.bytes, t.size);
  if (written != nullptr) *written = t.size;
  return 0;
}
