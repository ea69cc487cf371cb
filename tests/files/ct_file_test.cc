// CT reader and writer: both index layouts, every status code, the state a
// handle is left in after each failure.
#include "files/ct_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config_test_util.h"
#include "files/ct_writer.h"

namespace {

// Raw bytes of a string, without its terminator.
std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Three tables: a header-only table with a full 10-character name, a table
// of three 6-byte records with a 4-byte header, and a table without data.
std::vector<CtTable> sample_tables() {
  std::vector<CtTable> tables(3);
  tables[0].type = 7;
  tables[0].name = "TASKTABLE0";  // all 10 characters, no terminator
  tables[0].header = {0x11, 0x22, 0x33, 0x44};
  tables[1].type = 1;
  tables[1].name = "DS";
  tables[1].header = bytes_of("HDR!");
  tables[1].record_size = 6;
  // Each added record is checked against record_size 6.
  EXPECT_TRUE(ct_table_add_record(&tables[1], "rec0-a", 6));
  EXPECT_TRUE(ct_table_add_record(&tables[1], "rec1-b", 6));
  EXPECT_TRUE(ct_table_add_record(&tables[1], "r2", 2));  // zero-padded
  tables[2].type = 2;
  tables[2].name = "EMPTY";
  tables[2].header = {1, 2};
  tables[2].record_size = 80;
  // no_data gives the table data offset 0 in the index, which expect_sample checks.
  tables[2].no_data = true;
  return tables;
}

class CtFileTest : public ::testing::Test {
 protected:
  // Writes tables to t.ct in the fixture's directory; each call overwrites the same name.
  std::string write(const std::vector<CtTable>& tables, uint16_t version = CT_VERSION_CURRENT) {
    std::string path = tmp_.sub("t.ct");
    EXPECT_EQ(ct_write_file(path.c_str(), tables, version), CT_OK);
    return path;
  }
  // Writes bytes unchanged to raw.ct, for files built or damaged by hand.
  std::string write_bytes(const std::vector<uint8_t>& bytes) {
    std::string path = tmp_.sub("raw.ct");
    EXPECT_EQ(ct_write_bytes(path.c_str(), bytes), CT_OK);
    return path;
  }
  // Builds a file image in memory, for tests that patch fields before writing.
  std::vector<uint8_t> image(const std::vector<CtTable>& tables,
                             uint16_t version = CT_VERSION_CURRENT) {
    std::vector<uint8_t> out;
    EXPECT_EQ(ct_build_image(tables, version, &out), CT_OK);
    return out;
  }
  // Checks every table of sample_tables() through an open handle.
  void expect_sample(CtFile* ct) {
    // Table 0 checks the full 10-character name and header, table 1 records read in bulk, singly
    // and followed by a header read, and table 2 the data-less entry.
    ASSERT_EQ(ct->header.table_count, 3u);
    ASSERT_EQ(ct_select(ct, 0), CT_OK);
    EXPECT_EQ(ct->entry.type, 7);
    EXPECT_EQ(memcmp(ct->entry.name, "TASKTABLE0", CT_NAME_SIZE), 0);
    char name[CT_NAME_SIZE + 1];
    ct_entry_name(&ct->entry, name);
    EXPECT_STREQ(name, "TASKTABLE0");
    EXPECT_EQ(ct->entry.header_length, 4u);
    EXPECT_EQ(ct->entry.record_count, 0u);
    uint8_t header[4] = {};
    ASSERT_EQ(ct_read_header(ct, header), CT_OK);
    // Bytes 11 22 33 44 read as 0x44332211, so ct_get_u32 reads little-endian.
    EXPECT_EQ(ct_get_u32(header), 0x44332211u);

    ASSERT_EQ(ct_select(ct, 1), CT_OK);
    EXPECT_EQ(ct->entry.type, 1);
    ct_entry_name(&ct->entry, name);
    EXPECT_STREQ(name, "DS");
    EXPECT_EQ(ct->entry.record_size, 6u);
    EXPECT_EQ(ct->entry.record_count, 3u);
    char records[18] = {};
    ASSERT_EQ(ct_read_records(ct, records, 0, 3), CT_OK);
    // 18 bytes hold 3 records of 6; the 2-byte third record is followed by four zero bytes.
    EXPECT_EQ(std::string(records, 18), std::string("rec0-arec1-br2\0\0\0\0", 18));
    char one[6];
    ASSERT_EQ(ct_read_record(ct, one, 1), CT_OK);
    EXPECT_EQ(std::string(one, 6), "rec1-b");
    char hdr[4];
    ASSERT_EQ(ct_read_header(ct, hdr), CT_OK);  // any order after a selection
    EXPECT_EQ(std::string(hdr, 4), "HDR!");

    ASSERT_EQ(ct_select(ct, 2), CT_OK);
    // A table without data is selectable but has data offset 0.
    EXPECT_EQ(ct->entry.data_offset, 0u);
    EXPECT_EQ(ct->entry.record_size, 80u);
  }

