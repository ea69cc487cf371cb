// Behaviour of libzqkernel in one process: values, change flags, waits,
// signals, mailboxes, task table, fault injection and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/zqkernel.h"

namespace {

// Exercises the zq kernel API inside one process, with one test that forks a child, against a
// fresh database for each fixture test. KernelTest::SetUp builds a database from kDecls with small
// mailbox limits and makes it current with zq_db_use. It then attaches two tasks, A and B, whose
// ids the fixture tests pass as the calling task. TearDown clears injected faults and destroys the
// database. Helpers turn a declaration plus element into a TagRef and wrap single-value reads and
// writes, texts, non-blocking change scans and mailbox sends. A failing call returns -1 and leaves
// a code that zq_errno gives back for the calling id, or for -1 when no task is involved.
constexpr uint16_t kMessageCapacity = 10;

// Tag declarations of the test database, in order.
enum Decl { kDigital, kAnalog, kFloat, kMessage, kLong, kMailbox, kDeclCount };
// Element counts per declaration: four digital, two analog, one float, two message, one long and
// two mailbox tags. Only the message declaration uses the third field, so each of its two texts
// holds at most kMessageCapacity (10) characters.
const ZqTagDecl kDecls[kDeclCount] = {
    {TAG_DIGITAL, 4, 0}, {TAG_ANALOG, 2, 0},  {TAG_FLOAT, 1, 0}, {TAG_MESSAGE, 2, kMessageCapacity},
    {TAG_LONG, 1, 0},    {TAG_MAILBOX, 2, 0},
};

// Each test gets its own database and two attached tasks. first_ maps a Decl to the first TagRef
// of that declaration, so tag() can address any element without hard-coded indexes.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zq_fault_clear_all();
    ZqDbLimits limits;
    zq_db_default_limits(&limits);
    // These three limits are what the mailbox tests count against: 8 messages per mailbox, a
    // 4096-byte data pool shared by both mailboxes, and at most 1024 bytes per message.
    limits.mbx_messages = 8;
    limits.mbx_data_bytes = 4096;
    limits.max_message_bytes = 1024;
    // A null name creates a region that is not opened by name; the fork test shows a child process
    // still sees it. first_ receives one TagRef per declaration, in declaration order.
    ASSERT_EQ(0, zq_db_create(nullptr, kDecls, kDeclCount, &limits, first_, &db_));
    // zq_init attaches to the current database when it is set, so this call must come before the
    // two attaches below.
    zq_db_use(db_);
    // Ids are positive on success. A name held by a live task is refused, so A and B need
    // different names.
    a_ = zq_init("TASKA", "first task", "n", "d", "u");
    b_ = zq_init("TASKB", "second task", "n", "d", "u");
    ASSERT_GT(a_, 0);
    ASSERT_GT(b_, 0);
  }
  void TearDown() override {
    // An injected fault counts calls, so any count left over by a failing test is dropped here and
    // cannot fail calls in the next test.
    zq_fault_clear_all();
    zq_db_destroy(db_);
  }

  TagRef tag(Decl d, uint16_t element = 0) const {
    // Indexes start at 1 within each type, so tag(kDigital, 1) gives {TAG_DIGITAL, 2} and
    // tag(kAnalog) gives {TAG_ANALOG, 1}.
    return TagRef{first_[d].type, static_cast<uint16_t>(first_[d].index + element)};
  }
  int write16(int id, TagRef t, int16_t v) { return zq_write(id, &t, 1, &v); }
  // The forced write flags the tag for every attached task even when the stored value equals the
  // new one.
  int fwrite16(int id, TagRef t, int16_t v) { return zq_f_write(id, &t, 1, &v); }
  int16_t read16(int id, TagRef t) {
    // Preset to -1 so that a read which fails without storing anything cannot pass as a stored 0.
    int16_t v = -1;
    EXPECT_EQ(0, zq_read(id, &t, 1, &v));
    return v;
  }
  int write_text(int id, TagRef t, const std::string& text) {
    // MessageValue is laid out as text, capacity and length. A write uses only text and length, so
    // capacity stays 0.
    MessageValue mv = {const_cast<char*>(text.data()), 0, static_cast<uint16_t>(text.size())};
    return zq_write(id, &t, 1, &mv);
  }
  std::string read_text(int id, TagRef t, uint16_t capacity = 80) {
    // One extra byte leaves room for the terminator. The 'X' fill makes any byte written past the
    // returned length visible.
    std::vector<char> buf(capacity + 1, 'X');
    MessageValue mv = {buf.data(), capacity, 0};
    EXPECT_EQ(0, zq_read(id, &t, 1, &mv));
    // The read sets length to the number of characters copied, and only those characters are
    // returned.
    return std::string(mv.text, mv.length);
  }
  // The tag a non-blocking scan reports (or ZQ_ENOCHANGE as -error).
  int scan(int id, const std::vector<TagRef>& tags, uint32_t from = 0) {
    // Buffer for the text carried by a change record when the reported tag is a message tag.
    char buf[ZQ_CHANGE_TEXT_CAPACITY];
    ChangeRecord rec;
    // Every record in this file is prepared again before each call that fills it, tying it to a
    // buffer and that buffer's size.
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = from;
    // index is both the position to start from and, on success, the position in tags of the flag
    // that was reported and consumed.
    if (zq_get_chg(id, tags.data(), static_cast<uint32_t>(tags.size()), &index, &rec) != 0) {
      return -zq_errno(id);
    }
    return static_cast<int>(index);
  }
  // The key is always the first digital tag, which lets the peek test compare it. sender defaults
  // to A when left at 0, while A stays the calling task.
  int send(TagRef mbx, const std::string& data, uint16_t control = 3, int sender = 0) {
    MbxMessage m = {};
    m.data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    m.length = static_cast<uint16_t>(data.size());
    m.control = control;
    m.key = tag(kDigital);
    // The first id is the calling task, and the second is the sender stored with the message.
    return zq_write_mbx(a_, sender ? sender : a_, mbx, &m);
  }

  // Owned by the fixture: created in SetUp and destroyed in TearDown.
  ZqDb* db_ = nullptr;
  TagRef first_[kDeclCount];
  // Stay at -1 until SetUp attaches the tasks.
  int a_ = -1;
  int b_ = -1;
};

// ---- Values ------------------------------------------------------------------------

TEST_F(KernelTest, DeclarationsGetConsecutiveIndexesFromOnePerType) {
  EXPECT_EQ(TAG_DIGITAL, first_[kDigital].type);
  // Digital and analog tags both start at index 1, because each type numbers its elements on its
  // own.
  EXPECT_EQ(1, first_[kDigital].index);
  EXPECT_EQ(1, first_[kAnalog].index);
  EXPECT_EQ(TAG_MAILBOX, first_[kMailbox].type);
  ZqDbInfo info;
  ASSERT_EQ(0, zq_db_info(db_, &info));
  // tag_count counts elements per type, not declarations: four digital elements and two mailboxes.
  EXPECT_EQ(4u, info.tag_count[TAG_DIGITAL]);
  EXPECT_EQ(2u, info.tag_count[TAG_MAILBOX]);
  EXPECT_EQ(getpid(), info.owner_pid);
  // The limits set in SetUp are stored in the database and reported back.
  EXPECT_EQ(8u, info.limits.mbx_messages);
}

TEST_F(KernelTest, ValuesOfAllTypesRoundTripThroughAPackedBlock) {
  const TagRef tags[] = {tag(kDigital, 1), tag(kAnalog), tag(kFloat), tag(kMessage), tag(kLong)};
  uint16_t types[5];
  uint32_t offsets[5];
  ASSERT_EQ(0, zq_tag_info(tags, 5, types, offsets));
  // Offsets are running sums of tag_value_size: digital 2 bytes at 0, analog 2 at 2, float 8 at 4,
  // message 16 at 12 and long 4 at 28, which gives the 32-byte block.
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 4, 12, 28}), std::vector<uint32_t>(offsets, offsets + 5));
  EXPECT_EQ(TAG_MESSAGE, types[3]);

  uint8_t block[32] = {};
  int16_t d = 1, an = -1234;
  double f = 3.25;
  int32_t l = -70000;
  char text[] = "hello";
  MessageValue mv = {text, 0, 5};
  memcpy(block + offsets[0], &d, 2);
  memcpy(block + offsets[1], &an, 2);
  memcpy(block + offsets[2], &f, 8);
  // A message slot in the block holds a MessageValue that points at the text, not the characters
  // themselves.
  memcpy(block + offsets[3], &mv, sizeof mv);
  memcpy(block + offsets[4], &l, 4);
  ASSERT_EQ(0, zq_write(a_, tags, 5, block));

  uint8_t out[32] = {};
  char buf[16];
  MessageValue in = {buf, sizeof buf, 0};
  // For a read, the caller puts a MessageValue with its own buffer into the message slot first;
  // the read fills buf and updates the length in that slot.
  memcpy(out + offsets[3], &in, sizeof in);
  ASSERT_EQ(0, zq_read(b_, tags, 5, out));
  int16_t d2, an2;
  double f2;
  int32_t l2;
  MessageValue mv2;
  memcpy(&d2, out + offsets[0], 2);
  memcpy(&an2, out + offsets[1], 2);
  memcpy(&f2, out + offsets[2], 8);
  memcpy(&mv2, out + offsets[3], sizeof mv2);
  memcpy(&l2, out + offsets[4], 4);
  EXPECT_EQ(1, d2);
  EXPECT_EQ(-1234, an2);
  EXPECT_EQ(3.25, f2);
  EXPECT_EQ(-70000, l2);
  // The text pointer in the returned slot is still the caller's buffer.
  EXPECT_EQ(buf, mv2.text);
  EXPECT_EQ(5, mv2.length);
  EXPECT_STREQ("hello", buf);
}

TEST_F(KernelTest, MessageWriteIsCutToTheTagCapacity) {
  // Only message tags have a capacity; other value types report 0, and bad tags report -1.
  EXPECT_EQ(kMessageCapacity, zq_tag_capacity(tag(kMessage)));
  EXPECT_EQ(0, zq_tag_capacity(tag(kAnalog)));
  // The 16-character text is accepted, not refused, and cut to the tag's 10-character capacity.
  ASSERT_EQ(0, write_text(a_, tag(kMessage), "0123456789ABCDEF"));
  EXPECT_EQ("0123456789", read_text(a_, tag(kMessage)));
  // The neighbour keeps its own text.
  EXPECT_EQ("", read_text(a_, tag(kMessage, 1)));
}

