// Path library: file-system operations, search lists and directory listings.
#include "files/path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "files/path_internal.h"

using path_internal::copy_text;
using path_internal::end_listing;
using path_internal::valid;

// An open listing: the matching names, read and sorted when it begins.
struct PathListing {
  // Heap array of `count` strdup copies, sorted by strcmp; every copy and the array are owned by
  // the listing and released together by free_listing.
  char** names;
  size_t count;
  // Index of the next name report_next will try; it only grows, so a listing is read through once.
  size_t next;
  char directory[PATH_FOPEN_SIZE];  // formatted directory, "" for the current one
};

namespace {

// Permission bits passed to mkdir and open, which apply the process umask to them.
constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;
const char kAllPattern[] = "*.*";
const char kPathVariable[] = "ZQPATH";
const char kRootVariable[] = "ZQROOT";

// Accepts null, so end_listing can be called on an object that has no listing open.
void free_listing(PathListing* listing) {
  if (listing == nullptr) return;
  for (size_t i = 0; i < listing->count; ++i) free(listing->names[i]);
  free(listing->names);
  free(listing);
}

// Returns 0 when the time cannot be broken down into local time; otherwise converts years since
// 1900 to the full year and months 0-11 to 1-12 before packing.
uint32_t pack_mtime(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return path_pack_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
}

void fill_status(PathObject* p, const struct stat& st) {
  p->kind = S_ISDIR(st.st_mode) ? PATH_KIND_DIR : PATH_KIND_FILE;
  p->date_time = pack_mtime(st.st_mtime);
  // Keeps only the low 32 bits of the size: a file of 5 GiB (5 × 2^30 bytes) reports 1 GiB.
  p->size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
}

// Formats only the directory part (no file name) of an object.
bool format_directory(const PathObject* p, char* out, size_t size) {
  // Works on a copy so the caller's object keeps its file name and listing; with the name cleared,
  // path_format is given only the directory part, and the copy carries no listing pointer.
  PathObject dir = *p;
  dir.file[0] = '\0';
  dir.listing = nullptr;
  return path_format(&dir, out, size) != nullptr;
}

// Wildcard match: "*" any run, "?" one character; "*.*" matches every name.
bool wild_match(const char* pattern, const char* name) {
  // Shortcut so the default pattern also matches names without a dot, such as "abc", which the
  // general loop below would reject.
  if (strcmp(pattern, kAllPattern) == 0) return true;
  // star and resume record the last '*' seen and the name position it was last tried from, for
  // backtracking.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      // Mismatch after a '*': that star absorbs one more character and the rest is tried again.
      // Pattern "*b" against "ab": 'b' fails on 'a', so resume moves to 'b', which then matches.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

int compare_names(const void* a, const void* b) {
  // qsort passes pointers to the array elements, each a char*, hence the double indirection.
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

bool add_name(PathListing* listing, size_t* capacity, const char* name) {
  if (listing->count == *capacity) {
    // Capacity starts at 16 and doubles, so 100 names need growth to 16, 32, 64 and 128.
    size_t grown = *capacity == 0 ? 16 : *capacity * 2;
    void* names = realloc(listing->names, grown * sizeof(char*));
    // On failure realloc leaves the old array in place and still owned by the listing, so
    // free_listing releases it.
    if (names == nullptr) return false;
    listing->names = static_cast<char**>(names);
    *capacity = grown;
  }
  char* copy = strdup(name);
  // count is not advanced, so free_listing never meets an unset entry.
  if (copy == nullptr) return false;
  listing->names[listing->count++] = copy;
  return true;
}

// Reads every matching name of the directory, sorted. Null on failure.
PathListing* open_listing(const char* directory, const char* pattern) {
  // calloc zeroes names, count and next, so free_listing works on the early failure paths.
  PathListing* listing = static_cast<PathListing*>(calloc(1, sizeof(PathListing)));
  if (listing == nullptr) return nullptr;
  // The directory text is kept so report_next can build full names for stat.
  copy_text(listing->directory, sizeof listing->directory, directory);
  // An empty directory stands for the current one.
  DIR* dir = opendir(directory[0] != '\0' ? directory : ".");
  if (dir == nullptr) {
    free_listing(listing);
    return nullptr;
  }
  size_t capacity = 0;
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // Names too long for the object's file field are left out rather than cut, so every reported
    // name is exact.
    if (strlen(name) >= PATH_FILE_SIZE || !wild_match(pattern, name)) continue;
    if (!add_name(listing, &capacity, name)) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  // A failed allocation discards the partial listing rather than returning a short one.
  if (!ok) {
    free_listing(listing);
    return nullptr;
  }
  // strcmp orders by byte value, so "Zeta" sorts before "alpha".
  if (listing->count > 1) qsort(listing->names, listing->count, sizeof(char*), compare_names);
  return listing;
}

// Reports the listing's next name into the object; -1 at the end.
int report_next(PathObject* p) {
  // The caller guarantees a listing: path_list_next checks it, path_list_first has just opened it.
  PathListing* listing = p->listing;
  while (listing->next < listing->count) {
    const char* name = listing->names[listing->next++];
    char full[PATH_FOPEN_SIZE * 2];
    const char* dir = listing->directory;
    // A slash is added only to a non-empty directory lacking one: "a" or "a/" with "x" give "a/x",
    // and "" with "x" gives "x".
    const char* sep = dir[0] != '\0' && dir[strlen(dir) - 1] != '/' ? "/" : "";
    snprintf(full, sizeof full, "%s%s%s", dir, sep, name);
    struct stat st;
    if (stat(full, &st) != 0) continue;  // vanished since the listing began
    // Name and status are written only for an entry that stat found.
    copy_text(p->file, sizeof p->file, name);
    fill_status(p, st);
    return 0;
  }
  // Also reached when every remaining entry has vanished.
  return -1;
}

}  // namespace

namespace path_internal {

void end_listing(PathObject* p) {
  free_listing(p->listing);
  p->listing = nullptr;
}

}  // namespace path_internal

int path_exists(const PathObject* path) {
  char name[PATH_FOPEN_SIZE];
  if (path_format(path, name, sizeof name) == nullptr) return PATH_EXISTS_NOT;
  struct stat st;
  // An empty formatted name is reported as missing rather than taken as the current directory.
  if (name[0] == '\0' || stat(name, &st) != 0) return PATH_EXISTS_NOT;
  // Directories and any non-regular file, such as a pipe or device, are special.
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) return PATH_EXISTS_SPECIAL;
  // A regular file whose name starts with a dot is also special.
  if (path->file[0] == '.') return PATH_EXISTS_SPECIAL;
  // Read-only means no write bit for owner, group or other, whoever the caller is.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return PATH_EXISTS_READONLY;
  return PATH_EXISTS_FILE;
}

PathObject* path_search(const char* list, const char* name) {
  if (name == nullptr) return nullptr;
  // A null list falls back to ZQPATH, then to ZQROOT; only when both are unset does the search
  // find nothing.
  if (list == nullptr) list = getenv(kPathVariable);
  if (list == nullptr) list = getenv(kRootVariable);
  if (list == nullptr) return nullptr;
  char text[PATH_SEARCH_LIST_MAX + 1];
  // Copied so it can be split in place; a list longer than PATH_SEARCH_LIST_MAX is cut.
  copy_text(text, sizeof text, list);
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) text[--len] = '\0';