  TempDir tmp_;
};

TEST_F(CtFileTest, CurrentLayoutRoundTrips) {
  std::string path = write(sample_tables());
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  EXPECT_EQ(ct.header.magic, CT_MAGIC);
  EXPECT_EQ(ct.header.version, CT_VERSION_CURRENT);
  expect_sample(&ct);
  // The tools lay table 0's data directly after the index.
  ASSERT_EQ(ct_select(&ct, 0), CT_OK);
  // Current header size plus three index entries.
  EXPECT_EQ(ct.entry.data_offset, CT_FILE_HEADER_SIZE + CT_ENTRY_SIZE * 3);
  EXPECT_EQ(ct_close(&ct), CT_OK);
  // Closing clears state, which marks a handle as open or closed.
  EXPECT_EQ(ct.state, nullptr);
}

TEST_F(CtFileTest, OldLayoutReadsTheSameTables) {
  std::vector<uint8_t> old = image(sample_tables(), CT_VERSION_OLD);
  // The old image is 20 bytes smaller: 2 in the file header and 6 in each of the three entries.
  EXPECT_EQ(old.size(), image(sample_tables()).size() - 2 - 3 * 6);
  // The version is a 16-bit field at byte 2, after the two magic bytes.
  EXPECT_EQ(ct_get_u16(old.data() + 2), CT_VERSION_OLD);
  std::string path = write_bytes(old);
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  EXPECT_EQ(ct.header.version, CT_VERSION_OLD);
  expect_sample(&ct);
  ASSERT_EQ(ct_select(&ct, 0), CT_OK);
  EXPECT_EQ(ct.entry.data_offset, CT_FILE_HEADER_SIZE_OLD + CT_ENTRY_SIZE_OLD * 3);
  EXPECT_EQ(ct_close(&ct), CT_OK);
}

TEST_F(CtFileTest, EveryAcceptedVersionBetweenTheLayoutsReadsAsCurrent) {
  // 0x0250 lies between the first current version and CT_VERSION_CURRENT; the span's ends and this
  // middle value all read with the current layout.
  for (uint16_t version : {CT_VERSION_FIRST_CURRENT, uint16_t{0x0250}, CT_VERSION_CURRENT}) {
    std::string path = write(sample_tables(), version);
    CtFile ct;
    ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK) << version;
    expect_sample(&ct);
    ct_close(&ct);
  }
}

