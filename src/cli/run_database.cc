// zq run's database; see run_database.h.
#include "cli/run_database.h"

#include "cli/run_task.h"

// An existing database is refused while its owner process is alive. If that process is gone, or
// the database is unreadable, it is unlinked and created anew. ZQ_EEXIST at creation means another
// manager created it between the check and this call.
ZqDb* run_database_create(const AppRunList& list, const std::vector<ZqTagDecl>& decls, char* shm,
                          size_t size, const std::function<void(const std::string&)>& say) {
  std::string app = list.name + "." + list.domain + "." + list.user;
  if (zq_db_shm_name(list.name.c_str(), list.domain.c_str(), list.user.c_str(), shm, size) != 0) {
    say("zq run: cannot name the database of " + app);
    return nullptr;
  }
  ZqDb* old = nullptr;
  if (zq_db_open(shm, &old) == 0) {
    ZqDbInfo info{};
    // The owner pid is taken and the handle closed before liveness is checked, so this manager
    // holds no handle to the old database on any path.
    zq_db_info(old, &info);
    zq_db_close(old);
    std::string pid = std::to_string(info.owner_pid);
    if (run_process_alive(info.owner_pid)) {
      say("zq run: application " + app + " is already running under the manager with pid " + pid +
          "; stop that one first");
      return nullptr;
    }
    say("zq run: replacing database " + std::string(shm) + " left behind by manager pid " + pid +
        " (gone)");
    zq_db_unlink(shm);
  } else if (zq_errno(-1) == ZQ_ECORRUPT) {
    say("zq run: replacing unreadable database " + std::string(shm));
    zq_db_unlink(shm);
  }
  std::vector<TagRef> first(decls.size());
  ZqDb* db = nullptr;
  if (zq_db_create(shm, decls.data(), static_cast<uint32_t>(decls.size()), &list.limits,
                   first.data(), &db) != 0) {
    int e = zq_errno(-1);
    if (e == ZQ_EEXIST)
      say("zq run: another manager has just started application " + app);
    else
      say("zq run: cannot create database " + std::string(shm) + ": " + zq_strerror(e));
    return nullptr;
  }
  return db;
}