TEST_F(KernelTest, MessageReadIsCutToTheCallersCapacityAndTerminated) {
  ASSERT_EQ(0, write_text(a_, tag(kMessage), "abcdef"));
  std::vector<char> buf(8, 'X');
  // A caller capacity of 4 gives 3 characters plus the terminator.
  MessageValue mv = {buf.data(), 4, 0};
  TagRef t = tag(kMessage);
  ASSERT_EQ(0, zq_read(a_, &t, 1, &mv));
  EXPECT_EQ(3, mv.length);
  EXPECT_STREQ("abc", buf.data());
  EXPECT_EQ('X', buf[4]);  // nothing past the capacity
  // A null text pointer is accepted on read: length becomes 0 instead of the 7 passed in.
  MessageValue none = {nullptr, 0, 7};
  ASSERT_EQ(0, zq_read(a_, &t, 1, &none));
  EXPECT_EQ(0, none.length);
}

TEST_F(KernelTest, BadTagsAreRefusedAndNothingIsWritten) {
  const TagRef unset = ZQ_UNSET_TAG;
  const TagRef zero = {TAG_DIGITAL, 0};
  const TagRef beyond = {TAG_DIGITAL, 5};
  const TagRef unknown_type = {6, 1};
  int16_t v[2] = {7, 7};
  // Each bad tag comes after a valid one, so the checks show that a whole list is refused, not
  // only its bad entry.
  for (TagRef bad : {unset, zero, beyond, unknown_type}) {
    TagRef list[2] = {tag(kDigital), bad};
    EXPECT_EQ(-1, zq_write(a_, list, 2, v));
    EXPECT_EQ(ZQ_EBADTAG, zq_errno(a_));
    // zq_tag_info validates the list even when both output arrays are null.
    EXPECT_NE(0, zq_tag_info(list, 2, nullptr, nullptr));
    EXPECT_EQ(-1, zq_tag_capacity(bad));
    EXPECT_EQ(-1, zq_set_chg(a_, list, 2));
    EXPECT_EQ(ZQ_EBADTAG, zq_errno(a_));
  }
  EXPECT_EQ(0, read16(a_, tag(kDigital)));  // the valid first tag was not written
  TagRef mbx = tag(kMailbox);
  // Mailbox tags have no value (tag_value_size is 0), so plain reads and writes refuse them with
  // ZQ_EWRONGTYPE instead of ZQ_EBADTAG.
  EXPECT_EQ(-1, zq_write(a_, &mbx, 1, v));
  EXPECT_EQ(ZQ_EWRONGTYPE, zq_errno(a_));
  EXPECT_EQ(-1, zq_read(a_, &mbx, 1, v));
  EXPECT_EQ(ZQ_EWRONGTYPE, zq_errno(a_));
}

TEST_F(KernelTest, NullPointersAndUnattachedIdsAreRefused) {
  TagRef t = tag(kDigital);
  EXPECT_EQ(-1, zq_write(a_, nullptr, 1, "xx"));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(a_));
  EXPECT_EQ(-1, zq_read(a_, &t, 1, nullptr));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(a_));
  // Writing a message with a null text but a nonzero length is refused.
  MessageValue bad = {nullptr, 0, 3};
  TagRef m = tag(kMessage);
  EXPECT_EQ(-1, zq_write(a_, &m, 1, &bad));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(a_));
  // None of these ids is attached, yet zq_errno still answers for each of them with
  // ZQ_ENOTATTACHED.
  for (int id : {-1, 0, 99, 64}) {
    int16_t v = 1;
    EXPECT_EQ(-1, zq_write(id, &t, 1, &v));
    EXPECT_EQ(ZQ_ENOTATTACHED, zq_errno(id));
  }
  EXPECT_EQ(-1, zq_task_info(a_, nullptr));
  uint32_t index = 0;
  EXPECT_EQ(-1, zq_get_chg(a_, &t, 1, &index, nullptr));
  EXPECT_EQ(-1, zq_change_wait(a_, nullptr, 1, &index, nullptr));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(a_));
}

// ---- Change flags --------------------------------------------------------------------

TEST_F(KernelTest, WriteFlagsEveryAttachedTaskIncludingTheWriter) {
  const std::vector<TagRef> tags = {tag(kDigital), tag(kDigital, 1)};
  // The change flags both A, the writer itself, and B. scan reports position 1 in the list, not
  // the tag's index.
  ASSERT_EQ(0, write16(a_, tags[1], 5));
  EXPECT_EQ(1, scan(a_, tags));
  EXPECT_EQ(1, scan(b_, tags));
  // Consumed: the next scan finds nothing.
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(a_, tags));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, tags));
}

TEST_F(KernelTest, WriteOfAnUnchangedValueSetsNoFlagButForcedWriteDoes) {
  const std::vector<TagRef> tags = {tag(kDigital)};
  // 1 differs from the initial 0, so this write flags B; the scan on the next line consumes that
  // flag.
  ASSERT_EQ(0, write16(a_, tags[0], 1));
  ASSERT_EQ(0, scan(b_, tags));
  ASSERT_EQ(0, write16(a_, tags[0], 1));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, tags));
  // Same value as before, but forced, so B is flagged again.
  ASSERT_EQ(0, fwrite16(a_, tags[0], 1));
  EXPECT_EQ(0, scan(b_, tags));
  // The same holds for texts.
  const std::vector<TagRef> msg = {tag(kMessage)};
  ASSERT_EQ(0, write_text(a_, msg[0], "same"));
  ASSERT_EQ(0, scan(b_, msg));
  ASSERT_EQ(0, write_text(a_, msg[0], "same"));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, msg));
  // Texts are compared in full, so a difference in the case of one letter counts as a change.
  ASSERT_EQ(0, write_text(a_, msg[0], "samE"));
  EXPECT_EQ(0, scan(b_, msg));
}

TEST_F(KernelTest, ScanStartsAtTheIndexAndDoesNotWrap) {
  const std::vector<TagRef> tags = {tag(kDigital), tag(kDigital, 1), tag(kDigital, 2)};
  // Flags for B at positions 0 and 2. A scan from 1 finds 2, then nothing, because position 0 lies
  // before the start and the scan does not wrap. A start of 7 lies past the list and finds
  // nothing, while a start of 0 finds the remaining flag.
  ASSERT_EQ(0, write16(a_, tags[0], 1));
  ASSERT_EQ(0, write16(a_, tags[2], 1));
  EXPECT_EQ(2, scan(b_, tags, 1));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, tags, 1));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, tags, 7));
  EXPECT_EQ(0, scan(b_, tags, 0));
}

TEST_F(KernelTest, SetAndClearChangeFlagsAffectOnlyTheCallingTask) {
  const std::vector<TagRef> tags = {tag(kAnalog), tag(kMailbox)};
  // A's own flags on both tags. B is not flagged, and after clearing position 0, A's scan reports
  // 1.
  ASSERT_EQ(0, zq_set_chg(a_, tags.data(), 2));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, tags));
  ASSERT_EQ(0, zq_clear_chg(a_, tags.data(), 1));
  EXPECT_EQ(1, scan(a_, tags));
  // B's write flags A and B; B then clears only its own flag, so A still finds position 0.
  ASSERT_EQ(0, write16(b_, tags[0], 9));
  ASSERT_EQ(0, zq_clear_chg(b_, tags.data(), 1));
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, tags));
  EXPECT_EQ(0, scan(a_, tags));
}

TEST_F(KernelTest, ChangeRecordCarriesTheValueOfTheReportedTag) {
  const TagRef tags[] = {tag(kLong), tag(kMessage)};
  int32_t l = 123456;
  ASSERT_EQ(0, zq_write(a_, &tags[0], 1, &l));
  ASSERT_EQ(0, write_text(a_, tags[1], "txt"));
  char buf[ZQ_CHANGE_TEXT_CAPACITY];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  uint32_t index = 0;
  // A flag is already present, so the wait returns at once with the first flagged position and the
  // value of that tag.
  ASSERT_EQ(0, zq_change_wait(b_, tags, 2, &index, &rec));
  EXPECT_EQ(0u, index);
  EXPECT_EQ(123456, change_record_int32(rec));
  EXPECT_TRUE(tag_ref_equal(tags[0], rec.tag));
  EXPECT_EQ(TAG_LONG, rec.type);
  // Preparing again before the second wait gives the record its buffer back for the message text.
  change_record_prepare(&rec, buf, sizeof buf);
  ASSERT_EQ(0, zq_change_wait(b_, tags, 2, &index, &rec));
  EXPECT_EQ(1u, index);
  MessageValue mv = change_record_message(rec);
  EXPECT_EQ(3, mv.length);
  EXPECT_STREQ("txt", mv.text);
}

TEST_F(KernelTest, WaitLooksFromTheIndexThenWraps) {
  const TagRef tags[] = {tag(kDigital), tag(kDigital, 1), tag(kDigital, 2), tag(kDigital, 3)};
  ASSERT_EQ(0, write16(a_, tags[0], 1));
  ASSERT_EQ(0, write16(a_, tags[2], 1));
  // Eight bytes are enough here: digital values come back in the record itself, without text.
  char buf[8];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  // Starting at 3, where the tag is unflagged, the wait wraps to position 0; starting at 1 it
  // finds 2 before wrapping.
  uint32_t index = 3;
  ASSERT_EQ(0, zq_change_wait(b_, tags, 4, &index, &rec));
  EXPECT_EQ(0u, index);
  index = 1;
  ASSERT_EQ(0, zq_change_wait(b_, tags, 4, &index, &rec));
  EXPECT_EQ(2u, index);
}

TEST_F(KernelTest, AttachClearsStaleFlagsOfTheSlot) {
  const std::vector<TagRef> tags = {tag(kDigital)};
  ASSERT_EQ(0, write16(a_, tags[0], 3));
  // After exit and a new attach under the same name, the same slot id comes back, and the flag A
  // set for the old B is gone.
  ASSERT_EQ(0, zq_exit(b_));
  int b2 = zq_init("TASKB", "again", "n", "d", "u");
  ASSERT_EQ(b_, b2);
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b2, tags));
}

