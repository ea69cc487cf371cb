// The provider side of QUANTREL's data-source protocol.
#include "providers/common/provider_protocol.h"

#include <stdio.h>
#include <string.h>

#include "files/object_table.h"

namespace {

constexpr unsigned BITS_PER_BYTE = 8;
constexpr uint16_t BYTE_MASK = 0xFF;
constexpr uint16_t ERROR_REPLY_UNIT = 2;   // error replies: unit size 2,
constexpr uint16_t ERROR_REPLY_COUNT = 2;  // count 2, code at data offset 0
// An error reply is a header followed by two 2-byte units. The first unit holds the code and the
// second stays zero.
constexpr size_t ERROR_REPLY_BYTES = PV_HEADER_SIZE + ERROR_REPLY_UNIT * ERROR_REPLY_COUNT;

uint16_t get16(const uint8_t* p) {
  // Little-endian: the first byte is the low one. Example: bytes 0x34, 0x12 give 0x1234.
  return static_cast<uint16_t>(p[0] | (p[1] << BITS_PER_BYTE));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> BITS_PER_BYTE);
}
uint16_t swap16(uint16_t v) {
  // Exchanges the two bytes. Example: 0x1234 becomes 0x3412.
  return static_cast<uint16_t>((v << BITS_PER_BYTE) | (v >> BITS_PER_BYTE));
}

bool swapped(const MbxMessage& m) {
  return (m.control & PV_CTRL_SWAPPED) != 0;
}

}  // namespace

// ---- The data block header ----------------------------------------------------------------

PvHeader pv_header_read(const uint8_t* p, bool swapped) {
  PvHeader h{get16(p + PV_HDR_FLAGS), get16(p + PV_HDR_COUNT), get16(p + PV_HDR_START),
             get16(p + PV_HDR_TRANSFER)};
  // When the sender marks the message as swapped, each of the four fields is byte-exchanged after
  // the little-endian read.
  if (swapped) {
    h.flags = swap16(h.flags);
    h.count = swap16(h.count);
    h.start = swap16(h.start);
    h.transfer = swap16(h.transfer);
  }
  return h;
}

void pv_header_write(uint8_t* p, const PvHeader& h) {
  // Written little-endian and never swapped. That is why pv_answer_line reads answers back with
  // swapped set to false.
  put16(p + PV_HDR_FLAGS, h.flags);
  put16(p + PV_HDR_COUNT, h.count);
  put16(p + PV_HDR_START, h.start);
  put16(p + PV_HDR_TRANSFER, h.transfer);
}

unsigned pv_header_unit(const PvHeader& h) {
  return h.flags >> PV_FLAG_UNIT_SHIFT;
}

bool pv_request_header(const MbxMessage& m, const uint8_t* data, uint16_t length, PvHeader* h) {
  // A message shorter than a header gives false and leaves *h untouched.
  if (length < PV_HEADER_SIZE) return false;
  *h = pv_header_read(data, swapped(m));
  return true;
}

bool pv_query_name(const MbxMessage& m, const uint8_t* data, uint16_t length, std::string* name) {
  PvHeader h;
  if (!pv_request_header(m, data, length, &h)) return false;
  // count is the name's length in bytes and must fit in the data after the header. The length
  // check above means this subtraction cannot go below zero.
  if (h.count > length - PV_HEADER_SIZE) return false;
  name->assign(reinterpret_cast<const char*>(data + PV_HEADER_SIZE), h.count);
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return true;
}

// ---- Answers --------------------------------------------------------------------------------

PvAnswer pv_answer(uint16_t kind, TagRef key, uint16_t station, int source, const PvHeader& h) {
  PvAnswer a;
  a.send = true;
  a.kind = kind;
  a.key = key;
  a.station = station;
  a.source = source;
  // The data holds only the header; pv_error_answer then extends it with the code.
  a.data.assign(PV_HEADER_SIZE, 0);
  pv_header_write(a.data.data(), h);
  return a;
}

