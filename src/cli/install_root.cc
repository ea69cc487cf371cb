#include "cli/install_root.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A folder counts as a root only when it holds the message catalogues, so a
// stray folder of the same name (an installed /usr/bin/../../root is the
// administrator's home) is never taken for one.
constexpr const char* kRootMarker = "msg";

bool is_root(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / kRootMarker, ec);
}

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return fs::path(buf).parent_path().string();
}

}  // namespace

std::string install_root(const std::string& explicit_root, const std::string& zq_dir) {
  if (!explicit_root.empty()) return fs::absolute(explicit_root).lexically_normal().string();
  if (const char* env = getenv("ZQROOT"); env && *env) return env;
  fs::path bin = zq_dir.empty() ? program_dir() : zq_dir;
  fs::path installed = (bin / ZQ_INSTALLED_ROOT).lexically_normal();
  if (is_root(installed)) return installed.string();
  fs::path build_tree = (bin / ".." / ".." / "root").lexically_normal();
  if (is_root(build_tree)) return build_tree.string();
#ifdef ZQ_SOURCE_ROOT
  if (is_root(ZQ_SOURCE_ROOT)) return ZQ_SOURCE_ROOT;
#endif
  return installed.string();
}