// ---- Waits, stop requests and signals --------------------------------------------------

TEST_F(KernelTest, WaitIsWokenByAWriteFromAnotherThread) {
  const TagRef t = tag(kAnalog, 1);
  std::atomic<int> result{-100};
  std::atomic<int16_t> value{0};
  std::thread waiter([&] {
    char buf[8];
    ChangeRecord rec;
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = 0;
    result = zq_change_wait(b_, &t, 1, &index, &rec);
    value = change_record_int16(rec);
  });
  // Gives the waiter time to block, so the write below is what wakes it and not a flag already
  // present.
  usleep(20000);
  EXPECT_EQ(-100, result.load());  // still blocked
  ASSERT_EQ(0, write16(a_, t, 42));
  waiter.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(42, value.load());
}

// A write wakes only the tasks waiting on what it wrote; the others sleep on
// and find their flag at the next wait.
TEST_F(KernelTest, AWriteWakesOnlyTheTasksWaitingOnItsTags) {
  const TagRef watched = tag(kAnalog, 1);
  const TagRef other = tag(kAnalog, 0);
  std::atomic<int> result{-100};
  std::thread waiter([&] {
    char buf[8];
    ChangeRecord rec;
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = 0;
    result = zq_change_wait(b_, &watched, 1, &index, &rec);
  });
  // Looks up B's slot in the task list; returns a zero-filled state if B is missing.
  auto state_of_b = [&] {
    ZqTaskState tasks[ZQ_MAX_TASKS];
    int n = 0;
    EXPECT_EQ(0, zq_task_list(db_, tasks, ZQ_MAX_TASKS, &n));
    for (int i = 0; i < n; ++i)
      if (tasks[i].id == b_) return tasks[i];
    return ZqTaskState{};
  };
  // Polls for up to about 200 ms until B's thread is inside its wait, so the wakes count below is
  // read while it sleeps.
  for (int i = 0; i < 200 && !state_of_b().waiting; ++i) usleep(1000);
  ASSERT_TRUE(state_of_b().waiting);
  const uint32_t wakes = state_of_b().wakes;
  // Flags B's unwatched tag, but must not wake B's wait.
  ASSERT_EQ(0, write16(a_, other, 7));
  // Nor does a write that lists the watched tag with its value unchanged.
  const TagRef both[] = {other, watched};
  const int16_t values[] = {9, 0};
  // other changes to 9 while watched is rewritten with its current 0, which counts as no change
  // for it.
  ASSERT_EQ(0, zq_write(a_, both, 2, values));
  usleep(20000);
  EXPECT_EQ(-100, result.load());
  EXPECT_EQ(wakes, state_of_b().wakes);  // not woken
  ASSERT_EQ(0, write16(a_, watched, 8));
  waiter.join();
  EXPECT_EQ(0, result.load());
  // The unwatched change is still flagged for B.
  char buf[8];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  uint32_t index = 0;
  // The flag from the writes of 7 and then 9 on other is still pending for B and carries the
  // latest value.
  EXPECT_EQ(0, zq_get_chg(b_, &other, 1, &index, &rec));
  EXPECT_EQ(9, change_record_int16(rec));
}

// ---- Statistics --------------------------------------------------------------------

TEST_F(KernelTest, StatRecordsAreFoundByNameUpToTheLimitEmptiedOnAttachAndMendedAfterADeath) {
  ZqStat first, again, s;
  ASSERT_EQ(0, zq_stat_open(a_, 2, "R0", &first));
  // Opening a name that already exists returns the same figures, so both handles write into one
  // record.
  ASSERT_EQ(0, zq_stat_open(a_, 2, "R0", &again));
  EXPECT_EQ(first.figures, again.figures);
  // Adds 5 to figure 3 of record R0, which the listing below reports.
  zq_stat_add(first, 3, 5);
  // Opens R1 up to the last allowed record, so every stat record of A is now in use.
  for (int i = 1; i < ZQ_STAT_RECORDS; ++i) {
    ASSERT_EQ(0, zq_stat_open(a_, 2, ("R" + std::to_string(i)).c_str(), &s));
  }
  EXPECT_EQ(-1, zq_stat_open(a_, 2, "ONE MORE", &s));
  EXPECT_EQ(ZQ_ELIMIT, zq_errno(a_));
  EXPECT_EQ(-1, zq_stat_open(a_, 2, "", &s));
  // One slot more than the limit, to show the listing stops at ZQ_STAT_RECORDS.
  std::vector<ZqStatRecord> recs(ZQ_STAT_RECORDS + 1);
  int n = 0;
  ASSERT_EQ(0, zq_stat_list(db_, a_, recs.data(), ZQ_STAT_RECORDS + 1, &n));
  ASSERT_EQ(n, ZQ_STAT_RECORDS);
  EXPECT_STREQ(recs[0].name, "R0");
  EXPECT_EQ(recs[0].figures[3], 5u);
  // Records belong to a task: B has opened none.
  ASSERT_EQ(0, zq_stat_list(db_, b_, recs.data(), ZQ_STAT_RECORDS, &n));
  EXPECT_EQ(n, 0);
  // A writer that dies between begin and end leaves its record busy; the
  // task attached again opens it readable and writable again.
  zq_stat_begin(first);
  EXPECT_EQ(-1, zq_stat_list(db_, a_, recs.data(), 1, &n));
  EXPECT_EQ(ZQ_EBUSY, zq_errno(0));
  ASSERT_EQ(0, zq_exit(a_));
  // A new attach under the same name starts with no records, even though the old one was left
  // busy.
  a_ = zq_init("TASKA", "first task", "n", "d", "u");
  ASSERT_EQ(0, zq_stat_list(db_, a_, recs.data(), ZQ_STAT_RECORDS, &n));
  EXPECT_EQ(n, 0);
  // R0 can be opened and written again, and the listing reads it without ZQ_EBUSY.
  ASSERT_EQ(0, zq_stat_open(a_, 2, "R0", &again));
  zq_stat_begin(again);
  zq_stat_add(again, 3, 7);
  zq_stat_end(again);
  ASSERT_EQ(0, zq_stat_list(db_, a_, recs.data(), 1, &n));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(recs[0].figures[3], 7u);
}

TEST_F(KernelTest, StatReaderNeverSeesAHalfWrittenRecord) {
  constexpr int kCopies = 100000;
  // Bounds the writer's loop in case stop is never set.
  constexpr uint64_t kMaxWrites = 50000000;
  constexpr int kPause = 50;
  ZqStat s;
  ASSERT_EQ(0, zq_stat_open(a_, 1, "ALL", &s));
  std::atomic<bool> stop{false}, started{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= kMaxWrites && !stop; ++i) {
      zq_stat_begin(s);
      // Every figure of one bracket gets the same i, so any copy whose figures differ was read
      // mid-write.
      for (int f = 0; f < ZQ_STAT_FIGURES; ++f) zq_stat_set(s, f, i);
      zq_stat_end(s);
      started = true;
      for (int k = 0; k < kPause; ++k) stop.load();  // as real writers: not always at work
    }
  });
  int torn = 0, copies = 0;
  uint64_t last = 0;
  while (!started) std::this_thread::yield();
  for (int k = 0; k < kCopies; ++k) {
    ZqStatRecord r;
    int n = 0;
    if (zq_stat_list(db_, a_, &r, 1, &n) != 0) continue;  // busy through every retry
    ++copies;
    for (int f = 1; f < ZQ_STAT_FIGURES; ++f) torn += r.figures[f] != r.figures[0];
    last = r.figures[0];
  }
  stop = true;
  writer.join();
  // The listing gives up when the record stays busy; more than half of the attempts still have to
  // succeed.
  EXPECT_GT(copies, kCopies / 2);
  EXPECT_GT(last, 0u);
  EXPECT_EQ(torn, 0);
}

TEST(KernelWakeups, TokenPassedRoundARingOfTasksIsNeverLost) {
  // Each task waits on its own tag and passes the token to the next one; a
  // lost wake-up stops the ring (the alarm then ends the test).
  constexpr int kTasks = 4;
  constexpr int kHops = 4000;
  constexpr unsigned kAlarmSeconds = 60;
  const ZqTagDecl decls[] = {{TAG_LONG, kTasks, 0}};
  TagRef first;
  ZqDb* db = nullptr;
  // Null limits give the defaults. The four long tags get consecutive indexes from first.index.
  ASSERT_EQ(0, zq_db_create(nullptr, decls, 1, nullptr, &first, &db));
  zq_db_use(db);
  int ids[kTasks];
  for (int i = 0; i < kTasks; ++i) {
    // With a current database set, null database arguments make zq_init attach to that database.
    ids[i] = zq_init(("RING" + std::to_string(i)).c_str(), "", nullptr, nullptr, nullptr);
    ASSERT_GT(ids[i], 0);
  }
  // SIGALRM ends the process if the ring stops, so a lost wake-up fails the test instead of
  // hanging it.
  alarm(kAlarmSeconds);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      const TagRef mine = {TAG_LONG, static_cast<uint16_t>(first.index + i)};
      const TagRef next = {TAG_LONG, static_cast<uint16_t>(first.index + (i + 1) % kTasks)};
      for (;;) {
        ChangeRecord rec;
        // Long values travel in the record itself, so no text buffer is needed.
        change_record_prepare(&rec, nullptr, 0);
        uint32_t index = 0;
        if (zq_change_wait(ids[i], &mine, 1, &index, &rec) != 0) {
          // ZQ_ESTOP is how each thread leaves once the last hop has asked every task to stop; any
          // other error counts as a failure.
          if (zq_errno(ids[i]) != ZQ_ESTOP) ++failures;
          return;
        }
        // Tag i holds i+1 on the first round, and each hop writes one more to the next tag. The
        // thread that reads kHops stops the ring instead of passing the token on.
        int32_t token = change_record_int32(rec) + 1;
        if (token > kHops) {
          for (int t = 0; t < kTasks; ++t) {
            // Stops all tasks, its own included; its own thread returns without waiting again.
            zq_task_request_term(db, ("RING" + std::to_string(t)).c_str());
          }
          return;
        }
        if (zq_write(ids[i], &next, 1, &token) != 0) ++failures;
      }
    });
  }
  const int32_t start = 1;
  // The token starts at 1 on tag 0 and is written through task 0.
  ASSERT_EQ(0, zq_write(ids[0], &first, 1, &start));
  for (int i = 0; i < kTasks; ++i) threads[i].join();
  alarm(0);
  EXPECT_EQ(0, failures.load());
  int32_t last = 0;
  // The value k is written to tag (k-1) mod kTasks, so kHops = 4000 lies on tag 3999 % 4 = 3.
  const TagRef last_tag = {TAG_LONG, static_cast<uint16_t>(first.index + (kHops - 1) % kTasks)};
  ASSERT_EQ(0, zq_read(ids[0], &last_tag, 1, &last));
  EXPECT_EQ(kHops, last);
  zq_db_destroy(db);
}

