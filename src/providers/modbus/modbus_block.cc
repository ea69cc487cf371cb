// zq modbus: block bytes to and from Modbus registers and bits, write plans, error codes.
#include "providers/modbus/modbus_block.h"

#include <errno.h>
#include <modbus/modbus.h>
#include <string.h>

namespace {

constexpr unsigned BITS_PER_BYTE = 8;
constexpr unsigned REGISTER_BITS = 16;
constexpr uint16_t BYTE_MASK = 0xFF;
constexpr uint32_t ADDRESS_SPACE = 0x10000;
constexpr uint16_t EXCEPTION_CODE_MAX = 0xFF;

uint16_t get16(const uint8_t* p) {
  // Both bytes are read little-endian, low byte first.
  return static_cast<uint16_t>(p[0] | (p[1] << BITS_PER_BYTE));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> BITS_PER_BYTE);
}
uint16_t swap16(uint16_t v) {
  return static_cast<uint16_t>((v << BITS_PER_BYTE) | (v >> BITS_PER_BYTE));
}
// A register in block form: big-endian when the header's byte_swap is set.
uint16_t load_register(const uint8_t* p, bool big_endian) {
  uint16_t v = get16(p);
  return big_endian ? swap16(v) : v;
}

// Mask of bit n (0-based) of a unit of `bits` bits.
uint32_t bit_mask(bool low_bit_first, unsigned n, unsigned bits) {
  if (n >= bits) return 0;
  // low_bit_first counts from bit 0 upward, and otherwise from the top bit down. For 16 bits and n
  // = 3 that gives 0x0008 or 0x1000 (0x8000 >> 3). An n beyond the unit gives 0, which callers
  // reject.
  return low_bit_first ? uint32_t{1} << n : (uint32_t{1} << (bits - 1)) >> n;
}

bool inside(const MbSourceConfig& s, uint32_t start, uint32_t count) {
  // start - s.start is computed only once start >= s.start holds, so it cannot wrap. For example,
  // with s.start 100 and s.count 10, start 105 with count 5 fits (5 + 5 = 10), but count 6 does
  // not.
  return start >= s.start && start - s.start + count <= s.count;
}

// Registers a whole-unit value of this transfer_type takes (0 = not one).
uint16_t form_registers(uint16_t transfer) {
  // Word forms 0x600-0x7FF give 1 register, long forms 0x800-0xAFF give 2 and 0xB00 gives 4;
  // PV_TT_WHOLE_UNITS (0xC00) and anything else give 0.
  if (transfer < PV_TT_WORD) return 0;
  if (transfer < PV_TT_LONG) return 1;
  if (transfer < PV_TT_QUAD) return 2;
  if (transfer == PV_TT_QUAD) return 4;
  return 0;
}

