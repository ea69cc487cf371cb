// Statistics of every data source, counted where requests are sent and
// answers handled: one record per data source (named after it) in the
// kernel's statistics area of the task's slot, which any process reads while
// the task runs. Without a record (statistics off, or the area full) the
// counting calls do nothing.
#ifndef ZQ_MCI_MCI_STATS_H_
#define ZQ_MCI_MCI_STATS_H_

#include <stdint.h>

#include "kernel/zqkernel.h"
#include "mci/mci.h"

constexpr uint16_t MCI_STAT_KIND_DATA_SOURCE = 2;  // record kind of a data source

// Figures of a data-source record. Answers are counted by the operation
// they answer, error replies included; error replies are also counted in
// DS_STAT_ERRORS with the last one's code.
enum DsStatFigure : int {
  DS_STAT_REQ_QUERY = 0,  // requests sent, by kind
  DS_STAT_REQ_READ,       // (a read of the own station is a force-write)
  DS_STAT_REQ_WRITE,
  DS_STAT_ANS_QUERY,  // answers handled, by kind
  DS_STAT_ANS_READ,
  DS_STAT_ANS_WRITE,
  DS_STAT_ANS_RECEIVE,     // unsolicited data and receive errors
  DS_STAT_ERRORS,          // error replies
  DS_STAT_LAST_ERROR,      // code of the last error reply
  DS_STAT_HELD,            // times an answer was held back by a sync tag
  DS_STAT_DROP_DISABLED,   // answers dropped: the operation is not enabled
  DS_STAT_DROP_INHIBITED,  // answers dropped: receive inhibited
  DS_STAT_DROP_REFUSED,    // answers that could not be taken (too large, ...)
  DS_STAT_DROP_UNKNOWN,    // answers of a kind no handler knows
  DS_STAT_BYTES_OUT,       // message bytes sent
  DS_STAT_BYTES_IN,        // message bytes received
  DS_STAT_TIME,            // request-to-answer time group (ZQ_STAT_TIME_FIGURES)
  DS_STAT_FIGURE_COUNT = DS_STAT_TIME + ZQ_STAT_TIME_FIGURES,
};
static_assert(DS_STAT_FIGURE_COUNT <= ZQ_STAT_FIGURES);

// Opens the record of the data source in registry slot `slot` (called by
// mci_register). 0 or the kernel's error number.
int mci_stat_open(int32_t slot, const char* name);
// Forgets every record (mci_release).
void mci_stat_release(void);
// A request of `kind` with `bytes` went out.
void mci_stat_request(const DataSource* ds, uint16_t kind, uint32_t bytes);
// An answer of `kind` of `bytes` was taken; `code` is an error reply's code.
// The time since the request it answers is counted when one is known.
void mci_stat_answer(const DataSource* ds, uint16_t kind, uint32_t bytes, uint16_t code);
// Adds one to a single figure (held and dropped answers).
void mci_stat_count(const DataSource* ds, int figure);
// The record of a data source; figures is null when there is none.
ZqStat mci_stat_record(const DataSource* ds);

#endif  // ZQ_MCI_MCI_STATS_H_
