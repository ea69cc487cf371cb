// The provider side of QUANTREL's data-source protocol, shared by every
// provider task (zq sim, zq modbus): message kinds and the control word, the
// 8-byte data block header, answers and error replies, trace lines, and
// finding the data source a request is about by name or key.
//
// A provider takes requests from its own mailbox and sends every answer to
// QUANTREL's mailbox. Each provider has its own error codes; an error reply
// carries one in its first data word (unit size 2, count 2).
#ifndef ZQ_PROVIDERS_COMMON_PROVIDER_PROTOCOL_H_
#define ZQ_PROVIDERS_COMMON_PROVIDER_PROTOCOL_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/zqkernel.h"

// ---- Message kinds (bits 0-3 of the control word) -----------------------------------------

constexpr uint16_t PV_KIND_QUERY = 0;
constexpr uint16_t PV_KIND_QUERY_REPLY = 1;
constexpr uint16_t PV_KIND_READ = 2;
constexpr uint16_t PV_KIND_READ_DATA = 3;
constexpr uint16_t PV_KIND_WRITE = 4;
constexpr uint16_t PV_KIND_WRITE_ACK = 5;
constexpr uint16_t PV_KIND_UNSOLICITED = 7;
constexpr uint16_t PV_KIND_ERROR_BIT = 0x8;  // reply kind + 8 = its error reply
constexpr uint16_t PV_KIND_QUERY_ERROR = 9;
constexpr uint16_t PV_KIND_READ_ERROR = 11;
constexpr uint16_t PV_KIND_WRITE_ERROR = 13;
constexpr uint16_t PV_KIND_RECEIVE_ERROR = 15;

constexpr uint16_t PV_CTRL_KIND_MASK = 0x000F;
constexpr uint16_t PV_CTRL_SWAPPED = 0x0040;  // the sender byte-swapped the header words
constexpr int PV_CTRL_STATION_SHIFT = 8;
constexpr uint16_t PV_RESERVED = 0xFFFF;  // descriptor words 8 and 10 of every message sent

// The largest message a descriptor can describe: the receive buffer's size.
constexpr size_t PV_MAX_MESSAGE = 0xFFFF;

// ---- The data block header ----------------------------------------------------------------

constexpr uint16_t PV_HEADER_SIZE = 8;
constexpr uint16_t PV_HDR_FLAGS = 0;
constexpr uint16_t PV_HDR_COUNT = 2;
constexpr uint16_t PV_HDR_START = 4;
constexpr uint16_t PV_HDR_TRANSFER = 6;

constexpr uint16_t PV_FLAG_FORMAT = 3;  // bits 0-3 of every header sent
constexpr uint16_t PV_FLAG_FORMAT_MASK = 0x000F;
constexpr uint16_t PV_FLAG_UNTYPED = 0x0010;
constexpr uint16_t PV_FLAG_BYTE_SWAP = 0x0100;
constexpr uint16_t PV_FLAG_LOW_BIT_FIRST = 0x0200;
constexpr uint16_t PV_FLAG_BIT10 = 0x0400;
constexpr uint16_t PV_FLAG_ONE_BASED = 0x0800;
constexpr int PV_FLAG_UNIT_SHIFT = 12;

// transfer_type of a write request: the form of the value it carries.
constexpr uint16_t PV_TT_WHOLE_UNITS = 0x0C00;
constexpr uint16_t PV_TT_BIT = 0x0100;  // 0x100 + bit number
constexpr uint16_t PV_TT_BIT_END = 0x0200;
constexpr uint16_t PV_TT_BYTE = 0x0400;       // the low byte of a unit
constexpr uint16_t PV_TT_HIGH_BYTE = 0x0408;  // its high byte
constexpr uint16_t PV_TT_WORD = 0x0600;       // below: one byte
constexpr uint16_t PV_TT_LONG = 0x0800;       // below: two bytes
constexpr uint16_t PV_TT_QUAD = 0x0B00;       // below: four bytes; exactly: eight

struct PvHeader {
  uint16_t flags = 0;
  uint16_t count = 0;
  uint16_t start = 0;
  uint16_t transfer = 0;
};