uint16_t plan_registers(const MbSourceConfig& s, const PvHeader& h, const uint8_t* data,
                        size_t size, MbWritePlan* plan) {
  const bool untyped = (h.flags & PV_FLAG_UNTYPED) != 0;
  const bool big = (h.flags & PV_FLAG_BYTE_SWAP) != 0;
  const bool low_first = (h.flags & PV_FLAG_LOW_BIT_FIRST) != 0;
  const uint16_t tt = h.transfer;
  const bool is_bit = tt >= PV_TT_BIT && tt < PV_TT_BIT_END;
  const bool is_byte = tt >= PV_TT_BYTE && tt < PV_TT_WORD;
  plan->address = h.start;
  // Whole units, or an untyped value that is neither a bit nor a byte, write registers straight
  // through. An untyped request with count 0 takes its count from the form: transfer 0x0800 gives
  // 2 registers.
  if (tt == PV_TT_WHOLE_UNITS || (untyped && !is_bit && !is_byte)) {
    uint16_t n = h.count;
    if (n == 0 && untyped) n = form_registers(tt);
    if (n == 0) return MB_ERR_MALFORMED;
    if (!inside(s, h.start, n)) return MB_ERR_RANGE;
    // The data must hold n registers of MB_UNIT_REGISTER bytes each.
    if (size < size_t{n} * MB_UNIT_REGISTER) return MB_ERR_MALFORMED;
    plan->op = MbWriteOp::kRegisters;
    plan->registers.resize(n);
    for (uint16_t i = 0; i < n; ++i) {
      plan->registers[i] = load_register(data + size_t{i} * MB_UNIT_REGISTER, big);
    }
    return 0;
  }
  // The bit, byte and typed-word forms touch only the one register at h.start.
  if (!inside(s, h.start, 1)) return MB_ERR_RANGE;
  if (size < MB_UNIT_REGISTER) return MB_ERR_MALFORMED;
  if (is_bit) {
    // The bit number is transfer - 0x100: 0x0105 with low_bit_first gives mask 0x0020, and bit
    // numbers of 16 and above give mask 0 and a range error.
    uint16_t mask = static_cast<uint16_t>(bit_mask(low_first, tt - PV_TT_BIT, REGISTER_BITS));
    if (mask == 0) return MB_ERR_RANGE;
    // An untyped value carries the bit at its own position in the register, while a typed value is
    // on when its word is nonzero.
    bool on = untyped ? (load_register(data, big) & mask) != 0 : get16(data) != 0;
    plan->op = MbWriteOp::kMaskRegister;
    // The and_mask keeps every other bit of the register as it was when mb_apply_mask merges the
    // plan with the register's current value.
    plan->and_mask = static_cast<uint16_t>(~mask);
    plan->or_mask = on ? mask : 0;
    return 0;
  }
  if (is_byte) {
    unsigned shift = tt - PV_TT_BYTE;
    // Only shifts 0 (PV_TT_BYTE) and 8 (PV_TT_HIGH_BYTE) are served; other forms in 0x400-0x5FF
    // are errors.
    if (shift % BITS_PER_BYTE != 0 || shift >= REGISTER_BITS) return MB_ERR_FORM;
    uint16_t mask = static_cast<uint16_t>(BYTE_MASK << shift);
    // An untyped value already holds the byte in place, while a typed value's low byte is shifted
    // there. For example, a typed high-byte write of 0x12 gives or_mask 0x1200 and and_mask
    // 0x00FF.
    uint16_t value = untyped ? static_cast<uint16_t>(load_register(data, big) & mask)
                             : static_cast<uint16_t>((get16(data) & BYTE_MASK) << shift);
    plan->op = MbWriteOp::kMaskRegister;
    plan->and_mask = static_cast<uint16_t>(~mask);
    plan->or_mask = value;
    return 0;
  }
  if (form_registers(tt) == 1) {
    // A typed 16-bit value: a little-endian number.
    plan->op = MbWriteOp::kRegisters;
    // A typed word is always read little-endian; the byte_swap flag only applies to untyped and
    // whole-unit data.
    plan->registers.assign(1, get16(data));
    return 0;
  }
  return MB_ERR_FORM;  // a typed value wider than a register travels as whole units
}

