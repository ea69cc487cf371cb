// Configuration loading. See config_loader.h for the file layout.
#include "loader/config_loader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "convert/conv_entry.h"
#include "datasource/datasource.h"
#include "datetime/datetime.h"
#include "diag/report.h"
#include "kernel/zqkernel.h"
#include "mci/mci.h"
#include "runtime/triggers.h"

namespace {

// Keeps only the low byte of ctx->ls_option, which becomes the station number passed to mci_init.
constexpr uint16_t STATION_MASK = 0xFF;
constexpr uint16_t WORKING_TEXT_LENGTH = 80;  // length later elements of a date/time record get
constexpr int UNTYPED_WRITE_MODE = 2;         // write mode from which requests go untyped
// A bit entry's transfer type is this base plus the entry's bit number, so bit 5 gives 0x105.
constexpr uint16_t TRANSFER_BIT_BASE = 0x100;
// Entries allocated before the first record; the lists grow by doubling, so
// a record count the file cannot back costs no large allocation.
constexpr uint32_t INITIAL_ENTRY_CAPACITY = 1024;
// Sizes the stack chunk in load_records to this many conversion records.
constexpr uint32_t RECORD_CHUNK = 64;       // conversion records read at once
// The registry takes its tag count as uint16_t, so register_entries never passes more than this
// per call.
constexpr uint32_t TRIGGER_BATCH = 0xFFFF;  // tags per registration call at most

// Transfer types by value width.
constexpr uint16_t TRANSFER_BYTE = 0x400;
constexpr uint16_t TRANSFER_HIGH_BYTE = 0x408;
constexpr uint16_t TRANSFER_WORD = 0x600;
constexpr uint16_t TRANSFER_BCD4 = 0x780;
constexpr uint16_t TRANSFER_LONG = 0x800;
constexpr uint16_t TRANSFER_DOUBLE = 0xB00;
constexpr uint16_t TRANSFER_TEXT = 0xC80;
// config_transfer_type compares a time layout's size against these with strict greater-than, so a
// size equal to a limit falls into the narrower class.
constexpr int LAYOUT_BYTE_MAX = 2;  // time layouts: widths by size
constexpr int LAYOUT_WORD_MAX = 4;
constexpr int LAYOUT_LONG_MAX = 8;

// Reads a little-endian 16-bit value, so the bytes 0x34, 0x12 give 0x1234.
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// A tag reference is two consecutive little-endian 16-bit fields, the first four bytes at p.
TagRef get_ref(const uint8_t* p) {
  return TagRef{get16(p), get16(p + 2)};
}

// Copies a fixed text field, always terminated within out_size.
void copy_field(char* out, size_t out_size, const uint8_t* field, size_t field_size) {
  // Copying stops at a NUL, at field_size or one byte short of out_size, so out_size must be at
  // least 1. An 8-byte field with no NUL needs a 9-byte buffer to keep all 8 characters, which is
  // why RecordFields sizes its texts one beyond the field.
  size_t n = 0;
  while (n < field_size && n + 1 < out_size && field[n] != 0) {
    out[n] = static_cast<char>(field[n]);
    ++n;
  }
  out[n] = 0;
}

// Reports a fatal key (status 0) and returns it.
template <class... A>
const char* fatal(TaskContext* ctx, const char* key, const A&... args) {
  // Every loader returns nullptr on success or the key that stopped it, so a caller can pass the
  // result of fatal straight up the chain.
  task_report(ctx, key, STATUS_STOPPED, args...);
  return key;
}

// Registers one tag with one user datum; NOMEMORY is the only failure that matters.
bool register_one(TaskContext* ctx, TagRef tag, void* user, TriggerHandler handler) {
  void* users[1] = {user};
  // register_triggers reports success as 0; any other result counts as failure here.
  return register_triggers(ctx, &tag, users, 1, handler) == 0;
}

// ---- Data-source records ------------------------------------------------------

struct LoadState {
  uint8_t* message_buffer;  // the one shared 4120-byte buffer
  DsState** states;         // every DsState allocated, for config_release
  uint32_t state_count;
  uint32_t state_capacity;
};
// Holds the shared buffer and the list of every DsState. config_release frees both and resets
// this, so a later load starts from empty.
LoadState g_load;

// Remembers a new DsState so that config_release can free it.
bool track_state(DsState* state) {
  // The list starts at 16 slots and doubles when full. On failure nothing is stored and the caller
  // still owns the state.
  if (g_load.state_count == g_load.state_capacity) {
    uint32_t capacity = g_load.state_capacity == 0 ? 16 : g_load.state_capacity * 2;
    void* grown = realloc(g_load.states, sizeof(DsState*) * capacity);
    if (grown == nullptr) return false;
    g_load.states = static_cast<DsState**>(grown);
    g_load.state_capacity = capacity;
  }
  g_load.states[g_load.state_count++] = state;
  return true;
}

// Entries without a message tag keep a null text, which free ignores.
void free_texts(ConvEntry* entries, uint32_t n) {
  for (uint32_t e = 0; e < n; ++e) free(entries[e].text);
}

// Both tables are indexed by op, in the same order as the per-op tag slots of a data-source
// record.
const TriggerHandler INHIBIT_HANDLERS[DS_OP_COUNT] = {ds_on_read_inhibit, ds_on_write_inhibit,
                                                      ds_on_receive_inhibit};
const TriggerHandler SYNC_HANDLERS[DS_OP_COUNT] = {ds_on_read_sync, ds_on_write_sync,
                                                   ds_on_receive_sync};

// Fills the data source record the message layer registers.
void fill_data_source(DataSource* ds, DsState* state, const uint8_t* header,
                      const uint8_t* record) {
  // Zeroing the record first means any DataSource field not set below reaches mci_register as
  // zero.
  memset(ds, 0, sizeof *ds);
  // Each data source uses the same buffer, and its header area is cleared here so that
  // apply_modes, which must run after this, reads and rewrites the flags of a fresh header.
  memset(g_load.message_buffer, 0, MCI_HEADER_SIZE);
  ds->destination = get_ref(header);
  ds->message.key = get_ref(record + DSR_TAG);
  copy_field(ds->name, sizeof ds->name, record + DSR_NAME, DSR_NAME_SIZE);
  ds->state = state;
  ds->handler = ds_on_message;
  ds->default_buffer = MciBuffer{g_load.message_buffer, MCI_MESSAGE_BUFFER_SIZE, 0};
  ds->message.data = g_load.message_buffer;
  ds->message.capacity = MCI_MESSAGE_BUFFER_SIZE;
}

// Write mode, unsolicited data: flags and the untyped bit of the header.
void apply_modes(DsState* state, const uint8_t* record) {
  // Write mode 0 sets no state flag and leaves the untyped bit as it is. Mode 1 clears it, and
  // every mode from UNTYPED_WRITE_MODE up sets it.
  uint16_t write_mode = get16(record + DSR_WRITE_MODE);
  uint16_t flags = get16(g_load.message_buffer);
  if (write_mode == 1) {
    state->flags |= DS_FLAG_WRITE_MODE1;
    flags &= static_cast<uint16_t>(~MCI_FLAG_UNTYPED);
  } else if (write_mode >= UNTYPED_WRITE_MODE) {
    state->flags |= DS_FLAG_WRITE_MODE2;
    flags |= MCI_FLAG_UNTYPED;
  }
  mci_put16(g_load.message_buffer, flags);
  if (get16(record + DSR_UNSOLICITED) != 0) state->flags |= DS_FLAG_UNSOLICITED;
}

// Read and block-write triggers.
const char* register_triggers_of(TaskContext* ctx, DataSource* ds, const uint8_t* record) {
  DsState* state = ds->state;
  // A digital read trigger gives triggered reads. Any other tag type, an unset one included,
  // switches the data source to continuous reading instead.
  if (get16(record + DSR_READ_ENABLED) != 0) {
    state->flags |= DS_FLAG_READ;
    TagRef trigger = get_ref(record + DSR_READ_TRIGGER);
    if (tag_type_of(trigger) == TAG_DIGITAL) {
      if (!register_one(ctx, trigger, ds, ds_on_read_trigger)) return fatal(ctx, "NOMEMORY");
    } else {
      state->continuous_read = 1;
    }
  }
  if (get16(record + DSR_BW_ENABLED) != 0) {
    TagRef trigger = get_ref(record + DSR_BW_TRIGGER);
    if (tag_type_of(trigger) == TAG_DIGITAL) {
      state->flags |= DS_FLAG_BW_TRIGGER;
      if (!register_one(ctx, trigger, ds, ds_on_block_write)) return fatal(ctx, "NOMEMORY");
    } else {
      // A block write trigger that is not digital is reported, but this returns nullptr below, so
      // loading continues without it.
      task_report(ctx, "NO_BWTRIGGER", STATUS_STOPPED, ds->name);
    }
  }
  return nullptr;
}

// Inhibit, sync and state tags: registered, and marked changed so that the
// first wait delivers their current values.
const char* register_handshakes(TaskContext* ctx, DataSource* ds, const uint8_t* record) {
  DsState* state = ds->state;
  // Only digital tags can inhibit an operation. Each one is marked changed so its first value
  // reaches the handler.
  for (int op = 0; op < DS_OP_COUNT; ++op) {
    TagRef tag = get_ref(record + DSR_INHIBIT + 4 * op);
    if (tag_type_of(tag) != TAG_DIGITAL) continue;
    if (!register_one(ctx, tag, ds, INHIBIT_HANDLERS[op])) return fatal(ctx, "NOMEMORY");
    zq_set_chg(ctx->task_id, &tag, 1);
    state->inhibit[op] = 1;
  }
  for (int op = 0; op < DS_OP_COUNT; ++op) {
    TagRef tag = get_ref(record + DSR_SYNC + 4 * op);
    uint16_t type = tag_type_of(tag);
    // A sync tag may be digital or analog.
    if (type != TAG_DIGITAL && type != TAG_ANALOG) continue;
    if (!register_one(ctx, tag, ds, SYNC_HANDLERS[op])) return fatal(ctx, "NOMEMORY");
    zq_set_chg(ctx->task_id, &tag, 1);
    // Stores op + 1, so a nonzero value both marks the op as synced and names it, giving 1 through
    // DS_OP_COUNT.
    state->sync[op] = op + 1;
  }
  state->last_state = 0;
  TagRef state_tag = get_ref(record + DSR_STATE);
  if (tag_type_of(state_tag) == TAG_ANALOG) {
    if (!register_one(ctx, state_tag, ds, ds_on_state)) return fatal(ctx, "NOMEMORY");
    zq_set_chg(ctx->task_id, &state_tag, 1);
  }
  // The status, completion and sync tags are stored whatever their type. Only the registrations
  // above depend on type.
  state->status_tag = get_ref(record + DSR_STATUS);
  for (int op = 0; op < DS_OP_COUNT; ++op) {
    state->complete_tags[op] = get_ref(record + DSR_COMPLETE + 4 * op);
    state->sync_tags[op] = get_ref(record + DSR_SYNC + 4 * op);
  }
  return nullptr;
}

const char* load_data_source(TaskContext* ctx, const uint8_t* header, const uint8_t* record) {
  // calloc leaves every flag, count and array of the new state zero or null, which config_release
  // relies on when it frees a state that never got a conversion table.
  DsState* state = static_cast<DsState*>(calloc(1, sizeof(DsState)));
  if (state == nullptr) return fatal(ctx, "NOMEMORY");
  // The state is tracked before any later step can fail, so config_release frees it even when this
  // data source fails to load.
  if (!track_state(state)) {
    free(state);
    return fatal(ctx, "NOMEMORY");
  }
  // fill_entry lowers lowest_offset for each entry, so it has to start at DS_NO_OFFSET.
  state->lowest_offset = DS_NO_OFFSET;
  DataSource record_ds;
  fill_data_source(&record_ds, state, header, record);
  // The maximum message count comes from the table header at byte offset 4, so every data source
  // of one table gets the same value.
  state->max_messages = get16(header + 4);
  apply_modes(state, record);
  // All later steps work on the pointer mci_register returns, and the triggers are registered with
  // it as their user data, not with the local record_ds.
  DataSource* ds = mci_register(&record_ds);
  if (ds == nullptr) return fatal(ctx, "IMX_DS_REGISTER", record_ds.name);
  // The data source is queried at once only when it has no analog state tag. With one, its state
  // arrives through ds_on_state.
  if (tag_type_of(get_ref(record + DSR_STATE)) != TAG_ANALOG) {
    int q = mci_query(ds);
    if (q != 0) return fatal(ctx, "IMX_DS_QUERY", ds->name, q);
  }
  // The addressing mode is stored only after the triggers register successfully. A failure there
  // leaves it at zero.
  if (const char* key = register_triggers_of(ctx, ds, record)) return key;
  state->addressing_mode = get16(record + DSR_ADDRESSING);
  return register_handshakes(ctx, ds, record);
}

// ---- Conversion records ---------------------------------------------------------

// Growable entry lists of one conversion table, sized exactly at the end.
struct EntryLists {
  // Every array below except values has capacity slots indexed by entry number. values is a byte
  // area of DS_VALUE_BYTES_PER_ENTRY bytes per slot, filled at offsets that fill_entry
  // accumulates.
  uint32_t n;         // entries in use
  uint32_t capacity;  // entries allocated
  TagRef* tags;
  ConvEntry* entries;
  uint8_t* values;
  uint16_t* types;
  uint32_t* offsets;
};

// Capacity doubles until it holds need: with 1024 and need 1030 it becomes 2048. From empty it
// becomes need exactly, and past UINT32_MAX / 2 it jumps to need instead of overflowing.
bool grow_lists(EntryLists* lists, uint32_t need) {
  if (need <= lists->capacity) return true;
  uint32_t capacity = lists->capacity == 0 ? need : lists->capacity;
  while (capacity < need) capacity = capacity > UINT32_MAX / 2 ? need : capacity * 2;
  // Each array that grew is stored at once, even if a later one fails, so free_lists frees
  // whatever is held. capacity changes only when all five have grown.
  void* tags = realloc(lists->tags, sizeof(TagRef) * capacity);
  if (tags != nullptr) lists->tags = static_cast<TagRef*>(tags);
  void* entries = realloc(lists->entries, sizeof(ConvEntry) * capacity);
  if (entries != nullptr) lists->entries = static_cast<ConvEntry*>(entries);
  void* values = realloc(lists->values, size_t{DS_VALUE_BYTES_PER_ENTRY} * capacity);
  if (values != nullptr) lists->values = static_cast<uint8_t*>(values);
  void* types = realloc(lists->types, sizeof(uint16_t) * capacity);
  if (types != nullptr) lists->types = static_cast<uint16_t*>(types);
  void* offsets = realloc(lists->offsets, sizeof(uint32_t) * capacity);
  if (offsets != nullptr) lists->offsets = static_cast<uint32_t*>(offsets);
  if (!tags || !entries || !values || !types || !offsets) return false;
  lists->capacity = capacity;
  return true;
}

void free_lists(EntryLists* lists) {
  // Only the first n entries have been filled, so only their texts are freed.
  if (lists->entries != nullptr) free_texts(lists->entries, lists->n);
  free(lists->tags);
  free(lists->entries);
  free(lists->values);
  free(lists->types);
  free(lists->offsets);
  *lists = EntryLists{};
}

// One element of a record, as it advances through an array.
struct Working {
  // The tag index goes up by one for each element.
  TagRef tag;
  // Each element takes the next address, except bit elements, which keep the address and count the
  // bit number up in length.
  uint16_t address;
  uint16_t length;
  // Carries the address of element 0 into every continued element of the same record.
  uint16_t first_address;
  uint8_t continued;
};

// tag_type is not read from the raw record. load_records fills it from the kernel's tag
// information.
struct RecordFields {
  TagRef tag;
  char name[CVR_NAME_SIZE + 1];
  char dimensions[CVR_DIMENSIONS_SIZE + 1];
  uint16_t address;
  uint16_t length;
  uint16_t count;
  uint16_t data_type;
  uint16_t tag_type;
};

void decode_record(const uint8_t* raw, RecordFields* f) {
  f->tag = get_ref(raw + CVR_TAG);
  copy_field(f->name, sizeof f->name, raw + CVR_NAME, CVR_NAME_SIZE);
  copy_field(f->dimensions, sizeof f->dimensions, raw + CVR_DIMENSIONS, CVR_DIMENSIONS_SIZE);
  f->address = get16(raw + CVR_ADDRESS);
  f->length = get16(raw + CVR_LENGTH);
  f->count = get16(raw + CVR_COUNT);
  f->data_type = get16(raw + CVR_DATA_TYPE);
}

// Fills entry e from the working element; NOMEMORY or CTCONV as a key.
const char* fill_entry(TaskContext* ctx, DataSource* ds, EntryLists* lists, uint32_t e, uint32_t* v,
                       const RecordFields& f, Working* w) {
  // The data type is checked before anything is written, so a bad record leaves entry e untouched.
  // The report names the entry index e.
  if (!dt_is_valid(f.data_type)) return fatal(ctx, "CTCONV", ds->name, e);
  ConvEntry* entry = &lists->entries[e];
  memset(entry, 0, sizeof *entry);
  lists->tags[e] = w->tag;
  entry->data_source = ds;
  entry->tag_type = f.tag_type;
  entry->address = w->address;
  entry->length = w->length;
  entry->data_type = f.data_type;
  entry->continued = w->continued;
  // Only the first element of a record, where continued is 0, sets first_address.
  if (w->continued == 0) w->first_address = w->address;
  entry->first_address = w->first_address;
  DsState* state = ds->state;
  // Tracks the lowest address of all entries of this data source. load_conversion_table pairs it
  // with the highest to get offset_span.
  if (w->address < state->lowest_offset) state->lowest_offset = w->address;
  uint16_t layout_size = 0;
  // A time block's length comes from its layout size instead of the record. An unknown layout
  // gives 0.
  if (dt_is_time_block(f.data_type)) {
    const TimeLayout* layout = time_layout(f.data_type - DT_TIM0);
    layout_size = layout != nullptr ? static_cast<uint16_t>(layout->size) : 0;
    entry->length = layout_size;
  }
  // Bits pass their bit number as the size and time blocks their layout size. config_transfer_type
  // ignores the size for every other type.
  entry->transfer_type =
      config_transfer_type(f.data_type, f.data_type == DT_BIT ? entry->length : layout_size);
  if (f.data_type == DT_TIME || dt_is_time_block(f.data_type)) w->length = WORKING_TEXT_LENGTH;
  if (f.tag_type == TAG_MESSAGE) {
    // Numbers and dates formatted into a message tag need room beyond `length`.
    entry->text_size = conv_entry_text_size(f.data_type, w->length);
    entry->text = static_cast<char*>(calloc(size_t{entry->text_size} + 1, 1));
    if (entry->text == nullptr) return fatal(ctx, "NOMEMORY");
    MessageValue slot = {entry->text, conv_text_capacity(entry->text_size), 0};
    memcpy(lists->values + *v, &slot, sizeof slot);
  }
  *v += static_cast<uint32_t>(tag_value_size(f.tag_type));
  w->tag.index = static_cast<uint16_t>(w->tag.index + 1);
  // For a bit record at address 10 with length 5, the elements become bits 5, 6, 7… all at address
  // 10. A word record at 10 gives addresses 10, 11, 12 instead.
  if (f.data_type == DT_BIT) {
    w->length = static_cast<uint16_t>(w->length + 1);
  } else {
    w->address = static_cast<uint16_t>(w->address + 1);
  }
  w->continued = 1;
  return nullptr;
}

// Entries one record covers, or a fatal key.
const char* record_coverage(TaskContext* ctx, const RecordFields& f, uint32_t* covered) {
  // A plain name counts as one element. For "A[2]" with dimensions "5", 3 elements remain.
  int64_t available = config_elements_available(f.name, f.dimensions);
  if (available <= 0) return fatal(ctx, "ARRAY", f.name);
  // A single available element covers one entry whatever the count says.
  if (available == 1) {
    *covered = 1;
  } else if (available < f.count) {
    // With "A[2]" in dimensions "5", a count of 3 fits and a count of 4 stops the load.
    return fatal(ctx, "ARRAY", f.name);
  } else {
    *covered = f.count;
  }
  return nullptr;
}

// Walks every record of the table into lists; highest address out.
const char* load_records(TaskContext* ctx, CtFile* ct, DataSource* ds, EntryLists* lists,
                         uint16_t* highest) {
  // v is the running byte offset into lists->values across all records of the table.
  uint32_t records = ct->entry.record_count;
  uint32_t v = 0;
  *highest = 0;
  // Records are read a chunk at a time (one seek and read per chunk); a chunk
  // that cannot be read whole is read record by record, so the first bad
  // record is reported exactly as it would be alone.
  uint8_t chunk[CONFIG_CONV_RECORD_SIZE * RECORD_CHUNK];
  uint32_t chunk_first = 0, chunk_count = 0;
  bool one_by_one = false;
  for (uint32_t r = 0; r < records; ++r) {
    if (r >= chunk_first + chunk_count) {
      // Once a chunk read fails, every later record is read one at a time as well. A final single
      // record goes straight to the single-record read.
      uint32_t want = one_by_one ? 1 : (records - r < RECORD_CHUNK ? records - r : RECORD_CHUNK);
      if (want > 1 && ct_read_records(ct, chunk, r, want) != CT_OK) {
        one_by_one = true;
        want = 1;
      }
      if (want == 1 && ct_read_record(ct, chunk, r) != CT_OK) return fatal(ctx, "CTRECORD");
      chunk_first = r;
      chunk_count = want;
    }
    const uint8_t* raw = chunk + size_t{r - chunk_first} * CONFIG_CONV_RECORD_SIZE;
    RecordFields f;
    decode_record(raw, &f);
    uint16_t type = 0;
    // One kernel query per record checks that the tag exists and yields its value type. A type out
    // of range stops the load just as a failed query does.
    if (zq_tag_info(&f.tag, 1, &type, nullptr) != 0 || type >= ZQ_VALUE_TYPE_COUNT) {
      return fatal(ctx, "CTTAGVAL", f.name);
    }
    f.tag_type = type;
    uint32_t covered = 0;
    if (const char* key = record_coverage(ctx, f, &covered)) return key;
    if (!grow_lists(lists, lists->n + covered)) return fatal(ctx, "NOMEMORY");
    // Each record starts its own walk at its tag, length and address, with continued 0.
    Working w = {f.tag, f.address, f.length, f.address, 0};
    for (uint32_t k = 0; k < covered; ++k) {
      // The address is taken before fill_entry advances the working element, so highest is the
      // largest address any entry uses.
      uint16_t address = w.address;
      if (const char* key = fill_entry(ctx, ds, lists, lists->n + k, &v, f, &w)) return key;
      if (address > *highest) *highest = address;
    }
    // n counts the new entries only after the whole record has filled, and the next record's
    // entries follow them.
    lists->n += covered;
  }
  return nullptr;
}

// Registers every entry's tag with the write-on-change handler, entry e's
// user data being entry e. The tags go to the registry in entry order, a
// batch per call, which registers them exactly as one call per tag would
// (a repeated tag gets a new head each time) without the registry growing
// and shrinking its arrays once per tag.
bool register_entries(TaskContext* ctx, const EntryLists& lists) {
  // The caller only gets here with n > 0, so the users array is never sized zero. It is reused for
  // each batch.
  uint32_t batch_size = lists.n < TRIGGER_BATCH ? lists.n : TRIGGER_BATCH;
  void** users = static_cast<void**>(malloc(sizeof(void*) * batch_size));
  if (users == nullptr) return false;
  bool ok = true;
  for (uint32_t first = 0; ok && first < lists.n; first += batch_size) {
    uint32_t n = lists.n - first < batch_size ? lists.n - first : batch_size;
    for (uint32_t k = 0; k < n; ++k) users[k] = &lists.entries[first + k];
    ok = register_triggers(ctx, lists.tags + first, users, static_cast<uint16_t>(n),
                           ds_on_tag_change) == 0;
  }
  free(users);
  return ok;
}

// The arrays pass to the state, and config_release frees them from there. The caller attaches them
// before any step that can fail, so a later NOMEMORY or CTTAGVAL frees nothing twice.
void attach_lists(DsState* state, const EntryLists& lists) {
  state->entry_count = lists.n;
  state->tags = lists.tags;
  state->entries = lists.entries;
  state->values = lists.values;
  state->types = lists.types;
  state->value_offsets = lists.offsets;
}

}  // namespace