PvAnswer pv_error_answer(uint16_t reply_kind, TagRef key, uint16_t station, int source,
                         uint16_t code) {
  PvHeader h;
  // The format flag plus a unit size of 2. With a count of 2 this gives 4 data bytes, matching
  // ERROR_REPLY_BYTES.
  h.flags = static_cast<uint16_t>(PV_FLAG_FORMAT | (ERROR_REPLY_UNIT << PV_FLAG_UNIT_SHIFT));
  h.count = ERROR_REPLY_COUNT;
  PvAnswer a =
      pv_answer(static_cast<uint16_t>(reply_kind | PV_KIND_ERROR_BIT), key, station, source, h);
  // resize adds the zero bytes after the header; the code then fills the first two of them.
  a.data.resize(ERROR_REPLY_BYTES, 0);
  put16(a.data.data() + PV_HEADER_SIZE, code);
  return a;
}

int pv_send(int id, TagRef to, uint16_t station, const PvAnswer& a) {
  MbxMessage m;
  // Zeroing first means every field not set below goes out as 0.
  memset(&m, 0, sizeof m);
  m.data = const_cast<uint8_t*>(a.data.data());
  m.capacity = static_cast<uint16_t>(a.data.size());
  m.length = static_cast<uint16_t>(a.data.size());
  m.reserved1 = PV_RESERVED;
  m.reserved2 = PV_RESERVED;
  // The control word carries the kind in its low bits and the `station` argument shifted above
  // them. m.station takes the answer's own station.
  m.control = static_cast<uint16_t>(a.kind | (station << PV_CTRL_STATION_SHIFT));
  m.station = a.station;
  m.key = a.key;
  m.sender = static_cast<uint16_t>(id);
  // On failure the result is the kernel's error number for this task id; on success it is 0.
  if (zq_write_mbx(id, id, to, &m) != 0) return zq_errno(id);
  return 0;
}

// ---- Trace lines ------------------------------------------------------------------------------

const char* pv_kind_name(uint16_t kind) {
  static const char* const NAMES[] = {
      "query",   "query reply", "read",    "read data",     "write",   "write ack",
      "kind 6",  "unsolicited", "kind 8",  "query error",   "kind 10", "read error",
      "kind 12", "write error", "kind 14", "receive error",
  };
  // The table has 16 entries, one for each value 0 through 15, and is indexed by the kind masked
  // with PV_CTRL_KIND_MASK.
  return NAMES[kind & PV_CTRL_KIND_MASK];
}

std::string pv_key_text(TagRef k) {
  // Example: type 3, index 17 gives "3/17".
  return std::to_string(k.type) + "/" + std::to_string(k.index);
}