  PathObject* wanted = path_parse(nullptr, name);
  if (wanted == nullptr) return nullptr;
  char* element = text;
  for (;;) {
    // A comma is looked for first across the whole rest, then a semicolon: "a,b;c" yields "a",
    // "b", then "c".
    char* end = strchr(element, ',');
    if (end == nullptr) end = strchr(element, ';');
    bool last = end == nullptr;
    if (!last) *end = '\0';
    // An empty element, as in "a,,b", stands for the current working directory.
    PathObject* base = element[0] == '\0' ? path_cwd(nullptr) : path_parse_dir(nullptr, element);
    if (base != nullptr) {
      path_combine(base, wanted);
      // Any existing kind counts, directories and special files included, so the first element
      // holding the name wins.
      if (path_exists(base) != PATH_EXISTS_NOT) {
        // The caller owns the returned object and frees it with path_free.
        path_free(wanted);
        return base;
      }
      path_free(base);
    }
    if (last) break;
    element = end + 1;
  }
  path_free(wanted);
  return nullptr;
}

int path_list_first(PathObject* path) {
  if (!valid(path)) return -1;
  // Starting again drops any listing already open on this object.
  end_listing(path);
  char directory[PATH_FOPEN_SIZE];
  if (!format_directory(path, directory, sizeof directory)) return -1;
  // An empty pattern lists every name.
  const char* pattern = path->pattern[0] != '\0' ? path->pattern : kAllPattern;
  path->listing = open_listing(directory, pattern);
  if (path->listing == nullptr) return -1;
  // A listing with no reportable entry is ended at once, so a 0 return always leaves the first
  // name and its status in the object.
  if (report_next(path) != 0) {
    end_listing(path);
    return -1;
  }
  return 0;
}

