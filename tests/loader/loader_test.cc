// Configuration loading: fatal keys, data-source flags and handshakes,
// conversion entries, arrays and trigger registration.
#include "datetime/datetime.h"
#include "tests/datasource/ds_fixture.h"

namespace dstest {
namespace {

// Index entries begin right after this 8-byte file header, and entry k starts at kIndexStart + k *
// kEntrySize. For example, the third entry (k = 2) starts at 8 + 56 = 64.
constexpr size_t kIndexStart = 8;  // file header
constexpr size_t kEntrySize = 28;  // current index entry
// Within an entry, this is the byte position of the field that holds where the table's header lies
// in the file. Setting it to 100000 points past the end of any image built here.
constexpr size_t kEntryOffset = 12;
constexpr size_t kEntryHeaderLength = 16;
// Within an entry, this is the byte position of the table's record count. For the third entry it
// is the field at 64 + 24 = 88.
constexpr size_t kEntryRecordCount = 24;

// Writes v as four little-endian bytes starting at `at`. For example, 100000 = 0x000186A0 becomes
// A0 86 01 00. The caller must keep at + 4 inside the vector.
void patch32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each helper builds its tables or raw bytes, writes them where load_configuration reads, and
// hands back the key it returned, so a test compares one string per load.
class Loader : public DsFixture {
 protected:
  // A minimal valid data source DS1 with read trigger and status tag.
  DsRec basic(const std::string& name = "DS1") {
    // Only the tag and the name are set; every other field keeps DsRec's defaults, so each test
    // turns on just the flags and triggers it checks.
    DsRec d;
    d.tag = name_ds(name);
    d.name = name;
    return d;
  }
  // Loads the three tables in the order task, data source, conversion. The 4 passed to ds_table
  // comes back as max_messages in FlagsAndContinuousRead.
  std::string load_one(const DsRec& d, const std::vector<ConvRec>& conv) {
    return load(
        {task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d}), conv_table(d.tag, conv)});
  }
  // Skips ct_build_image's layout, so a test can hand in truncated or patched bytes. The objects
  // are written first, then the image, then the load runs.
  std::string load_bytes(std::vector<uint8_t> bytes) {
    write_objects();
    EXPECT_EQ(ct_write_bytes((app_ / "dom" / "ct" / "quantrel.ct").c_str(), bytes), 0);
    const char* key = load_configuration(&ctx_);
    // A null key becomes the empty string, so "" means the load succeeded.
    return key == nullptr ? "" : key;
  }
  // A build failure is only recorded by EXPECT_EQ; the test still goes on with whatever bytes were
  // produced.
  std::vector<uint8_t> image(const std::vector<CtTable>& tables) {
    std::vector<uint8_t> out;
    EXPECT_EQ(ct_build_image(tables, CT_VERSION_CURRENT, &out), 0);
    return out;
  }
  // Returns nullptr when no data source is registered under the tag, which is why callers
  // ASSERT_NE before dereferencing the result.
  DsState* state_of(TagRef tag) {
    DataSource* ds = mci_find_by_key(tag);
    return ds == nullptr ? nullptr : ds->state;
  }
};

TEST_F(Loader, MissingFileAndTooFewTablesStop) {
  write_objects();
  EXPECT_STREQ(load_configuration(&ctx_), "NOCT");
  EXPECT_EQ(read16(task_status_), STATUS_STOPPED);
  DsRec d = basic();
  // Two tables without a conversion table are refused with NOTRIGGERS.
  EXPECT_EQ(load({task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d})}), "NOTRIGGERS");
}