TEST_F(KernelTest, WaitIsWokenByAWriteFromAnotherProcess) {
  const TagRef t = tag(kAnalog, 1);
  // The child inherits the mapping of the current database and its setting through fork.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The private region is shared with the child; it attaches its own task.
    int c = zq_init("CHILD", "writer", "n", "d", "u");
    usleep(20000);
    int16_t v = 77;
    // _exit skips the test framework's exit handlers in the child; the exit code reports whether
    // attach, write and exit all succeeded.
    _exit(c > 0 && zq_write(c, &t, 1, &v) == 0 && zq_exit(c) == 0 ? 0 : 1);
  }
  char buf[8];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  uint32_t index = 0;
  // B blocks in the parent until the child's write to the shared tag wakes it.
  ASSERT_EQ(0, zq_change_wait(b_, &t, 1, &index, &rec));
  EXPECT_EQ(77, change_record_int16(rec));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KernelTest, StopRequestEndsTheWaitWith27) {
  const TagRef t = tag(kDigital);
  std::atomic<int> error{0};
  std::thread waiter([&] {
    char buf[8];
    ChangeRecord rec;
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = 0;
    if (zq_change_wait(b_, &t, 1, &index, &rec) != 0) error = zq_errno(b_);
  });
  usleep(20000);
  // Nothing has asked B to stop before the request below.
  EXPECT_EQ(0, zq_term_requested(b_));
  // The stop is asked for by task name through the database, not through a task id.
  ASSERT_EQ(0, zq_task_request_term(db_, "TASKB"));
  waiter.join();
  EXPECT_EQ(ZQ_ESTOP, error.load());
  // The request stays set after ending the wait, and concerns B only.
  EXPECT_EQ(1, zq_term_requested(b_));
  EXPECT_EQ(0, zq_term_requested(a_));
  EXPECT_EQ(-1, zq_task_request_term(db_, "NOBODY"));
  // A call without a task id leaves its error under -1.
  EXPECT_EQ(ZQ_ENOTASK, zq_errno(-1));
}

TEST_F(KernelTest, EmptyTagListWaitsForASignalAndScanReports11) {
  // Signal 16 must be enabled first; otherwise zq_send_signal refuses it, as the next test shows.
  ASSERT_EQ(0, zq_signal_setup(b_, 16, ZQ_SIGNAL_ENABLE));
  std::atomic<int> error{0};
  std::thread waiter([&] {
    char buf[8];
    ChangeRecord rec;
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = 0;
    // A null list with count 0 waits for nothing but a signal, a stop request or an exit.
    if (zq_change_wait(b_, nullptr, 0, &index, &rec) != 0) error = zq_errno(b_);
  });
  usleep(20000);
  EXPECT_EQ(0, error.load());
  ASSERT_EQ(0, zq_send_signal(a_, "TASKB", 16));
  waiter.join();
  EXPECT_EQ(ZQ_EINTR, error.load());
  // Each call takes one pending signal; 0 means none are left.
  EXPECT_EQ(16, zq_get_signal(b_));
  EXPECT_EQ(0, zq_get_signal(b_));
  // An empty list never has a change, so the scan reports ZQ_ENOCHANGE, which is 11.
  EXPECT_EQ(-ZQ_ENOCHANGE, scan(b_, {}));
}

TEST_F(KernelTest, SignalsAreTakenLowestFirstAndOnlyWhenEnabled) {
  // B has not enabled 16 yet.
  EXPECT_EQ(-1, zq_send_signal(a_, "TASKB", 16));
  EXPECT_EQ(ZQ_ENOSIGNAL, zq_errno(a_));
  EXPECT_EQ(-1, zq_send_signal(a_, "NOBODY", 16));
  EXPECT_EQ(ZQ_ENOTASK, zq_errno(a_));
  // Signal numbers 0 and 32 are refused, which suggests an accepted range of 1 to 31, and 7 is not
  // a valid mode.
  EXPECT_EQ(-1, zq_signal_setup(b_, 0, ZQ_SIGNAL_ENABLE));
  EXPECT_EQ(-1, zq_signal_setup(b_, 32, ZQ_SIGNAL_ENABLE));
  EXPECT_EQ(-1, zq_signal_setup(b_, 1, 7));
  ASSERT_EQ(0, zq_signal_setup(b_, 16, ZQ_SIGNAL_ENABLE));
  ASSERT_EQ(0, zq_signal_setup(b_, 1, ZQ_SIGNAL_ENABLE));
  ASSERT_EQ(0, zq_send_signal(a_, "TASKB", 16));
  ASSERT_EQ(0, zq_send_signal(a_, "TASKB", 1));
  // A pending signal wins over a changed tag.
  const TagRef t = tag(kDigital);
  ASSERT_EQ(0, write16(a_, t, 1));
  char buf[8];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  uint32_t index = 0;
  // Both a signal and a changed tag are pending; the wait reports the signal.
  EXPECT_EQ(-1, zq_change_wait(b_, &t, 1, &index, &rec));
  EXPECT_EQ(ZQ_EINTR, zq_errno(b_));
  // Signal 1 comes out before 16 even though it was sent later.
  EXPECT_EQ(1, zq_get_signal(b_));
  EXPECT_EQ(16, zq_get_signal(b_));
  EXPECT_EQ(0, zq_get_signal(b_));
  // Once the signals are taken, the flag from the write on tag t is reported.
  EXPECT_EQ(0, zq_change_wait(b_, &t, 1, &index, &rec));
  ASSERT_EQ(0, zq_signal_setup(b_, 16, ZQ_SIGNAL_DISABLE));
  EXPECT_EQ(-1, zq_send_signal(a_, "TASKB", 16));
}

// ---- Mailboxes ----------------------------------------------------------------------------

TEST_F(KernelTest, MailboxKeepsOrderAndPeekDoesNotRemove) {
  const TagRef mbx = tag(kMailbox);
  // The second send stores B as its sender, while A is still the caller.
  ASSERT_EQ(0, send(mbx, "one", 2));
  ASSERT_EQ(0, send(mbx, "two!", 3, b_));
  int count = -1;
  ASSERT_EQ(0, zq_count_mbx(b_, mbx, &count));
  EXPECT_EQ(2, count);
  MbxMessage peeked[4];
  int number = -1;
  // Peeking from index 0 for up to 4 messages gives the 2 that are queued. It fills headers only,
  // with data left null, and removes nothing.
  ASSERT_EQ(0, zq_peek_mbx(b_, mbx, peeked, 0, 4, &number));
  ASSERT_EQ(2, number);
  EXPECT_EQ(3, peeked[0].length);
  EXPECT_EQ(2, peeked[0].control);
  EXPECT_EQ(a_, peeked[0].sender);
  EXPECT_EQ(b_, peeked[1].sender);
  EXPECT_EQ(nullptr, peeked[0].data);
  EXPECT_TRUE(tag_ref_equal(tag(kDigital), peeked[1].key));
  // Starting at index 1 skips the oldest message.
  ASSERT_EQ(0, zq_peek_mbx(b_, mbx, peeked, 1, 4, &number));
  EXPECT_EQ(1, number);
  EXPECT_EQ(4, peeked[0].length);
  ASSERT_EQ(0, zq_count_mbx(b_, mbx, &count));
  EXPECT_EQ(2, count);

  uint8_t buf[16] = {};
  MbxMessage m = {};
  m.data = buf;
  m.capacity = sizeof buf;
  // Index 0 takes the oldest message, so the messages come out in the order they were sent.
  ASSERT_EQ(0, zq_read_mbx(b_, b_, mbx, &m, 0));
  EXPECT_EQ(3, m.length);
  EXPECT_EQ(0, memcmp(buf, "one", 3));
  ASSERT_EQ(0, zq_read_mbx(b_, b_, mbx, &m, 0));
  EXPECT_EQ(0, memcmp(buf, "two!", 4));
  EXPECT_EQ(-1, zq_read_mbx(b_, b_, mbx, &m, 0));
  EXPECT_EQ(ZQ_ENOMSG, zq_errno(b_));
}

// The operator tool shows queued data without taking it: a bounded copy.
TEST_F(KernelTest, PeekOfDataCopiesAtMostTheCapacityAndKeepsTheMessage) {
  const TagRef mbx = tag(kMailbox);
  ASSERT_EQ(0, send(mbx, "abcdefgh", 2));
  uint8_t buf[8];
  // The 0xEE fill shows whether anything is written past the capacity.
  memset(buf, 0xEE, sizeof buf);
  uint32_t length = 0;
  ASSERT_EQ(0, zq_peek_mbx_data(b_, mbx, 0, buf, 3, &length));
  // length gives the full message size (8) even though only 3 bytes were copied.
  EXPECT_EQ(8u, length);
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  EXPECT_EQ(0xEE, buf[3]);  // nothing past the capacity
  int count = 0;
  ASSERT_EQ(0, zq_count_mbx(b_, mbx, &count));
  EXPECT_EQ(1, count);
  // Index 1 names a message that does not exist when only one is queued.
  EXPECT_EQ(-1, zq_peek_mbx_data(b_, mbx, 1, buf, sizeof buf, &length));
  EXPECT_EQ(ZQ_ENOMSG, zq_errno(b_));
  EXPECT_EQ(-1, zq_peek_mbx_data(b_, tag(kDigital), 0, buf, sizeof buf, &length));
  EXPECT_EQ(ZQ_EWRONGTYPE, zq_errno(b_));
  EXPECT_EQ(-1, zq_peek_mbx_data(b_, mbx, 0, nullptr, 4, &length));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(b_));
}

