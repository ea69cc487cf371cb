// Data-source handlers driven by a test provider task: answers of every kind,
// handshakes, deferred and continuous reads, block writes, entry adaptation
// and writes on change.
#include "datetime/datetime.h"
#include "ds_fixture.h"
#include "mci/mci_stats.h"
#include "runtime/task_stats.h"

namespace dstest {
namespace {

// Station number and key used by answers marked remote. The key does not match the data source's
// tag, so a remote query reply identifies the data source by the name "DS1" in its payload.
constexpr uint8_t kRemoteStation = 7;
constexpr TagRef kRemoteKey = {TAG_LONG, 999};
// Unit flag values: kUnit2 is used for 2-byte units and kUnit1 for 1-byte units; a flags value of
// 0 makes the block bit-addressed.
constexpr uint16_t kUnit2 = 0x2000;
constexpr uint16_t kUnit1 = 0x1000;

// A message taken from the provider's mailbox; desc.data is pointed at the `data` buffer when the
// message is read.
struct Request {
  MbxMessage desc = {};
  std::vector<uint8_t> data;
  MciBlockHeader header() const {
    MciBlockHeader h = {};
    // A Request with less data than a header, such as the empty one change() returns, yields an
    // all-zero header.
    if (data.size() >= MCI_HEADER_SIZE) mci_header_read(data.data(), &h);
    return h;
  }
  uint16_t kind() const { return mci_kind(desc); }
};

class Handlers : public DsFixture {
 protected:
  void TearDown() override {
    // Restores the default clock and closes the statistics before the base class destroys the
    // database they use.
    ds_set_clock(nullptr);
    task_stats_close();
    DsFixture::TearDown();
  }
  // DS1 with every handshake tag configured; `tweak` adjusts the record.
  void setup(const std::vector<ConvRec>& conv, uint16_t max_messages = 8,
             void (*tweak)(DsRec*) = nullptr, bool with_handshakes = true) {
    d_.tag = name_ds("DS1");
    d_.name = "DS1";
    d_.read_enabled = 1;
    d_.read_trigger = take(TAG_DIGITAL);
    d_.bw_enabled = 1;
    d_.bw_trigger = take(TAG_DIGITAL);
    d_.unsolicited = 1;
    d_.status = take(TAG_ANALOG);
    for (int op = 0; op < DS_OP_COUNT; ++op) {
      d_.complete[op] = take(TAG_DIGITAL);
      if (with_handshakes) {
        d_.inhibit[op] = take(TAG_DIGITAL);
        d_.sync[op] = take(TAG_DIGITAL);
      }
    }
    if (tweak != nullptr) tweak(&d_);
    ASSERT_EQ(load({task_table(own_mailbox_), ds_table(provider_mailbox_, max_messages, {d_}),
                    conv_table(d_.tag, conv)}),
              "");
    // The loaded data source is found by its tag, and st_ keeps a pointer to its state for direct
    // checks.
    ds_ = mci_find_by_key(d_.tag);
    ASSERT_NE(ds_, nullptr);
    st_ = ds_->state;
    // The first wait delivers the handshake tags' values (all 0 here).
    for (int op = 0; op < DS_OP_COUNT; ++op) {
      if (with_handshakes) {
        ASSERT_EQ(dispatch_tag_now(&ctx_, d_.inhibit[op]), 0);
        ASSERT_EQ(dispatch_tag_now(&ctx_, d_.sync[op]), 0);
      }
    }
    // Clears the own mailbox's change flag left by loading, so later changed(own_mailbox_) checks
    // see only new marks.
    drain_own_changes();
  }

  void drain_own_changes() { changed(own_mailbox_); }

  // The provider writes an answer into the own mailbox.
  void answer(uint16_t kind, MciBlockHeader h, const std::vector<uint8_t>& payload = {},
              uint8_t station = 0, TagRef key = {}, int header_bytes = MCI_HEADER_SIZE) {
    // The header is written in full and then resized to header_bytes, which cuts it when smaller
    // or pads it with zeros when larger; the payload follows.
    std::vector<uint8_t> bytes(MCI_HEADER_SIZE, 0);
    mci_header_write(bytes.data(), h);
    bytes.resize(static_cast<size_t>(header_bytes));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    MbxMessage m = {};
    m.data = bytes.data();
    m.length = m.capacity = static_cast<uint16_t>(bytes.size());
    // The control word packs the answer kind with the station number shifted to
    // MCI_CTRL_STATION_SHIFT.
    m.control = static_cast<uint16_t>(kind | (station << MCI_CTRL_STATION_SHIFT));
    // A zero key stands for the data source's own tag; remote answers pass kRemoteKey instead.
    m.key = key.type == 0 && key.index == 0 ? d_.tag : key;
    ASSERT_EQ(zq_write_mbx(provider_, provider_, own_mailbox_, &m), 0);
  }
  // Runs the mailbox handler once, with an empty change record.
  int run() { return mci_on_mailbox(nullptr, ChangeRecord{}); }

  // Query reply with the geometry; remote replies name the data source.
  void ready(uint16_t flags, uint16_t start, uint16_t count, bool remote = false) {
    // The header fields are in the order flags, count, start, transfer type; MCI_FLAG_FORMAT is
    // always added to the flags.
    MciBlockHeader h = {static_cast<uint16_t>(MCI_FLAG_FORMAT | flags), count, start, 0};
    if (remote) {
      // In a remote reply, count is the length of the name "DS1". Its geometry is not taken from
      // the header, so start and count are stored on the data source directly after the run.
      h.count = 3;
      answer(MCI_KIND_QUERY_REPLY, h, {'D', 'S', '1'}, kRemoteStation, kRemoteKey);
    } else {
      answer(MCI_KIND_QUERY_REPLY, h);
    }
    ASSERT_EQ(run(), 0);
    ASSERT_FALSE(mci_query_pending(ds_));
    if (remote) {
      ds_->start = start;
      ds_->count = count;
    }
    // Drops any request the reply produced, so checks that follow see only new requests.
    clear_requests();
  }
  // Read data (or another block kind) from the provider, `remote` as in ready().
  void block(uint16_t kind, uint16_t flags, uint16_t start, uint16_t count,
             const std::vector<uint8_t>& data, bool remote = false) {
    MciBlockHeader h = {static_cast<uint16_t>(MCI_FLAG_FORMAT | flags), count, start, 0};
    if (remote) {
      answer(kind, h, data, kRemoteStation, kRemoteKey);
    } else {
      answer(kind, h, data);
    }
  }
  bool take_request(Request* out) {
    int n = 0;
    if (zq_count_mbx(provider_, provider_mailbox_, &n) != 0 || n == 0) return false;
    // Reads into an 8192-byte buffer and trims it to the delivered length. Returns false when the
    // mailbox is empty or a kernel call fails.
    out->data.assign(8192, 0);
    out->desc = {};
    out->desc.data = out->data.data();
    out->desc.capacity = static_cast<uint16_t>(out->data.size());
    if (zq_read_mbx(provider_, provider_, provider_mailbox_, &out->desc, 0) != 0) return false;
    out->data.resize(out->desc.length);
    return true;
  }
  // Takes every waiting request out of the provider's mailbox, so each call also empties it.
  std::vector<Request> requests() {
    std::vector<Request> all;
    Request r;
    while (take_request(&r)) all.push_back(r);
    return all;
  }
  void clear_requests() { requests(); }
  int count_kind(const std::vector<Request>& rs, uint16_t kind) {
    int n = 0;
    for (const Request& r : rs) n += r.kind() == kind ? 1 : 0;
    return n;
  }
  void set_sync(int op, int16_t v) {
    write16(d_.sync[op], v);
    // Dispatching right after the write delivers the new value to the handler without waiting.
    ASSERT_EQ(dispatch_tag_now(&ctx_, d_.sync[op]), 0);
  }
  void set_inhibit(int op, int16_t v) {
    write16(d_.inhibit[op], v);
    ASSERT_EQ(dispatch_tag_now(&ctx_, d_.inhibit[op]), 0);
  }
  void trigger(TagRef t, int16_t v) {
    write16(t, v);
    ASSERT_EQ(dispatch_tag_now(&ctx_, t), 0);
  }
  // Completion as seen on the tags: status code, sync value, complete forced.
  void expect_completion(int op, int16_t code) {
    EXPECT_EQ(read16(d_.status), code);
    EXPECT_EQ(read16(d_.sync[op]), op + 1);
    EXPECT_EQ(st_->sync[op], 1);
    EXPECT_EQ(read16(d_.complete[op]), 1);
    EXPECT_TRUE(changed(d_.complete[op]));
    set_sync(op, 0);
  }
  // Example: words({0x5678, 0x1234}) gives 78 56 34 12, which the mixed-block test reads back as
  // the long 0x12345678.
  static std::vector<uint8_t> words(std::initializer_list<uint16_t> ws) {
    std::vector<uint8_t> b;
    for (uint16_t w : ws) {
      b.push_back(static_cast<uint8_t>(w));
      b.push_back(static_cast<uint8_t>(w >> 8));
    }
    return b;
  }