TEST_F(Loader, UnreadableIndexAndHeadersStop) {
  DsRec d = basic();
  std::vector<CtTable> tables = {task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d}),
                                 conv_table(d.tag, {})};
  // Each corruption below starts from a copy of this good image, so only one field differs at a
  // time.
  std::vector<uint8_t> good = image(tables);
  // Only the file header: no index entry can be read.
  std::vector<uint8_t> cut(good.begin(), good.begin() + kIndexStart);
  EXPECT_EQ(load_bytes(cut), "CTINDEX");
  reset();
  // Task table header beyond the end of the file.
  std::vector<uint8_t> b = good;
  // The task table is entry 0, so its header-position field sits at 8 + 12 = 20.
  patch32(&b, kIndexStart + kEntryOffset, 100000);
  EXPECT_EQ(load_bytes(b), "CTHEADER");
  reset();
  // Data-source table header beyond the end of the file.
  b = good;
  // The data-source table is entry 1, so its header-position field sits at 8 + 28 + 12 = 48.
  patch32(&b, kIndexStart + kEntrySize + kEntryOffset, 100000);
  EXPECT_EQ(load_bytes(b), "CTHEADER");
  reset();
  // The data-source table claims a record the file does not hold.
  tables[1] = ds_table(provider_mailbox_, 4, {});
  tables.erase(tables.begin() + 2);
  tables.push_back(ds_table(provider_mailbox_, 4, {}));
  b = image(tables);
  patch32(&b, kIndexStart + 2 * kEntrySize + kEntryRecordCount, 1);
  EXPECT_EQ(load_bytes(b), "CTRECORD");
}

TEST_F(Loader, ConversionRecordsMissingFromTheFileStopAtTheFirstOneMissing) {
  DsRec d = basic();
  TagRef a = take(TAG_ANALOG);
  // The table claims three records; the file holds one.
  for (bool bad_first : {false, true}) {
    // When bad_first is set, the own mailbox is used as the tag, which the loader refuses as not a
    // value tag. Otherwise the tag is a valid analog tag.
    ConvRec first{bad_first ? own_mailbox_ : a, "FIRST", ""};
    std::vector<uint8_t> b = image({task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d}),
                                    conv_table(d.tag, {first})});
    // The count is raised to 3 while only one record's bytes exist.
    patch32(&b, kIndexStart + 2 * kEntrySize + kEntryRecordCount, 3);
    skipped_lines_ = lines().size();
    // A readable bad record is reported as itself before the missing ones.
    EXPECT_EQ(load_bytes(b), bad_first ? "CTTAGVAL" : "CTRECORD");
    if (bad_first) {
      EXPECT_TRUE(reported("CTTAGVAL FIRST"));
    }
    reset();
  }
}

TEST_F(Loader, HeaderAndRecordSizesOtherThanTheLayoutsStop) {
  DsRec d = basic();
  std::vector<CtTable> ok = {task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d}),
                             conv_table(d.tag, {ConvRec{take(TAG_ANALOG), "A", ""}})};
  // Takes the tables by value, loads them, and resets, so each case starts from a clean fixture.
  auto expect = [&](std::vector<CtTable> t, const char* key) {
    EXPECT_EQ(load(t), key);
    reset();
  };
  std::vector<CtTable> t = ok;
  // One extra byte in the task header is enough for CTHDRSIZE, just as the shortened headers of
  // the other two tables are.
  t[0].header.push_back(0);
  expect(t, "CTHDRSIZE");
  t = ok;
  t[1].header.resize(6);
  expect(t, "CTHDRSIZE");
  t = ok;
  t[2].header.resize(12);
  expect(t, "CTHDRSIZE");
  t = ok;
  t[1].record_size = 120;
  // The record bytes are resized to match the declared size, so the error comes from the size
  // itself and not from a short file.
  t[1].records.resize(120);
  expect(t, "CTRECSIZE");
  t = ok;
  t[2].record_size = 84;
  t[2].records.resize(84);
  expect(t, "CTRECSIZE");
  // The unchanged tables load, which shows that each failure above came from its one mutation.
  expect(ok, "");
}

TEST_F(Loader, ConversionTagMustBeAValueTag) {
  DsRec d = basic();
  EXPECT_EQ(load_one(d, {ConvRec{own_mailbox_, "MBX", ""}}), "CTTAGVAL");
  EXPECT_TRUE(reported("CTTAGVAL MBX"));
  reset();
  // A default TagRef is refused the same way. The report gives the key followed by the record's
  // name.
  EXPECT_EQ(load_one(d, {ConvRec{TagRef{}, "NOTHING", ""}}), "CTTAGVAL");
  EXPECT_TRUE(reported("CTTAGVAL NOTHING"));
}

