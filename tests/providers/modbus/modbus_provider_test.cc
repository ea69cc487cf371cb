// zq modbus's provider in-process against pymodbus's Modbus TCP server:
// a test task standing in for QUANTREL on another station sends queries,
// reads and writes into the provider's mailbox and checks every answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/object_table.h"
#include "kernel/zqkernel.h"
#include "providers/modbus/modbus_block.h"
#include "providers/modbus/modbus_config.h"
#include "providers/modbus/modbus_provider.h"
#include "tests/system/run_process.h"

namespace {

using namespace std::chrono_literals;

// Unit id the pymodbus server is started with; it matches unit_id 17 of the "plc" device in
// config_text, and the second client in the read-ahead test addresses it too, whereas the "ghost"
// device asks for unit 99, which the server does not serve.
constexpr int kUnit = 17;
// Key type of every remote key the provider answers under; key() pairs it with a source index from
// SourceKey.
constexpr uint16_t kRemoteKeyType = MB_REMOTE_KEY_TYPE;

// ---- The Modbus server (pymodbus) --------------------------------------------------------

std::string python_with_pymodbus() {
  // The absolute path is tried before whatever python3 is on PATH, and the first interpreter that
  // can import pymodbus wins.
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    // The shell runs the import with all output discarded, so only the exit code counts: 0 means
    // pymodbus imported.
    ProcessResult r = run_process(
        {"/bin/sh", "-c", std::string(python) + " -c 'import pymodbus' >/dev/null 2>&1"}, 30);
    if (r.exit_code == 0) return python;
  }
  // An empty result makes SetUp skip the test rather than fail it.
  return "";
}