TEST_F(CtFileTest, WriterRefusesWhatTheLayoutCannotHold) {
  std::vector<uint8_t> out;
  std::vector<CtTable> big(1);
  big[0].record_size = 70000;
  big[0].record_count = 1;
  big[0].records.resize(70000);
  // A record size of 70000 is refused for the old layout and accepted for the current one.
  EXPECT_EQ(ct_build_image(big, CT_VERSION_OLD, &out), CT_ETOOBIG);
  EXPECT_EQ(ct_build_image(big, CT_VERSION_CURRENT, &out), CT_OK);
  std::vector<CtTable> many(1);
  many[0].record_size = 1;
  // 65536 records is also refused for the old layout.
  many[0].record_count = 65536;
  many[0].records.resize(65536);
  EXPECT_EQ(ct_build_image(many, CT_VERSION_OLD, &out), CT_ETOOBIG);

  std::vector<CtTable> mismatch(1);
  mismatch[0].record_size = 4;
  mismatch[0].record_count = 2;
  // 7 bytes cannot hold 2 records of 4, which need 8, so the table is refused as CT_EARG.
  mismatch[0].records.resize(7);
  EXPECT_EQ(ct_build_image(mismatch, CT_VERSION_CURRENT, &out), CT_EARG);
  std::vector<CtTable> long_name(1);
  // Eleven characters exceed the 10-byte name field.
  long_name[0].name = "ELEVENCHARS";
  EXPECT_EQ(ct_build_image(long_name, CT_VERSION_CURRENT, &out), CT_EARG);
  // Versions just outside the accepted span are refused by the writer as well as by ct_open.
  EXPECT_EQ(ct_build_image(sample_tables(), 0x01FF, &out), CT_EVERSION);
  EXPECT_EQ(ct_build_image(sample_tables(), 0x0301, &out), CT_EVERSION);
  EXPECT_EQ(ct_build_image(sample_tables(), CT_VERSION_CURRENT, nullptr), CT_EARG);

  CtTable t;
  t.record_size = 4;
  // A 5-byte record for 4-byte slots is refused and not counted.
  EXPECT_FALSE(ct_table_add_record(&t, "12345", 5));
  EXPECT_EQ(t.record_count, 0u);
  // A missing parent directory is not created, so the open fails.
  EXPECT_EQ(ct_write_file(tmp_.sub("no/such/dir/x.ct").c_str(), sample_tables()), CT_EOPEN);
  EXPECT_EQ(ct_write_file(nullptr, sample_tables()), CT_EARG);
}

TEST_F(CtFileTest, OpenRefusesBadHeadersAndLeavesTheHandleClosed) {
  std::vector<uint8_t> good = image(sample_tables());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int status;
  };
  std::vector<uint8_t> tc = good;
  // tc swaps the two magic bytes.
  tc[0] = 'T';
  tc[1] = 'C';
  std::vector<uint8_t> v1ff = good;
  ct_put_u16(v1ff.data() + 2, 0x01FF);
  std::vector<uint8_t> v301 = good;
  ct_put_u16(v301.data() + 2, 0x0301);
  // 7 bytes of the current image cut off its file header.
  std::vector<uint8_t> short_current(good.begin(), good.begin() + 7);
  std::vector<uint8_t> old = image(sample_tables(), CT_VERSION_OLD);
  // 5 bytes of the old image cut off its header.
  std::vector<uint8_t> short_old(old.begin(), old.begin() + 5);
  const Case cases[] = {
      {"reversed magic", tc, CT_EMAGIC},
      {"version 0x01FF", v1ff, CT_EVERSION},
      {"version 0x0301", v301, CT_EVERSION},
      {"empty file", {}, CT_EREAD},
      {"three bytes", {'C', 'T', 0}, CT_EREAD},
      {"magic and version only", {0x43, 0x54, 0x00, 0x03}, CT_EREAD},
      {"current header cut", short_current, CT_EREAD},
      {"old header cut", short_old, CT_EREAD},
  };
  for (const Case& c : cases) {
    std::string path = write_bytes(c.bytes);
    CtFile ct;
    memset(&ct, 0xAB, sizeof ct);  // a handle need not be initialised
    // Whatever ct_open finds in the handle, a failure leaves state null, so close and select
    // report CT_ENOTOPEN.
    EXPECT_EQ(ct_open(&ct, nullptr, path.c_str()), c.status) << c.what;
    EXPECT_EQ(ct.state, nullptr) << c.what;
    EXPECT_EQ(ct_close(&ct), CT_ENOTOPEN) << c.what;
    EXPECT_EQ(ct_select(&ct, 0), CT_ENOTOPEN) << c.what;
  }
}