// ---- Public ---------------------------------------------------------------------

int64_t config_elements_available(const char* name, const char* dimensions) {
  // Without a '[' in the name, the dimensions text is never looked at.
  const char* bracket = strchr(name, '[');
  if (bracket == nullptr) return 1;
  int64_t dims[CONFIG_MAX_DIMENSIONS];
  int ndims = 0;
  const char* p = dimensions;
  // The dimensions are decimal numbers separated by single commas. Anything else, or more than
  // CONFIG_MAX_DIMENSIONS of them, gives -1, so "3;4" fails at the ';'.
  while (*p != 0) {
    if (ndims == CONFIG_MAX_DIMENSIONS || *p < '0' || *p > '9') return -1;
    int64_t d = 0;
    while (*p >= '0' && *p <= '9') d = d < INT32_MAX ? d * 10 + (*p++ - '0') : (p++, d);
    dims[ndims++] = d;
    if (*p == ',') ++p;
  }
  // The total is the product of the dimensions, capped once it reaches INT32_MAX. A zero dimension
  // makes it 0, and every name then has 0 elements left.
  if (ndims == 0) return -1;
  int64_t total = 1;
  for (int i = 0; i < ndims; ++i) total = total < INT32_MAX ? total * dims[i] : total;
  int64_t linear = 0;
  int indexes = 0;
  // Each "[n]" index may have leading spaces. A name with more indexes than dimensions gives -1.
  for (const char* q = bracket; q != nullptr; q = strchr(q + 1, '[')) {
    const char* digit = q + 1;
    while (*digit == ' ') ++digit;
    if (*digit < '0' || *digit > '9' || indexes == ndims) return -1;
    int64_t index = 0;
    while (*digit >= '0' && *digit <= '9') {
      index = index < INT32_MAX ? index * 10 + (*digit - '0') : index;
      ++digit;
    }
    // Indexes are combined row by row: "M[1][2]" with dimensions "3,4" gives 1 * 4 + 2 = 6, out of
    // a total of 12.
    linear = indexes == 0 ? index : linear * dims[indexes] + index;
    if (linear > INT32_MAX) linear = INT32_MAX;
    ++indexes;
  }
  // An index at or past the end gives 0, which record_coverage rejects. For "M[1][2]" above, 12 -
  // 6 = 6 elements remain.
  return linear < total ? total - linear : 0;
}

