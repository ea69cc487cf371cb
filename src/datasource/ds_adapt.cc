// Data-source handlers: the entries' adaptation to the unit size of a query
// reply (array elements spaced by their width, bit numbers split into units,
// the span a block write covers).
#include <stdlib.h>

#include "convert/convert.h"
#include "datasource/datasource.h"
#include "datasource/ds_internal.h"

using namespace ds_internal;

// ---- Adapting the entries to the provider's unit size ------------------------------------

namespace {

// Units an entry occupies on a block of w bytes per unit. Length-sized types
// on a bit-addressed block occupy no extra units (nothing to divide by).
int unit_count(const ConvEntry& e, unsigned w) {
  if (is_length_sized(e.data_type)) return w == 0 ? 0 : static_cast<int>((e.length + w - 1) / w);
  int f = form_size(e.transfer_type);
  if (w != 0 && static_cast<int>(w) < f) return f / static_cast<int>(w);
  return f;
}

struct Adapt {
  unsigned w;     // unit size of the reply
  unsigned b;     // one-based bits
  uint16_t L;     // lowest offset
  uint16_t S;     // offset span (grows)
  uint32_t last;  // entry at the highest offset
  int M;          // its unit count
};

void adapt_bit_block(ConvEntry* E, uint32_t i, uint16_t* a, Adapt* ad) {
  ConvEntry& e = E[i];
  if (e.continued) {
    e.address = *a;
    // The span reaches this bit (a test against L + address, as once
    // written, missed the last bit whenever the lowest offset was small).
    const int needed = e.address - ad->L + 1;
    if (ad->S < needed) ad->S = static_cast<uint16_t>(needed);
  } else {
    *a = e.address;
  }
  ++*a;
  if (E[0].address < e.address) ad->last = i;
}

// A bit in a unit: bit numbers beyond the first unit become a unit offset.
// Returns true when the bit lies in the first unit (the entry is done).
bool adapt_bit_in_unit(ConvEntry* E, uint32_t i, Adapt* ad) {
  ConvEntry& e = E[i];
  unsigned B = e.length, k = BITS_PER_BYTE * ad->w;
  if (B < ad->b + k) {
    if (E[0].address < e.address) ad->last = i;
    return true;
  }
  unsigned bit = ad->b == 0 ? B % k : (B - 1) % k + 1;
  unsigned offset = ad->b == 0 ? B / k : (B - 1) / k;
  e.length = static_cast<uint16_t>(bit);
  e.address = static_cast<uint16_t>(e.address + offset);
  e.transfer_type = static_cast<uint16_t>(e.length + TRANSFER_BIT_BASE);
  // The span reaches the unit the bit moved to (adding one whenever the bit
  // number wrapped grew the span past units already covered).
  const int needed = e.address - ad->L + 1;
  if (ad->S < needed) ad->S = static_cast<uint16_t>(needed);
  return false;
}

// Array elements wider than one unit are spaced by their width in units.
void adapt_continuation(ConvEntry& e, Adapt* ad) {
  int f = form_size(e.transfer_type);
  if (f != -1 && static_cast<int>(ad->w) < f) {
    int r = f / static_cast<int>(ad->w);
    e.address = static_cast<uint16_t>(e.first_address + (e.address - e.first_address) * r);
    if (static_cast<uint16_t>(ad->L + ad->S) < static_cast<uint16_t>(e.address - 1 + r)) {
      ad->S = static_cast<uint16_t>(e.address + r - ad->L);
    }
  }
  e.continued = 0;
}

void widen_span(const ConvEntry& e, Adapt* ad) {
  int f, r;
  if (ad->w == 0) return;
  if (is_length_sized(e.data_type)) {
    f = static_cast<int>((e.length + ad->w - 1) / ad->w * ad->w);
  } else {
    f = form_size(e.transfer_type);
  }
  r = f / static_cast<int>(ad->w);
  if (f != -1 && r > 1 &&
      static_cast<uint16_t>(ad->L - 1 + ad->S) < static_cast<uint16_t>(e.address - 1 + r)) {
    ad->S = static_cast<uint16_t>(ad->S + r - 1);
  }
}

}  // namespace

namespace {

// The span covers every element's last byte as the conversions read it (a
// DT_BYTE_LO on byte units reads a 16-bit unit, wider than its transfer
// type says), so that a block write never leaves a configured value out.
void cover_every_element(const ConvEntry* E, uint32_t n, const MciBlockHeader& h, Adapt* ad) {
  if (ad->w == 0) return;
  const ConvBlock block = {h.flags, h.count, h.start, h.start};
  for (uint32_t i = 0; i < n; ++i) {
    const size_t bytes = conv_element_bytes(E[i], block);
    if (bytes == 0 || E[i].address < ad->L) continue;
    const size_t units = (bytes + ad->w - 1) / ad->w;
    const size_t needed = size_t{E[i].address} - ad->L + units;
    if (needed > ad->S && needed <= UINT16_MAX) ad->S = static_cast<uint16_t>(needed);
  }
}

}  // namespace

void ds_adapt_entries(DataSource* ds) {
  DsState* st = ds->state;
  uint32_t n = st->entry_count;
  if (n == 0) return;
  MciBlockHeader h;
  mci_header_read(message_data(ds), &h);
  ConvEntry* E = st->entries;
  Adapt ad = {mci_header_unit_size(h),
              (h.flags & MCI_FLAG_ONE_BASED) ? 1u : 0u,
              st->lowest_offset,
              st->offset_span,
              0,
              0};
  ad.M = unit_count(E[0], ad.w);
  uint16_t a = E[0].address;
  for (uint32_t i = 0; i < n; ++i) {
    ConvEntry& e = E[i];
    if (ad.w == 0) {
      adapt_bit_block(E, i, &a, &ad);
      continue;
    }
    if (e.data_type == DT_BIT) {
      if (adapt_bit_in_unit(E, i, &ad)) continue;
    } else if (e.continued) {
      adapt_continuation(e, &ad);
    }
    if (E[ad.last].address < e.address) {
      int u = unit_count(e, ad.w);
      if (E[ad.last].address + ad.M < e.address + u) {
        ad.last = i;
        ad.M = u;
      }
    }
  }
  widen_span(E[ad.last], &ad);
  cover_every_element(E, n, h, &ad);
  st->offset_span = ad.S;
  free(st->word_stretch);  // the addresses moved
  st->word_stretch = nullptr;
}