TEST_F(CtFileTest, OpenNeedsItsArgumentsAndAnExistingFile) {
  CtFile ct;
  EXPECT_EQ(ct_open(nullptr, nullptr, "x.ct"), CT_EARG);
  EXPECT_EQ(ct_open(&ct, nullptr, nullptr), CT_EARG);
  EXPECT_EQ(ct_open(&ct, tmp_.path().c_str(), "missing.ct"), CT_EOPEN);
  // A missing file leaves state null too.
  EXPECT_EQ(ct.state, nullptr);
  EXPECT_EQ(ct_select(nullptr, 0), CT_EARG);
  EXPECT_EQ(ct_read_header(nullptr, nullptr), CT_EARG);
  EXPECT_EQ(ct_read_records(nullptr, nullptr, 0, 1), CT_EARG);
  EXPECT_EQ(ct_close(nullptr), CT_EARG);
  // ct_path of a null handle gives an empty string, not a null pointer.
  EXPECT_STREQ(ct_path(nullptr), "");
}

TEST_F(CtFileTest, NamesAreResolvedAgainstTheDirectoryWithMacros) {
  tmp_.dir("app");
  tmp_.dir("app/user");
  tmp_.dir("app/user/ct");
  std::string full = tmp_.sub("app/user/ct/quantrel.ct");
  ASSERT_EQ(ct_write_file(full.c_str(), sample_tables()), CT_OK);
  // EnvVar restores both variables when the test ends.
  EnvVar app("ZQAPP", tmp_.sub("app").c_str());
  EnvVar domain("ZQDOMAIN", "user");
  CtFile ct;
  // {ZQAPP} and {ZQDOMAIN} are replaced by the environment values and the name is joined to the
  // directory with a slash, giving full.
  ASSERT_EQ(ct_open(&ct, "{ZQAPP}", "{ZQDOMAIN}/ct/quantrel.ct"), CT_OK);
  EXPECT_EQ(std::string(ct_path(&ct)), full);
  ct_close(&ct);
  // A closed handle reports an empty path.
  EXPECT_STREQ(ct_path(&ct), "");

  // An absolute name is taken as it is; a relative one without a directory
  // is taken from the current directory.
  ASSERT_EQ(ct_open(&ct, "/nowhere", full.c_str()), CT_OK);
  ct_close(&ct);
  // InDir is destroyed before the fixture's tmp_, so the working directory is restored before the
  // temporary tree is removed.
  InDir in(tmp_.sub("app/user"));
  ASSERT_EQ(ct_open(&ct, nullptr, "ct/quantrel.ct"), CT_OK);
  ct_close(&ct);
}

TEST_F(CtFileTest, SelectChecksTheIndexAndKeepsTheEarlierEntryOnFailure) {
  std::vector<uint8_t> bytes = image(sample_tables());
  // The table count is the 32-bit field at byte 4.
  ct_put_u32(bytes.data() + 4, 5);  // two more tables than the index holds...
  bytes.resize(CT_FILE_HEADER_SIZE + CT_ENTRY_SIZE * 3 + 10);  // ...and data cut short
  std::string path = write_bytes(bytes);
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  EXPECT_EQ(ct_read_header(&ct, nullptr), CT_ETABLE);  // nothing selected yet
  EXPECT_EQ(ct_read_records(&ct, nullptr, 0, 1), CT_ETABLE);
  ASSERT_EQ(ct_select(&ct, 0), CT_OK);
  CtIndexEntry before = ct.entry;
  EXPECT_EQ(ct_select(&ct, 5), CT_ETABLE);  // index equal to the table count
  EXPECT_EQ(ct_select(&ct, UINT32_MAX), CT_ETABLE);
  // Index 4 is below the count 5, so it passes the range check, but its entry lies past the end of
  // the file.
  EXPECT_EQ(ct_select(&ct, 4), CT_EREAD);  // entry beyond the end of the file
  // The failed selections left table 0's entry as it was.
  EXPECT_EQ(memcmp(&ct.entry, &before, sizeof before), 0);
  uint8_t header[4];
  EXPECT_EQ(ct_read_header(&ct, header), CT_OK);  // still the earlier table
  EXPECT_EQ(ct_get_u32(header), 0x44332211u);
  ASSERT_EQ(ct_select(&ct, 1), CT_OK);
  char record[6];
  EXPECT_EQ(ct_read_record(&ct, record, 2), CT_EREAD);  // data cut short
  // A failed record read leaves the handle open.
  EXPECT_NE(ct.state, nullptr);
  EXPECT_EQ(ct_close(&ct), CT_OK);
}