uint16_t config_transfer_type(uint16_t data_type, uint16_t size) {
  uint16_t layout_size = size;
  switch (data_type) {
    case DT_BIT:
      // size is the bit number here, not a byte count.
      return static_cast<uint16_t>(TRANSFER_BIT_BASE + size);
    case DT_BYTE_LO:
    case DT_BYTE:
    case DT_BCD2:
      return TRANSFER_BYTE;
    case DT_BYTE_HI:
      return TRANSFER_HIGH_BYTE;
    case DT_WORD:
    case DT_FIXED:
      return TRANSFER_WORD;
    case DT_LONG:
    case DT_FLOAT:
    case DT_EXP_FLOAT:
    case DT_LONG_WS:
    case DT_FLOAT_WS:
    case DT_BCD8:
    case DT_TIME:
    case DT_FFLOAT:
    case DT_FFLOAT_WS:
      return TRANSFER_LONG;
    case DT_DOUBLE:
      return TRANSFER_DOUBLE;
    case DT_STRING:
    case DT_RAW:
      return TRANSFER_TEXT;
    case DT_BCD4:
    case DT_BCD4B:
      return TRANSFER_BCD4;
    default:
      break;
  }
  // A type that is neither listed above nor a time block gives 0. A time block picks its width
  // from its layout size: 2 gives a byte, 3 or 4 a word, 5 to 8 a long, and more a double.
  if (!dt_is_time_block(data_type)) return 0;
  if (layout_size > LAYOUT_LONG_MAX) return TRANSFER_DOUBLE;
  if (layout_size > LAYOUT_WORD_MAX) return TRANSFER_LONG;
  if (layout_size > LAYOUT_BYTE_MAX) return TRANSFER_WORD;
  return TRANSFER_BYTE;
}

