// The statistics of a running application as tools show them: a snapshot
// of every task's records in the database, and its renderings as a table
// (zq stat), JSON (zq stat --json, /api/status) and the Prometheus text
// format (/metrics). Reading never takes the database lock, so it does not
// disturb the tasks.
#ifndef ZQ_CLI_STAT_VIEW_H_
#define ZQ_CLI_STAT_VIEW_H_

#include <string>
#include <vector>

#include "kernel/zqkernel.h"

struct StatTask {
  std::string name;
  int id = 0;
  bool attached = false;
  bool alive = false;
  uint32_t wakes = 0;
  std::vector<ZqStatRecord> records;
};

struct StatSnapshot {
  std::string application;  // name.domain.user
  std::vector<StatTask> tasks;
};

// Reads every named task slot and its records. false with *error when the
// database cannot be read.
bool stat_snapshot(ZqDb* db, const std::string& application, StatSnapshot* out, std::string* error);

std::string stat_json(const StatSnapshot& s);
std::string stat_table(const StatSnapshot& s);
std::string stat_prometheus(const StatSnapshot& s);

#endif  // ZQ_CLI_STAT_VIEW_H_