  // A block of mixed elements reaches the same tags whether it goes to the
  // kernel as runs in one write (no handshake) or tag by tag (a sync
  // handshake): a word stretch whose tags break into two runs, a long, a word
  // after it, a word beyond the block; then a block cut short.
  void mixed_block_reaches_every_tag(bool handshakes) {
    // The tag for gap lies between a and b, so A's and B's tags form two separate runs. Far is
    // placed at address 20, beyond the 8-unit block.
    const TagRef a = take(TAG_ANALOG, 3), gap = take(TAG_ANALOG), b = take(TAG_ANALOG, 2);
    const TagRef l = take(TAG_LONG), c = take(TAG_ANALOG), far = take(TAG_ANALOG);
    auto at = [](TagRef t, int k) { return TagRef{t.type, static_cast<uint16_t>(t.index + k)}; };
    setup({ConvRec{a, "A[0]", "3", 0, 0, 3, DT_WORD}, ConvRec{b, "B[0]", "2", 3, 0, 2, DT_WORD},
           ConvRec{l, "L", "", 5, 0, 1, DT_LONG}, ConvRec{c, "C", "", 7, 0, 1, DT_WORD},
           ConvRec{far, "F", "", 20, 0, 1, DT_WORD}},
          8, nullptr, handshakes);
    ready(kUnit2, 0, 8);
    // Tags preset to -1 show whether an element was written or left untouched.
    for (TagRef t : {gap, c, far}) write16(t, -1);
    write32(l, -1);
    // Setting status to 77 first means the 0 read after the run can only come from the completion.
    auto answered = [&](uint16_t count, const std::vector<uint8_t>& data) {
      write16(d_.status, 77);
      block(MCI_KIND_READ_DATA, kUnit2, 0, count, data);
      ASSERT_EQ(run(), 0);
      EXPECT_EQ(read16(d_.status), 0);
      EXPECT_EQ(read16(d_.complete[DS_OP_READ]), 1);
      if (handshakes) set_sync(DS_OP_READ, 0);
    };
    // Word addresses 0 to 2 go to A, 3 and 4 to B, 5 and 6 to L as the long 0x12345678, and 7 to
    // C.
    answered(8, words({1, 2, 3, 4, 5, 0x5678, 0x1234, 8}));
    const int16_t first[] = {1, 2, 3};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(read16(at(a, k)), first[k]) << k;
    EXPECT_EQ(read16(at(b, 0)), 4);
    EXPECT_EQ(read16(at(b, 1)), 5);
    EXPECT_EQ(read32(l), 0x12345678);
    EXPECT_EQ(read16(c), 8);
    EXPECT_EQ(read16(gap), -1);
    EXPECT_EQ(read16(far), -1);
    // The header still claims 8 units but only 6 words arrive. A and B are updated, the long
    // (which needs words 5 and 6) and C keep their values, and one IMX_BOUND report follows.
    answered(8, words({11, 12, 13, 14, 15, 0x1111}));  // the long and C did not arrive
    EXPECT_EQ(read16(at(a, 2)), 13);
    EXPECT_EQ(read16(at(b, 1)), 15);
    EXPECT_EQ(read32(l), 0x12345678);
    EXPECT_EQ(read16(c), 8);
    EXPECT_EQ(count_lines("IMX_BOUND DS1"), 1) << all_lines();
  }

  DsRec d_;
  DataSource* ds_ = nullptr;
  DsState* st_ = nullptr;
};

TEST_F(Handlers, EveryAnswerKindCompletesItsOperation) {
  TagRef a = take(TAG_ANALOG, 2);
  setup({ConvRec{a, "A[0]", "2", 0, 0, 2, DT_WORD}});
  ready(kUnit2, 0, 2);
  // Status is preset to 77 so that the completion's 0 is visible.
  write16(d_.status, 77);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 2, words({11, 22}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 11);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}), 22);
  expect_completion(DS_OP_READ, 0);

  block(MCI_KIND_UNSOLICITED, kUnit2, 0, 2, words({33, 44}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 33);
  expect_completion(DS_OP_RECEIVE, 0);

  // The status is preset after the acknowledgement is queued but before it is processed, so the 0
  // comes from that processing.
  block(MCI_KIND_WRITE_ACK, kUnit2, 0, 0, {});
  write16(d_.status, 77);
  ASSERT_EQ(run(), 0);
  expect_completion(DS_OP_WRITE, 0);

  const struct {
    uint16_t kind;
    int op;
    const char* name;
  } errors[] = {{MCI_KIND_READ_ERROR, DS_OP_READ, "READ"},
                {MCI_KIND_WRITE_ERROR, DS_OP_WRITE, "WRITE"},
                {MCI_KIND_RECEIVE_ERROR, DS_OP_RECEIVE, "RCV"}};
  // Each error reply carries its code as its first word. The report names the operation and the
  // code, and the status tag takes the same code.
  for (const auto& e : errors) {
    block(e.kind, kUnit2, 0, 1, words({321}));
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(reported(std::string("IMX_ERROR ") + e.name + " DS1 321")) << all_lines();
    expect_completion(e.op, 321);
  }
  // An error reply too short to carry its code.
  block(MCI_KIND_READ_ERROR, kUnit2, 0, 0, {});
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(reported("IMX_ERROR READ DS1 65535"));
  expect_completion(DS_OP_READ, -1);

  // A query error with code 5 is reported as "IMX_MSG DS1 9" and is still taken out of the own
  // mailbox.
  block(MCI_KIND_QUERY_ERROR, kUnit2, 0, 1, words({5}));
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(reported("IMX_MSG DS1 9"));
  EXPECT_EQ(mailbox_count(own_mailbox_), 0);
}