// Binds a loopback TCP socket to port 0 (sin_port is zeroed by the value-initialisation), so the
// kernel chooses a port, reads the chosen port back with getsockname and closes the socket so the
// server can bind it.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer size and writes back the address length.
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    // -1 reports failure; SetUp asserts the port is positive.
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// tests/system/modbus_server.py on a loopback port.
class Server {
 public:
  // exec replaces the shell with python, so the SIGKILL in stop() reaches the server itself.
  // Readiness is the text "ready" in its output, polled every 50 ms for at most 300 rounds (about
  // 15 s); on false process_ stays set, so stop() still kills it. variant is 0 in SetUp and 1 on
  // the restart, whose register 0 the test expects to read 1235 instead of 1234.
  bool start(const std::string& python, int port, int variant) {
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec " + python + " " + ZQ_SOURCE_DIR + "/tests/system/modbus_server.py --port " +
            std::to_string(port) + " --unit " + std::to_string(kUnit) + " --variant " +
            std::to_string(variant)});
    for (int i = 0; i < 300; ++i) {
      if (process_->out_so_far().find("ready") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Does nothing when no process is held, so TearDown, the destructor and a test that stops the
  // server early may each call it.
  void stop() {
    if (!process_) return;
    process_->signal(SIGKILL);
    // Waits for the killed process before the handle is released.
    process_->wait(10);
    process_.reset();
  }
  ~Server() { stop(); }

 private:
  std::unique_ptr<Process> process_;
};

// ---- The application -------------------------------------------------------------------------

struct TagSpec {
  const char* name;
  uint16_t type;
};
// Tags of the object table and kernel database: QUANTREL's mailbox QTL_MBX, the provider's mailbox
// MB_MBX, one tag per data source name so that a query can be addressed by tag, and the two state
// tags. GSTATE is TAG_LONG while STATE is TAG_ANALOG, which is why state() checks the tag type
// before reading.
constexpr TagSpec kTags[] = {
    {"QTL_MBX", TAG_MAILBOX}, {"MB_MBX", TAG_MAILBOX}, {"HOLD", TAG_DIGITAL},
    {"INREG", TAG_DIGITAL},   {"COILS", TAG_DIGITAL},  {"DISC", TAG_DIGITAL},
    {"BIG", TAG_DIGITAL},     {"MANY", TAG_DIGITAL},   {"MISSING", TAG_DIGITAL},
    {"GHOST", TAG_DIGITAL},   {"STATE", TAG_ANALOG},   {"GSTATE", TAG_LONG},
};

// Position + 1 of each data source in the configuration: its remote key's index.
enum SourceKey : uint16_t { HOLD = 1, INREG, COILS, DISC, BIG, MANY, MISSING, GHOST };

// Two devices share the one server port: "plc" (unit 17) answers, "ghost" (unit 99) gets no
// answer, and its timeouts_before_reconnect 2, demote_after 3 and demote_ms 300 drive the last
// test. BIG (300 registers) and MANY (2100 coils) exceed a single Modbus request; MISSING starts
// at register 300, past what the server holds. The source order must match SourceKey.
std::string config_text(int port) {
  std::string p = std::to_string(port);
  return "[modbus]\ntask = \"MB\"\nmailbox = \"MB_MBX\"\nquantrel_mailbox = \"QTL_MBX\"\n"
         "station = 1\nquantrel_station = 0\nscan_ms = 0\n"
         "[[device]]\nname = \"plc\"\nhost = \"127.0.0.1\"\nport = " +
         p +
         "\nunit_id = 17\n"
         "response_timeout_ms = 1000\nretry_min_ms = 100\nretry_max_ms = 400\n"
         "[[device]]\nname = \"ghost\"\nhost = \"127.0.0.1\"\nport = " +
         p +
         "\nunit_id = 99\n"
         "response_timeout_ms = 200\ntimeouts_before_reconnect = 2\n"
         "demote_after = 3\ndemote_ms = 300\n"
         "[[source]]\nname = \"HOLD\"\ndevice = \"plc\"\ntable = \"holding_registers\"\n"
         "start = 0\ncount = 30\nstate_tag = \"STATE\"\n"
         "[[source]]\nname = \"INREG\"\ndevice = \"plc\"\ntable = \"input_registers\"\n"
         "start = 100\ncount = 4\n"
         "[[source]]\nname = \"COILS\"\ndevice = \"plc\"\ntable = \"coils\"\ncount = 16\n"
         "[[source]]\nname = \"DISC\"\ndevice = \"plc\"\ntable = \"discrete_inputs\"\n"
         "start = 10\ncount = 8\n"
         "[[source]]\nname = \"BIG\"\ndevice = \"plc\"\ntable = \"holding_registers\"\n"
         "start = 0\ncount = 300\n"
         "[[source]]\nname = \"MANY\"\ndevice = \"plc\"\ntable = \"coils\"\n"
         "start = 100\ncount = 2100\n"
         "[[source]]\nname = \"MISSING\"\ndevice = \"plc\"\ntable = \"holding_registers\"\n"
         "start = 300\ncount = 4\n"
         "[[source]]\nname = \"GHOST\"\ndevice = \"ghost\"\ntable = \"holding_registers\"\n"
         "count = 2\nstate_tag = \"GSTATE\"\n";
}

// Little-endian: bytes {0x34, 0x12} give 0x1234. Used for the header fields and error codes, not
// for register payload, which big_endian_register reads.
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// One message taken from QUANTREL's mailbox. data starts with the 8-byte header, so payload
// indices are offset by 8: a write acknowledgement is exactly 8 bytes and a 30-register read is 8
// + 60.
struct Reply {
  bool none = false;  // nothing came in time
  MbxMessage desc = {};
  std::vector<uint8_t> data;
  // The low four bits of control carry the message kind; the high byte carries the sending
  // station, as the query test checks.
  uint16_t kind() const { return desc.control & 0x0F; }
  PvHeader header() const { return pv_header_read(data.data(), false); }
  // An error reply carries its code in the two bytes after the header; 0xFFFF stands for a reply
  // too short to hold one, so printing code() on a non-error reply reads nothing past the end.
  uint16_t code() const { return data.size() >= 10 ? get16(&data[8]) : 0xFFFF; }
  uint16_t word(size_t i) const { return get16(&data[8 + 2 * i]); }
  // Register payload is big-endian: bytes {0x01, 0x09} at offset 8 + 2i give register i = 0x0109.
  uint16_t big_endian_register(size_t i) const {
    return static_cast<uint16_t>((data[8 + 2 * i] << 8) | data[9 + 2 * i]);
  }
};

class ModbusProvider : public ::testing::Test {
 protected:
  // Order matters: server first, then the object table written under app_/ct, the kernel database
  // built from the same records, the two tasks QUANTREL (the test) and MB (the provider), the
  // parsed configuration, the provider, and finally its run loop on runner_. A GTEST_SKIP leaves
  // provider_ and db_ null, so TearDown only stops the server.
  void SetUp() override {
    python_ = python_with_pymodbus();
    if (python_.empty()) GTEST_SKIP() << "python3-pymodbus is not installed";
    port_ = free_port();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(server_.start(python_, port_, 0)) << "the pymodbus server did not start";
    // mkdtemp replaces the XXXXXX in place, so app_ gets the created directory's name.
    char pattern[] = "/tmp/zqmb.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    app_ = pattern;
    std::vector<ObjectRecord> records;
    for (const TagSpec& t : kTags) {
      ObjectRecord r = {};
      snprintf(r.name, sizeof r.name, "%s", t.name);
      r.tag_type = t.type;
      r.elements = 1;
      records.push_back(r);
    }
    // object_assign_refs fills each record's tag, which tags_ then maps by name for later sends
    // and reads.
    ASSERT_EQ(object_assign_refs(&records), 0);
    for (const ObjectRecord& r : records) tags_[r.name] = r.tag;
    std::filesystem::create_directories(app_ / "ct");
    ASSERT_EQ(object_table_write((app_ / "ct" / "object.ct").c_str(), records), 0);
    std::vector<ZqTagDecl> decls;
    ASSERT_EQ(object_kernel_declarations(records, &decls), 0);
    ZqDbLimits limits;
    zq_db_default_limits(&limits);
    ASSERT_EQ(zq_db_create(nullptr, decls.data(), static_cast<uint32_t>(decls.size()), &limits,
                           nullptr, &db_),
              0);
    zq_db_use(db_);
    client_ = zq_init("QUANTREL", "test client", "", "", "");
    provider_id_ = zq_init("MB", "zq modbus", "", "", "");
    ASSERT_GE(client_, 0);
    ASSERT_GE(provider_id_, 0);
    MbConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(mb_config_parse(config_text(port_), (app_ / "mb.toml").string(), &config, &errors))
        << errors[0];
    config.app_dir = app_.string();
    std::string error;
    // The log callback runs on the provider's thread while the test thread counts lines, hence the
    // lock around lines_.
    provider_ = mb_provider_create(
        config, provider_id_, pv_object_table_resolver(app_.string()),
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(lines_mutex_);
          lines_.push_back(line);
        },
        false, &error);
    ASSERT_NE(provider_, nullptr) << error;
    // run_result_ and run_error_ are written by this thread and read only after TearDown joins it.
    runner_ = std::thread([this] { run_result_ = mb_provider_run(provider_, &run_error_); });
  }

  // Interrupt and join come first so run_result_ is final; STATE must then read MB_STATE_STOPPED.
  // The provider is destroyed before the tasks exit and the database is destroyed, the reverse of
  // SetUp.
  void TearDown() override {
    if (provider_) {
      mb_provider_interrupt(provider_);
      runner_.join();
      EXPECT_EQ(run_result_, PROVIDER_RUN_STOPPED) << run_error_;
      int16_t state = -1;
      TagRef t = tags_.at("STATE");
      zq_read(client_, &t, 1, &state);
      EXPECT_EQ(state, MB_STATE_STOPPED);
      mb_provider_destroy(provider_);
    }
    if (db_) {
      zq_exit(provider_id_);
      zq_exit(client_);
      zq_db_destroy(db_);
      zq_db_use(nullptr);
    }
    server_.stop();
    std::error_code ec;
    if (!app_.empty()) std::filesystem::remove_all(app_, ec);
  }

  // The key the provider uses for source `index`; replies are checked against it.
  TagRef key(uint16_t index) const { return TagRef{kRemoteKeyType, index}; }

  // Sends a request of `kind` about `k` into the provider's mailbox.
  void send(uint16_t kind, TagRef k, PvHeader h, const std::vector<uint8_t>& payload = {}) {
    // The message body is the header (PV_HEADER_SIZE bytes) followed by the payload unchanged.
    std::vector<uint8_t> data(PV_HEADER_SIZE);
    pv_header_write(data.data(), h);
    data.insert(data.end(), payload.begin(), payload.end());
    MbxMessage m = {};
    m.data = data.data();
    // Length and capacity are both the whole body, cast to 16 bits.
    m.capacity = m.length = static_cast<uint16_t>(data.size());
    m.control = kind;  // station 0
    m.key = k;
    ASSERT_EQ(zq_write_mbx(client_, client_, tags_.at("MB_MBX"), &m), 0);
  }

  // The next answer in QUANTREL's mailbox.
  Reply next(std::chrono::milliseconds limit = 5000ms) {
    Reply r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int count = 0;
      zq_count_mbx(client_, tags_.at("QTL_MBX"), &count);
      if (count > 0) {
        r.data.assign(8192, 0);
        r.desc.data = r.data.data();
        r.desc.capacity = static_cast<uint16_t>(r.data.size());
        EXPECT_EQ(zq_read_mbx(client_, client_, tags_.at("QTL_MBX"), &r.desc, 0), 0);
        r.data.resize(r.desc.length);
        return r;
      }
      std::this_thread::sleep_for(1ms);
    }
    r.none = true;
    return r;
  }

  // The payload is the source name and count is its length. "NOPE" has no tag, so it goes to
  // HOLD's tag with the text "NOPE"; its NO_SOURCE error shows the provider resolves a query by
  // the name it carries.
  Reply query(const std::string& name) {
    std::vector<uint8_t> text(name.begin(), name.end());
    send(PV_KIND_QUERY, tags_.at(name == "NOPE" ? "HOLD" : name),
         PvHeader{3, static_cast<uint16_t>(name.size()), 0, 0}, text);
    return next();
  }
  // start 0 and count 0 ask for the whole block (read(HOLD) comes back with count 30); other
  // values ask for part, as in read(HOLD, 26, 1).
  Reply read(uint16_t source, uint16_t start = 0, uint16_t count = 0) {
    send(PV_KIND_READ, key(source), PvHeader{3, count, start, 0});
    return next();
  }
  Reply write(uint16_t source, PvHeader h, const std::vector<uint8_t>& payload) {
    send(PV_KIND_WRITE, key(source), h, payload);
    return next();
  }
  // GSTATE is a 32-bit tag; its value is narrowed so both state tags compare against the same
  // int16 constants.
  int16_t state(const char* tag) {
    int32_t v32 = 0;
    int16_t v16 = 0;
    TagRef t = tags_.at(tag);
    uint16_t type = 0;
    zq_tag_info(&t, 1, &type, nullptr);
    if (type == TAG_LONG) {
      zq_read(client_, &t, 1, &v32);
      return static_cast<int16_t>(v32);
    }
    zq_read(client_, &t, 1, &v16);
    return v16;
  }
  // Lines that contain `part` (and `also`, when given).
  int lines_with(const std::string& part, const std::string& also = "") {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    int n = 0;
    for (const std::string& l : lines_) {
      n += l.find(part) != std::string::npos && l.find(also) != std::string::npos;
    }
    return n;
  }
  std::string all_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  // Waits until the state tag holds `value`.
  bool wait_state(const char* tag, int16_t value, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state(tag) == value) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string python_;
  int port_ = -1;
  Server server_;
  std::filesystem::path app_;
  std::map<std::string, TagRef> tags_;
  ZqDb* db_ = nullptr;
  int client_ = -1;
  int provider_id_ = -1;
  MbProvider* provider_ = nullptr;
  std::thread runner_;
  int run_result_ = -1;
  std::string run_error_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// The reply's key is the provider's remote key for the source, not the tag the query was sent to,
