// What every provider task does around the protocol.
#include "providers/common/provider_task.h"

#include <string.h>

#include "providers/common/provider_config.h"

namespace {

constexpr unsigned BITS_PER_BYTE = 8;

// A tag reference stored in the task block: type word, index word.
TagRef block_tag(const uint8_t* block, size_t at) {
  // Both words are little-endian: for example, the bytes 05 00 2A 00 give type 5, index 42.
  return TagRef{static_cast<uint16_t>(block[at] | (block[at + 1] << BITS_PER_BYTE)),
                static_cast<uint16_t>(block[at + 2] | (block[at + 3] << BITS_PER_BYTE))};
}

}  // namespace

int provider_attach(const std::string& task, const std::string& description, std::string* error) {
  std::string name = provider_env("ZQNAME"), domain = provider_env("ZQDOMAIN"),
              user = provider_env("ZQUSER");
  int16_t id =
      zq_init(task.c_str(), description.c_str(), name.c_str(), domain.c_str(), user.c_str());
  // A negative result is a failure, and it is passed to zq_errno for the error text.
  if (id >= 0) return id;
  *error = "cannot attach as task " + task + " to database " + name + "." + domain + "." + user +
           ": " + zq_strerror(zq_errno(id));
  return -1;
}

ProviderTaskTags provider_task_tags(int id) {
  ProviderTaskTags t;
  uint8_t block[ZQ_TASK_BLOCK_SIZE];
  // When the block cannot be read, both has_ flags stay false.
  if (zq_task_info(id, block) < 0) return t;
  uint16_t type = 0;
  TagRef status = block_tag(block, ZQ_TB_STATUS_TAG);
  // A set status tag is taken when it is any type but a message or mailbox; the message tag must
  // be a message tag.
  if (status.type != ZQ_TAGREF_UNSET && zq_tag_info(&status, 1, &type, nullptr) == 0 &&
      type != TAG_MESSAGE && type != TAG_MAILBOX) {
    t.has_status = true;
    t.status = status;
  }
  TagRef message = block_tag(block, ZQ_TB_MESSAGE_TAG);
  if (message.type != ZQ_TAGREF_UNSET && zq_tag_info(&message, 1, &type, nullptr) == 0 &&
      type == TAG_MESSAGE) {
    t.has_message = true;
    t.message = message;
  }
  return t;
}

int provider_write_number(int id, TagRef tag, int32_t value) {
  uint16_t type = 0;
  if (zq_tag_info(&tag, 1, &type, nullptr) != 0) return zq_errno(id);
  int rc = 0;
  // A long tag gets the int32, a float tag a double, and analog and digital tags the value cut to
  // int16 (70000 becomes 4464). Any other type writes nothing and returns 0.
  if (type == TAG_LONG) {
    rc = zq_write(id, &tag, 1, &value);
  } else if (type == TAG_FLOAT) {
    double v = value;
    rc = zq_write(id, &tag, 1, &v);
  } else if (type == TAG_ANALOG || type == TAG_DIGITAL) {
    int16_t v = static_cast<int16_t>(value);
    rc = zq_write(id, &tag, 1, &v);
  }
  return rc == 0 ? 0 : zq_errno(id);
}

void provider_write_message(int id, TagRef tag, const std::string& text) {
  int capacity = zq_tag_capacity(tag);
  // With no positive capacity nothing is written; longer text is cut, so a capacity of 10 keeps
  // the first 10 characters.
  if (capacity <= 0) return;
  std::string cut = text.substr(0, static_cast<size_t>(capacity));
  MessageValue v = {cut.data(), static_cast<uint16_t>(capacity), static_cast<uint16_t>(cut.size())};
  zq_write(id, &tag, 1, &v);
}

int provider_read_message(int id, TagRef mailbox, std::vector<uint8_t>* buffer, MbxMessage* m,
                          uint16_t* length, std::string* error) {
  int count = 0;
  if (zq_count_mbx(id, mailbox, &count) != 0) {
    *error = std::string("cannot count the own mailbox: ") + zq_strerror(zq_errno(id));
    return -1;
  }
  // The mailbox is counted first, so an empty one returns 0 without calling zq_read_mbx.
  if (count == 0) return 0;
  memset(m, 0, sizeof *m);
  m->data = buffer->data();
  // The capacity is cast to 16 bits, so a buffer of PV_MAX_MESSAGE (0xFFFF) bytes is the largest
  // that keeps its full size.
  m->capacity = static_cast<uint16_t>(buffer->size());
  if (zq_read_mbx(id, id, mailbox, m, 0) != 0) {
    *error = std::string("cannot read the own mailbox: ") + zq_strerror(zq_errno(id));
    return -1;
  }
  *length = m->length <= m->capacity ? m->length : m->capacity;
  return 1;
}

int provider_run_loop(const ProviderLoop& loop, std::string* error) {
  const std::vector<TagRef>& tags = *loop.wait_tags;
  // The index is kept across waits and is passed to each wait where the last change was reported.
  uint32_t index = 0;
  int failures = 0;
  ChangeRecord record;
  for (;;) {
    // Both stop checks run before each wait, so a stop is seen even when changes keep arriving.
    if (zq_term_requested(loop.id) == 1) return PROVIDER_RUN_STOPPED;
    if (loop.stop_requested && loop.stop_requested()) return PROVIDER_RUN_STOPPED;
    change_record_prepare(&record, nullptr, 0);
    int rc =
        zq_change_wait(loop.id, tags.data(), static_cast<uint32_t>(tags.size()), &index, &record);
    if (rc == 0) {
      // A successful wait resets the count of failures in a row.
      failures = 0;
      if (loop.on_change(index, record, error) != 0) return PROVIDER_RUN_FAILED;
      ++index;  // the next wait looks at the other tags first
      continue;
    }
    int err = zq_errno(loop.id);
    if (err == ZQ_ESTOP) return PROVIDER_RUN_STOPPED;
    // An interrupted wait is not counted as a failure; on_signals decides whether to stop, and
    // without it the loop waits again.
    if (err == ZQ_EINTR) {
      if (loop.on_signals && loop.on_signals()) return PROVIDER_RUN_STOPPED;
      continue;
    }
    // With failures_to_stop 3, two failed waits in a row are retried and the third ends the loop.
    // A value of 0 or 1 ends it at the first failure.
    if (++failures >= loop.failures_to_stop) {
      *error = std::string("change wait failed: ") + zq_strerror(err);
      return PROVIDER_RUN_FAILED;
    }
  }
}
