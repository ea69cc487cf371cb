// Data types: names, natural tag types and the bytes an element occupies.
#include "convert/convert.h"
#include "convert/convert_internal.h"

using namespace conv_internal;  // NOLINT: the shared helpers of this folder

namespace {

// One row serves both directions: dt_name scans it by code and dt_from_name scans it by name.
struct NamedType {
  uint16_t code;
  const char* name;
};
// The ten date/time layouts are listed by number because the enum names only DT_TIM0 and DT_TIM9.
constexpr NamedType DATA_TYPE_NAMES[] = {
    {DT_BIT, "DT_BIT"},
    {DT_BYTE_LO, "DT_BYTE_LO"},
    {DT_BYTE_HI, "DT_BYTE_HI"},
    {DT_WORD, "DT_WORD"},
    {DT_LONG, "DT_LONG"},
    {DT_DOUBLE, "DT_DOUBLE"},
    {DT_STRING, "DT_STRING"},
    {DT_FLOAT, "DT_FLOAT"},
    {DT_EXP_FLOAT, "DT_EXP_FLOAT"},
    {DT_BCD4, "DT_BCD4"},
    {DT_BYTE, "DT_BYTE"},
    {DT_SCALE, "DT_SCALE"},
    {DT_LOW14, "DT_LOW14"},
    {DT_SIGNED_BITS, "DT_SIGNED_BITS"},
    {DT_LONG_WS, "DT_LONG_WS"},
    {DT_FLOAT_WS, "DT_FLOAT_WS"},
    {DT_FIXED, "DT_FIXED"},
    {DT_BCD2, "DT_BCD2"},
    {DT_BCD4B, "DT_BCD4B"},
    {DT_BCD8, "DT_BCD8"},
    {DT_TIME, "DT_TIME"},
    {22, "DT_TIM0"},
    {23, "DT_TIM1"},
    {24, "DT_TIM2"},
    {25, "DT_TIM3"},
    {26, "DT_TIM4"},
    {27, "DT_TIM5"},
    {28, "DT_TIM6"},
    {29, "DT_TIM7"},
    {30, "DT_TIM8"},
    {31, "DT_TIM9"},
    {DT_RAW, "DT_RAW"},
    {DT_FFLOAT, "DT_FFLOAT"},
    {DT_FFLOAT_WS, "DT_FFLOAT_WS"},
};

}  // namespace

// Number types are answered by number_bytes; the other types depend on the unit size. Example:
// DT_STRING of length 5 on an unswapped block with unit 2 needs units_for(5, 2) = 3 units, so 6
// bytes. Unit 3 or a unit above 4 gives 0.
size_t conv_element_bytes_general(const ConvEntry& entry, ConvBlock block) {
  const size_t fixed = number_bytes(entry.data_type, block.flags);
  if (fixed != 0) return fixed;
  const unsigned unit = conv_unit_size(block.flags);
  switch (entry.data_type) {
    case DT_BIT:
      return bit_unit_bytes(block.flags);
    case DT_STRING:
      if (conv_byte_swap(block.flags) || unit <= 1) return entry.length;
      if (unit == 2 || unit == 4) return units_for(entry.length, unit) * unit;
      return 0;
    case DT_RAW:
      // Example: count 10 with unit 2 makes a 20-byte block, and length 8 caps it at 8. A bit
      // block (unit 0) gives 0.
      return min_size(size_t{block.count} * unit, entry.length);
    default:
      if (!dt_is_time_block(entry.data_type) || unit == 0) return 0;
      return units_for(entry.length, unit) * unit;
  }
}

// DT_TIME and the time-block types decode to seconds, so they map to long. Every other valid type
// not listed here, including the BCD4, byte and word forms, maps to analog.
uint16_t dt_natural_tag_type(uint16_t data_type) {
  switch (data_type) {
    case DT_BIT:
      return TAG_DIGITAL;
    case DT_LONG:
    case DT_LONG_WS:
    case DT_BCD8:
    case DT_TIME:
      return TAG_LONG;
    case DT_DOUBLE:
    case DT_FLOAT:
    case DT_EXP_FLOAT:
    case DT_FLOAT_WS:
    case DT_FIXED:
    case DT_FFLOAT:
    case DT_FFLOAT_WS:
      return TAG_FLOAT;
    case DT_STRING:
    case DT_RAW:
      return TAG_MESSAGE;
    default:
      if (dt_is_time_block(data_type)) return TAG_LONG;
      return dt_is_valid(data_type) ? uint16_t{TAG_ANALOG} : NO_TAG_TYPE;
  }
}

const char* dt_name(uint16_t data_type) {
  for (const NamedType& t : DATA_TYPE_NAMES) {
    if (t.code == data_type) return t.name;
  }
  return nullptr;
}

uint16_t dt_from_name(const char* name) {
  // A null name is treated as unknown, and names are compared case-insensitively.
  if (name == nullptr) return 0;
  for (const NamedType& t : DATA_TYPE_NAMES) {
    if (strcasecmp(t.name, name) == 0) return t.code;
  }
  return 0;
}