TEST_F(CtFileTest, AFailedFirstSelectLeavesNoUsableTable) {
  std::vector<uint8_t> bytes = image(sample_tables());
  bytes.resize(CT_FILE_HEADER_SIZE + 10);  // index cut inside entry 0
  std::string path = write_bytes(bytes);
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  EXPECT_EQ(ct_select(&ct, 0), CT_EREAD);
  CtIndexEntry zero;
  memset(&zero, 0, sizeof zero);
  // A failed first select leaves the entry all zeros, so nothing counts as selected and reads
  // report CT_ETABLE.
  EXPECT_EQ(memcmp(&ct.entry, &zero, sizeof zero), 0);
  EXPECT_EQ(ct_read_header(&ct, nullptr), CT_ETABLE);
  ct_close(&ct);
}

TEST_F(CtFileTest, RecordRangesAreChecked) {
  std::string path = write(sample_tables());
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  ASSERT_EQ(ct_select(&ct, 1), CT_OK);
  char buf[32];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ct_read_record(&ct, buf, 3), CT_ERANGE);  // index equal to the count
  // Records 2 and 3 would run past the 3 records.
  EXPECT_EQ(ct_read_records(&ct, buf, 2, 2), CT_ERANGE);
  // In 32-bit arithmetic UINT32_MAX + 2 wraps to 1, below the count 3; the range is refused
  // anyway.
  EXPECT_EQ(ct_read_records(&ct, buf, UINT32_MAX, 2), CT_ERANGE);  // no wrap-around
  // A count of 0 is refused rather than read as nothing.
  EXPECT_EQ(ct_read_records(&ct, buf, 0, 0), CT_ERANGE);
  // None of the refused reads touched the buffer.
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(ct_read_records(&ct, nullptr, 0, 1), CT_EARG);
  // The last record alone, with its zero padding.
  EXPECT_EQ(ct_read_records(&ct, buf, 2, 1), CT_OK);
  EXPECT_EQ(std::string(buf, 6), std::string("r2\0\0\0\0", 6));
  ct_close(&ct);
}

TEST_F(CtFileTest, TablesWithoutDataOrWithEmptyPartsRead) {
  std::vector<CtTable> tables = sample_tables();
  tables[0].header.clear();  // header length 0
  CtTable zero_size;
  zero_size.name = "ZERO";
  zero_size.record_size = 0;
  zero_size.record_count = 4;
  tables.push_back(zero_size);
  std::string path = write(tables);
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  ASSERT_EQ(ct_select(&ct, 0), CT_OK);
  uint8_t untouched[4] = {9, 9, 9, 9};
  // With header length 0 the read succeeds without touching the buffer.
  EXPECT_EQ(ct_read_header(&ct, untouched), CT_OK);
  EXPECT_EQ(untouched[0], 9);
  // Even a null buffer is accepted when there is nothing to read.
  EXPECT_EQ(ct_read_header(&ct, nullptr), CT_OK);

  ASSERT_EQ(ct_select(&ct, 2), CT_OK);  // data offset 0: selectable, not readable
  EXPECT_EQ(ct_read_header(&ct, untouched), CT_ETABLE);
  EXPECT_EQ(ct_read_record(&ct, untouched, 0), CT_ETABLE);

  ASSERT_EQ(ct_select(&ct, 3), CT_OK);
  EXPECT_EQ(ct_read_records(&ct, untouched, 0, 4), CT_OK);  // record size 0 reads nothing
  EXPECT_EQ(untouched[0], 9);
  // With record count 4, index 4 is out of range even though the records have no bytes.
  EXPECT_EQ(ct_read_record(&ct, untouched, 4), CT_ERANGE);
  ct_close(&ct);
}