TEST_F(Handlers, ReadDataIsDroppedWhenReadIsDisabledOrReceiveInhibited) {
  TagRef a = take(TAG_ANALOG);
  // The tweak clears read_enabled, so read data is taken out of the mailbox and then dropped: the
  // tag, status and complete tag are left untouched.
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}}, 8, [](DsRec* d) { d->read_enabled = 0; });
  ready(kUnit2, 0, 1);
  write16(d_.status, 77);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({5}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(mailbox_count(own_mailbox_), 0);
  EXPECT_EQ(read16(a), 0);
  EXPECT_EQ(read16(d_.status), 77);
  EXPECT_FALSE(changed(d_.complete[DS_OP_READ]));
  // With the receive operation inhibited, an unsolicited block is dropped in the same way.
  set_inhibit(DS_OP_RECEIVE, 1);
  block(MCI_KIND_UNSOLICITED, kUnit2, 0, 1, words({6}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(mailbox_count(own_mailbox_), 0);
  EXPECT_EQ(read16(a), 0);
  EXPECT_FALSE(changed(d_.complete[DS_OP_RECEIVE]));
}

TEST_F(Handlers, HeldAnswerIsProcessedWhenTheSyncTagFalls) {
  TagRef a = take(TAG_ANALOG);
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}});
  ready(kUnit2, 0, 1);
  // While the read's sync tag is 1, the answer stays in the own mailbox and is counted as pending.
  set_sync(DS_OP_READ, 1);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({42}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(mailbox_count(own_mailbox_), 1);
  EXPECT_EQ(mci_pending_count(), 1);
  EXPECT_EQ(read16(a), 0);
  // Another run without news leaves it there.
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(mailbox_count(own_mailbox_), 1);
  drain_own_changes();
  // Lowering sync clears the pending count and marks the own mailbox changed, and the next run
  // takes the answer out.
  set_sync(DS_OP_READ, 0);
  EXPECT_EQ(mci_pending_count(), 0);
  // The own mailbox is marked changed so the held answer is looked at again.
  EXPECT_TRUE(changed(own_mailbox_));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 42);
  EXPECT_EQ(mailbox_count(own_mailbox_), 0);
  EXPECT_EQ(st_->sync[DS_OP_READ], 1);  // set again by the completion
}

// The statistics a reader in another process sees, after a scripted run.
TEST_F(Handlers, StatisticsCountRequestsAnswersErrorsHeldAndDroppedExactly) {
  // Statistics are opened before setup, so the figures include the query sent at load.
  ASSERT_EQ(task_stats_open(ctx_.task_id, "QUANTREL"), 0);
  TagRef a = take(TAG_ANALOG);
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}});
  // The remote ready sends no request itself, so the only query request counted is the one sent at
  // load.
  ready(kUnit2, 0, 1, true);
  for (int i = 0; i < 3; ++i) {
    trigger(d_.read_trigger, 1);
    // Of the three triggered reads, the second is answered with an error carrying 321.
    block(i == 1 ? MCI_KIND_READ_ERROR : MCI_KIND_READ_DATA, kUnit2, 0, 1, words({321}), true);
    ASSERT_EQ(run(), 0);
    set_sync(DS_OP_READ, 0);
  }
  set_sync(DS_OP_READ, 1);  // held once, then taken
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({7}), true);
  ASSERT_EQ(run(), 0);
  set_sync(DS_OP_READ, 0);
  ASSERT_EQ(run(), 0);
  set_inhibit(DS_OP_RECEIVE, 1);  // dropped: inhibited, then of an unknown kind
  block(MCI_KIND_UNSOLICITED, kUnit2, 0, 1, words({8}), true);
  block(MCI_KIND_QUERY_ERROR, kUnit2, 0, 1, words({5}), true);
  // This answer's key 998 matches no data source, so it is counted on the task's own record as
  // unmatched.
  answer(MCI_KIND_READ_DATA, MciBlockHeader{}, {}, kRemoteStation, TagRef{TAG_LONG, 998});
  // The return value is not checked, since this run ends with the unmatched answer.
  run();

  ZqStatRecord recs[4];
  int n = 0;
  ASSERT_EQ(zq_stat_list(db_, ctx_.task_id, recs, 4, &n), 0);
  // Two records: the task's own record first, then one for DS1.
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(recs[0].name, "QUANTREL");
  EXPECT_EQ(recs[0].figures[TASK_STAT_UNMATCHED], 1u);
  const ZqStatRecord& r = recs[1];
  EXPECT_STREQ(r.name, "DS1");
  EXPECT_EQ(r.kind, MCI_STAT_KIND_DATA_SOURCE);
  // Answered reads: two data answers, one error and the held answer, giving 4. Errors: the read
  // error and the query error, and the last error is the query error's 5. The received answer is
  // counted even though inhibit dropped it.
  const struct {
    int figure;
    uint64_t want;
  } expected[] = {{DS_STAT_REQ_QUERY, 1},
                  {DS_STAT_REQ_READ, 3},
                  {DS_STAT_REQ_WRITE, 0},
                  {DS_STAT_ANS_QUERY, 2},
                  {DS_STAT_ANS_READ, 4},
                  {DS_STAT_ANS_RECEIVE, 1},
                  {DS_STAT_ERRORS, 2},
                  {DS_STAT_LAST_ERROR, 5},
                  {DS_STAT_HELD, 1},
                  {DS_STAT_DROP_INHIBITED, 1},
                  {DS_STAT_DROP_UNKNOWN, 1},
                  {DS_STAT_DROP_DISABLED, 0},
                  {DS_STAT_BYTES_OUT, 3 * 8 + 8 + 3}};  // reads, query "DS1"
  for (const auto& e : expected) EXPECT_EQ(r.figures[e.figure], e.want) << e.figure;
  // Three reads and the query were answered: four times, each in one bucket.
  uint64_t in_buckets = 0;
  for (int b = 0; b < ZQ_STAT_TIME_BUCKETS; ++b) {
    in_buckets += r.figures[DS_STAT_TIME + ZQ_STAT_TIME_BUCKET0 + b];
  }
  EXPECT_EQ(r.figures[DS_STAT_TIME + ZQ_STAT_TIME_COUNT], 4u);
  EXPECT_EQ(in_buckets, 4u);
  EXPECT_GE(r.figures[DS_STAT_TIME + ZQ_STAT_TIME_MAX],
            r.figures[DS_STAT_TIME + ZQ_STAT_TIME_LAST]);
}

TEST_F(Handlers, TriggersWhilePendingGiveOneRequestAfterTheQueryReply) {
  setup({ConvRec{take(TAG_ANALOG), "A", "", 0, 0, 1, DT_WORD}});
  clear_requests();  // the query sent at load
  // The query sent at load is still unanswered, so each rising read trigger only marks a read as
  // deferred; repeated rises add nothing more.
  for (int i = 0; i < 3; ++i) {
    trigger(d_.read_trigger, 1);
    trigger(d_.read_trigger, 0);
  }
  trigger(d_.bw_trigger, 1);
  trigger(d_.bw_trigger, 1);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
  EXPECT_EQ(st_->flags & (DS_FLAG_READ_DEFERRED | DS_FLAG_BW_DEFERRED),
            DS_FLAG_READ_DEFERRED | DS_FLAG_BW_DEFERRED);
  MciBlockHeader h = {static_cast<uint16_t>(MCI_FLAG_FORMAT | kUnit2), 3, 0, 0};
  // The reply sends exactly one read and one block write for the deferred triggers and clears both
  // flags.
  answer(MCI_KIND_QUERY_REPLY, h, {'D', 'S', '1'}, kRemoteStation, kRemoteKey);
  ASSERT_EQ(run(), 0);
  std::vector<Request> rs = requests();
  EXPECT_EQ(count_kind(rs, MCI_KIND_READ), 1);
  EXPECT_EQ(count_kind(rs, MCI_KIND_WRITE), 1);
  EXPECT_EQ(st_->flags & (DS_FLAG_READ_DEFERRED | DS_FLAG_BW_DEFERRED), 0);
  // Falling values do nothing.
  trigger(d_.read_trigger, 0);
  trigger(d_.bw_trigger, 0);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
}