TEST_F(KernelTest, RemovalAtAnIndexMovesLaterMessagesUp) {
  const TagRef mbx = tag(kMailbox);
  // Wrap the ring first so that the shifting crosses its end.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, send(mbx, "x"));
  for (int i = 0; i < 6; ++i) {
    MbxMessage discard = {};
    ASSERT_EQ(0, zq_read_mbx(b_, b_, mbx, &discard, 0));
  }
  for (const char* s : {"m0", "m1", "m2", "m3", "m4"}) ASSERT_EQ(0, send(mbx, s));
  MbxMessage m = {};
  // Removing from the middle keeps the removed message's length in m even though its data is
  // thrown away.
  ASSERT_EQ(0, zq_read_mbx(b_, b_, mbx, &m, 2));  // data == nullptr discards m2
  EXPECT_EQ(2, m.length);
  std::vector<std::string> left;
  uint8_t buf[8];
  for (int i = 0; i < 4; ++i) {
    MbxMessage r = {};
    r.data = buf;
    r.capacity = sizeof buf;
    ASSERT_EQ(0, zq_read_mbx(b_, b_, mbx, &r, 0));
    // Reading always takes index 0 here, so the list shows the order left after the removal.
    left.emplace_back(reinterpret_cast<char*>(buf), r.length);
  }
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m3", "m4"}), left);
}

TEST_F(KernelTest, TooSmallBufferLeavesTheMessageAndTheBufferAlone) {
  const TagRef mbx = tag(kMailbox);
  // A 10-byte message against a 4-byte capacity.
  ASSERT_EQ(0, send(mbx, "0123456789"));
  uint8_t buf[8];
  memset(buf, 0xEE, sizeof buf);
  MbxMessage m = {};
  m.data = buf;
  m.capacity = 4;
  EXPECT_EQ(-1, zq_read_mbx(b_, b_, mbx, &m, 0));
  EXPECT_EQ(ZQ_ETOOBIG, zq_errno(b_));
  // The read fails before copying anything into the buffer.
  for (uint8_t byte : buf) EXPECT_EQ(0xEE, byte);
  int count = 0;
  ASSERT_EQ(0, zq_count_mbx(b_, mbx, &count));
  EXPECT_EQ(1, count);
}

TEST_F(KernelTest, FullMailboxAndExhaustedPoolRefuseTheWrite) {
  const TagRef mbx = tag(kMailbox);
  // 8 is the per-mailbox limit set in SetUp; the ninth message is refused.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(0, send(mbx, "m"));
  EXPECT_EQ(-1, send(mbx, "m"));
  EXPECT_EQ(ZQ_EMBXFULL, zq_errno(a_));
  // The other mailbox draws on the same 4096-byte pool: 4 x 1000 bytes fill it.
  const TagRef other = tag(kMailbox, 1);
  std::string big(1000, 'b');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, send(other, big));
  EXPECT_EQ(-1, send(other, big));
  EXPECT_EQ(ZQ_ENOSPACE, zq_errno(a_));
  // 1025 is one byte over max_message_bytes and is refused for that, not for lack of pool space.
  EXPECT_EQ(-1, send(other, std::string(1025, 'c')));
  EXPECT_EQ(ZQ_ETOOBIG, zq_errno(a_));
  // Reading gives the space back.
  MbxMessage m = {};
  // Reading with null data throws the message away and returns its pool space.
  ASSERT_EQ(0, zq_read_mbx(b_, b_, other, &m, 0));
  EXPECT_EQ(0, send(other, big));
}

TEST_F(KernelTest, MailboxWriteAlwaysFlagsTheMailboxTag) {
  const std::vector<TagRef> tags = {tag(kMailbox)};
  ASSERT_EQ(0, send(tags[0], "a"));
  EXPECT_EQ(0, scan(b_, tags));
  // Unlike value writes, a second identical message flags the mailbox tag again.
  ASSERT_EQ(0, send(tags[0], "a"));
  EXPECT_EQ(0, scan(b_, tags));
}

TEST_F(KernelTest, MailboxOperationsCheckTheirArguments) {
  const TagRef not_mbx = tag(kDigital);
  int count;
  EXPECT_EQ(-1, zq_count_mbx(a_, not_mbx, &count));
  EXPECT_EQ(ZQ_EWRONGTYPE, zq_errno(a_));
  // Only two mailboxes are declared, so index 3 is out of range.
  EXPECT_EQ(-1, zq_count_mbx(a_, TagRef{TAG_MAILBOX, 3}, &count));
  EXPECT_EQ(ZQ_EBADTAG, zq_errno(a_));
  EXPECT_EQ(-1, zq_count_mbx(a_, tag(kMailbox), nullptr));
  MbxMessage m = {};
  m.length = 4;  // data missing
  EXPECT_EQ(-1, zq_write_mbx(a_, a_, tag(kMailbox), &m));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(a_));
  // Id 40 is not an attached sender.
  EXPECT_EQ(-1, zq_write_mbx(a_, 40, tag(kMailbox), &m));
  // A negative message index is refused.
  EXPECT_EQ(-1, zq_read_mbx(a_, a_, tag(kMailbox), &m, -1));
  int number;
  EXPECT_EQ(-1, zq_peek_mbx(a_, tag(kMailbox), nullptr, 0, 1, &number));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(a_));
}

TEST_F(KernelTest, PeekBeyondTheLastMessageGivesNone) {
  ASSERT_EQ(0, send(tag(kMailbox), "a"));
  MbxMessage peeked[2];
  int number = -1;
  // A start past the last message, or a count of 0, yields no messages and no error.
  ASSERT_EQ(0, zq_peek_mbx(b_, tag(kMailbox), peeked, 1, 2, &number));
  EXPECT_EQ(0, number);
  ASSERT_EQ(0, zq_peek_mbx(b_, tag(kMailbox), peeked, 0, 0, &number));
  EXPECT_EQ(0, number);
}

TEST(KernelMailboxLimits, Accepts25001MessagesWhenTheLimitAllows) {
  constexpr int kMessages = 25001;
  const ZqTagDecl decls[] = {{TAG_MAILBOX, 1, 0}};
  // 30000 messages, a 4 MiB pool and 64-byte messages: 25001 messages of 4 bytes each need about
  // 100 KB of data.
  ZqDbLimits limits = {30000, 4u << 20, 64};
  ZqDb* db = nullptr;
  TagRef mbx;
  ASSERT_EQ(0, zq_db_create(nullptr, decls, 1, &limits, &mbx, &db));
  zq_db_use(db);
  int id = zq_init("MANY", "", nullptr, nullptr, nullptr);
  ASSERT_GT(id, 0);
  for (int i = 0; i < kMessages; ++i) {
    MbxMessage m = {};
    m.data = reinterpret_cast<uint8_t*>(&i);
    m.length = sizeof i;
    ASSERT_EQ(0, zq_write_mbx(id, id, mbx, &m)) << i;
  }
  int count = 0;
  ASSERT_EQ(0, zq_count_mbx(id, mbx, &count));
  EXPECT_EQ(kMessages, count);
  int value = -1;
  MbxMessage m = {};
  m.data = reinterpret_cast<uint8_t*>(&value);
  m.capacity = sizeof value;
  // Removes the last message first, then the two oldest, showing that high indexes address the
  // right messages and the order survives.
  ASSERT_EQ(0, zq_read_mbx(id, id, mbx, &m, kMessages - 1));
  EXPECT_EQ(kMessages - 1, value);
  ASSERT_EQ(0, zq_read_mbx(id, id, mbx, &m, 0));
  EXPECT_EQ(0, value);
  ASSERT_EQ(0, zq_read_mbx(id, id, mbx, &m, 0));
  EXPECT_EQ(1, value);
  zq_db_destroy(db);
}

// ---- Task table -------------------------------------------------------------------------------

TEST_F(KernelTest, TaskBlockCarriesTheConfiguredSetup) {
  uint8_t block[ZQ_TASK_BLOCK_SIZE];
  // The 0xAA fill shows which bytes zq_task_info writes.
  memset(block, 0xAA, sizeof block);
  ASSERT_EQ(0, zq_task_info(a_, block));
  EXPECT_EQ(0xFD, block[0]);
  EXPECT_EQ(0xFF, block[1]);
  EXPECT_EQ(0xFD, block[ZQ_TB_STATUS_TAG]);
  EXPECT_EQ(0xFF, block[ZQ_TB_STATUS_TAG + 1]);
  // No arguments configured gives an empty string.
  EXPECT_EQ(0, block[ZQ_TB_ARGS]);

  std::string long_args(300, 'a');
  // The 300-character arguments exceed ZQ_TB_ARGS_SIZE, and the status tag index 0x0102 spans two
  // bytes.
  ZqTaskSetup setup = {long_args.c_str(), "/app", "/bin/x", TagRef{TAG_ANALOG, 0x0102},
                       TagRef{TAG_MESSAGE, 2}};
  ASSERT_EQ(0, zq_task_configure(db_, "TASKA", &setup));
  ASSERT_EQ(0, zq_task_info(a_, block));
  EXPECT_EQ(0xFD, block[ZQ_TB_UNUSED_TAG]);
  // The status tag is stored as a type byte, a zero byte, then the index low byte first: 0x02 at
  // +2 and 0x01 at +3.
  EXPECT_EQ(TAG_ANALOG, block[ZQ_TB_STATUS_TAG]);
  EXPECT_EQ(0, block[ZQ_TB_STATUS_TAG + 1]);
  EXPECT_EQ(0x02, block[ZQ_TB_STATUS_TAG + 2]);
  EXPECT_EQ(0x01, block[ZQ_TB_STATUS_TAG + 3]);
  EXPECT_EQ(TAG_MESSAGE, block[ZQ_TB_MESSAGE_TAG]);
  EXPECT_STREQ("/app", reinterpret_cast<char*>(block + ZQ_TB_APP_DIR));
  EXPECT_STREQ("/bin/x", reinterpret_cast<char*>(block + ZQ_TB_BIN_DIR));
  // Arguments are cut to ZQ_TB_ARGS_SIZE - 1 characters, which leaves room for the terminator.
  EXPECT_EQ(std::string(ZQ_TB_ARGS_SIZE - 1, 'a'), reinterpret_cast<char*>(block + ZQ_TB_ARGS));
}