// and its payload echoes the name.
TEST_F(ModbusProvider, QueriesAreAnsweredWithTheGeometryUnderTheProvidersKey) {
  Reply r = query("HOLD");
  ASSERT_EQ(r.kind(), PV_KIND_QUERY_REPLY);
  EXPECT_EQ(r.desc.control >> 8, 1);  // the provider's station
  EXPECT_TRUE(tag_ref_equal(r.desc.key, key(HOLD)));
  EXPECT_EQ(r.header().flags, 0x2303);  // registers: unit 2, byte_swap, low bit first
  EXPECT_EQ(r.header().start, 0);
  EXPECT_EQ(r.header().count, 30);
  EXPECT_EQ(std::string(r.data.begin() + 8, r.data.end()), "HOLD");
  r = query("DISC");
  ASSERT_EQ(r.kind(), PV_KIND_QUERY_REPLY);
  EXPECT_EQ(r.header().flags, 0x0203);  // bits: unit 0, low bit first
  EXPECT_EQ(r.header().start, 10);
  EXPECT_EQ(r.header().count, 8);
  r = query("NOPE");
  EXPECT_EQ(r.kind(), PV_KIND_QUERY_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_NO_SOURCE);
  // The connection state is checked last, with up to 5 s for the device to connect.
  EXPECT_TRUE(wait_state("STATE", MB_STATE_CONNECTED)) << all_lines();
}