uint16_t plan_coils(const MbSourceConfig& s, const PvHeader& h, const uint8_t* data, size_t size,
                    MbWritePlan* plan) {
  const bool untyped = (h.flags & PV_FLAG_UNTYPED) != 0;
  // Coils take only whole units or untyped data.
  if (h.transfer != PV_TT_WHOLE_UNITS && !untyped) return MB_ERR_FORM;
  const uint16_t n = h.count;
  if (n == 0) return MB_ERR_MALFORMED;
  if (!inside(s, h.start, n)) return MB_ERR_RANGE;
  // n bits need n/8 bytes rounded up: 10 coils need 2 bytes.
  if (size < (size_t{n} + BITS_PER_BYTE - 1) / BITS_PER_BYTE) return MB_ERR_MALFORMED;
  const bool low_first = (h.flags & PV_FLAG_LOW_BIT_FIRST) != 0;
  plan->op = MbWriteOp::kCoils;
  plan->address = h.start;
  plan->bits.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    unsigned bit = i % BITS_PER_BYTE;
    uint32_t mask = bit_mask(low_first, bit, BITS_PER_BYTE);
    // Coil i is bit i % 8 of byte i / 8, in the order set by low_bit_first.
    plan->bits[i] = (data[i / BITS_PER_BYTE] & mask) != 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace

uint16_t mb_source_flags(const MbSourceConfig& s) {
  // The byte-swap flag is set only for register tables, and the unit size goes into bits 12-15.
  uint16_t f = PV_FLAG_FORMAT;
  const bool registers = mb_table_is_registers(s.table);
  if (registers && s.byte_swap) f |= PV_FLAG_BYTE_SWAP;
  if (s.low_bit_first) f |= PV_FLAG_LOW_BIT_FIRST;
  if (s.one_based_bits) f |= PV_FLAG_ONE_BASED;
  uint16_t unit = registers ? MB_UNIT_REGISTER : MB_UNIT_BIT;
  return static_cast<uint16_t>(f | (unit << PV_FLAG_UNIT_SHIFT));
}

uint32_t mb_block_bytes(const MbSourceConfig& s, uint16_t count) {
  if (mb_table_is_registers(s.table)) return uint32_t{count} * MB_UNIT_REGISTER;
  // A bit block is always count/8 + 1 bytes: 16 bits give 3 bytes, the same size that mb_pack_bits
  // clears.
  return count / BITS_PER_BYTE + 1u;
}

uint16_t mb_plan_read(const MbSourceConfig& s, const PvHeader& h, uint16_t* start,
                      uint16_t* count) {
  // A count of 0 asks for the whole data source.
  if (h.count == 0) {
    *start = s.start;
    *count = s.count;
    return 0;
  }
  if (!inside(s, h.start, h.count)) return MB_ERR_RANGE;
  *start = h.start;
  *count = h.count;
  return 0;
}

void mb_pack_registers(const MbSourceConfig& s, const uint16_t* registers, size_t n, uint8_t* out) {
  const bool big = s.byte_swap;
  for (size_t i = 0; i < n; ++i) {
    // With byte_swap, each register is stored big-endian.
    put16(out + i * MB_UNIT_REGISTER, big ? swap16(registers[i]) : registers[i]);
  }
}

void mb_pack_bits(const MbSourceConfig& s, const uint8_t* bits, size_t n, uint8_t* out) {
  // n/8 + 1 bytes are cleared, so `out` needs mb_block_bytes of room.
  memset(out, 0, n / BITS_PER_BYTE + 1);
  for (size_t i = 0; i < n; ++i) {
    if (!bits[i]) continue;
    unsigned bit = static_cast<unsigned>(i % BITS_PER_BYTE);
    out[i / BITS_PER_BYTE] |= static_cast<uint8_t>(bit_mask(s.low_bit_first, bit, BITS_PER_BYTE));
  }
}

uint16_t mb_plan_write(const MbSourceConfig& s, const PvHeader& h, const uint8_t* data, size_t size,
                       MbWritePlan* plan) {
  *plan = MbWritePlan{};
  if (!mb_table_is_writable(s.table)) return MB_ERR_NOT_WRITABLE;
  const bool registers = mb_table_is_registers(s.table);
  if (pv_header_unit(h) != (registers ? MB_UNIT_REGISTER : MB_UNIT_BIT)) return MB_ERR_UNIT;
  // Checked before the source's own range: start plus count (at least 1) must fit in the 65536
  // Modbus addresses, so start 0xFFFF with count 2 is refused.
  if (uint32_t{h.start} + (h.count == 0 ? 1 : h.count) > ADDRESS_SPACE) return MB_ERR_RANGE;
  return registers ? plan_registers(s, h, data, size, plan) : plan_coils(s, h, data, size, plan);
}

uint16_t mb_apply_mask(const MbWritePlan& plan, uint16_t old) {
  // Bits set in and_mask keep the old value, and or_mask sets only bits outside it. For example,
  // old 0xABCD with and_mask 0x00FF and or_mask 0x1200 gives 0x12CD.
  return static_cast<uint16_t>((old & plan.and_mask) | (plan.or_mask & ~plan.and_mask));
}

uint16_t mb_error_from_errno(int error) {
  // libmodbus reports an exception as MODBUS_ENOBASE plus its code, and the bound below EMBBADCRC
  // keeps libmodbus's own error numbers out of that range. Exception 2 thus becomes
  // MB_ERR_EXCEPTION + 2.
  if (error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + EXCEPTION_CODE_MAX && error < EMBBADCRC) {
    return static_cast<uint16_t>(MB_ERR_EXCEPTION + (error - MODBUS_ENOBASE));
  }
  if (error == ETIMEDOUT) return MB_ERR_TIMEOUT;
  if (mb_errno_is_connection_lost(error)) return MB_ERR_CONNECTION_LOST;
  // These are failures to reach the device, as opposed to losing a connection that was already
  // made.
  if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
      error == EINPROGRESS) {
    return MB_ERR_NOT_CONNECTED;
  }
  // Any other error number counts as an invalid response.
  return MB_ERR_BAD_RESPONSE;
}