TEST_F(KernelTest, TaskListShowsSlotsAndTheirState) {
  ZqTaskSetup setup = {"-d 3", "/a", "/b", TagRef{TAG_ANALOG, 1}, TagRef{TAG_MESSAGE, 1}};
  // A slot can be configured, and asked to stop, under a name no task has attached with yet.
  ASSERT_EQ(0, zq_task_configure(db_, "LATER", &setup));
  ASSERT_EQ(0, zq_task_request_term(db_, "LATER"));
  ZqTaskState states[ZQ_MAX_TASKS];
  int n = 0;
  ASSERT_EQ(0, zq_task_list(db_, states, ZQ_MAX_TASKS, &n));
  // A, B and the configured-only slot LATER, in slot order.
  ASSERT_EQ(3, n);
  EXPECT_STREQ("TASKA", states[0].name);
  EXPECT_STREQ("first task", states[0].description);
  EXPECT_EQ(a_, states[0].id);
  EXPECT_TRUE(states[0].attached && states[0].alive);
  EXPECT_EQ(getpid(), states[0].pid);
  EXPECT_STREQ("LATER", states[2].name);
  EXPECT_FALSE(states[2].attached);
  EXPECT_TRUE(states[2].configured);
  EXPECT_TRUE(states[2].term_requested);
  // A stop asked before the task attached is still seen by it.
  int later = zq_init("LATER", "", "n", "d", "u");
  ASSERT_GT(later, 0);
  EXPECT_EQ(1, zq_term_requested(later));
  // max of 1 limits the listing to the first slot.
  ASSERT_EQ(0, zq_task_list(db_, states, 1, &n));
  EXPECT_EQ(1, n);
}

TEST_F(KernelTest, ManagementCallsCheckTheirArguments) {
  ZqTaskSetup setup = {"", "", "", ZQ_UNSET_TAG, ZQ_UNSET_TAG};
  EXPECT_EQ(-1, zq_task_configure(db_, "X", nullptr));
  // Management calls that have no task id leave their error under -1.
  EXPECT_EQ(ZQ_EINVAL, zq_errno(-1));
  EXPECT_EQ(-1, zq_task_configure(db_, "", &setup));
  EXPECT_EQ(-1, zq_task_configure(nullptr, "X", &setup));
  EXPECT_EQ(-1, zq_task_request_term(db_, nullptr));
  int n = 0;
  EXPECT_EQ(-1, zq_task_list(db_, nullptr, 3, &n));
  EXPECT_EQ(-1, zq_task_list(db_, nullptr, 0, nullptr));
  // A null array is allowed when max is 0; n is then 0.
  EXPECT_EQ(0, zq_task_list(db_, nullptr, 0, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(-1, zq_db_info(db_, nullptr));
  EXPECT_EQ(-1, zq_db_close(nullptr));
  EXPECT_EQ(-1, zq_db_destroy(nullptr));
  char out[8];
  // The output buffer holds 8 bytes. A slash in the name is refused, and so is a name whose full
  // region name would not fit. On failure the buffer is left as an empty string.
  EXPECT_EQ(-1, zq_db_shm_name("a/b", "d", "u", out, sizeof out));
  EXPECT_EQ(-1, zq_db_shm_name("averylongname", "d", "u", out, sizeof out));
  EXPECT_STREQ("", out);
  // Names longer than a slot's field are cut, and the cut name still finds it.
  const std::string long_name(40, 'N');
  // 40 characters are cut to ZQ_TASK_NAME_SIZE - 1 in the slot, and requests must then use the cut
  // name.
  ASSERT_EQ(0, zq_task_configure(db_, long_name.c_str(), &setup));
  ZqTaskState states[ZQ_MAX_TASKS];
  ASSERT_EQ(0, zq_task_list(db_, states, ZQ_MAX_TASKS, &n));
  ASSERT_EQ(3, n);
  EXPECT_EQ(std::string(ZQ_TASK_NAME_SIZE - 1, 'N'), states[2].name);
  EXPECT_EQ(0, zq_task_request_term(db_, std::string(ZQ_TASK_NAME_SIZE - 1, 'N').c_str()));
}

TEST_F(KernelTest, NameHeldByALiveTaskIsBusyAndSlotsRunOut) {
  // A is still alive, so its name is taken.
  EXPECT_EQ(-1, zq_init("TASKA", "", "n", "d", "u"));
  EXPECT_EQ(ZQ_ETASKBUSY, zq_errno(-1));
  EXPECT_EQ(-1, zq_init("", "", "n", "d", "u"));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(-1));
  std::vector<int> ids;
  // Starts at 2 because A and B already hold two of the ZQ_MAX_TASKS slots.
  for (int i = 2; i < ZQ_MAX_TASKS; ++i) {
    int id = zq_init(("T" + std::to_string(i)).c_str(), "", "n", "d", "u");
    ASSERT_GT(id, 0);
    ids.push_back(id);
  }
  EXPECT_EQ(-1, zq_init("ONEMORE", "", "n", "d", "u"));
  EXPECT_EQ(ZQ_ETASKFULL, zq_errno(-1));
  // Exiting one task frees its slot, so the next attach succeeds.
  ASSERT_EQ(0, zq_exit(ids.back()));
  EXPECT_GT(zq_init("ONEMORE", "", "n", "d", "u"), 0);
  // Exiting an id that was never attached fails.
  EXPECT_EQ(-1, zq_exit(ids.back() + 100));
}

TEST_F(KernelTest, ExitedIdIsNoLongerUsable) {
  ASSERT_EQ(0, zq_exit(b_));
  int16_t v = 1;
  TagRef t = tag(kDigital);
  EXPECT_EQ(-1, zq_write(b_, &t, 1, &v));
  EXPECT_EQ(ZQ_ENOTATTACHED, zq_errno(b_));
  // A second exit of the same id fails too.
  EXPECT_EQ(-1, zq_exit(b_));
}

TEST_F(KernelTest, ExitWakesAThreadOfTheTaskBlockedInItsWait) {
  const TagRef t = tag(kDigital);
  std::atomic<int> error{0};
  std::thread waiter([&] {
    char buf[8];
    ChangeRecord rec;
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = 0;
    if (zq_change_wait(b_, &t, 1, &index, &rec) != 0) error = zq_errno(b_);
  });
  usleep(20000);
  // An exit from another thread ends the wait with ZQ_ENOTATTACHED instead of leaving the waiter
  // blocked.
  ASSERT_EQ(0, zq_exit(b_));
  waiter.join();
  EXPECT_EQ(ZQ_ENOTATTACHED, error.load());
}

TEST_F(KernelTest, WaitIsWokenBySetChangeFromAnotherThreadOfTheTask) {
  const TagRef t = tag(kFloat);
  std::atomic<int> result{-100};
  std::thread waiter([&] {
    char buf[8];
    ChangeRecord rec;
    change_record_prepare(&rec, buf, sizeof buf);
    uint32_t index = 0;
    result = zq_change_wait(b_, &t, 1, &index, &rec);
  });
  usleep(20000);
  EXPECT_EQ(-100, result.load());
  // The task sets its own flag from a second thread, and that alone is enough to wake its waiter.
  ASSERT_EQ(0, zq_set_chg(b_, &t, 1));
  waiter.join();
  EXPECT_EQ(0, result.load());
}

TEST_F(KernelTest, StopRequestWinsOverChangesAndEndsWithTheTask) {
  const TagRef t = tag(kDigital);
  ASSERT_EQ(0, write16(a_, t, 1));
  ASSERT_EQ(0, zq_task_request_term(db_, "TASKB"));
  char buf[8];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  uint32_t index = 0;
  // A stop request already pending is reported before the change flagged by the write.
  EXPECT_EQ(-1, zq_change_wait(b_, &t, 1, &index, &rec));
  EXPECT_EQ(ZQ_ESTOP, zq_errno(b_));
  // A scan does not look at the stop request.
  EXPECT_EQ(0, zq_get_chg(b_, &t, 1, &index, &rec));
  ASSERT_EQ(0, zq_exit(b_));
  // The stop request is cleared with the slot, so the new attach does not see it.
  int again = zq_init("TASKB", "", "n", "d", "u");
  ASSERT_GT(again, 0);
  EXPECT_EQ(0, zq_term_requested(again));
}

TEST_F(KernelTest, OperationsWithoutADatabaseFail) {
  // With no current database, tag checks report ZQ_ENODB under -1, while calls by an id report it
  // as not attached.
  zq_db_use(nullptr);
  TagRef t = {TAG_DIGITAL, 1};
  EXPECT_EQ(-1, zq_tag_info(&t, 1, nullptr, nullptr));
  EXPECT_EQ(ZQ_ENODB, zq_errno(-1));
  int16_t v = 0;
  EXPECT_EQ(-1, zq_read(a_, &t, 1, &v));
  EXPECT_EQ(ZQ_ENOTATTACHED, zq_errno(a_));
  zq_db_use(db_);
  // Making the database current again restores A's access.
  EXPECT_EQ(0, zq_read(a_, &t, 1, &v));
}

TEST(KernelDatabase, CreationChecksDeclarationsAndLimits) {
  ZqDb* db = nullptr;
  // 6 is not a known tag type.
  const ZqTagDecl bad_type[] = {{6, 1, 0}};
  EXPECT_EQ(-1, zq_db_create(nullptr, bad_type, 1, nullptr, nullptr, &db));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(-1));
  const ZqTagDecl no_elements[] = {{TAG_DIGITAL, 0, 0}};
  EXPECT_EQ(-1, zq_db_create(nullptr, no_elements, 1, nullptr, nullptr, &db));
  const ZqTagDecl huge_text[] = {{TAG_MESSAGE, 1, ZQ_MAX_MESSAGE_CAPACITY + 1}};
  EXPECT_EQ(-1, zq_db_create(nullptr, huge_text, 1, nullptr, nullptr, &db));
  EXPECT_EQ(ZQ_ELIMIT, zq_errno(-1));
  // 60000 + 5535 = 65535 elements of one type is refused, while 60000 + 5534 = 65534 below is
  // accepted.
  const ZqTagDecl too_many[] = {{TAG_LONG, 60000, 0}, {TAG_LONG, 5535, 0}};
  EXPECT_EQ(-1, zq_db_create(nullptr, too_many, 2, nullptr, nullptr, &db));
  EXPECT_EQ(ZQ_ELIMIT, zq_errno(-1));
  const ZqTagDecl fine[] = {{TAG_LONG, 60000, 0}, {TAG_LONG, 5534, 0}, {TAG_MESSAGE, 1, 0}};
  // Limits are given as messages per mailbox, pool bytes and largest message; 0 messages is
  // refused.
  ZqDbLimits no_slots = {0, 1024, 64};
  EXPECT_EQ(-1, zq_db_create(nullptr, fine, 3, &no_slots, nullptr, &db));
  EXPECT_EQ(ZQ_ELIMIT, zq_errno(-1));
  // A largest-message limit of 70000 is refused.
  ZqDbLimits long_message = {8, 1u << 20, 70000};
  EXPECT_EQ(-1, zq_db_create(nullptr, fine, 3, &long_message, nullptr, &db));
  // A slash inside the region name is refused.
  EXPECT_EQ(-1, zq_db_create("bad/name", fine, 3, nullptr, nullptr, &db));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(-1));
  EXPECT_EQ(-1, zq_db_create(nullptr, nullptr, 1, nullptr, nullptr, &db));
  EXPECT_EQ(-1, zq_db_create(nullptr, fine, 3, nullptr, nullptr, nullptr));
  // db stays null after every failed create.
  EXPECT_EQ(nullptr, db);

  TagRef first[3];
  ASSERT_EQ(0, zq_db_create(nullptr, fine, 3, nullptr, first, &db));
  // The second long declaration continues after the first 60000 elements, at index 60001.
  EXPECT_EQ(60001, first[1].index);
  zq_db_use(db);
  EXPECT_EQ(80, zq_tag_capacity(first[2]));  // capacity 0 gives the default
  // With indexes from 1, 65534 is the last valid long tag, so 65535 is refused.
  EXPECT_EQ(0, zq_tag_capacity(TagRef{TAG_LONG, 65534}));
  EXPECT_EQ(-1, zq_tag_capacity(TagRef{TAG_LONG, 65535}));
  zq_db_destroy(db);

  // A database with no tags at all is allowed.
  ASSERT_EQ(0, zq_db_create(nullptr, nullptr, 0, nullptr, nullptr, &db));  // no tags at all
  // Fails only the next zq_db_create; the database already made is untouched.
  zq_fault_inject("zq_db_create", 1, ZQ_ESYS);
  ZqDb* other = nullptr;
  EXPECT_EQ(-1, zq_db_create(nullptr, nullptr, 0, nullptr, nullptr, &other));
  EXPECT_EQ(ZQ_ESYS, zq_errno(-1));
  zq_db_destroy(db);
}