TEST_F(ModbusProvider, ReadDataHoldsTheDeviceRegistersBigEndianAndItsBitsPacked) {
  Reply r = read(HOLD);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA) << r.code();
  EXPECT_TRUE(tag_ref_equal(r.desc.key, key(HOLD)));
  EXPECT_EQ(r.header().flags, 0x2303);
  EXPECT_EQ(r.header().count, 30);
  // 30 registers of 2 bytes after the 8-byte header.
  ASSERT_EQ(r.data.size(), 8u + 60u);
  const uint16_t expected[] = {1234, 0xFFFF, 0xE240, 0x0001, 0xFFFE, 0x7960, 0x449A, 0x5000, 5};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(r.big_endian_register(i), expected[i]) << i;
  // Byte offsets 20 and 26 are the high bytes of registers 10 and 13.
  EXPECT_EQ(r.data[8 + 20], 'A');
  EXPECT_EQ(r.data[8 + 26], 'G');
  r = read(HOLD, 26, 1);  // part of the block
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.header().start, 26);
  EXPECT_EQ(r.big_endian_register(0), 0x0101);

  r = read(INREG);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.header().start, 100);
  EXPECT_EQ(r.big_endian_register(0), 7);
  EXPECT_EQ(r.big_endian_register(1), 0xFFF6);
  EXPECT_EQ(r.big_endian_register(2), 0x3F00);

  r = read(COILS);  // 0, 3 and 9 on
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.header().flags, 0x0203);
  ASSERT_EQ(r.data.size(), 8u + 3u);  // 16 / 8 + 1
  // 0x09 is bits 0 and 3, coils 0 and 3; 0x02 is bit 1 of the second byte, coil 9.
  EXPECT_EQ(r.data[8], 0x09);
  EXPECT_EQ(r.data[9], 0x02);
  r = read(DISC);  // 10, 12 and 17 on, from address 10
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  // 0x85 is bits 0, 2 and 7, i.e. addresses 10, 12 and 17 counted from start 10.
  EXPECT_EQ(r.data[8], 0x85);
}