TEST_F(Handlers, ContinuousReadPausesWhileInhibitedAndRestarts) {
  TagRef a = take(TAG_ANALOG);
  // Clearing the read trigger makes the read continuous.
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}}, 8, [](DsRec* d) { d->read_trigger = TagRef{}; });
  ASSERT_EQ(st_->continuous_read, 1);
  clear_requests();
  // A deferred read and the continuous read both go out after the reply.
  st_->flags |= DS_FLAG_READ_DEFERRED;
  MciBlockHeader h = {static_cast<uint16_t>(MCI_FLAG_FORMAT | kUnit2), 3, 0, 0};
  answer(MCI_KIND_QUERY_REPLY, h, {'D', 'S', '1'}, kRemoteStation, kRemoteKey);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(count_kind(requests(), MCI_KIND_READ), 2);
  // The answer of the second read carries the one cycle on.
  for (int16_t v : {1, 2}) {
    block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({static_cast<uint16_t>(v)}), true);
    ASSERT_EQ(run(), 0);
    set_sync(DS_OP_READ, 0);
    EXPECT_EQ(read16(a), v);
    EXPECT_EQ(count_kind(requests(), MCI_KIND_READ), v - 1);
  }
  // While read is inhibited, the answer is still converted but no next read goes out; releasing
  // the inhibit sends one.
  set_inhibit(DS_OP_READ, 1);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({3}), true);
  ASSERT_EQ(run(), 0);
  set_sync(DS_OP_READ, 0);
  EXPECT_EQ(read16(a), 3);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
  set_inhibit(DS_OP_READ, 0);
  EXPECT_EQ(count_kind(requests(), MCI_KIND_READ), 1);
  // A read error also goes on reading.
  block(MCI_KIND_READ_ERROR, kUnit2, 0, 1, words({8}), true);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(count_kind(requests(), MCI_KIND_READ), 1);
}

TEST_F(Handlers, ContinuousReadConvergesToOneCycleAfterRequeries) {
  setup({ConvRec{take(TAG_ANALOG), "A", "", 0, 0, 1, DT_WORD}}, 8,
        [](DsRec* d) { d->read_trigger = TagRef{}; });
  // ready sends the cycle's first read and then clears it from the mailbox, so that read counts as
  // in flight without being seen.
  ready(kUnit2, 0, 1, true);  // the first read goes out
  MciBlockHeader h = {static_cast<uint16_t>(MCI_FLAG_FORMAT | kUnit2), 3, 0, 0};
  for (int i = 0; i < 20; ++i) {
    answer(MCI_KIND_QUERY_REPLY, h, {'D', 'S', '1'}, kRemoteStation, kRemoteKey);
    ASSERT_EQ(run(), 0);
  }
  // 21 reads in flight: the first one plus one from each of the 20 query replies.
  int under_way = 1 + count_kind(requests(), MCI_KIND_READ);
  EXPECT_EQ(under_way, 21);  // each reply adds a read beside the cycle
  // However many answers arrive in a round, only one new read comes out of them, and the next
  // round confirms the single cycle holds.
  for (int round = 0; round < 2; ++round) {
    int sent = 0;
    for (int i = 0; i < under_way; ++i) {
      block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({1}), true);
      ASSERT_EQ(run(), 0);
      set_sync(DS_OP_READ, 0);
      sent += count_kind(requests(), MCI_KIND_READ);
    }
    EXPECT_EQ(sent, 1) << "round " << round;
    under_way = sent;
  }
}

TEST_F(Handlers, ContinuousReadRestartsAfterALostOrRefusedAnswer) {
  // Static so that the captureless lambda, which converts to a function pointer, can read it.
  static uint64_t clock_ms = 0;
  ds_set_clock([] { return clock_ms; });
  setup({ConvRec{take(TAG_ANALOG), "A", "", 0, 0, 1, DT_WORD}}, 8,
        [](DsRec* d) { d->read_trigger = TagRef{}; });
  ready(kUnit2, 0, 1, true);  // its read is lost
  set_inhibit(DS_OP_READ, 1);
  set_inhibit(DS_OP_READ, 0);
  // Before DS_READ_LOST_MS has passed, toggling the inhibit does not restart the read, because its
  // answer may still come.
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);  // may still be answered
  // Once DS_READ_LOST_MS has passed, the same toggle treats the read as lost and sends one new
  // read.
  clock_ms += DS_READ_LOST_MS;
  set_inhibit(DS_OP_READ, 1);
  set_inhibit(DS_OP_READ, 0);
  EXPECT_EQ(count_kind(requests(), MCI_KIND_READ), 1);
  // An answer too large to take out is refused, and the cycle goes on.
  block(MCI_KIND_READ_DATA, kUnit2, 0, 2100, std::vector<uint8_t>(4200, 0), true);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(count_lines("IMX_RECV DS1"), 1) << all_lines();
  EXPECT_EQ(count_kind(requests(), MCI_KIND_READ), 1);
}

TEST_F(Handlers, FullProviderMailboxCompletesTheWriteWith469) {
  TagRef a = take(TAG_ANALOG);
  // The message limit is 1, and one message is put in the provider's mailbox below, so the block
  // write cannot be queued.
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}}, 1);
  ready(kUnit2, 0, 1);
  // One message waits in the provider's mailbox; the limit is 1.
  MbxMessage m = {};
  uint8_t byte = 0;
  m.data = &byte;
  m.length = m.capacity = 1;
  ASSERT_EQ(zq_write_mbx(provider_, provider_, provider_mailbox_, &m), 0);
  trigger(d_.bw_trigger, 1);
  EXPECT_TRUE(reported("MAX_MSG 1 DS1")) << all_lines();
  // Completion code 469 with no request added: the mailbox still holds only the waiting message.
  expect_completion(DS_OP_WRITE, 469);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 1);
}

TEST_F(Handlers, KernelFailuresAroundABlockWriteCompleteWithTheError) {
  TagRef a = take(TAG_ANALOG);
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}});
  ready(kUnit2, 0, 1);
  // The next zq_count_mbx call fails with 12, which is reported as 412 and becomes the write's
  // completion code.
  zq_fault_inject("zq_count_mbx", 1, 12);
  trigger(d_.bw_trigger, 1);
  EXPECT_TRUE(reported("ZQ_COUNT_MBX DS1 412")) << all_lines();
  expect_completion(DS_OP_WRITE, 412);
  zq_fault_inject("zq_read", 1, 13);
  ChangeRecord one = {};
  one.value[0] = 1;
  // Calls the block-write handler directly with a change value of 1, as a rising trigger would
  // deliver; a failing zq_read gives 413.
  EXPECT_EQ(ds_on_block_write(ds_, one), 0);
  EXPECT_TRUE(reported("ZQ_READ 'block write' DS1 413")) << all_lines();
  expect_completion(DS_OP_WRITE, 413);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
}