std::string pv_hex4(uint16_t v) {
  char text[8];
  // Always 4 upper-case hex digits, e.g. 0x00A5. Those 6 characters plus the NUL fit in 8 bytes.
  snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

std::string pv_request_line(const std::string& task, const MbxMessage& m, const uint8_t* data,
                            uint16_t length) {
  // The station is shown as the control word's station bits, then the low byte of m.station.
  std::string line = task + " < " + pv_kind_name(m.control & PV_CTRL_KIND_MASK) +
                     " key=" + pv_key_text(m.key) +
                     " station=" + std::to_string(m.control >> PV_CTRL_STATION_SHIFT) + "/" +
                     std::to_string(m.station & BYTE_MASK) + " sender=" + std::to_string(m.sender) +
                     " len=" + std::to_string(length);
  PvHeader h;
  // Header fields are appended only when the message holds a full header.
  if (pv_request_header(m, data, length, &h)) {
    line += " flags=" + pv_hex4(h.flags) + " count=" + std::to_string(h.count) +
            " start=" + std::to_string(h.start) + " tt=" + pv_hex4(h.transfer);
  }
  return line;
}

std::string pv_answer_line(const std::string& task, const PvAnswer& a,
                           const std::string& source_name) {
  std::string line =
      task + " > " + pv_kind_name(a.kind) + " " + source_name + " key=" + pv_key_text(a.key);
  if (a.data.size() >= PV_HEADER_SIZE) {
    PvHeader h = pv_header_read(a.data.data(), false);
    line += " flags=" + pv_hex4(h.flags) + " count=" + std::to_string(h.count) +
            " start=" + std::to_string(h.start);
  }
  line += " len=" + std::to_string(a.data.size());
  if (!a.note.empty()) line += " " + a.note;
  return line;
}

// ---- Names and keys -----------------------------------------------------------------------------

PvResolver pv_object_table_resolver(const std::string& app_dir) {
  // app_dir is captured by value. Each call opens the object table, resolves one name and closes
  // the table again.
  return [app_dir](const std::string& text, TagRef* tag) {
    ObjectName name;
    object_name_reset(&name);
    if (object_name_parse(&name, text.c_str()) != OBJ_OK) return false;
    CtFile ct;
    if (object_table_open(&ct, app_dir.c_str()) != 0) return false;
    int rc = object_resolve(&name, &ct, tag);
    // The table is closed before the result is tested, so a failed resolve does not leave it open.
    ct_close(&ct);
    return rc == OBJ_OK;
  };
}

bool pv_resolve_mailbox(const PvResolver& resolve, const std::string& name, const char* role,
                        TagRef* tag, std::string* error) {
  uint16_t type = 0;
  if (!resolve(name, tag)) {
    *error = std::string(role) + " '" + name + "' is not a tag of the application";
    return false;
  }
  // The name must resolve, and the resolved tag must exist in the database with the mailbox type;
  // each failure gets its own message.
  if (zq_tag_info(tag, 1, &type, nullptr) != 0 || type != TAG_MAILBOX) {
    *error = std::string(role) + " '" + name + "' is not a mailbox tag of the database";
    return false;
  }
  return true;
}

bool pv_resolve_state_tag(const PvResolver& resolve, const std::string& name,
                          const std::string& source, TagRef* tag, std::string* error) {
  uint16_t type = 0;
  // Any type other than message or mailbox counts as numeric. A name that does not resolve, or
  // whose tag info fails, gets the same message.
  if (!resolve(name, tag) || zq_tag_info(tag, 1, &type, nullptr) != 0 || type == TAG_MESSAGE ||
      type == TAG_MAILBOX) {
    *error = "state_tag '" + name + "' of data source '" + source +
             "' is not a numeric tag of the application";
    return false;
  }
  return true;
}

bool pv_add_source(PvSources* sources, const PvResolver& resolve, const std::string& name,
                   TagRef remote_key, const char* watcher, std::string* error) {
  PvSourceKeys k;
  k.name = name;
  // has_tag is false when the name does not resolve or its tag info fails. That is an error only
  // on the own station; elsewhere the source is kept with only its remote key.
  k.has_tag = resolve(name, &k.tag) && zq_tag_info(&k.tag, 1, nullptr, nullptr) == 0;
  if (!k.has_tag && sources->own_station) {
    *error = "data source '" + name + "' is not a tag of the application; on QUANTREL's station " +
             watcher + " watches that tag for read requests";
    return false;
  }
  k.remote_key = remote_key;
  sources->keys.push_back(std::move(k));
  return true;
}

int pv_find_by_name(const PvSources& sources, const std::string& name) {
  // The first entry with this name wins; -1 means there is none.
  for (size_t i = 0; i < sources.keys.size(); ++i) {
    if (sources.keys[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int pv_find_by_key(const PvSources& sources, TagRef key) {
  for (size_t i = 0; i < sources.keys.size(); ++i) {
    const PvSourceKeys& k = sources.keys[i];
    // An entry matches on its tag, on the key of its last query, or, only off the own station, on
    // its remote key. The first matching entry is returned.
    if ((k.has_tag && tag_ref_equal(k.tag, key)) ||
        (k.has_query_key && tag_ref_equal(k.query_key, key)) ||
        (!sources.own_station && tag_ref_equal(k.remote_key, key))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void pv_note_query(PvSources* sources, size_t source, TagRef key) {
  PvSourceKeys& k = sources->keys[source];
  // A later query replaces the key noted by an earlier one.
  k.has_query_key = true;
  k.query_key = key;
}

TagRef pv_answer_key(const PvSources& sources, size_t source, const TagRef* request_key) {
  const PvSourceKeys& k = sources.keys[source];
  // Off the own station the answer always carries the remote key. On it, the request's key comes
  // first, then the last query's key, then the tag.
  if (!sources.own_station) return k.remote_key;
  if (request_key) return *request_key;
  return k.has_query_key ? k.query_key : k.tag;
}