// 300 registers come back as one 600-byte reply though the provider needs three Modbus requests;
// only registers 100..299 are checked, each holding its own address.
TEST_F(ModbusProvider, BlocksBeyondOneModbusRequestAreReadInPieces) {
  uint64_t before = mb_provider_counters(provider_).modbus_requests;
  Reply r = read(BIG);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA) << r.code();
  ASSERT_EQ(r.data.size(), 8u + 600u);
  for (uint16_t i = 100; i < 300; ++i) ASSERT_EQ(r.big_endian_register(i), i) << i;
  EXPECT_EQ(mb_provider_counters(provider_).modbus_requests - before, 3u);  // 125 + 125 + 50
  before = mb_provider_counters(provider_).modbus_requests;
  r = read(MANY);  // coils 100..2199: every 7th on
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA) << r.code();
  ASSERT_EQ(r.data.size(), 8u + 2100u / 8 + 1);
  for (uint32_t i = 0; i < 2100; ++i) {
    // Coil 100 + i is bit i % 8 of payload byte i / 8.
    bool on = (r.data[8 + i / 8] >> (i % 8)) & 1;
    ASSERT_EQ(on, i % 7 == 0) << "coil " << 100 + i;
  }
  EXPECT_EQ(mb_provider_counters(provider_).modbus_requests - before, 2u);  // 2000 + 100
}

TEST_F(ModbusProvider, DeviceExceptionsAndRefusalsBecomeErrorRepliesWithTheirCodes) {
  Reply r = read(MISSING);  // the server has no register 300
  ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
  // The server's Modbus exception code is added to MB_ERR_EXCEPTION; 2 is the standard illegal
  // data address exception.
  EXPECT_EQ(r.code(), MB_ERR_EXCEPTION + 2);
  EXPECT_TRUE(tag_ref_equal(r.desc.key, key(MISSING)));
  EXPECT_EQ(r.data.size(), 12u);
  // Start 25 with count 10 would end at 35, past the 30 registers of HOLD.
  r = read(HOLD, 25, 10);
  ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_RANGE);
  // Input registers cannot be written in Modbus, so the provider refuses before contacting the
  // device.
  r = write(INREG, PvHeader{0x2303, 1, 100, PV_TT_WHOLE_UNITS}, {0, 1});
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_NOT_WRITABLE);
  // Index 77 matches no configured source.
  send(PV_KIND_READ, TagRef{kRemoteKeyType, 77}, PvHeader{3, 0, 0, 0});
  r = next();
  ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_NO_SOURCE);
  // Four registers need 8 payload bytes; only 3 are sent.
  send(PV_KIND_WRITE, key(HOLD), PvHeader{0x2303, 4, 20, PV_TT_WHOLE_UNITS}, {1, 2, 3});
  r = next();
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_MALFORMED);
  // Answers are not requests: dropped without a reply.
  send(PV_KIND_READ_DATA, key(HOLD), PvHeader{3, 0, 0, 0});
  EXPECT_TRUE(next(300ms).none);
  EXPECT_EQ(mb_provider_counters(provider_).dropped, 1u);
}

