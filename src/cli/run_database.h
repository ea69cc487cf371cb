// zq run's database: creating the application's shared-memory database, and
// replacing one that a manager which is gone left behind.
#ifndef ZQ_CLI_RUN_DATABASE_H_
#define ZQ_CLI_RUN_DATABASE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "appdesc/app_files.h"
#include "kernel/zqkernel.h"

// Names the database of `list` into `shm` (of `size` bytes) and creates it
// with `decls`. Each note and error goes to `say` as one line. Returns the
// database or null.
ZqDb* run_database_create(const AppRunList& list, const std::vector<ZqTagDecl>& decls, char* shm,
                          size_t size, const std::function<void(const std::string&)>& say);

#endif  // ZQ_CLI_RUN_DATABASE_H_