TEST_F(Handlers, WriteModeKeepsALocalChangeAgainstAnIncomingBlock) {
  TagRef a = take(TAG_ANALOG, 2);
  TagRef a1 = {a.type, static_cast<uint16_t>(a.index + 1)};
  // Write mode 2 keeps a tag's pending local change against incoming data.
  setup({ConvRec{a, "A[0]", "2", 0, 0, 2, DT_WORD}}, 8, [](DsRec* d) { d->write_mode = 2; });
  ready(kUnit2, 0, 2);
  write16(a, 500);  // an operator's change, not yet handled here
  block(MCI_KIND_READ_DATA, kUnit2, 0, 2, words({100, 200}));
  ASSERT_EQ(run(), 0);
  // Element 0 keeps the local 500 over the incoming 100, while element 1 takes 200 from the device
  // without a change flag.
  EXPECT_EQ(read16(a), 500);
  EXPECT_EQ(read16(a1), 200);
  EXPECT_FALSE(changed(a1));  // written from the device: not sent back
  // The local change is still pending and goes out as a write on change.
  ASSERT_EQ(dispatch_tag_now(&ctx_, a), 0);
  std::vector<Request> rs = requests();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].kind(), MCI_KIND_WRITE);
  EXPECT_EQ(rs[0].header().start, 0);
  EXPECT_EQ(rs[0].header().count, 1);
  ASSERT_GE(rs[0].data.size(), 10u);
  EXPECT_EQ(mci_get16(rs[0].data.data() + MCI_HEADER_SIZE), 500);
  EXPECT_TRUE(changed(a));
}

TEST_F(Handlers, StateTagRequeriesOnlyOnTheListedValues) {
  // The data source gets a state tag, and ds_on_state is called directly with each value placed in
  // the change record.
  setup({}, 8, [](DsRec* d) { d->state = TagRef{TAG_ANALOG, 0}; });
  DsState* st = st_;
  clear_requests();
  ChangeRecord r = {};
  auto state = [&](int16_t v) {
    memcpy(r.value, &v, sizeof v);
    EXPECT_EQ(ds_on_state(ds_, r), 0);
    return count_kind(requests(), MCI_KIND_QUERY);
  };
  // Whether a value sends a query depends on the value before it: 0x321 sends none after 0x311 but
  // one after 0x312, and a repeated 0x312 sends none.
  EXPECT_EQ(state(0x311), 1);
  EXPECT_EQ(state(0x321), 0);
  EXPECT_EQ(state(0x311), 0);
  EXPECT_EQ(state(0x312), 1);
  EXPECT_EQ(state(0x312), 0);  // repeated value
  EXPECT_EQ(state(0x321), 1);
  EXPECT_EQ(state(0x111), 1);
  EXPECT_EQ(state(0x200), 0);
  EXPECT_EQ(state(0x211), 1);
  // The last value handled is kept, whether or not it sent a query.
  EXPECT_EQ(st->last_state, 0x211);
}

TEST_F(Handlers, AdaptEntriesSpacesWideArrayElementsAndSplitsBitNumbers) {
  TagRef l = take(TAG_LONG, 3);
  TagRef b = take(TAG_DIGITAL, 2);
  setup({ConvRec{l, "L[0]", "3", 10, 0, 3, DT_LONG}, ConvRec{b, "B[0]", "2", 10, 20, 2, DT_BIT}});
  // Before the geometry is known, the span counts one unit per element: 3 for the three longs.
  ASSERT_EQ(st_->lowest_offset, 10);
  ASSERT_EQ(st_->offset_span, 3);
  ready(kUnit2, 0, 100);
  const ConvEntry* e = st_->entries;
  // On 2-byte units each long takes two units, so the elements sit at 10, 12 and 14.
  EXPECT_EQ(e[0].address, 10);
  EXPECT_EQ(e[1].address, 12);
  EXPECT_EQ(e[2].address, 14);
  // Bits 20 and 21 of a 16-bit unit: bit 4 and 5 of the next unit.
  EXPECT_EQ(e[3].address, 11);
  EXPECT_EQ(e[3].length, 4);
  EXPECT_EQ(e[3].transfer_type, 0x104);
  EXPECT_EQ(e[4].length, 5);
  EXPECT_EQ(st_->offset_span, 6);  // 10..15 holds the last long
}

TEST_F(Handlers, AdaptEntriesOnABitBlockNumbersElementsConsecutively) {
  TagRef b = take(TAG_DIGITAL, 3);
  TagRef s = take(TAG_MESSAGE);
  setup({ConvRec{b, "B[0]", "3", 7, 14, 3, DT_BIT}, ConvRec{s, "S", "", 2, 10, 1, DT_STRING}});
  // Flags 0 makes the block bit-addressed, so the bit elements stay at consecutive addresses 7, 8
  // and 9.
  ready(0, 0, 64);
  const ConvEntry* e = st_->entries;
  EXPECT_EQ(e[0].address, 7);
  EXPECT_EQ(e[1].address, 8);
  EXPECT_EQ(e[2].address, 9);
  EXPECT_EQ(e[3].address, 2);
  EXPECT_EQ(st_->lowest_offset, 2);
  EXPECT_EQ(st_->offset_span, 8);  // 6 + one per continued bit; the text adds none
}

TEST_F(Handlers, BlockWriteCoversTheConfiguredSpan) {
  TagRef a = take(TAG_ANALOG, 3);
  setup(
      {ConvRec{a, "A[0]", "3", 10, 0, 1, DT_WORD},
       ConvRec{TagRef{a.type, static_cast<uint16_t>(a.index + 1)}, "A[1]", "3", 12, 0, 1, DT_WORD},
       ConvRec{TagRef{a.type, static_cast<uint16_t>(a.index + 2)}, "A[2]", "3", 13, 0, 1,
               DT_WORD}});
  // Elements at 10, 12 and 13 on a data source starting at 100 give a write at start 110 with
  // count 4, covering units 10 to 13. The flags echo kUnit2, byte swap and format as 0x2103.
  ready(kUnit2 | MCI_FLAG_BYTE_SWAP, 100, 50);
  write16(a, 0x0101);
  write16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}, 0x1234);
  trigger(d_.bw_trigger, 1);
  std::vector<Request> rs = requests();
  ASSERT_EQ(rs.size(), 1u);
  MciBlockHeader h = rs[0].header();
  EXPECT_EQ(rs[0].kind(), MCI_KIND_WRITE);
  EXPECT_EQ(h.flags, 0x2103);
  EXPECT_EQ(h.count, 4);
  EXPECT_EQ(h.start, 110);
  EXPECT_EQ(h.transfer_type, 0x0C00);
  // 8 header bytes plus 4 units of 2 bytes each.
  ASSERT_EQ(rs[0].desc.length, 16);
  const uint8_t* data = rs[0].data.data() + MCI_HEADER_SIZE;
  // The byte swap puts the high byte first: 0x1234 at unit 12 appears as 0x12, 0x34. Unit 11 has
  // no entry and carries zeros.
  EXPECT_EQ(data[4], 0x12);
  EXPECT_EQ(data[5], 0x34);
  EXPECT_EQ(data[0], 0x01);
  EXPECT_EQ(data[2], 0);
  EXPECT_EQ(data[6], 0);
  // Acknowledged: the completion follows the answer.
  block(MCI_KIND_WRITE_ACK, kUnit2, 0, 0, {});
  ASSERT_EQ(run(), 0);
  expect_completion(DS_OP_WRITE, 0);
}

