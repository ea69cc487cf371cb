// Internals the message layer's files share: the registry and its
// notices, allocation and the small message helpers. Not a contract for
// other modules (mci/mci.h is).
#ifndef ZQ_MCI_MCI_INTERNAL_H_
#define ZQ_MCI_MCI_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "mci/mci.h"

namespace mci_internal {

struct Registry {
  MciHandle handle = {};
  MciSlot* slots = nullptr;
  int32_t count = 0;
  int32_t pending = 0;
};

// The last message told for each notice, so that a stream of the same one is
// told once. 0 = none yet.
struct NoticeSeen {
  int notice;
  uint16_t kind;
  uint32_t who;  // key or requesting task
};

extern Registry g_mci;
extern NoticeSeen g_notice_seen;

void* mci_alloc_zeroed(size_t size);
int kernel_error(const MciHandle* h);
MciSlot* slot_of(const DataSource* ds);
void clear_buffer(MbxMessage* m);
void set_kind(MbxMessage* m, uint16_t kind);
void set_sender_station(MbxMessage* m, uint8_t station);
void take_geometry(DataSource* ds, const MciBlockHeader& h);
bool is_request(uint16_t kind);

}  // namespace mci_internal

#endif  // ZQ_MCI_MCI_INTERNAL_H_
