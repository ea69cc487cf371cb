// What every provider task does around the protocol: attaching to the
// database, the status and message tags the run-time manager gave it,
// reading its own mailbox, and the change-wait loop that runs until a stop
// is requested.
#ifndef ZQ_PROVIDERS_COMMON_PROVIDER_TASK_H_
#define ZQ_PROVIDERS_COMMON_PROVIDER_TASK_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/zqkernel.h"

// Kernel signal that wakes a provider's loop for a stop.
constexpr int PROVIDER_STOP_SIGNAL = 1;

// Results of a provider's run loop.
constexpr int PROVIDER_RUN_STOPPED = 0;
constexpr int PROVIDER_RUN_FAILED = 1;

// Task status values written into the status tag.
constexpr int16_t PROVIDER_TASK_STOPPED = 0;
constexpr int16_t PROVIDER_TASK_RUNNING = 1;

// Attaches as `task` to the database named by ZQNAME, ZQDOMAIN and ZQUSER.
// The task id, or -1 with *error.
int provider_attach(const std::string& task, const std::string& description, std::string* error);

// The status and message tags of the task's block, where they are set and
// of a fitting type (status: numeric; message: a message tag).
struct ProviderTaskTags {
  bool has_status = false;
  TagRef status{};
  bool has_message = false;
  TagRef message{};
};
ProviderTaskTags provider_task_tags(int id);

// Writes a number into a numeric tag of any type (other types are left
// alone). 0 or the kernel's error number.
int provider_write_number(int id, TagRef tag, int32_t value);
// Writes text into a message tag, cut to its capacity.
void provider_write_message(int id, TagRef tag, const std::string& text);

// Takes the next message out of the mailbox into *buffer (PV_MAX_MESSAGE
// bytes); *length is what the buffer holds of it. 1 with a message, 0 when
// the mailbox is empty, -1 with *error when it cannot be read.
int provider_read_message(int id, TagRef mailbox, std::vector<uint8_t>* buffer, MbxMessage* m,
                          uint16_t* length, std::string* error);

// A provider's main loop: waits for a change of one of `wait_tags` until a
// stop is requested (the kernel's, or stop_requested).
struct ProviderLoop {
  int id = -1;
  const std::vector<TagRef>* wait_tags = nullptr;
  // Checked before every wait; empty = only the kernel's stop request counts.
  std::function<bool()> stop_requested;
  // One change the wait reported (index into wait_tags). 0, or -1 with *error.
  std::function<int(uint32_t index, const ChangeRecord& record, std::string* error)> on_change;
  // A signal interrupted the wait: takes the pending signals; true = stop.
  std::function<bool()> on_signals;
  // Failed waits in a row that end the loop (a failing kernel call of
  // another thread may replace the wait's error number).
  int failures_to_stop = 1;
};
// PROVIDER_RUN_STOPPED on a stop request, PROVIDER_RUN_FAILED with *error.
int provider_run_loop(const ProviderLoop& loop, std::string* error);

#endif  // ZQ_PROVIDERS_COMMON_PROVIDER_TASK_H_