TEST_F(Handlers, BlockWriteOnByteUnitsSpansOnlyTheConfiguredBytes) {
  // DT_BYTE at 0 and DT_BYTE_LO at 3: the low byte of a 16-bit unit is the
  // unit's first byte, or its second when the block swaps bytes.
  const struct {
    uint16_t flags;
    std::vector<uint8_t> data;
  } cases[] = {{kUnit1, {0x11, 0, 0, 0x22}}, {kUnit1 | MCI_FLAG_BYTE_SWAP, {0x11, 0, 0, 0, 0x22}}};
  for (const auto& c : cases) {
    TagRef a = take(TAG_ANALOG), b = take(TAG_ANALOG);
    setup({ConvRec{a, "A", "", 0, 0, 1, DT_BYTE}, ConvRec{b, "B", "", 3, 0, 1, DT_BYTE_LO}});
    ready(c.flags, 0, 50);
    write16(a, 0x11);
    write16(b, 0x22);
    trigger(d_.bw_trigger, 1);
    std::vector<Request> rs = requests();
    ASSERT_EQ(rs.size(), 1u) << all_lines();
    EXPECT_EQ(rs[0].header().count, c.data.size());
    EXPECT_EQ(std::vector<uint8_t>(rs[0].data.begin() + MCI_HEADER_SIZE, rs[0].data.end()), c.data);
    // Unloads and starts a fresh record and object list, so the next case can call setup again
    // with new tags.
    reset();
    objects_.clear();
    d_ = DsRec{};
  }
}

TEST_F(Handlers, BlockWriteLargerThanAMessageIsRefused) {
  TagRef a = take(TAG_ANALOG, 2);
  setup(
      {ConvRec{a, "A", "", 0, 0, 1, DT_WORD},
       ConvRec{TagRef{a.type, static_cast<uint16_t>(a.index + 1)}, "B", "", 3000, 0, 1, DT_WORD}});
  ready(kUnit2, 0, 4000);
  trigger(d_.bw_trigger, 1);
  EXPECT_TRUE(reported("IMX_BOUND DS1 2")) << all_lines();
  // The write is refused: IMX_BOUND is reported, the completion code is 470, and nothing is
  // queued.
  expect_completion(DS_OP_WRITE, 470);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
}

TEST_F(Handlers, BlockWriteFillingTheWholeMessageIsSent) {
  TagRef a = take(TAG_ANALOG, 2);
  // Units 0 .. 2055 of 2 bytes: exactly the 4112 data bytes of a message.
  setup(
      {ConvRec{a, "A", "", 0, 0, 1, DT_WORD},
       ConvRec{TagRef{a.type, static_cast<uint16_t>(a.index + 1)}, "B", "", 2055, 0, 1, DT_WORD}});
  ready(kUnit2, 0, 4000);
  write16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}, 0x0A0B);
  trigger(d_.bw_trigger, 1);
  std::vector<Request> rs = requests();
  ASSERT_EQ(rs.size(), 1u) << all_lines();
  EXPECT_EQ(rs[0].header().count, 2056);
  ASSERT_EQ(rs[0].desc.length, MCI_MESSAGE_BUFFER_SIZE);
  // The last element's value fills the final two bytes of the message buffer.
  EXPECT_EQ(mci_get16(rs[0].data.data() + MCI_MESSAGE_BUFFER_SIZE - 2), 0x0A0B);
}

TEST_F(Handlers, ShortBlockConvertsOnlyTheEntriesThatArrived) {
  TagRef a = take(TAG_ANALOG, 4);
  TagRef far = take(TAG_ANALOG);
  // On 2-byte units F's byte offset is 32778 × 2 = 65556; cut to 16 bits that would be 20, and the
  // test's full block puts 0x2A at byte 20 to catch it.
  setup({ConvRec{a, "A[0]", "4", 0, 0, 4, DT_WORD}, ConvRec{far, "F", "", 32778, 0, 1, DT_WORD}});
  ready(kUnit2, 0, 4);
  write16(far, -1);
  for (uint16_t k = 0; k < 4; ++k) write16(TagRef{a.type, static_cast<uint16_t>(a.index + k)}, -1);
  // Only two words arrive although ten units are claimed, so elements 2 and 3 keep -1 and one
  // IMX_BOUND report is made.
  block(MCI_KIND_READ_DATA, kUnit2, 0, 10, words({1, 2}));  // claims 10 units, carries 2
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 1);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}), 2);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 2)}), -1);
  EXPECT_EQ(count_lines("IMX_BOUND DS1"), 1);
  expect_completion(DS_OP_READ, 0);
  // Entries outside [start, start + count) of an absolute block stay untouched,
  // though their bytes came along.
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({9, 8}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 9);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}), 2);
  set_sync(DS_OP_READ, 0);
  // 40000 units claimed, a full message carried: the far entry's bytes did not
  // arrive, and its position must not wrap into those that did.
  std::vector<uint8_t> full(MCI_MESSAGE_BUFFER_SIZE - MCI_HEADER_SIZE, 0);
  full[20] = 0x2A;
  block(MCI_KIND_READ_DATA, kUnit2, 0, 40000, full);
  // Marks all earlier lines as taken, so the count below sees only this run's reports.
  skipped_lines_ = lines().size();
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(far), -1);
  EXPECT_EQ(count_lines("IMX_BOUND DS1"), 1) << all_lines();
  // A byte-swapped block: every word's high byte comes first.
  set_sync(DS_OP_READ, 0);
  // With the swap, bytes 12 34 are read as 0x1234 rather than 0x3412.
  block(MCI_KIND_READ_DATA, kUnit2 | MCI_FLAG_BYTE_SWAP, 0, 2, {0x12, 0x34, 0x56, 0x78});
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 0x1234);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}), 0x5678);
}

TEST_F(Handlers, TextEntriesTravelBothWays) {
  TagRef m = take(TAG_MESSAGE);
  TagRef w = take(TAG_ANALOG);
  // On 1-byte units, W fills bytes 0 and 1 and the 6-byte text fills bytes 2 to 7, within the
  // 8-unit block.
  setup({ConvRec{w, "W", "", 0, 0, 1, DT_WORD}, ConvRec{m, "M", "", 2, 6, 1, DT_STRING}});
  ready(kUnit1, 0, 8);
  std::vector<uint8_t> data = words({7});
  for (char c : std::string("ABCDEF")) data.push_back(static_cast<uint8_t>(c));
  block(MCI_KIND_READ_DATA, kUnit1, 0, 8, data);
  ASSERT_EQ(run(), 0);
  char text[64] = {};
  // The MessageValue is built from a buffer, its capacity and its length, with the length starting
  // at 0.
  MessageValue v = {text, sizeof text, 0};
  ASSERT_EQ(zq_read(provider_, &m, 1, &v), 0);
  EXPECT_STREQ(text, "ABCDEF");
  EXPECT_EQ(read16(w), 7);
  set_sync(DS_OP_READ, 0);
  // Writes "xyz", which is three characters plus room for a terminator, so the block write carries
  // the word 0x0102 and then those three bytes.
  MessageValue out = {const_cast<char*>("xyz"), 4, 3};
  ASSERT_EQ(zq_write(provider_, &m, 1, &out), 0);
  write16(w, 0x0102);
  trigger(d_.bw_trigger, 1);
  std::vector<Request> rs = requests();
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_GE(rs[0].data.size(), MCI_HEADER_SIZE + 5u);
  const uint8_t* b = rs[0].data.data() + MCI_HEADER_SIZE;
  EXPECT_EQ(mci_get16(b), 0x0102);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 2), 3), "xyz");
}