TEST(KernelEnvironment, GetenvCopiesTheValueCutToTheBuffer) {
  setenv("ZQ_KERNEL_TEST_VAR", "abcdef", 1);
  char buf[4] = {'x', 'x', 'x', 'x'};
  // A 4-byte buffer holds 3 characters plus the terminator.
  EXPECT_STREQ("abc", zq_getenv("ZQ_KERNEL_TEST_VAR", buf, sizeof buf));
  unsetenv("ZQ_KERNEL_TEST_VAR");
  // An unset variable gives an empty string.
  EXPECT_STREQ("", zq_getenv("ZQ_KERNEL_TEST_VAR", buf, sizeof buf));
}

// ---- Fault injection and error texts --------------------------------------------------------

TEST_F(KernelTest, InjectedFaultsFailTheNextCallsOfThatOperationOnly) {
  TagRef t = tag(kDigital);
  int16_t v = 1;
  // A count of 2 fails the next two zq_write calls. zq_f_write and zq_read are counted separately
  // and succeed, then the second zq_write fails and the third succeeds.
  zq_fault_inject("zq_write", 2, ZQ_ESYS);
  EXPECT_EQ(-1, zq_write(a_, &t, 1, &v));
  EXPECT_EQ(ZQ_ESYS, zq_errno(a_));
  EXPECT_EQ(0, zq_f_write(a_, &t, 1, &v));
  EXPECT_EQ(0, zq_read(a_, &t, 1, &v));
  EXPECT_EQ(-1, zq_write(a_, &t, 1, &v));
  EXPECT_EQ(0, zq_write(a_, &t, 1, &v));
  zq_fault_inject("zq_read_mbx", 5, ZQ_ENOMSG);
  // A count of 0 cancels the fault set on the line above.
  zq_fault_inject("zq_read_mbx", 0, 0);
  MbxMessage m = {};
  ASSERT_EQ(0, send(tag(kMailbox), "x"));
  EXPECT_EQ(0, zq_read_mbx(a_, a_, tag(kMailbox), &m, 0));
  zq_fault_inject("zq_change_wait", 1, ZQ_EINTR);
  uint32_t index = 0;
  char buf[4];
  ChangeRecord rec;
  change_record_prepare(&rec, buf, sizeof buf);
  EXPECT_EQ(-1, zq_change_wait(a_, &t, 1, &index, &rec));
  EXPECT_EQ(ZQ_EINTR, zq_errno(a_));
  zq_fault_inject("zq_init", 1, ZQ_ENODB);
  EXPECT_EQ(-1, zq_init("NEW", "", "n", "d", "u"));
  EXPECT_EQ(ZQ_ENODB, zq_errno(-1));
}

TEST(KernelErrors, EveryNumberHasItsOwnText) {
  const int numbers[] = {ZQ_EINVAL,    ZQ_ENOTATTACHED, ZQ_EBADTAG,   ZQ_EWRONGTYPE, ZQ_EMBXFULL,
                         ZQ_ENOSPACE,  ZQ_ETOOBIG,      ZQ_ENOMSG,    ZQ_ENODB,      ZQ_EEXIST,
                         ZQ_ENOCHANGE, ZQ_ETASKFULL,    ZQ_ETASKBUSY, ZQ_ENOTASK,    ZQ_ENOSIGNAL,
                         ZQ_ECORRUPT,  ZQ_ESYS,         ZQ_ELIMIT,    ZQ_ESTOP,      ZQ_EINTR};
  // The text for an unknown number serves as a baseline that no known code may share.
  const std::string unknown = zq_strerror(9999);
  std::vector<std::string> seen;
  for (int n : numbers) {
    std::string text = zq_strerror(n);
    EXPECT_NE(unknown, text) << n;
    for (const std::string& s : seen) EXPECT_NE(s, text) << n;
    seen.push_back(text);
  }
  // The stop and signal tests name these numbers, so their values are fixed.
  EXPECT_EQ(11, ZQ_ENOCHANGE);
  EXPECT_EQ(27, ZQ_ESTOP);
  EXPECT_EQ(34, ZQ_EINTR);
}

TEST(KernelValueSizes, MatchThePackedBlockLayout) {
  EXPECT_EQ(2u, tag_value_size(TAG_DIGITAL));
  EXPECT_EQ(2u, tag_value_size(TAG_ANALOG));
  EXPECT_EQ(8u, tag_value_size(TAG_FLOAT));
  EXPECT_EQ(16u, tag_value_size(TAG_MESSAGE));
  EXPECT_EQ(4u, tag_value_size(TAG_LONG));
  EXPECT_EQ(0u, tag_value_size(TAG_MAILBOX));
  // An unknown type reports size 0 instead of failing.
  EXPECT_EQ(0u, tag_value_size(99));
}

// ---- Block writes against a model ----------------------------------------------------------