TEST_F(ModbusProvider, WritesLandInTheDeviceAndAreAcknowledged) {
  // Registers 20..21 in block form (big-endian).
  Reply r = write(HOLD, PvHeader{0x2303, 2, 20, PV_TT_WHOLE_UNITS}, {0x10, 0xE1, 0xFF, 0xFE});
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ACK) << r.code();
  EXPECT_EQ(r.header().start, 20);
  EXPECT_EQ(r.header().count, 2);
  EXPECT_EQ(r.data.size(), 8u);
  // Bit 3 of register 26 (typed), its high byte (typed): the rest stays.
  r = write(HOLD, PvHeader{0x2203, 1, 26, PV_TT_BIT + 3}, {1, 0});
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ACK) << r.code();
  r = write(HOLD, PvHeader{0x2203, 1, 27, 0x408}, {0xCD, 0});
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ACK) << r.code();
  // Coils 4..6: on, off, on.
  r = write(COILS, PvHeader{0x0203, 3, 4, PV_TT_WHOLE_UNITS}, {0x05});
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ACK) << r.code();
  r = write(COILS, PvHeader{0x0203, 1, 9, PV_TT_WHOLE_UNITS}, {0x00});  // coil 9 off
  ASSERT_EQ(r.kind(), PV_KIND_WRITE_ACK) << r.code();

  r = read(HOLD);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.big_endian_register(20), 0x10E1);
  EXPECT_EQ(r.big_endian_register(21), 0xFFFE);
  EXPECT_EQ(r.big_endian_register(26), 0x0109);
  EXPECT_EQ(r.big_endian_register(27), 0xCD00);
  EXPECT_EQ(r.big_endian_register(25), 0);
  r = read(COILS);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  // 0x59 is bits 0, 3, 4 and 6; coil 3 kept its earlier value, and coil 9 is in the next byte.
  EXPECT_EQ(r.data[8], 0x59);  // 0, 3, 4, 6
  EXPECT_EQ(r.data[9], 0x00);  // 9 off
}

TEST_F(ModbusProvider, BackToBackReadsAreReadAheadButNotAcrossAWriteOrWhenOld) {
  MbCounters before = mb_provider_counters(provider_);
  // Six reads in a row: at least three must be served from a read ahead, and no more than one
  // Modbus request each plus the read ahead pending at the end.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(read(HOLD).kind(), PV_KIND_READ_DATA);
  MbCounters after = mb_provider_counters(provider_);
  EXPECT_GE(after.read_ahead_used - before.read_ahead_used, 3u);
  // One Modbus read per request, and the one read ahead now.
  EXPECT_LE(after.modbus_requests - before.modbus_requests, 7u);

  // A write goes to the device after the read ahead started: not used.
  ASSERT_EQ(write(HOLD, PvHeader{0x2303, 1, 20, PV_TT_WHOLE_UNITS}, {0x11, 0x11}).kind(),
            PV_KIND_WRITE_ACK);
  Reply r = read(HOLD);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.big_endian_register(20), 0x1111);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read(HOLD).kind(), PV_KIND_READ_DATA);

  // Another client changes the device; a read ahead older than the window is
  // not used either.
  std::this_thread::sleep_for(60ms);
  modbus_t* other = modbus_new_tcp("127.0.0.1", port_);
  ASSERT_NE(other, nullptr);
  modbus_set_slave(other, kUnit);
  ASSERT_EQ(modbus_connect(other), 0);
  // libmodbus returns the number of registers written, 1 here.
  EXPECT_EQ(modbus_write_register(other, 21, 0x2222), 1);
  modbus_close(other);
  modbus_free(other);
  uint64_t used = mb_provider_counters(provider_).read_ahead_used;
  r = read(HOLD);
  ASSERT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_EQ(r.big_endian_register(21), 0x2222);
  // The fresh value and an unchanged read_ahead_used show the read went to the device.
  EXPECT_EQ(mb_provider_counters(provider_).read_ahead_used, used);
}

