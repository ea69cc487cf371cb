// Data-source handlers: a received block into its tags. The entries'
// adaptation to the unit size of a query reply is in ds_adapt.cc.
#include <stdlib.h>
#include <string.h>

#include <bit>

#include "convert/convert.h"
#include "datasource/datasource.h"
#include "datasource/ds_internal.h"
#include "diag/report.h"
#include "runtime/triggers.h"

using namespace ds_internal;

// ---- Answers --------------------------------------------------------------------------

int collect_changes(const TagRef* tags, uint32_t n, uint8_t* flags) {
  memset(flags, 0, n);
  uint32_t position = 0;
  char text[ZQ_CHANGE_TEXT_CAPACITY];
  while (position < n) {
    ChangeRecord record;
    change_record_prepare(&record, text, sizeof text);
    if (zq_get_chg(g_task->task_id, tags, n, &position, &record) != 0) {
      return zq_errno(g_task->task_id) == ZQ_ENOCHANGE ? 0 : -1;
    }
    flags[position] = 1;
    ++position;
  }
  return 0;
}

namespace {

constexpr uint16_t kNoType = 0xFFFF;  // no tag type looked up yet
// Tags a block's write list holds beyond its entries: status and complete.
constexpr uint32_t kCompletionTags = 2;

struct ApplyLists {
  TagRef* write;  // the tags to write, in order
  TagRun* runs;   // the same tags as runs of consecutive ones
  uint8_t* changed;
  uint32_t run_count;
};

// Appends n tags from `first` on to the runs, joining the last run where
// they follow it.
void add_run(TagRun* runs, uint32_t* count, TagRef first, uint32_t n) {
  if (*count > 0) {
    TagRun& last = runs[*count - 1];
    if (last.first.type == first.type && last.first.index + last.count == first.index) {
      last.count += n;
      return;
    }
  }
  runs[(*count)++] = TagRun{first, n};
}

// A plain word: a word into an analog tag, the commonest element.
bool plain_word(const ConvEntry& e, uint16_t type) {
  return e.data_type == DT_WORD && e.tag_type == TAG_ANALOG && type == TAG_ANALOG;
}

// Notes per entry how many plain words lie at consecutive addresses from it
// on (0: another element) and how many of those have consecutive tags, once
// per set of entries: a block then decodes such a stretch, and hands its
// tags to the kernel as runs, without looking at its entries again. False
// when there is no memory for the note (every entry then takes the general
// way).
bool note_word_stretches(DsState* st) {
  if (st->word_stretch != nullptr) return true;
  const uint32_t n = st->entry_count;
  DsWordStretch* note =
      static_cast<DsWordStretch*>(malloc(sizeof(DsWordStretch) * (n > 0 ? n : 1)));
  if (note == nullptr) return false;
  for (uint32_t i = n; i-- > 0;) {
    const ConvEntry& e = st->entries[i];
    const TagRef t = st->tags[i];
    const bool follows =
        i + 1 < n && note[i + 1].words > 0 && st->entries[i + 1].address == uint32_t{e.address} + 1;
    const bool tag_follows =
        follows && st->tags[i + 1].type == t.type && st->tags[i + 1].index == uint32_t{t.index} + 1;
    if (!plain_word(e, st->types[i])) {
      note[i] = DsWordStretch{0, 0};
    } else {
      note[i] = DsWordStretch{follows ? note[i + 1].words + 1 : 1,
                              tag_follows ? note[i + 1].tag_run + 1 : 1};
    }
  }
  st->word_stretch = note;
  return true;
}

// One decoding pass over a block's entries: where they come from, where the
// values and the tags to write go.
struct Decode {
  const ConvEntry* entries;
  const DsWordStretch* stretch;  // note_word_stretches' note, or null
  const TagRef* tags;
  const uint16_t* types;
  uint8_t* values;  // packed in write order
  TagRef* write;
  TagRun* runs;
  uint32_t run_count;
  const uint8_t* data;  // the block's data area
  uint32_t received;    // its bytes
  uint32_t base, end;   // entry addresses in the block
  uint16_t origin;
  uint16_t flags;
  unsigned unit;
  uint32_t m, v;  // tags and value bytes so far
  bool cut;       // an element was not received whole
};

// k words of `unit` bytes each from p on into `out`, packed. The byte order
// is a template argument so that the loop has no branch.
template <bool kSwapped>
void put_words(const uint8_t* p, unsigned unit, uint32_t k, uint8_t* out) {
  for (uint32_t j = 0; j < k; ++j, p += unit) {
    const uint16_t word = kSwapped ? static_cast<uint16_t>(p[0] << 8 | p[1])
                                   : static_cast<uint16_t>(p[0] | p[1] << 8);
    memcpy(out + j * sizeof word, &word, sizeof word);
  }
}

// Decodes the run of plain words (a word into an analog tag, the commonest
// element) from entry i on, without the general conversion's calls (the same
// checks and result); returns the index after the run. Words at consecutive
// addresses are checked against the block and the bytes received once per
// stretch, not once per word.
uint32_t decode_word_run(Decode* d, uint32_t i, uint32_t n) {
  Decode r = *d;  // in registers: the stores below alias nothing of it
  const bool swapped = conv_byte_swap(r.flags);
  while (i < n && r.stretch[i].words > 0) {
    const uint16_t address = r.entries[i].address;
    if (address < r.base || address >= r.end) {
      ++i;
      continue;
    }
    const uint32_t at = byte_position(address, r.origin, r.unit);
    if (at >= r.received || r.received - at < sizeof(int16_t)) {
      r.cut = true;
      ++i;
      continue;
    }
    // Words from here on that lie in the block and were received whole.
    const uint32_t by_bytes = (r.received - at - sizeof(int16_t)) / r.unit + 1;
    const uint32_t by_block = r.end - address;
    const uint32_t fit = by_bytes < by_block ? by_bytes : by_block;
    const uint32_t k = r.stretch[i].words < fit ? r.stretch[i].words : fit;
    const uint8_t* p = r.data + at;
    uint8_t* out = r.values + r.v;
    if (swapped) {
      put_words<true>(p, r.unit, k, out);
    } else if (r.unit == sizeof(uint16_t) && std::endian::native == std::endian::little) {
      memcpy(out, p, k * sizeof(uint16_t));  // the words as they came: already in host order
    } else {
      put_words<false>(p, r.unit, k, out);
    }
    memcpy(r.write + r.m, r.tags + i, k * sizeof(TagRef));
    for (uint32_t j = i; j < i + k;) {
      const uint32_t left = i + k - j;
      const uint32_t run = r.stretch[j].tag_run < left ? r.stretch[j].tag_run : left;
      add_run(r.runs, &r.run_count, r.tags[j], run);
      j += run;
    }
    r.m += k;
    r.v += k * static_cast<uint32_t>(sizeof(uint16_t));
    i += k;
  }
  d->m = r.m;
  d->v = r.v;
  d->run_count = r.run_count;
  d->cut = r.cut;
  return i;
}

// Decodes the block's entries into the value block, packed in write order.
// An element whose bytes were not all received is left out.
uint32_t decode_entries(DataSource* ds, const MciBlockHeader& h, uint32_t received,
                        ApplyLists* lists, bool write_mode, uint32_t* value_bytes) {
  DsState* st = ds->state;
  unsigned unit = mci_header_unit_size(h);
  bool absolute = st->addressing_mode == DS_ADDRESSING_ABSOLUTE;
  uint32_t base = absolute ? h.start : 0;
  ConvBlock block = block_of(h, static_cast<uint16_t>(base));
  ConvReporter rep = reporter_for(ds);
  const bool stretches = !write_mode && unit != 0 && note_word_stretches(st);
  Decode d = {st->entries,
              stretches ? st->word_stretch : nullptr,
              st->tags,
              st->types,
              st->values,
              lists->write,
              lists->runs,
              0,
              message_data(ds) + MCI_HEADER_SIZE,
              received,
              base,
              base + h.count,
              static_cast<uint16_t>(base),
              h.flags,
              unit,
              0,
              0,
              false};
  // Consecutive entries mostly share a tag type, whose value size is looked
  // up once per run of them.
  uint16_t size_type = kNoType;
  uint32_t size = 0;
  const uint32_t n = st->entry_count;
  for (uint32_t i = 0; i < n; ++i) {
    if (stretches && d.stretch[i].words > 0) {
      i = decode_word_run(&d, i, n) - 1;
      continue;
    }
    const ConvEntry& e = d.entries[i];
    if (write_mode && lists->changed[i]) {
      if (zq_set_chg(g_task->task_id, &d.tags[i], 1) != 0) {
        task_report(g_task, "ZQ_SET_CHG", STATUS_ERROR, ds->name, kernel_error());
      }
      continue;
    }
    if (e.address < d.base || e.address >= d.end) continue;
    uint32_t pos = byte_position(e.address, d.origin, unit);
    size_t need = conv_element_bytes(e, block);
    if (need == 0 || pos >= received || need > received - pos) {
      d.cut = true;
      continue;
    }
    convert_from_block(d.values + d.v, d.data + pos, received - pos, e, block, rep);
    d.write[d.m++] = d.tags[i];
    add_run(d.runs, &d.run_count, d.tags[i], 1);
    if (d.types[i] != size_type) {
      size_type = d.types[i];
      size = static_cast<uint32_t>(tag_value_size(size_type));
    }
    d.v += size;
  }
  if (d.cut) task_report(g_task, "IMX_BOUND", STATUS_ERROR, ds->name, unit);
  *value_bytes = d.v;
  lists->run_count = d.run_count;
  return d.m;
}

}  // namespace