// Writes of tag lists made of runs (arrays written whole or in part, in
// order, backwards, repeated, mixed types, more runs than are noted), forced
// wholly, from a position on or not at all, checked against a plain model:
// every value as written, a flag exactly where a value changed or the write
// was forced, and a refused list storing nothing.
TEST(KernelBlockWrites, StoreAndFlagExactlyWhatAPlainModelDoes) {
  // 37 + 11 + 5 = 53 value tags of three widths, plus one mailbox that is used only for the
  // refusal cases.
  constexpr uint16_t kWords = 37, kLongs = 11, kFloats = 5;
  const ZqTagDecl decls[] = {
      {TAG_ANALOG, kWords, 0}, {TAG_LONG, kLongs, 0}, {TAG_FLOAT, kFloats, 0}, {TAG_MAILBOX, 1, 0}};
  TagRef first[4];
  ZqDbLimits limits;
  zq_db_default_limits(&limits);
  ZqDb* db = nullptr;
  ASSERT_EQ(0, zq_db_create(nullptr, decls, 4, &limits, first, &db));
  zq_db_use(db);
  const int writer = zq_init("WRITER", "", "n", "d", "u"),
            watcher = zq_init("WATCHER", "", "n", "d", "u");
  std::vector<TagRef> all;
  const uint16_t sizes[] = {kWords, kLongs, kFloats};
  for (int d = 0; d < 3; ++d)
    for (uint16_t e = 0; e < sizes[d]; ++e)
      all.push_back(TagRef{first[d].type, static_cast<uint16_t>(first[d].index + e)});
  // model holds each tag's stored value, widened to 64 bits and masked to the tag's width.
  std::vector<uint64_t> model(all.size(), 0);
  auto position = [&](TagRef t) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].type == t.type && all[i].index == t.index) return i;
    // all.size() means the tag is not among the value tags.
    return all.size();
  };
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed makes every round repeat exactly; the shift
  // drops the weakest low bits.
  auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  for (int round = 0; round < 400; ++round) {
    // A list of up to four runs; values mostly as they are.
    std::vector<TagRef> tags;
    std::vector<uint8_t> block;
    std::vector<uint64_t> expect = model;
    std::vector<bool> flagged(all.size(), false);
    // 0: zq_write, 1: zq_f_write, 2: zq_write_runs of the list's runs,
    // forced from `forced_from`.
    const uint32_t mode = next(3);
    // Mode 0 never forces (UINT32_MAX), mode 1 forces from list position 0, and mode 2 forces from
    // a random position below 20, possibly past the list's end.
    const uint32_t forced_from = mode == 0 ? UINT32_MAX : mode == 1 ? 0 : next(20);
    // One round in eight uses 40 runs, far more than the usual one to four.
    for (uint32_t r = 0, runs = next(8) == 0 ? 40 : 1 + next(4); r < runs; ++r) {
      const size_t from = next(static_cast<uint32_t>(all.size()));
      const bool backwards = next(5) == 0;
      for (uint32_t k = 0, n = 1 + next(12); k < n && from + k < all.size(); ++k) {
        // Going backwards stops at element 0 and repeats it, which gives duplicate tags in one
        // list.
        const size_t at = backwards ? from - std::min<size_t>(k, from) : from + k;
        const TagRef t = all[at];
        // One tag in three gets a new value below 1000; the rest are rewritten with the value they
        // already hold.
        const uint64_t value = next(3) == 0 ? next(1000) : expect[at];
        const size_t bytes = tag_value_size(t.type);
        const size_t off = block.size();
        block.resize(off + bytes);
        memcpy(block.data() + off, &value, bytes);
        // For 2 bytes the mask is 0xFFFF. The 8-byte case is separate because shifting a 64-bit
        // value by 64 is undefined.
        const uint64_t mask =
            bytes == sizeof(uint64_t) ? ~uint64_t{0} : (uint64_t{1} << 8 * bytes) - 1;
        // Whether a tag is forced depends on its position in the whole list, counted before it is
        // appended.
        const bool force = tags.size() >= forced_from;
        // Flags accumulate, so a tag listed twice stays flagged if either of its writes changed or
        // forced it.
        flagged[at] = flagged[at] || force || (expect[at] & mask) != (value & mask);
        // A later write of the same tag in one list overrides an earlier one, so expect keeps the
        // last value.
        expect[at] = value & mask;
        tags.push_back(t);
      }
    }
    const uint32_t count = static_cast<uint32_t>(tags.size());
    std::vector<TagRun> runs;
    // Consecutive entries of one type with rising adjacent indexes merge into one run; for example
    // analog 3, 4, 5 becomes {analog 3, 3}. Backward steps and type changes start new runs.
    for (const TagRef& t : tags) {
      TagRun* last = runs.empty() ? nullptr : &runs.back();
      if (last && last->first.type == t.type && last->first.index + last->count == t.index) {
        ++last->count;
      } else {
        runs.push_back(TagRun{t, 1});
      }
    }
    const uint32_t run_count = static_cast<uint32_t>(runs.size());
    const int rc = mode == 0 ? zq_write(writer, tags.data(), count, block.data())
                   : mode == 1
                       ? zq_f_write(writer, tags.data(), count, block.data())
                       : zq_write_runs(writer, runs.data(), run_count, block.data(), forced_from);
    ASSERT_EQ(0, rc) << round;
    model = expect;
    for (size_t i = 0; i < all.size(); ++i) {
      uint64_t value = 0;
      // The buffer is zeroed because a read fills only the tag's width.
      ASSERT_EQ(0, zq_read(watcher, &all[i], 1, &value));
      ASSERT_EQ(model[i], value) << "round " << round << " tag " << i;
    }
    std::vector<bool> seen(all.size(), false);
    char text[ZQ_CHANGE_TEXT_CAPACITY];
    ChangeRecord rec;
    // Advancing at past each reported position resumes the non-wrapping scan after it. The loop
    // ends at the first ZQ_ENOCHANGE, having consumed every flag.
    for (uint32_t at = 0;; ++at) {
      change_record_prepare(&rec, text, sizeof text);
      if (zq_get_chg(watcher, all.data(), static_cast<uint32_t>(all.size()), &at, &rec) != 0) break;
      seen[position(rec.tag)] = true;
    }
    // Catches both a missing flag and a flag where nothing changed and nothing was forced.
    ASSERT_EQ(flagged, seen) << "round " << round;
  }
  // A run that passes the last element, or a mailbox after good runs: refused
  // as a whole, nothing stored.
  std::vector<TagRef> past = {all[kWords - 2], all[kWords - 1], TagRef{TAG_ANALOG, 0}};
  // One past the last analog element, so the list runs past the end of the declaration.
  past[2].index = static_cast<uint16_t>(all[kWords - 1].index + 1);
  const TagRef mailbox = first[3];
  std::vector<TagRef> boxed = {all[0], all[1], mailbox};
  // 64 bytes cover the widest refused list.
  const int64_t ones[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(-1, zq_write(writer, past.data(), 3, ones));
  EXPECT_EQ(ZQ_EBADTAG, zq_errno(writer));
  EXPECT_EQ(-1, zq_write(writer, boxed.data(), 3, ones));
  EXPECT_EQ(ZQ_EWRONGTYPE, zq_errno(writer));
  const TagRun bad_runs[][2] = {{{all[0], 2}, {all[kWords - 1], 2}},  // past the last
                                {{all[0], 2}, {all[5], 0}},           // empty
                                {{all[0], 1}, {mailbox, 1}}};
  const int bad_errors[] = {ZQ_EBADTAG, ZQ_EINVAL, ZQ_EWRONGTYPE};
  for (size_t b = 0; b < std::size(bad_runs); ++b) {
    EXPECT_EQ(-1, zq_write_runs(writer, bad_runs[b], 2, ones, 0)) << b;
    EXPECT_EQ(bad_errors[b], zq_errno(writer)) << b;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    uint64_t value = 0;
    ASSERT_EQ(0, zq_read(watcher, &all[i], 1, &value));
    EXPECT_EQ(model[i], value) << i;
  }
  // The database is no longer current before it is destroyed.
  zq_db_use(nullptr);
  zq_db_destroy(db);
}

}  // namespace

namespace {

// ---- Shared-memory databases ----------------------------------------------------------------

std::string unique_name(const char* what) {
  // The process id keeps concurrent test runs from sharing region names.
  return std::string("kt") + what + std::to_string(getpid());
}

TEST(SharedDatabase, TaskAttachesByNameAndSeesTheCreatorsValues) {
  const std::string zq_name = unique_name("attach");
  char shm[256];
  ASSERT_EQ(0, zq_db_shm_name(zq_name.c_str(), "dom", "usr", shm, sizeof shm));
  // Region names follow "/zq.<name>.<domain>.<user>".
  EXPECT_EQ("/zq." + zq_name + ".dom.usr", std::string(shm));
  const ZqTagDecl decls[] = {{TAG_ANALOG, 3, 0}, {TAG_MAILBOX, 1, 0}};
  TagRef first[2];
  ZqDb* db = nullptr;
  ASSERT_EQ(0, zq_db_create(shm, decls, 2, nullptr, first, &db));
  ZqDb* again = nullptr;
  // Creating under a name that is already in use fails with ZQ_EEXIST.
  EXPECT_EQ(-1, zq_db_create(shm, decls, 2, nullptr, first, &again));
  EXPECT_EQ(ZQ_EEXIST, zq_errno(-1));

  // With no current database, zq_init opens the region by name, domain and user.
  zq_db_use(nullptr);
  int id = zq_init("SHM", "task", zq_name.c_str(), "dom", "usr");
  ASSERT_GT(id, 0);
  ASSERT_NE(nullptr, zq_db_current());
  EXPECT_NE(db, zq_db_current());  // a mapping of its own
  TagRef t = first[0];
  int16_t v = 321;
  ASSERT_EQ(0, zq_write(id, &t, 1, &v));
  ASSERT_EQ(0, zq_exit(id));
  EXPECT_EQ(nullptr, zq_db_current());  // the last exit unmaps what zq_init opened

  zq_db_use(db);
  // Attaches again to the creator's own mapping and reads the value written through the other
  // mapping.
  int reader = zq_init("READER", "", nullptr, nullptr, nullptr);
  ASSERT_GT(reader, 0);
  int16_t got = 0;
  ASSERT_EQ(0, zq_read(reader, &t, 1, &got));
  EXPECT_EQ(321, got);
  // Destroying also removes the name, so later opens by name report ZQ_ENODB, and the current
  // database is reset.
  ASSERT_EQ(0, zq_db_destroy(db));
  EXPECT_EQ(nullptr, zq_db_current());
  ZqDb* gone = nullptr;
  EXPECT_EQ(-1, zq_db_open(shm, &gone));
  EXPECT_EQ(ZQ_ENODB, zq_errno(-1));
  EXPECT_EQ(-1, zq_init("SHM", "task", zq_name.c_str(), "dom", "usr"));
  EXPECT_EQ(ZQ_ENODB, zq_errno(-1));
}

TEST(SharedDatabase, OpenRefusesARegionThatIsNotAKernelDatabase) {
  const std::string shm = "/" + unique_name("corrupt");
  const ZqTagDecl decls[] = {{TAG_DIGITAL, 1, 0}};
  ZqDb* db = nullptr;
  // A name that already starts with a slash is used as the region name directly.
  ASSERT_EQ(0, zq_db_create(shm.c_str(), decls, 1, nullptr, nullptr, &db));
  // Closing unmaps the region but keeps the name, so shm_open below still finds it.
  ASSERT_EQ(0, zq_db_close(db));
  // Spoil the magic number through a fresh mapping.
  int fd = shm_open(shm.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  // The region is created readable and writable by its owner only.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  uint32_t junk = 0x12345678;
  // Overwrites the first 4 bytes of the region.
  ASSERT_EQ(static_cast<ssize_t>(sizeof junk), pwrite(fd, &junk, sizeof junk, 0));
  close(fd);
  ZqDb* opened = nullptr;
  EXPECT_EQ(-1, zq_db_open(shm.c_str(), &opened));
  EXPECT_EQ(ZQ_ECORRUPT, zq_errno(-1));
  EXPECT_EQ(nullptr, opened);
  EXPECT_EQ(0, zq_db_unlink(shm.c_str()));
  // The name is already gone, so a second unlink fails.
  EXPECT_EQ(-1, zq_db_unlink(shm.c_str()));
  EXPECT_EQ(ZQ_ENODB, zq_errno(-1));
  // Region names without a leading slash are refused.
  EXPECT_EQ(-1, zq_db_open("no-slash", &opened));
  EXPECT_EQ(ZQ_EINVAL, zq_errno(-1));
}

}  // namespace