TEST_F(ModbusProvider, AStoppedServerGivesConnectionErrorsAndItsReturnResumesReads) {
  ASSERT_EQ(read(HOLD).kind(), PV_KIND_READ_DATA);
  ASSERT_TRUE(wait_state("STATE", MB_STATE_CONNECTED));
  // The server is killed without the provider being told; the next read finds the connection gone.
  server_.stop();
  Reply r = read(HOLD);
  ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_CONNECTION_LOST);
  EXPECT_EQ(state("STATE"), MB_STATE_NOT_CONNECTED);
  // Further requests wait for the next connection attempt, then fail.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    r = read(HOLD);
    ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
    EXPECT_EQ(r.code(), MB_ERR_NOT_CONNECTED);
  }
  // With retry_min_ms 100, three failures cannot all come back at once; each waits for the next
  // attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);  // paced by the back-off
  // A query needs no device.
  EXPECT_EQ(query("HOLD").kind(), PV_KIND_QUERY_REPLY);
  // The state change was reported once, not once per request.
  EXPECT_EQ(lines_with("connection lost"), 1) << all_lines();
  EXPECT_EQ(lines_with("device plc ", ": connected"), 1) << all_lines();

  // Same port, variant 1, so a successful read is recognisable by its different register 0.
  ASSERT_TRUE(server_.start(python_, port_, 1));
  Reply ok;
  // Up to 50 reads, since reconnection follows the back-off and earlier reads may still fail.
  for (int i = 0; i < 50 && ok.kind() != PV_KIND_READ_DATA; ++i) ok = read(HOLD);
  ASSERT_EQ(ok.kind(), PV_KIND_READ_DATA) << ok.code();
  EXPECT_EQ(ok.big_endian_register(0), 1235);  // the restarted server's contents
  EXPECT_EQ(state("STATE"), MB_STATE_CONNECTED);
  EXPECT_EQ(lines_with("device plc ", ": connected"), 2) << all_lines();
}

// The ghost's response_timeout_ms is 200; the first timeout leaves it connected, the second
// reaches timeouts_before_reconnect 2 and drops the connection.
TEST_F(ModbusProvider, ADeviceThatDoesNotAnswerTimesOutIsReconnectedAndDemoted) {
  // pymodbus does not answer a unit id it does not serve.
  Reply r = read(GHOST);
  ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_TIMEOUT);
  EXPECT_EQ(state("GSTATE"), MB_STATE_CONNECTED);
  r = read(GHOST);
  ASSERT_EQ(r.kind(), PV_KIND_READ_ERROR);
  EXPECT_EQ(r.code(), MB_ERR_TIMEOUT);
  EXPECT_TRUE(wait_state("GSTATE", MB_STATE_NOT_CONNECTED)) << all_lines();
  EXPECT_EQ(lines_with("no answer to 2 requests in a row"), 1) << all_lines();
  // The other device of the same provider is not held up meanwhile.
  auto t0 = std::chrono::steady_clock::now();
  send(PV_KIND_READ, key(GHOST), PvHeader{3, 0, 0, 0});
  r = read(HOLD);
  EXPECT_EQ(r.kind(), PV_KIND_READ_DATA);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  // The ghost reply arrives after the HOLD reply.
  r = next();
  EXPECT_EQ(r.kind(), PV_KIND_READ_ERROR);
  EXPECT_TRUE(tag_ref_equal(r.desc.key, key(GHOST)));
  EXPECT_EQ(r.code(), MB_ERR_TIMEOUT);

  // That was its third failure in a row: demoted, its requests fail at once...
  EXPECT_TRUE(wait_state("GSTATE", MB_STATE_DEMOTED)) << all_lines();
  r = read(GHOST);
  EXPECT_EQ(r.code(), MB_ERR_DEMOTED);
  EXPECT_EQ(read(HOLD).kind(), PV_KIND_READ_DATA);
  // ... until demote_ms has passed; then one request tries the device again.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(read(GHOST).code(), MB_ERR_TIMEOUT);
  EXPECT_EQ(read(GHOST).code(), MB_ERR_DEMOTED);
  EXPECT_EQ(lines_with("demoted after 3 failed requests in a row"), 1) << all_lines();
}

}  // namespace