namespace {

// The lists of the block being applied, kept from one block to the next (the
// task applies one block at a time): a read cycle allocates nothing.
ApplyLists g_lists = {nullptr, nullptr, nullptr, 0};
uint32_t g_lists_capacity = 0;

bool reserve_lists(uint32_t n) {
  if (n <= g_lists_capacity) return true;
  TagRef* write = static_cast<TagRef*>(realloc(g_lists.write, n * sizeof(TagRef)));
  if (write == nullptr) return false;
  g_lists.write = write;
  TagRun* runs = static_cast<TagRun*>(realloc(g_lists.runs, n * sizeof(TagRun)));
  if (runs == nullptr) return false;
  g_lists.runs = runs;
  uint8_t* changed = static_cast<uint8_t*>(realloc(g_lists.changed, n));
  if (changed == nullptr) return false;
  g_lists.changed = changed;
  g_lists_capacity = n;
  return true;
}

}  // namespace

namespace {

// The block in the data source's message buffer decoded into the lists and
// the data source's values: how many tags (-1: nothing to write, reported).
int64_t decode_block(DataSource* ds, ApplyLists* lists, bool write_mode, uint32_t* value_bytes) {
  DsState* st = ds->state;
  uint32_t n = st->entry_count;
  if (!reserve_lists(n + kCompletionTags)) {
    task_report(g_task, "NOMEMORY", STATUS_ERROR);
    return -1;
  }
  *lists = g_lists;
  if (write_mode && n > 0 && collect_changes(st->tags, n, lists->changed) != 0) {
    task_report(g_task, "ZQ_GET_CHG", STATUS_ERROR, ds->name, kernel_error());
    return -1;
  }
  uint8_t* buffer = message_data(ds);
  MciBlockHeader h;
  mci_header_read(buffer, &h);
  uint32_t length = ds->message.length < MCI_HEADER_SIZE ? MCI_HEADER_SIZE : ds->message.length;
  uint32_t capacity =
      ds->message.data != nullptr ? ds->message.capacity : ds->default_buffer.capacity;
  if (length > capacity) length = capacity;
  return decode_entries(ds, h, length - MCI_HEADER_SIZE, lists, write_mode, value_bytes);
}

void write_block_tags(DataSource* ds, const ApplyLists& lists, uint32_t m, bool write_mode) {
  DsState* st = ds->state;
  if (m == 0) return;
  if (zq_write(g_task->task_id, lists.write, m, st->values) != 0) {
    task_report(g_task, "ZQ_WRITE", STATUS_ERROR, "tags", ds->name, kernel_error());
  }
  if (write_mode && zq_clear_chg(g_task->task_id, lists.write, m) != 0) {
    task_report(g_task, "ZQ_CLEAR_CHG", STATUS_ERROR, "tags", ds->name, kernel_error());
  }
}

// Appends a 16-bit value for `tag` to the write list, its runs and the
// values.
void append_word(ApplyLists* lists, uint8_t* values, uint32_t* m, uint32_t* v, TagRef tag,
                 int16_t value) {
  lists->write[(*m)++] = tag;
  add_run(lists->runs, &lists->run_count, tag, 1);
  memcpy(values + *v, &value, sizeof value);
  *v += sizeof value;
}

}  // namespace

