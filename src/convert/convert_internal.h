// Internal to the conversions: the constants, reports and value-slot helpers
// that decoding, encoding and typed values share. Kept inline because every
// converted element goes through them. Other modules use convert.h.
#ifndef ZQ_CONVERT_CONVERT_INTERNAL_H_
#define ZQ_CONVERT_CONVERT_INTERNAL_H_

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "convert/convert.h"
#include "datetime/datetime.h"
#include "diag/report.h"
#include "kernel/zqkernel.h"

namespace conv_internal {

constexpr uint16_t NO_TAG_TYPE = 0xFFFF;
constexpr size_t SCRATCH_ON_STACK = 256;  // larger scratch areas come from the heap
constexpr int BCD_BASE = 10;
constexpr int NIBBLE_BITS = 4;
constexpr uint16_t FIXED_SIGN = 0x8000;
constexpr uint16_t FIXED_ONE = 0x4000;
constexpr uint16_t FIXED_FRACTION = 0x3FFF;
constexpr double FIXED_SCALE = 16384.0;
constexpr uint16_t FIXED_MAX = 0x7FFF;
constexpr uint16_t FIXED_MIN = 0xFFFF;
constexpr uint16_t LOW14_MASK = 0x3FFF;
constexpr int SCALE_SHIFT = 14;
constexpr uint16_t SCALE_MASK = 0xC000;

// ---- Reports --------------------------------------------------------------------

inline void report(const ConvReporter& r, const char* key, const FormatArg* args, int count) {
  if (r.sink != nullptr) {
    r.sink(r.sink_user, key, CONV_REPORT_STATUS, args, count);
  } else if (r.task != nullptr) {
    task_report_args(r.task, key, CONV_REPORT_STATUS, args, count);
  }
}

inline void report_bound(const ConvReporter& r, unsigned unit) {
  const FormatArg args[] = {format_arg(r.data_source ? r.data_source : ""), format_arg(unit),
                            FormatArg{}};
  report(r, "IMX_BOUND", args, 2);
}

inline void report_no_memory(const ConvReporter& r) {
  const FormatArg args[] = {FormatArg{}};
  report(r, "NOMEMORY", args, 0);
}

// ---- Scratch areas ------------------------------------------------------------------

// Zeroed bytes on the stack when small, on the heap otherwise.
class Scratch {
 public:
  explicit Scratch(size_t n) : size_(n) {
    if (n <= SCRATCH_ON_STACK) {
      data_ = local_;
      memset(local_, 0, n);
    } else {
      data_ = static_cast<uint8_t*>(calloc(n, 1));
      heap_ = data_;
    }
  }
  ~Scratch() { free(heap_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t local_[SCRATCH_ON_STACK];
  uint8_t* data_ = nullptr;
  uint8_t* heap_ = nullptr;
  size_t size_;
};

inline void reverse_units(uint8_t* p, size_t units, size_t unit) {
  for (size_t i = 0; i < units; ++i) reverse_bytes(p + i * unit, unit);
}

inline size_t min_size(size_t a, size_t b) {
  return a < b ? a : b;
}

// memcpy that accepts null pointers when there is nothing to copy.
inline void copy_bytes(void* to, const void* from, size_t n) {
  if (n != 0) memcpy(to, from, n);
}

// Units of `unit` bytes covering `length` bytes.
inline size_t units_for(size_t length, size_t unit) {
  return (length + unit - 1) / unit;
}

// ---- Slots ----------------------------------------------------------------------------

inline uint16_t text_capacity(const ConvEntry& e) {
  return conv_text_capacity(e.text_size);
}

inline void set_message_slot(void* slot, const ConvEntry& e, size_t length) {
  const MessageValue m{e.text, text_capacity(e), static_cast<uint16_t>(length)};
  memcpy(slot, &m, sizeof m);
}

inline size_t value_size(uint16_t tag_type) {
  switch (tag_type) {
    case TAG_DIGITAL:
    case TAG_ANALOG:
      return sizeof(int16_t);
    case TAG_FLOAT:
      return sizeof(double);
    case TAG_LONG:
      return sizeof(int32_t);
    default:
      return 0;
  }
}

// Stores a decoded value (representation of tag type `as`) into the slot of
// the entry's tag type; message tags get the text in the entry's own buffer.
// A value for another tag type than its own: converted, message tags getting
// the text in the entry's own buffer.
inline void store_converted(void* slot, const ConvEntry& e, uint16_t as, const void* value) {
  if (e.tag_type == TAG_MESSAGE) {
    if (e.text == nullptr) return;
    set_message_slot(slot, e, 0);
  }
  convert_tag_value(value, as, slot, e.tag_type);
}

// Stores a decoded value (representation of tag type `as`, a numeric type)
// into the slot of the entry's tag type. The common case, a tag of the
// value's own type, is a plain copy.
inline void store_value(void* slot, const ConvEntry& e, uint16_t as, const void* value) {
  if (e.tag_type != as) {
    store_converted(slot, e, as, value);
  } else if (as == TAG_FLOAT) {
    memcpy(slot, value, sizeof(double));
  } else if (as == TAG_LONG) {
    memcpy(slot, value, sizeof(int32_t));
  } else {
    memcpy(slot, value, sizeof(int16_t));
  }
}

inline void store_i16(void* slot, const ConvEntry& e, int32_t v) {
  const int16_t x = static_cast<int16_t>(static_cast<uint16_t>(v));
  store_value(slot, e, TAG_ANALOG, &x);
}
inline void store_digital(void* slot, const ConvEntry& e, bool on) {
  const int16_t x = on ? 1 : 0;
  store_value(slot, e, TAG_DIGITAL, &x);
}
inline void store_i32(void* slot, const ConvEntry& e, int32_t v) {
  store_value(slot, e, TAG_LONG, &v);
}
inline void store_f64(void* slot, const ConvEntry& e, double v) {
  store_value(slot, e, TAG_FLOAT, &v);
}

// Seconds since 1980: a date/time text for message tags, a long value otherwise.
inline void store_seconds(void* slot, const ConvEntry& e, uint32_t seconds) {
  if (e.tag_type != TAG_MESSAGE) {
    store_i32(slot, e, static_cast<int32_t>(seconds));
    return;
  }
  if (e.text == nullptr) return;
  char text[DATETIME_TEXT_SIZE];
  format_datetime(text, seconds);
  const size_t n = min_size(strnlen(text, sizeof text), e.text_size);
  memcpy(e.text, text, n);
  e.text[n] = '\0';
  set_message_slot(slot, e, n);
}

// Characters of the entry's text the conversions may read or write.
inline size_t text_room(const ConvEntry& e) {
  return min_size(e.length, e.text_size);
}

// Copies at most `length` characters from src (n bytes there) into the
// entry's text, stopping after a NUL; the rest of the length is NUL-filled.
inline void copy_into_text(const ConvEntry& e, const uint8_t* src, size_t n) {
  const size_t room = text_room(e);
  size_t i = 0;
  while (i < room && i < n) {
    const char c = static_cast<char>(src[i]);
    e.text[i++] = c;
    if (c == '\0') break;
  }
  memset(e.text + i, 0, room - i);
  e.text[room] = '\0';
}

// ---- Decoded numbers ---------------------------------------------------------------------

inline int32_t bcd_value(uint32_t v, int digits) {
  int32_t result = 0;
  int32_t weight = 1;
  for (int i = 0; i < digits; ++i) {
    result += static_cast<int32_t>((v >> (i * NIBBLE_BITS)) & 0xF) * weight;
    weight *= BCD_BASE;
  }
  return result;
}

inline int16_t signed_bits(uint16_t w, uint16_t s) {
  constexpr int WORD_BITS = 16;
  if (s >= WORD_BITS) return static_cast<int16_t>(w);
  const uint16_t upper = static_cast<uint16_t>(0xFFFFu << s);  // bits s..15
  if ((w & LOW14_MASK) & (1u << s)) return static_cast<int16_t>(w | upper);
  return static_cast<int16_t>(w & ~upper);
}

inline double fixed_value(uint16_t w) {
  const double magnitude = ((w & FIXED_ONE) ? 1.0 : 0.0) + (w & FIXED_FRACTION) / FIXED_SCALE;
  if (magnitude == 0.0) return 0.0;
  return (w & FIXED_SIGN) ? -magnitude : magnitude;
}

inline double widen_float(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return static_cast<double>(f);
}

inline uint32_t device_to_tag_seconds(int32_t v) {
  if (v <= static_cast<int32_t>(CONV_DEVICE_EPOCH_OFFSET)) return 0;
  return static_cast<uint32_t>(v) - CONV_DEVICE_EPOCH_OFFSET;
}

// Fixed element sizes; 0 for types whose size depends on the entry or block.
inline size_t fixed_bytes(uint16_t data_type) {
  switch (data_type) {
    case DT_BYTE:
    case DT_BCD2:
      return 1;
    case DT_BYTE_LO:
    case DT_BYTE_HI:
    case DT_WORD:
    case DT_BCD4:
    case DT_SCALE:
    case DT_LOW14:
    case DT_SIGNED_BITS:
    case DT_FIXED:
    case DT_BCD4B:
      return 2;
    case DT_LONG:
    case DT_FLOAT:
    case DT_EXP_FLOAT:
    case DT_LONG_WS:
    case DT_FLOAT_WS:
    case DT_BCD8:
    case DT_TIME:
    case DT_FFLOAT:
    case DT_FFLOAT_WS:
      return 4;
    case DT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Bytes a number element touches from its first byte: a byte selector of a
// 16-bit unit reaches the unit's second byte only when that byte is the one
// it selects, so a span or a short block need not hold a byte never used.
inline size_t number_bytes(uint16_t data_type, uint16_t flags) {
  const bool swap = conv_byte_swap(flags);
  if (data_type == DT_BYTE_LO) return swap ? 2 : 1;
  if (data_type == DT_BYTE_HI) return swap ? 1 : 2;
  return fixed_bytes(data_type);
}

// The tag's value in the representation of tag type `as` (message tags: the
// entry's own text). False when there is none.
inline bool take_value(const void* slot, const ConvEntry& e, uint16_t as, void* out) {
  if (e.tag_type == as && as != TAG_MESSAGE) {
    memcpy(out, slot, value_size(as));
    return true;
  }
  if (e.tag_type == TAG_MESSAGE) {
    if (e.text == nullptr) return false;
    const MessageValue m{e.text, text_capacity(e),
                         static_cast<uint16_t>(strnlen(e.text, e.text_size))};
    return convert_tag_value(&m, TAG_MESSAGE, out, as) != nullptr;
  }
  return convert_tag_value(slot, e.tag_type, out, as) != nullptr;
}

inline bool take_i16(const void* slot, const ConvEntry& e, uint16_t as, int16_t* v) {
  return take_value(slot, e, as, v);
}
inline bool take_i32(const void* slot, const ConvEntry& e, int32_t* v) {
  return take_value(slot, e, TAG_LONG, v);
}
inline bool take_f64(const void* slot, const ConvEntry& e, double* v) {
  return take_value(slot, e, TAG_FLOAT, v);
}

// Seconds since 1980 of the tag: the entry's text in the date/time format for
// message tags, the long value otherwise.
inline bool take_seconds(const void* slot, const ConvEntry& e, uint32_t* seconds) {
  if (e.tag_type == TAG_MESSAGE) {
    if (e.text == nullptr) return false;
    *seconds = parse_datetime_with(datetime_format(), e.text, strnlen(e.text, e.text_size));
    return true;
  }
  int32_t v;
  if (!take_i32(slot, e, &v)) return false;
  *seconds = static_cast<uint32_t>(v);
  return true;
}

inline uint32_t float_bits(double x) {
  const float f = static_cast<float>(x);
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}

// BCD digits of a 16-bit value: remainders of the unsigned pattern, divisions
// signed (block writes) or unsigned (typed writes).
inline uint16_t bcd16(int16_t value, int digits, bool signed_division) {
  uint16_t result = 0;
  int32_t v = value;
  for (int i = 0; i < digits; ++i) {
    const uint16_t pattern = static_cast<uint16_t>(v);
    result = static_cast<uint16_t>(result | ((pattern % BCD_BASE) << (i * NIBBLE_BITS)));
    v = signed_division ? static_cast<int16_t>(pattern) / BCD_BASE : pattern / BCD_BASE;
  }
  return result;
}

inline uint32_t bcd32(uint32_t v) {
  uint32_t result = 0;
  for (int i = 0; i < 8; ++i) {
    result |= (v % BCD_BASE) << (i * NIBBLE_BITS);
    v /= BCD_BASE;
  }
  return result;
}

// The exponent word: 10^e below or at v, e in bits 14-15 (10000 and more wrap to 0).
inline uint16_t scale_word(int16_t v) {
  if (v <= 0) return 0;
  int e = 0;
  for (int32_t x = v; x >= BCD_BASE; x /= BCD_BASE) ++e;
  return static_cast<uint16_t>((e << SCALE_SHIFT) & SCALE_MASK);
}

inline uint16_t fixed_word(double x) {
  if (x >= 2.0) return FIXED_MAX;
  if (x <= -2.0 || x != x) return FIXED_MIN;
  uint16_t w = 0;
  if (x <= 0.0) w |= FIXED_SIGN;
  if (x <= -1.0 || x >= 1.0) {
    w |= FIXED_ONE;
  } else {
    x += x > 0.0 ? 1.0 : -1.0;
  }
  const double magnitude = x < 0.0 ? -x : x;
  w |=
      static_cast<uint16_t>(static_cast<int32_t>((magnitude - 1.0) * FIXED_SCALE) & FIXED_FRACTION);
  return w;
}

}  // namespace conv_internal

#endif  // ZQ_CONVERT_CONVERT_INTERNAL_H_