TEST_F(Loader, DataTypesOutsideTheTableStopWithTheEntryIndex) {
  DsRec d = basic();
  for (uint16_t dt : {0, 35}) {
    ConvRec good{take(TAG_ANALOG), "A", "", 0, 0, 1, DT_WORD};
    // ConvRec fields are tag, name, dimensions, address, length, count and data type. The bad
    // record sits second, so the report carries the zero-based index 1 after the data-source name.
    ConvRec bad{take(TAG_ANALOG), "B", "", 1, 0, 1, dt};
    EXPECT_EQ(load_one(d, {good, bad}), "CTCONV");
    EXPECT_TRUE(reported("CTCONV DS1 1")) << all_lines();
    reset();
  }
}

TEST_F(Loader, ArrayCoverageFollowsDimensionsAndIndexes) {
  DsRec d = basic();
  TagRef t = take(TAG_ANALOG, 12);
  TagRef named{t.type, static_cast<uint16_t>(t.index + 6)};  // T[1][2] of 3,4
  // Row-major, T[1][2] of 3,4 is element 1 * 4 + 2 = 6. A count of 6 covers elements 6 to 11, the
  // last of the 12 taken, at addresses 10 to 15.
  EXPECT_EQ(load_one(d, {ConvRec{named, "T[1][2]", "3,4", 10, 0, 6, DT_WORD}}), "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->entry_count, 6u);
  for (uint16_t k = 0; k < 6; ++k) {
    EXPECT_EQ(st->tags[k].index, named.index + k);
    EXPECT_EQ(st->entries[k].address, 10 + k);
    EXPECT_EQ(st->entries[k].first_address, 10);
    // Only the first element starts a run. The others are marked as continued and keep
    // first_address at 10.
    EXPECT_EQ(st->entries[k].continued, k == 0 ? 0 : 1);
  }
  EXPECT_EQ(st->lowest_offset, 10);
  // The span of 6 covers the addresses 10 through 15.
  EXPECT_EQ(st->offset_span, 6);

  struct Case {
    const char* name;
    const char* dims;
    uint16_t count;
  } cases[] = {
      {"T[1][2]", "3,4", 7},       // fewer elements remain than asked
      {"T[2][4]", "3,4", 1},       // past the end
      {"T[1]", "1,1,1,1,1,2", 1},  // six dimensions
      {"T[x]", "4", 1},            // index without digits
      {"T[1][1][1]", "2,2", 1},    // more indexes than dimensions
  };
  // Each case reuses the same tag and address 0; only the name, dimensions and count change, and
  // each must be refused with ARRAY.
  for (const Case& c : cases) {
    reset();
    skipped_lines_ = lines().size();
    EXPECT_EQ(load_one(d, {ConvRec{named, c.name, c.dims, 0, 0, c.count, DT_WORD}}), "ARRAY")
        << c.name;
    EXPECT_TRUE(reported(std::string("ARRAY ") + c.name));
  }
}

TEST_F(Loader, PlainNameCoversOneElementAndZeroCountCoversNone) {
  DsRec d = basic();
  TagRef a = take(TAG_ANALOG, 4);
  // The plain name "T" yields one entry despite its count of 5. U[0] with a count of 0 yields
  // none, so a single entry, at address 3, remains.
  EXPECT_EQ(load_one(d, {ConvRec{a, "T", "", 3, 0, 5, DT_WORD},
                         ConvRec{a, "U[0]", "4", 9, 0, 0, DT_WORD}}),
            "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->entry_count, 1u);
  EXPECT_EQ(st->entries[0].address, 3);
}

TEST_F(Loader, RegistrationAndQueryFailuresStop) {
  DsRec d;
  d.tag = take(TAG_DIGITAL);
  d.name = "UNKNOWN";
  // OTHER is known to the object table but under a different tag than d.tag, which is what the
  // second case relies on.
  objects_.push_back({"OTHER", take(TAG_DIGITAL)});
  EXPECT_EQ(load_one(d, {}), "IMX_DS_REGISTER");
  EXPECT_TRUE(reported("IMX_DS_REGISTER UNKNOWN"));
  reset();
  d.name = "OTHER";  // in the table, but under another tag
  EXPECT_EQ(load_one(d, {}), "IMX_DS_REGISTER");
  EXPECT_TRUE(reported("IMX_DS_REGISTER OTHER"));
  reset();
  DsRec q = basic("DSQ");
  // The injected code 7 shows up at the end of the IMX_DS_QUERY report.
  zq_fault_inject("zq_write_mbx", 1, 7);
  EXPECT_EQ(load_one(q, {}), "IMX_DS_QUERY");
  EXPECT_TRUE(reported("IMX_DS_QUERY DSQ 7")) << all_lines();
}

TEST_F(Loader, MessageLayerStartFailureStops) {
  DsRec d = basic();
  // A failure while the message layer starts is fatal: the load returns IMX_INIT with the code,
  // and the task status is set to stopped.
  zq_fault_inject("zq_count_mbx", 1, 9);
  EXPECT_EQ(load_one(d, {}), "IMX_INIT");
  EXPECT_TRUE(reported("IMX_INIT 9")) << all_lines();
  EXPECT_EQ(read16(task_status_), STATUS_STOPPED);
}

TEST_F(Loader, NonFatalReportsLetLoadingGoOn) {
  DsRec d = basic();
  d.bw_enabled = 1;  // no block-write trigger configured
  TagRef a = take(TAG_ANALOG);
  zq_fault_inject("zq_clear_chg", 1, 9);
  // Neither report stops the load. It still returns "" and keeps the conversion entry, while the
  // block-write trigger flag stays cleared.
  EXPECT_EQ(load_one(d, {ConvRec{a, "A", ""}}), "");
  EXPECT_TRUE(reported("NO_BWTRIGGER DS1"));
  EXPECT_TRUE(reported("ZQ_CLEAR_CHG CTLOAD DS1 409")) << all_lines();
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->flags & DS_FLAG_BW_TRIGGER, 0);
  EXPECT_EQ(st->entry_count, 1u);
}

TEST_F(Loader, FlagsAndContinuousRead) {
  DsRec a = basic("DSA");
  a.read_enabled = 1;
  a.read_trigger = take(TAG_DIGITAL);
  a.bw_enabled = 1;
  a.bw_trigger = take(TAG_DIGITAL);
  a.write_mode = 1;
  a.unsolicited = 1;
  a.addressing = 1;
  DsRec b = basic("DSB");
  b.read_enabled = 1;
  b.read_trigger = take(TAG_ANALOG);  // not digital: reads continuously
  b.write_mode = 3;
  DsRec c = basic("DSC");
  c.read_enabled = 1;  // no trigger at all
  EXPECT_EQ(load({task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {a, b, c}),
                  conv_table(a.tag, {})}),
            "");
  DsState* sa = state_of(a.tag);
  DsState* sb = state_of(b.tag);
  DsState* sc = state_of(c.tag);
  ASSERT_TRUE(sa && sb && sc);
  // write_mode 1 gives DS_FLAG_WRITE_MODE1, while DSB's write_mode 3 gives DS_FLAG_WRITE_MODE2.
  // Only a digital read trigger turns continuous_read off.
  EXPECT_EQ(sa->flags,
            DS_FLAG_READ | DS_FLAG_BW_TRIGGER | DS_FLAG_WRITE_MODE1 | DS_FLAG_UNSOLICITED);
  EXPECT_EQ(sa->continuous_read, 0);
  EXPECT_EQ(sa->addressing_mode, 1);
  EXPECT_EQ(sa->max_messages, 4);
  EXPECT_EQ(sb->flags, DS_FLAG_READ | DS_FLAG_WRITE_MODE2);
  EXPECT_EQ(sb->continuous_read, 1);
  EXPECT_EQ(sc->flags, DS_FLAG_READ);
  EXPECT_EQ(sc->continuous_read, 1);
  // The untyped header bit follows the write mode.
  DataSource* da = mci_find_by_key(a.tag);
  DataSource* db = mci_find_by_key(b.tag);
  ASSERT_TRUE(da && db);
  uint16_t tags[] = {trigger_count()};
  EXPECT_GE(tags[0], 3);  // two triggers and the own mailbox
  std::vector<TagRef> registered;
  // Copies every registered trigger tag so that `has` can search them by value.
  for (uint16_t i = 0; i < trigger_count(); ++i) registered.push_back(trigger_tag_at(i));
  auto has = [&](TagRef t) {
    for (TagRef r : registered)
      if (tag_ref_equal(r, t)) return true;
    return false;
  };
  EXPECT_TRUE(has(a.read_trigger));
  EXPECT_TRUE(has(a.bw_trigger));
  // DSB's analog read trigger is not registered, matching its continuous reading.
  EXPECT_FALSE(has(b.read_trigger));
  EXPECT_TRUE(has(own_mailbox_));
  // Triggers are not marked changed; only real changes act.
  EXPECT_FALSE(changed(a.read_trigger));
  EXPECT_FALSE(changed(a.bw_trigger));
}

