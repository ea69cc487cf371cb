// Path library internals shared by its source files (path.cc: objects,
// parsing, formatting and setters; path_macros.cc: macro expansion;
// path_fs.cc: file system, search lists and listings). Not part of the
// library's interface.
#ifndef ZQ_FILES_PATH_INTERNAL_H_
#define ZQ_FILES_PATH_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "files/path.h"

namespace path_internal {

inline bool valid(const PathObject* p) {
  return p != nullptr && p->marker == PATH_MARKER;
}

// Copies at most `count` characters of src (stopping at its end) into dst of
// room dst_size, always terminated.
inline void copy_cut(char* dst, size_t dst_size, const char* src, size_t count) {
  if (dst_size == 0) return;
  size_t limit = count < dst_size - 1 ? count : dst_size - 1;
  size_t n = 0;
  while (n < limit && src[n] != '\0') {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = '\0';
}

inline void copy_text(char* dst, size_t dst_size, const char* src) {
  copy_cut(dst, dst_size, src, SIZE_MAX);
}

// Ends the object's open listing, if any (path_fs.cc).
void end_listing(PathObject* p);

}  // namespace path_internal

#endif  // ZQ_FILES_PATH_INTERNAL_H_