bool mb_errno_is_connection_lost(int error) {
  // EIO, ENXIO, ENODEV: a serial port that went away (an adapter unplugged).
  return error == ECONNRESET || error == EPIPE || error == EBADF || error == ENOTCONN ||
         error == ECONNABORTED || error == ENOTSOCK || error == EIO || error == ENXIO ||
         error == ENODEV;
}

const char* mb_error_text(uint16_t code) {
  switch (code) {
    case MB_ERR_EXCEPTION + 1:
      return "Modbus exception 1: illegal function";
    case MB_ERR_EXCEPTION + 2:
      return "Modbus exception 2: illegal data address";
    case MB_ERR_EXCEPTION + 3:
      return "Modbus exception 3: illegal data value";
    case MB_ERR_EXCEPTION + 4:
      return "Modbus exception 4: server device failure";
    case MB_ERR_EXCEPTION + 5:
      return "Modbus exception 5: acknowledge";
    case MB_ERR_EXCEPTION + 6:
      return "Modbus exception 6: server device busy";
    case MB_ERR_EXCEPTION + 8:
      return "Modbus exception 8: memory parity error";
    case MB_ERR_EXCEPTION + 10:
      return "Modbus exception 10: gateway path unavailable";
    case MB_ERR_EXCEPTION + 11:
      return "Modbus exception 11: gateway target device failed to respond";
    case MB_ERR_TIMEOUT:
      return "response timeout";
    case MB_ERR_CONNECTION_LOST:
      return "connection lost";
    case MB_ERR_NOT_CONNECTED:
      return "not connected";
    case MB_ERR_BAD_RESPONSE:
      return "invalid response";
    case MB_ERR_DEMOTED:
      return "device demoted after failed requests in a row (tried again after demote_ms)";
    case MB_ERR_NOT_WRITABLE:
      return "table not writable";
    case MB_ERR_RANGE:
      return "addresses outside the data source";
    case MB_ERR_FORM:
      return "transfer_type not served for this table";
    case MB_ERR_MALFORMED:
      return "malformed request";
    case MB_ERR_NO_SOURCE:
      return "no such data source";
    case MB_ERR_UNIT:
      return "unit size differs from the table's";
    default:
      // Exception codes without their own text above still read as a Modbus exception.
      return code > MB_ERR_EXCEPTION && code <= MB_ERR_EXCEPTION + EXCEPTION_CODE_MAX
                 ? "Modbus exception"
                 : "unknown code";
  }
}