const char* load_data_source_table(TaskContext* ctx, CtFile* ct) {
  // The header size is checked before the read, so the fixed stack buffer can never be overrun.
  if (ct->entry.header_length != CONFIG_DS_HEADER_SIZE) return fatal(ctx, "CTHDRSIZE");
  uint8_t header[CONFIG_DS_HEADER_SIZE];
  if (ct_read_header(ct, header) != CT_OK) return fatal(ctx, "CTHEADER");
  if (ct->entry.record_size != CONFIG_DS_RECORD_SIZE) return fatal(ctx, "CTRECSIZE");
  uint8_t record[CONFIG_DS_RECORD_SIZE];
  // Each record is read and loaded before the next, and the first failing record ends the whole
  // load.
  for (uint32_t r = 0; r < ct->entry.record_count; ++r) {
    if (ct_read_record(ct, record, r) != CT_OK) return fatal(ctx, "CTRECORD");
    if (const char* key = load_data_source(ctx, header, record)) return key;
  }
  return nullptr;
}

// The file's header and record sizes are checked before anything is read, so
// no field ever receives more than its size. A table for the own mailbox or an
// unknown data source is skipped; a second table for one data source is
// refused ("CTDUPCONV"): its predecessor's tags are registered already.
const char* load_conversion_table(TaskContext* ctx, CtFile* ct) {
  if (ct->entry.header_length != CONFIG_CONV_HEADER_SIZE) return fatal(ctx, "CTHDRSIZE");
  uint8_t header[CONFIG_CONV_HEADER_SIZE];
  if (ct_read_header(ct, header) != CT_OK) return fatal(ctx, "CTHEADER");
  DataSource* ds = mci_find_by_key(get_ref(header + 4));
  // Tables for a data source that is not found, or one that has no state (such as the own
  // mailbox), are skipped without error.
  if (ds == nullptr || ds->state == nullptr) return nullptr;
  DsState* state = ds->state;
  if (state->conversion_loaded) return fatal(ctx, "CTDUPCONV", ds->name);
  // The mark is set before the empty-table return, so even an empty table counts as the data
  // source's one conversion table.
  state->conversion_loaded = 1;
  if (ct->entry.record_count == 0) return nullptr;
  if (ct->entry.record_size != CONFIG_CONV_RECORD_SIZE) return fatal(ctx, "CTRECSIZE");
  EntryLists lists = {};
  // For 5 records the lists start at 5 entries, and for 100000 at INITIAL_ENTRY_CAPACITY.
  uint32_t initial = ct->entry.record_count < INITIAL_ENTRY_CAPACITY ? ct->entry.record_count
                                                                     : INITIAL_ENTRY_CAPACITY;
  uint16_t highest = 0;
  const char* key = grow_lists(&lists, initial) ? load_records(ctx, ct, ds, &lists, &highest)
                                                : fatal(ctx, "NOMEMORY");
  if (key != nullptr) {
    free_lists(&lists);
    return key;
  }
  attach_lists(state, lists);
  if (lists.n == 0) return nullptr;
  // Change triggers are registered only for data sources with a write-mode flag set by
  // apply_modes.
  if ((state->flags & DS_FLAG_WRITE_MODE) && !register_entries(ctx, lists)) {
    return fatal(ctx, "NOMEMORY");
  }
  // With entries at addresses 10 through 14 the span is 5. It is only computed when there are
  // entries, so highest and lowest_offset are both real.
  state->offset_span = static_cast<uint16_t>(highest - state->lowest_offset + 1);
  // One kernel call fills the types and value offsets of every tag, in entry order.
  if (zq_tag_info(lists.tags, lists.n, lists.types, lists.offsets) != 0) {
    return fatal(ctx, "CTTAGVAL", ds->name);
  }
  // A failed clear is reported as an error but does not stop the load.
  if (zq_clear_chg(ctx->task_id, lists.tags, lists.n) != 0) {
    task_report(ctx, "ZQ_CLEAR_CHG", STATUS_ERROR, "CTLOAD", ds->name,
                zq_errno(ctx->task_id) + DS_KERNEL_ERROR_BASE);
  }
  return nullptr;
}