TEST_F(CtFileTest, OffsetsPastTheFileOrBeyondSeekingFail) {
  std::vector<uint8_t> bytes = image(sample_tables());
  // Entry 1 starts after the file header and one entry; the patched fields sit at bytes 12, 20 and
  // 24 of an entry.
  uint8_t* e1 = bytes.data() + CT_FILE_HEADER_SIZE + CT_ENTRY_SIZE;
  ct_put_u32(e1 + 12, 100000);  // table 1's data far past the end
  uint8_t* e0 = bytes.data() + CT_FILE_HEADER_SIZE;
  ct_put_u32(e0 + 20, UINT32_MAX);  // table 0: huge records...
  ct_put_u32(e0 + 24, UINT32_MAX);  // ...and a huge count
  std::string path = write_bytes(bytes);
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  ASSERT_EQ(ct_select(&ct, 1), CT_OK);
  char buf[8];
  // At offset 100000 the file has no bytes left to read.
  EXPECT_EQ(ct_read_header(&ct, buf), CT_EREAD);
  EXPECT_EQ(ct_read_record(&ct, buf, 0), CT_EREAD);
  // Record UINT32_MAX - 1 of size UINT32_MAX starts at (2^32 - 2)(2^32 - 1), nearly 2^64, which no
  // file position can hold, so the seek fails.
  ASSERT_EQ(ct_select(&ct, 0), CT_OK);
  EXPECT_EQ(ct_read_record(&ct, buf, UINT32_MAX - 1), CT_ESEEK);  // offset beyond 2^63
  // The seek failure leaves the handle open.
  EXPECT_NE(ct.state, nullptr);
  ct_close(&ct);
}

TEST_F(CtFileTest, HugeTableCountsFailPerEntry) {
  std::vector<uint8_t> bytes = image(sample_tables());
  ct_put_u32(bytes.data() + 4, UINT32_MAX);
  std::string path = write_bytes(bytes);
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  // ct_open accepts the count without measuring it against the file.
  EXPECT_EQ(ct.header.table_count, UINT32_MAX);
  // The entry for UINT32_MAX - 1 lies far past the end of the file; the failure stays with that
  // entry, and table 1 still selects.
  EXPECT_EQ(ct_select(&ct, UINT32_MAX - 1), CT_EREAD);
  EXPECT_EQ(ct_select(&ct, 1), CT_OK);
  ct_close(&ct);
}

// The descriptor behind an open handle's stream, found through /proc.
int stream_fd_of(const std::string& path) {
  // Scans the process's descriptor links and returns the last one whose target equals path, or -1
  // if none does.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (struct dirent* e = readdir(dir)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    // readlink does not terminate its result, so one byte is kept for the terminator.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) found = atoi(e->d_name);
  }
  closedir(dir);
  return found;
}

TEST_F(CtFileTest, AStreamThatFailsToCloseLeavesTheHandleOpenForASecondClose) {
  std::string path = write(sample_tables());
  CtFile ct;
  ASSERT_EQ(ct_open(&ct, nullptr, path.c_str()), CT_OK);
  int fd = stream_fd_of(path);
  if (fd < 0) GTEST_SKIP() << "/proc/self/fd not available";
  // Closing the descriptor beneath the stream makes the stream's close inside ct_close fail.
  ASSERT_EQ(close(fd), 0);  // the stream's close will now fail
  EXPECT_EQ(ct_close(&ct), CT_ECLOSE);
  // A failed close keeps state set, so the handle stays open.
  EXPECT_NE(ct.state, nullptr);
  // The handle is open but its descriptor is gone, so selecting fails at the seek.
  EXPECT_EQ(ct_select(&ct, 0), CT_ESEEK);  // open, but its stream is gone
  // The second close succeeds and clears state; a third finds nothing open.
  EXPECT_EQ(ct_close(&ct), CT_OK);
  EXPECT_EQ(ct.state, nullptr);
  EXPECT_EQ(ct_close(&ct), CT_ENOTOPEN);
}

}  // namespace