int path_list_next(PathObject* path) {
  if (!valid(path) || path->listing == nullptr) return -1;
  return report_next(path);
}

int path_list_end(PathObject* path) {
  if (!valid(path)) return -1;
  // Returns 0 even when no listing was open.
  end_listing(path);
  return 0;
}

FILE* path_fopen(const PathObject* path, const char* mode) {
  if (mode == nullptr) return nullptr;
  char name[PATH_FOPEN_SIZE];
  // An empty name, or one that fails to format, never reaches fopen.
  if (path_format(path, name, sizeof name) == nullptr || name[0] == '\0') return nullptr;
  return fopen(name, mode);
}

int path_status(PathObject* path) {
  char name[PATH_FOPEN_SIZE];
  if (path_format(path, name, sizeof name) == nullptr) return -1;
  struct stat st;
  // Here the empty name means the current directory, unlike path_exists, which reports it missing.
  if (stat(name[0] != '\0' ? name : ".", &st) != 0) return -1;
  fill_status(path, st);
  // Returns the kind fill_status chose; anything but a directory counts as a file.
  return path->kind;
}

int path_make_dirs(const PathObject* path) {
  char name[PATH_FOPEN_SIZE];
  if (!valid(path) || !format_directory(path, name, sizeof name)) return -1;
  size_t len = strlen(name);
  // An empty directory part is the current directory, which needs no creating.
  if (len == 0) return 0;
  // Create each prefix ending before a separator, then the whole.
  for (size_t i = 1; i <= len; ++i) {
    // For "a/b/c" mkdir runs on "a", "a/b", then "a/b/c"; starting at 1 keeps a leading '/' from
    // giving an empty prefix.
    if (i < len && name[i] != '/') continue;
    char saved = name[i];
    name[i] = '\0';
    // An existing component is accepted; since EEXIST also comes for a plain file, the final stat
    // confirms the whole path is a directory.
    if (mkdir(name, kDirMode) != 0 && errno != EEXIST) return -1;
    name[i] = saved;
  }
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int path_remove_dir(const PathObject* path) {
  char name[PATH_FOPEN_SIZE];
  // The empty name is refused here rather than meaning the current directory; rmdir removes only
  // an empty directory.
  if (!valid(path) || !format_directory(path, name, sizeof name) || name[0] == '\0') return -1;
  return rmdir(name) == 0 ? 0 : -1;
}

int path_create_file(const PathObject* path) {
  char name[PATH_FOPEN_SIZE];
  if (path_format(path, name, sizeof name) == nullptr || name[0] == '\0') return -1;
  // Creates the file or truncates it to zero length; the descriptor serves only that.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (fd < 0) return -1;
  // A failed close is reported as failure too.
  return close(fd) == 0 ? 0 : -1;
}

int path_delete_file(const PathObject* path) {
  char name[PATH_FOPEN_SIZE];
  if (path_format(path, name, sizeof name) == nullptr || name[0] == '\0') return -1;
  return unlink(name) == 0 ? 0 : -1;
}

int path_cwd_text(char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  char cwd[PATH_MAX];
  // A directory that does not fit gives -1 with out set empty, never a cut path.
  if (getcwd(cwd, sizeof cwd) == nullptr || strlen(cwd) >= size) {
    out[0] = '\0';
    return -1;
  }
  copy_text(out, size, cwd);
  return 0;
}