namespace {

const char* load_tables(TaskContext* ctx, CtFile* ct) {
  // Table 0 is the task table holding the own mailbox; the data-source and conversion tables
  // follow it.
  if (ct->header.table_count < CONFIG_MIN_TABLES) return fatal(ctx, "NOTRIGGERS");
  if (ct_select(ct, 0) != CT_OK) return fatal(ctx, "CTINDEX");
  if (ct->entry.header_length != CONFIG_TASK_HEADER_SIZE) return fatal(ctx, "CTHDRSIZE");
  uint8_t header[CONFIG_TASK_HEADER_SIZE];
  if (ct_read_header(ct, header) != CT_OK) return fatal(ctx, "CTHEADER");
  TagRef own_mailbox = get_ref(header);
  // The buffer is allocated before any data-source table, because fill_data_source and apply_modes
  // write into it.
  g_load.message_buffer = static_cast<uint8_t*>(calloc(MCI_MESSAGE_BUFFER_SIZE, 1));
  if (g_load.message_buffer == nullptr) return fatal(ctx, "NOMEMORY");
  MciHandle handle = {ctx->task_id, own_mailbox,
                      static_cast<uint8_t>(ctx->ls_option & STATION_MASK)};
  int r = mci_init(&handle);
  if (r != 0) {
    printf("QTL: Error %d initializing MCI library\n", r);
    return fatal(ctx, "IMX_INIT", r);
  }
  // Tables load in file order, so a conversion table is applied only if its data-source table came
  // earlier. Otherwise mci_find_by_key does not find the data source and the table is skipped.
  for (uint32_t i = 1; i < ct->header.table_count; ++i) {
    if (ct_select(ct, i) != CT_OK) return fatal(ctx, "CTINDEX");
    const char* key = ct->entry.type == CONFIG_DS_TABLE_TYPE ? load_data_source_table(ctx, ct)
                                                             : load_conversion_table(ctx, ct);
    if (key != nullptr) return key;
  }
  // The own mailbox is registered last, after every table has loaded.
  if (!register_one(ctx, own_mailbox, nullptr, mci_on_mailbox)) return fatal(ctx, "NOMEMORY");
  return nullptr;
}

}  // namespace

// Every DsState ever tracked is freed, with its arrays and message texts, whether or not its
// conversion table loaded.
void config_release(void) {
  for (uint32_t i = 0; i < g_load.state_count; ++i) {
    DsState* state = g_load.states[i];
    if (state->entries != nullptr) free_texts(state->entries, state->entry_count);
    free(state->tags);
    free(state->entries);
    free(state->values);
    free(state->types);
    free(state->word_stretch);
    free(state->value_offsets);
    free(state);
  }
  free(g_load.states);
  free(g_load.message_buffer);
  g_load = LoadState{};
}

const char* load_configuration(TaskContext* ctx) {
  // The task and the notice callback are set before the file is opened, so handlers and notices
  // already have them while tables load.
  ds_set_task(ctx);
  mci_set_notice(ds_report_mci_notice);
  CtFile ct;
  if (ct_open(&ct, CONFIG_DIRECTORY, CONFIG_FILE) != CT_OK) return fatal(ctx, "NOCT");
  const char* key = load_tables(ctx, &ct);
  // The file is closed whatever load_tables returned. A failed open returns before this, with
  // nothing to close.
  ct_close(&ct);
  return key;
}