TEST_F(Loader, HandshakeTagsStartSetAndAreMarkedChanged) {
  DsRec d = basic();
  for (int op = 0; op < DS_OP_COUNT; ++op) {
    d.inhibit[op] = take(TAG_DIGITAL);
    // Op 1 gets an analog sync tag and the rest get digital ones; both types are accepted as sync
    // tags.
    d.sync[op] = op == 1 ? take(TAG_ANALOG) : take(TAG_DIGITAL);
    d.complete[op] = take(TAG_DIGITAL);
  }
  d.status = take(TAG_ANALOG);
  d.state = take(TAG_ANALOG);
  DsRec e = basic("DS2");
  e.inhibit[0] = take(TAG_ANALOG);  // not digital: no inhibit
  e.sync[2] = take(TAG_FLOAT);      // neither digital nor analog: no sync
  e.state = take(TAG_DIGITAL);      // not analog: queried at load
  EXPECT_EQ(load({task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d, e}),
                  conv_table(d.tag, {})}),
            "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  for (int op = 0; op < DS_OP_COUNT; ++op) {
    EXPECT_EQ(st->inhibit[op], 1);
    // The expected sync value is op + 1, so op 0 holds 1 and op 1 holds 2.
    EXPECT_EQ(st->sync[op], op + 1);
    EXPECT_TRUE(tag_ref_equal(st->sync_tags[op], d.sync[op]));
    EXPECT_TRUE(tag_ref_equal(st->complete_tags[op], d.complete[op]));
    EXPECT_TRUE(changed(d.inhibit[op]));
    EXPECT_TRUE(changed(d.sync[op]));
    // Inhibit and sync tags are marked changed at load, but completion tags are not.
    EXPECT_FALSE(changed(d.complete[op]));
  }
  EXPECT_TRUE(changed(d.state));
  EXPECT_TRUE(tag_ref_equal(st->status_tag, d.status));
  EXPECT_EQ(st->last_state, 0);
  DsState* s2 = state_of(e.tag);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->inhibit[0], 0);
  EXPECT_EQ(s2->sync[2], 0);
  EXPECT_FALSE(changed(e.inhibit[0]));
  EXPECT_FALSE(changed(e.state));
  // Only DS2 (state tag not analog) was queried at load.
  EXPECT_EQ(mailbox_count(provider_mailbox_), 1);
  MbxMessage m = {};
  int number = 0;
  // Peeks at the first message without taking it out and checks that it is keyed by DS2's tag.
  ASSERT_EQ(zq_peek_mbx(provider_, provider_mailbox_, &m, 0, 1, &number), 0);
  EXPECT_TRUE(tag_ref_equal(m.key, e.tag));
}