TEST_F(Handlers, KernelFailuresWhileAnsweringAreReportedAndTheTaskGoesOn) {
  TagRef a = take(TAG_ANALOG);
  setup({ConvRec{a, "A", "", 0, 0, 1, DT_WORD}}, 8, [](DsRec* d) { d->write_mode = 1; });
  ready(kUnit2, 0, 1, true);
  // Change flags unreadable: the block is dropped, the completion still 0.
  write16(d_.status, 77);
  // Each fault is injected for one call. The numbers in the reports show which injection fired.
  zq_fault_inject("zq_get_chg", 1, 5);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({1}), true);
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(reported("ZQ_GET_CHG DS1 405")) << all_lines();
  EXPECT_EQ(read16(a), 0);
  // When the change flags cannot be read, the block is dropped but the read still completes with
  // status 0.
  expect_completion(DS_OP_READ, 0);
  // The tags' write fails; the completion follows.
  zq_fault_inject("zq_write", 1, 6);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({2}), true);
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(reported("ZQ_WRITE tags DS1 406")) << all_lines();
  expect_completion(DS_OP_READ, 0);
  // The complete tag cannot be forced.
  zq_fault_inject("zq_f_write", 1, 7);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({3}), true);
  ASSERT_EQ(run(), 0);
  // When forcing the complete tag fails, the tags are still written, and sync is lowered by hand
  // because expect_completion would not see the forced value.
  EXPECT_TRUE(reported("ZQ_F_WRITE read ready|DS1 407")) << all_lines();
  EXPECT_EQ(read16(a), 3);
  set_sync(DS_OP_READ, 0);
  // The answer cannot be taken out: it is not processed.
  zq_fault_inject("zq_read_mbx", 1, 8);
  block(MCI_KIND_READ_DATA, kUnit2, 0, 1, words({4}), true);
  // The return value is not checked: the failed take-out leaves the answer in the mailbox.
  run();
  EXPECT_TRUE(reported("IMX_RECV DS1 408")) << all_lines();
  EXPECT_EQ(read16(a), 3);
  // Clearing the pending state lets the next run take out the same answer, which then writes 4.
  mci_reset_pending();
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 4);
  set_sync(DS_OP_READ, 0);
  // Requests that cannot be written.
  zq_fault_inject("zq_write_mbx", 1, 9);
  trigger(d_.read_trigger, 1);
  EXPECT_TRUE(reported("IMX_DS_TRIGGER DS1 409")) << all_lines();
  zq_fault_inject("zq_write_mbx", 1, 10);
  trigger(d_.bw_trigger, 1);
  EXPECT_TRUE(reported("IMX_SEND DS1 10")) << all_lines();
  zq_fault_inject("zq_write_mbx", 1, 11);
  write16(a, 5);
  // For a write on change, the injected error comes back as the dispatch's own result.
  EXPECT_EQ(dispatch_tag_now(&ctx_, a), 11);
  EXPECT_TRUE(reported("IMX_SEND DS1 11"));
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
}

// Without a sync handshake a block's tags, its status and its forced
// complete tag go to the kernel in one write; when that write fails they go
// step by step, and a step that fails is reported as ever.
TEST_F(Handlers, ABlockAndItsCompletionAreOneWriteOrStepByStep) {
  TagRef a = take(TAG_ANALOG, 2);
  TagRef a1 = TagRef{a.type, static_cast<uint16_t>(a.index + 1)};
  // Without handshake tags, the block's tags, status and complete tag go to the kernel in one
  // write.
  setup({ConvRec{a, "A[0]", "2", 0, 0, 2, DT_WORD}}, 8, nullptr, false);
  ready(kUnit2, 0, 2);
  // faults: 1 = the one write fails, 2 = then the tags' own write too.
  auto answered = [&](std::initializer_list<uint16_t> ws, int faults, int16_t first,
                      int16_t second) {
    write16(d_.status, 77);
    // Consumes any earlier flag on the complete tag, so the check below sees only this answer's
    // forcing.
    changed(d_.complete[DS_OP_READ]);
    if (faults > 0) zq_fault_inject("zq_write_runs", 1, 6);
    if (faults > 1) zq_fault_inject("zq_write", 1, 6);
    block(MCI_KIND_READ_DATA, kUnit2, 0, 2, words(ws));
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(read16(a), first);
    EXPECT_EQ(read16(a1), second);
    EXPECT_EQ(read16(d_.status), 0);
    EXPECT_TRUE(changed(d_.complete[DS_OP_READ]));  // forced, though it stays 1
    EXPECT_EQ(read16(d_.complete[DS_OP_READ]), 1);
  };
  answered({4, 5}, 0, 4, 5);
  EXPECT_TRUE(changed(a));
  // The same values written again leave no change flag on the tag.
  answered({4, 5}, 0, 4, 5);
  EXPECT_FALSE(changed(a));  // the block's tags are written, not forced
  // With one fault the runs write fails, and the values still arrive by the step-by-step path.
  answered({6, 7}, 1, 6, 7);
  // With two faults the step write of the tags also fails, so they keep 6 and 7; status and the
  // complete tag are still set, and the failure is reported.
  answered({8, 9}, 2, 6, 7);
  EXPECT_TRUE(reported("ZQ_WRITE tags DS1 406")) << all_lines();
}

TEST_F(Handlers, AMixedBlockReachesItsTagsAsRunsInOneWrite) {
  mixed_block_reaches_every_tag(false);
}
TEST_F(Handlers, AMixedBlockReachesItsTagsTagByTagWithAHandshake) {
  mixed_block_reaches_every_tag(true);
}

TEST_F(Handlers, AbsoluteBlockPlacesEntriesFromItsStart) {
  TagRef a = take(TAG_ANALOG, 4);
  // Addressing 1 places a block's data from its own start rather than from the data source's
  // start.
  setup({ConvRec{a, "A[0]", "4", 100, 0, 4, DT_WORD}}, 8, [](DsRec* d) { d->addressing = 1; });
  ready(kUnit2, 100, 4);
  // A block starting at 101 fills elements 1 and 2, which sit at addresses 101 and 102.
  block(MCI_KIND_UNSOLICITED, kUnit2, 101, 2, words({7, 8}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(a), 0);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 1)}), 7);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 2)}), 8);
  EXPECT_EQ(read16(TagRef{a.type, static_cast<uint16_t>(a.index + 3)}), 0);
  expect_completion(DS_OP_RECEIVE, 0);
  // Absolute block writes start at the lowest configured address.
  trigger(d_.bw_trigger, 1);
  std::vector<Request> rs = requests();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header().start, 100);
  EXPECT_EQ(rs[0].header().count, 4);
  // The block write starts at 100, so element 1's value 7 is its second word.
  EXPECT_EQ(mci_get16(rs[0].data.data() + MCI_HEADER_SIZE + 2), 7);
}

// Bits are numbered from the block's first address: with relative addresses
// and a data source starting at 10 (not a multiple of 8) each bit is read and
// written where the provider packs it.
TEST_F(Handlers, BitBlockFromAnUnalignedStartKeepsEveryBitInPlace) {
  TagRef di = take(TAG_DIGITAL, 3);
  auto element = [&](uint16_t i) { return TagRef{di.type, static_cast<uint16_t>(di.index + i)}; };
  setup({ConvRec{di, "DI[0]", "3", 0, 0, 3, DT_BIT}});
  ready(MCI_FLAG_LOW_BIT_FIRST, 10, 8);
  // 0x05 with the low bit first sets bits 0 and 2, counted from address 10.
  block(MCI_KIND_READ_DATA, MCI_FLAG_LOW_BIT_FIRST, 10, 8, {0x05});
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read16(element(0)), 1);
  EXPECT_EQ(read16(element(1)), 0);
  EXPECT_EQ(read16(element(2)), 1);
  expect_completion(DS_OP_READ, 0);
  write16(element(0), 0);
  write16(element(1), 1);
  write16(element(2), 1);
  trigger(d_.bw_trigger, 1);
  std::vector<Request> rs = requests();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header().start, 10);
  EXPECT_EQ(rs[0].header().count, 3);
  // Values 0, 1, 1 set bits 1 and 2, which packs to 0x06.
  EXPECT_EQ(rs[0].data[MCI_HEADER_SIZE], 0x06);
}

// ---- Writes on change --------------------------------------------------------------