void ds_apply_block(DataSource* ds) {
  const bool write_mode = (ds->state->flags & DS_FLAG_WRITE_MODE) != 0;
  ApplyLists lists;
  uint32_t v = 0;
  const int64_t m = decode_block(ds, &lists, write_mode, &v);
  if (m >= 0) write_block_tags(ds, lists, static_cast<uint32_t>(m), write_mode);
}

namespace {

// What ds_apply_and_complete does for an operation, worked out once per data
// source: its tags and write mode are fixed from the load on.
constexpr uint8_t kPlanKnown = 0x01;
constexpr uint8_t kPlanStepwise = 0x02;  // a sync handshake or write mode: step by step
constexpr uint8_t kPlanStatus = 0x04;    // an analog status tag
constexpr uint8_t kPlanComplete = 0x08;  // a digital complete tag

uint8_t completion_plan(DsState* st, int op) {
  uint8_t plan = st->completion_plan[op];
  if (plan & kPlanKnown) return plan;
  plan = kPlanKnown;
  const uint16_t sync = tag_type_of(st->sync_tags[op]);
  if ((st->flags & DS_FLAG_WRITE_MODE) != 0 || sync == TAG_DIGITAL || sync == TAG_ANALOG) {
    plan |= kPlanStepwise;
  }
  if (tag_type_of(st->status_tag) == TAG_ANALOG) plan |= kPlanStatus;
  if (tag_type_of(st->complete_tags[op]) == TAG_DIGITAL) plan |= kPlanComplete;
  st->completion_plan[op] = plan;
  return plan;
}

}  // namespace