TEST_F(Loader, TransferTypesAndLengthsByDataType) {
  const char* layouts[TIME_LAYOUT_COUNT] = {"BIN SC",
                                            "BIN MI SC",
                                            "BIN HR MI SC",
                                            "BIN DY HR MI SC",
                                            "BIN MO DY HR MI SC",
                                            "BIN YR MO DY HR MI SC",
                                            "BIN YEAR MO DY HR MI SC",
                                            "BCD YR MO DY HR MI SC X X",
                                            "BIN YEAR MO DY HR MI SC X X",
                                            "BIN YEAR MO DY DOW HR MI SC X X X X"};
  // The time layouts must be loaded before the configuration so that time-block data types have
  // sizes.
  ASSERT_EQ(load_time_layouts_from(layouts), 0);
  DsRec d = basic();
  std::vector<ConvRec> recs;
  TagRef t = take(TAG_LONG, DT_LAST);
  for (uint16_t dt = DT_FIRST; dt <= DT_LAST; ++dt) {
    // Data type dt uses element dt - 1, address dt, length 5 and a count of 1, so entry dt - 1
    // belongs to type dt.
    recs.push_back(
        ConvRec{TagRef{t.type, static_cast<uint16_t>(t.index + dt - 1)}, "L", "", dt, 5, 1, dt});
  }
  ASSERT_EQ(load_one(d, recs), "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->entry_count, DT_LAST);
  // Listed types have a fixed transfer type. The rest fall through to a choice by size; for
  // example, size 7 is above 4 and gives 0x800, while size 9 gives 0xB00.
  auto expected = [](uint16_t dt, int size) -> uint16_t {
    switch (dt) {
      case 1:
        return 0x105;
      case 2:
      case 11:
      case 18:
        return 0x400;
      case 3:
        return 0x408;
      case 4:
      case 17:
        return 0x600;
      case 5:
      case 8:
      case 9:
      case 15:
      case 16:
      case 20:
      case 21:
      case 33:
      case 34:
        return 0x800;
      case 6:
        return 0xB00;
      case 7:
      case 32:
        return 0xC80;
      case 10:
      case 19:
        return 0x780;
      case 12:
      case 13:
      case 14:
        return 0;
      default:
        break;
    }
    if (size > 8) return 0xB00;
    if (size > 4) return 0x800;
    if (size > 2) return 0x600;
    return 0x400;
  };
  for (uint16_t dt = DT_FIRST; dt <= DT_LAST; ++dt) {
    const ConvEntry& e = st->entries[dt - 1];
    // Types that are not time blocks pass size 0, which would give 0x400 unless the switch lists
    // them.
    int size = dt_is_time_block(dt) ? time_layout(dt - DT_TIM0)->size : 0;
    EXPECT_EQ(e.transfer_type, expected(dt, size)) << "data type " << dt;
    // Time-block entries take their length from the layout; all others keep the 5 from their
    // record.
    EXPECT_EQ(e.length, dt_is_time_block(dt) ? size : 5) << "data type " << dt;
  }
}

TEST_F(Loader, BitRecordAdvancesTheBitNumberNotTheAddress) {
  DsRec d = basic();
  TagRef t = take(TAG_DIGITAL, 3);
  // Three bits start at bit 14 of address 7.
  ASSERT_EQ(load_one(d, {ConvRec{t, "B[0]", "3", 7, 14, 3, DT_BIT}}), "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->entry_count, 3u);
  for (uint16_t k = 0; k < 3; ++k) {
    EXPECT_EQ(st->entries[k].address, 7);
    EXPECT_EQ(st->entries[k].length, 14 + k);
    // The bit number sits in the length and in the low byte of the transfer type: 14, 15, 16 and
    // 0x10E, 0x10F, 0x110.
    EXPECT_EQ(st->entries[k].transfer_type, 0x100 + 14 + k);
  }
  // All three bits share address 7, so the span is 1.
  EXPECT_EQ(st->offset_span, 1);
}

TEST_F(Loader, MessageArrayGetsOwnTextsAndValueSlots) {
  DsRec d = basic();
  TagRef t = take(TAG_MESSAGE, 5);
  TagRef s = take(TAG_MESSAGE);
  ASSERT_EQ(load_one(d, {ConvRec{t, "M[0]", "5", 20, 4, 5, DT_WORD},
                         ConvRec{s, "S", "", 30, 120, 1, DT_STRING}}),
            "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  // The five array elements plus the one string record give 6 entries.
  ASSERT_EQ(st->entry_count, 6u);
  const size_t slot = tag_value_size(TAG_MESSAGE);
  for (uint16_t k = 0; k < 5; ++k) {
    const ConvEntry& e = st->entries[k];
    EXPECT_EQ(e.address, 20 + k);
    ASSERT_NE(e.text, nullptr);
    EXPECT_EQ(e.text_size, CONV_TEXT_SIZE - 1);  // numbers need room beyond `length`
    if (k > 0) {
      // Each element gets its own text buffer rather than sharing one.
      EXPECT_NE(e.text, st->entries[k - 1].text);
    }
    // Value slots are packed one after another; for example, k = 3 lies at 3 * slot.
    EXPECT_EQ(st->value_offsets[k], k * slot);
    MessageValue v;
    // Copied out with memcpy because values is a byte buffer that the struct may not be aligned
    // in.
    memcpy(&v, st->values + st->value_offsets[k], sizeof v);
    EXPECT_EQ(v.text, e.text);
    EXPECT_EQ(v.capacity, CONV_TEXT_SIZE);
  }
  // The string record's text size is its own length, 120.
  EXPECT_EQ(st->entries[5].text_size, 120);
  EXPECT_EQ(st->value_offsets[5], 5 * slot);
}

TEST_F(Loader, ConversionTablesForUnknownOrOwnMailboxAreSkippedAndDuplicatesRefused) {
  DsRec d = basic();
  TagRef a = take(TAG_ANALOG);
  // Before its data-source table, for an unknown tag, and for the own mailbox.
  EXPECT_EQ(
      load({task_table(own_mailbox_), conv_table(d.tag, {ConvRec{a, "A", ""}}),
            conv_table(take(TAG_DIGITAL), {ConvRec{a, "A", ""}}),
            conv_table(own_mailbox_, {ConvRec{a, "A", ""}}), ds_table(provider_mailbox_, 4, {d})}),
      "");
  DsState* st = state_of(d.tag);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->entry_count, 0u);
  reset();
  EXPECT_EQ(
      load({task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {d}),
            conv_table(d.tag, {ConvRec{a, "A", ""}}), conv_table(d.tag, {ConvRec{a, "A", ""}})}),
      "CTDUPCONV");
  EXPECT_TRUE(reported("CTDUPCONV DS1"));
}

TEST_F(Loader, WriteModeRegistersEveryEntryTag) {
  DsRec d = basic();
  d.write_mode = 1;
  TagRef t = take(TAG_ANALOG, 3);
  ASSERT_EQ(load_one(d, {ConvRec{t, "W[0]", "3", 0, 0, 3, DT_WORD}}), "");
  int found = 0;
  for (uint16_t i = 0; i < trigger_count(); ++i) {
    TagRef r = trigger_tag_at(i);
    // Counts registered triggers whose index falls within the three array elements.
    if (r.type == t.type && r.index >= t.index && r.index < t.index + 3) ++found;
  }
  EXPECT_EQ(found, 3);
}

TEST_F(Loader, TagInTwoRolesRunsBothHandlersNewestFirst) {
  DsRec a = basic("DSA");
  DsRec b = basic("DSB");
  TagRef shared = take(TAG_DIGITAL);
  a.read_enabled = b.read_enabled = 1;
  a.read_trigger = b.read_trigger = shared;
  ASSERT_EQ(load({task_table(own_mailbox_), ds_table(provider_mailbox_, 4, {a, b}),
                  conv_table(a.tag, {})}),
            "");
  // Answer both queries from the own station so that reads go out at once.
  for (TagRef key : {a.tag, b.tag}) {
    // A header-only query reply, keyed by each data-source tag and written into the own mailbox as
    // if the provider had sent it.
    std::vector<uint8_t> bytes(MCI_HEADER_SIZE, 0);
    mci_header_write(bytes.data(), MciBlockHeader{static_cast<uint16_t>(3 | 0x2000), 4, 0, 0});
    MbxMessage m = {};
    m.data = bytes.data();
    m.length = m.capacity = MCI_HEADER_SIZE;
    m.control = MCI_KIND_QUERY_REPLY;
    m.key = key;
    ASSERT_EQ(zq_write_mbx(provider_, provider_, own_mailbox_, &m), 0);
  }
  // One mailbox run handles both replies, so neither data source still waits on its query.
  ASSERT_EQ(mci_on_mailbox(nullptr, ChangeRecord{}), 0);
  ASSERT_FALSE(mci_query_pending(mci_find_by_key(a.tag)));
  ASSERT_FALSE(mci_query_pending(mci_find_by_key(b.tag)));
  skipped_lines_ = lines().size();
  write16(shared, 1);
  // Setting the shared trigger and dispatching it runs both data sources' read handlers.
  ASSERT_EQ(dispatch_tag_now(&ctx_, shared), 0);
  std::vector<std::string> l = take_lines();
  std::vector<std::string> reads;
  for (const std::string& s : l)
    if (s.rfind("DBG_BLOCK_R", 0) == 0) reads.push_back(s);
  ASSERT_EQ(reads.size(), 2u) << all_lines();
  // DSB, registered after DSA, is read first.
  EXPECT_EQ(reads[0], "DBG_BLOCK_R DSB");
  EXPECT_EQ(reads[1], "DBG_BLOCK_R DSA");
  // On the own station a read force-writes the data-source tag.
  EXPECT_EQ(read16(a.tag), 1);
  EXPECT_EQ(read16(b.tag), 1);
}

}  // namespace
}  // namespace dstest