// Reads the 8 header bytes (little-endian words; `swapped`: the sender swapped
// the bytes of each word, control bit 6). Writes them little-endian.
PvHeader pv_header_read(const uint8_t* p, bool swapped);
void pv_header_write(uint8_t* p, const PvHeader& h);
// The unit size in the header's flags (bits 12-15).
unsigned pv_header_unit(const PvHeader& h);
// The header of a received request; false when it is shorter than a header.
bool pv_request_header(const MbxMessage& m, const uint8_t* data, uint16_t length, PvHeader* h);
// The data source name a query carries after its header (trailing NULs
// dropped); false when the message is shorter than its header or its count.
bool pv_query_name(const MbxMessage& m, const uint8_t* data, uint16_t length, std::string* name);

// ---- Answers --------------------------------------------------------------------------------

// What a provider answers to one message.
struct PvAnswer {
  bool send = false;  // false: dropped
  uint16_t kind = 0;
  TagRef key{};
  uint16_t station = 0;       // descriptor station word
  int source = -1;            // the data source it is about, -1 = none
  std::vector<uint8_t> data;  // header and data
  std::string note;           // why, for the trace
};

// An answer of `kind` whose data is the header `h` (the caller appends the rest).
PvAnswer pv_answer(uint16_t kind, TagRef key, uint16_t station, int source, const PvHeader& h);
// The error reply to a request whose reply is `reply_kind`: unit size 2,
// count 2, `code` in the first data word. The note is left to the caller.
PvAnswer pv_error_answer(uint16_t reply_kind, TagRef key, uint16_t station, int source,
                         uint16_t code);
// Sends an answer from task `id` (on `station`) to the mailbox `to`. 0 or the
// kernel's error number.
int pv_send(int id, TagRef to, uint16_t station, const PvAnswer& a);

// ---- Trace lines ------------------------------------------------------------------------------

// "read data", "query error", ...
const char* pv_kind_name(uint16_t kind);
std::string pv_key_text(TagRef key);  // "type/index"
std::string pv_hex4(uint16_t value);  // "0x0123"
// "task < kind key=... station=... sender=... len=..." with the header's words.
std::string pv_request_line(const std::string& task, const MbxMessage& m, const uint8_t* data,
                            uint16_t length);
// "task > kind source key=... flags=... count=... start=... len=... note".
std::string pv_answer_line(const std::string& task, const PvAnswer& a,
                           const std::string& source_name);

// ---- Names and keys -----------------------------------------------------------------------------

// Resolves a tag name to its reference; false when there is none.
using PvResolver = std::function<bool(const std::string& name, TagRef* tag)>;
// The application's object table ({app_dir}/ct/object.ct).
PvResolver pv_object_table_resolver(const std::string& app_dir);
// Resolves a mailbox tag; `role` names it in *error ("mailbox").
bool pv_resolve_mailbox(const PvResolver& resolve, const std::string& name, const char* role,
                        TagRef* tag, std::string* error);
// Resolves the state tag of data source `source`: a numeric tag.
bool pv_resolve_state_tag(const PvResolver& resolve, const std::string& name,
                          const std::string& source, TagRef* tag, std::string* error);

// How QUANTREL names one data source in its requests.
struct PvSourceKeys {
  std::string name;      // the name queries ask for
  bool has_tag = false;  // QUANTREL's data-source tag, when its name resolves
  TagRef tag{};
  bool has_query_key = false;  // the key of the last query for it
  TagRef query_key{};
  TagRef remote_key{};  // the key it is served under on another station
};

// The data sources of a provider, in the order of its configuration.
struct PvSources {
  bool own_station = false;  // the provider runs on QUANTREL's station
  std::vector<PvSourceKeys> keys;
};

// Adds a data source and resolves its data-source tag. On QUANTREL's station
// the tag must exist, since `watcher` ("the provider") watches it for read
// requests: false with *error otherwise.
bool pv_add_source(PvSources* sources, const PvResolver& resolve, const std::string& name,
                   TagRef remote_key, const char* watcher, std::string* error);
// The source a query names or a request's key stands for; -1 for none.
int pv_find_by_name(const PvSources& sources, const std::string& name);
int pv_find_by_key(const PvSources& sources, TagRef key);
// Remembers the key a query came with: later requests may use it.
void pv_note_query(PvSources* sources, size_t source, TagRef key);
// The key an answer about a source carries: on the own station the key the
// request came with (or, unasked, the data-source tag); on another station
// the provider's own key, which QUANTREL learned from the query reply.
TagRef pv_answer_key(const PvSources& sources, size_t source, const TagRef* request_key);

#endif  // ZQ_PROVIDERS_COMMON_PROVIDER_PROTOCOL_H_