// The block's tags, the status 0 and the forced complete tag go to the
// kernel in one write, so that the cycle takes the region once for them and
// other tasks see the block with its completion. Where a step of the
// completion does more (a sync handshake, changes written back in write
// mode) or the one write fails, the steps are taken one by one, each with
// its own report.
void ds_apply_and_complete(DataSource* ds, int op) {
  DsState* st = ds->state;
  const uint8_t plan = completion_plan(st, op);
  if (plan & kPlanStepwise) {
    ds_apply_block(ds);
    ds_complete(ds, op, 0);
    return;
  }
  ApplyLists lists;
  uint32_t v = 0;
  const int64_t decoded = decode_block(ds, &lists, false, &v);
  if (decoded < 0) {
    ds_complete(ds, op, 0);
    return;
  }
  const uint32_t block_tags = static_cast<uint32_t>(decoded);
  uint32_t m = block_tags;
  const uint64_t room = uint64_t{DS_VALUE_BYTES_PER_ENTRY} * st->entry_count;
  if (v + DS_COMPLETION_VALUE_BYTES <= room) {
    if (plan & kPlanStatus) append_word(&lists, st->values, &m, &v, st->status_tag, 0);
    const uint32_t forced_from = m;
    if (plan & kPlanComplete) append_word(&lists, st->values, &m, &v, st->complete_tags[op], 1);
    if (zq_write_runs(g_task->task_id, lists.runs, lists.run_count, st->values, forced_from) == 0) {
      return;
    }
  }
  write_block_tags(ds, lists, block_tags, false);
  ds_complete(ds, op, 0);
}