class WriteOnChange : public Handlers {
 protected:
  // One entry of the given data type on a data source of unit size `unit`.
  Request change(uint16_t data_type, uint16_t unit_flags, uint16_t write_mode,
                 uint16_t tag_type = TAG_LONG, uint16_t length = 0, int32_t value = 5) {
    TagRef t = take(tag_type);
    // Static because the captureless tweak lambda can only read it this way; it is set before each
    // setup.
    static uint16_t mode;
    mode = write_mode;
    setup({ConvRec{t, "V", "", 3, length, 1, data_type}}, 8,
          [](DsRec* d) { d->write_mode = mode; });
    // With the data source starting at 100, an element at address 3 is written at start 103.
    ready(unit_flags, 100, 50);
    if (tag_type == TAG_LONG) write32(t, value);
    if (tag_type == TAG_ANALOG || tag_type == TAG_DIGITAL) write16(t, static_cast<int16_t>(value));
    if (tag_type == TAG_MESSAGE) {
      MessageValue m = {const_cast<char*>("hello"), 6, 5};
      EXPECT_EQ(zq_write(provider_, &t, 1, &m), 0);
    }
    // The dispatch result is not checked; tests that expect no request look for an empty Request
    // instead.
    dispatch_tag_now(&ctx_, t);
    std::vector<Request> rs = requests();
    EXPECT_LE(rs.size(), 1u);
    // When nothing was sent, a default Request with no data is returned.
    return rs.empty() ? Request{} : rs[0];
  }
};

TEST_F(WriteOnChange, WordOnByteUnitsTravelsAsTwoWholeUnits) {
  Request r = change(DT_WORD, kUnit1, 1);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  // A word on 1-byte units goes as two whole units with transfer type 0x0C00 and the untyped flag
  // clear; the length is the 8-byte header plus 2 bytes.
  EXPECT_EQ(r.header().count, 2);
  EXPECT_EQ(r.header().start, 103);
  EXPECT_EQ(r.header().transfer_type, 0x0C00);
  EXPECT_EQ(r.header().flags & MCI_FLAG_UNTYPED, 0);
  EXPECT_EQ(r.desc.length, 8 + 2);
}

TEST_F(WriteOnChange, BitOnWordUnitsIsTypedAndOneBasedAdjusted) {
  Request r =
      change(DT_BIT, kUnit2 | MCI_FLAG_ONE_BASED | MCI_FLAG_BYTE_SWAP, 1, TAG_DIGITAL, 3, 1);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  EXPECT_EQ(r.header().count, 1);
  // The one-based flag lowers the bit's transfer type by one, and the byte-swap flag is not copied
  // into the request.
  EXPECT_EQ(r.header().transfer_type, 0x103 - 1);
  EXPECT_EQ(r.header().flags & MCI_FLAG_BYTE_SWAP, 0);
}

TEST_F(WriteOnChange, BitAddressedBlockSendsOneUnitAsWholeUnits) {
  Request r = change(DT_WORD, 0, 1);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  // On a bit-addressed block a word still goes out as one unit of whole-unit type 0x0C00.
  EXPECT_EQ(r.header().count, 1);
  EXPECT_EQ(r.header().transfer_type, 0x0C00);
}

TEST_F(WriteOnChange, UntypedModeKeepsTheEntrysTransferType) {
  // Write mode 2 sends the request untyped: a long on 2-byte units takes 2 units and keeps
  // transfer type 0x800.
  Request r = change(DT_LONG, kUnit2, 2);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  EXPECT_EQ(r.header().count, 2);
  EXPECT_EQ(r.header().transfer_type, 0x800);
  EXPECT_NE(r.header().flags & MCI_FLAG_UNTYPED, 0);
}

TEST_F(WriteOnChange, ByteOnWordUnitsKeepsItsTransferTypeTyped) {
  // Here the byte keeps its own transfer type 0x400 in a single unit, rather than the whole-unit
  // 0x0C00.
  Request r = change(DT_BYTE, kUnit2, 1, TAG_LONG, 0, 0x7F);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  EXPECT_EQ(r.header().count, 1);
  EXPECT_EQ(r.header().transfer_type, 0x400);
}

TEST_F(WriteOnChange, UnusualUnitSizeUsesWholeUnits) {
  // With the unit-size field at 3, a byte entry falls back to whole units.
  Request r = change(DT_BYTE, 0x3000, 1);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  EXPECT_EQ(r.header().transfer_type, 0x0C00);
}

TEST_F(WriteOnChange, TimeLayoutAndTextTakeTheUnitsTheirLengthNeeds) {
  const char* layouts[TIME_LAYOUT_COUNT] = {"BIN YEAR MO DY HR MI SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC",
                                            "BIN SC"};
  // The first layout has seven fields, so a DT_TIM0 value takes 7 bytes.
  ASSERT_EQ(load_time_layouts_from(layouts), 0);
  Request r = change(DT_TIM0, kUnit2, 1);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  // 7 bytes on 2-byte units round up to 4 units.
  EXPECT_EQ(r.header().count, 4);  // 7 bytes on 2-byte units
}

TEST_F(WriteOnChange, StringSendsItsLengthInUnits) {
  Request r = change(DT_STRING, kUnit2, 2, TAG_LONG, 5);
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE);
  // A 5-byte string on 2-byte units rounds up to 3 units.
  EXPECT_EQ(r.header().count, 3);
}

TEST_F(WriteOnChange, LongValueIsSentWhenItsMessageFitsAndRefusedWith470Otherwise) {
  // 3000 string bytes plus the 8-byte header give 3008, which fits in one message.
  Request r = change(DT_STRING, kUnit1, 2, TAG_LONG, 3000);  // 3008 bytes: fits
  ASSERT_EQ(r.kind(), MCI_KIND_WRITE) << all_lines();
  EXPECT_EQ(r.desc.length, 3008);
  reset();
  objects_.clear();
  d_ = DsRec{};
  // 4113 bytes is refused: IMX_BOUND is reported, nothing is sent, and the write completes with
  // 470.
  r = change(DT_STRING, kUnit1, 2, TAG_LONG, 4113);  // one byte more than a message holds
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(reported("IMX_BOUND DS1 1")) << all_lines();
  expect_completion(DS_OP_WRITE, 470);
}

TEST_F(WriteOnChange, MessageTagIsNotSent) {
  Request r = change(DT_STRING, kUnit2, 1, TAG_MESSAGE, 5);
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(reported("EX_MSG"));
}

TEST_F(WriteOnChange, FixedPointIsNotWritableOnChange) {
  // A fixed-point entry sends nothing and reports EW_CONV with 17.
  Request r = change(DT_FIXED, kUnit2, 1);
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(reported("EW_CONV DS1 17"));
}

TEST_F(WriteOnChange, WriteInhibitDropsTheChangeSilently) {
  TagRef t = take(TAG_ANALOG);
  setup({ConvRec{t, "V", "", 3, 0, 1, DT_WORD}}, 8, [](DsRec* d) { d->write_mode = 1; });
  ready(kUnit2, 0, 10);
  // With the write inhibited, a changed tag sends nothing, and the check below also finds no new
  // log line.
  set_inhibit(DS_OP_WRITE, 1);
  // Marks all earlier lines as taken, so take_lines returns only what this change logs.
  skipped_lines_ = lines().size();
  write16(t, 9);
  ASSERT_EQ(dispatch_tag_now(&ctx_, t), 0);
  EXPECT_EQ(mailbox_count(provider_mailbox_), 0);
  EXPECT_TRUE(take_lines().empty());
}

}  // namespace
}  // namespace dstest
