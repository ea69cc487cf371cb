// Path library: macro expansion ({NAME} replaced by the environment variable).
#include "files/path.h"

#include <stdlib.h>
#include <string.h>

size_t path_expand(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  if (text == nullptr) text = "";
  const size_t room = size - 1;
  size_t n = 0;
  const char* s = text;
  // Copying stops once out is full; the rest of the text is dropped, and out is always terminated.
  while (*s != '\0' && n < room) {
    if (*s != '{') {
      out[n++] = *s++;
      continue;
    }
    ++s;
    char name[PATH_MACRO_NAME_MAX + 1];
    size_t len = 0;
    // A '{' without a closing brace takes the rest of the text as the name; only the first
    // PATH_MACRO_NAME_MAX characters are looked up.
    while (*s != '\0' && *s != '}') {
      if (len < PATH_MACRO_NAME_MAX) name[len++] = *s;
      ++s;
    }
    name[len] = '\0';
    if (*s == '}') ++s;
    if (len == 0) continue;
    const char* value = getenv(name);
    if (value == nullptr) continue;
    size_t value_len = strlen(value);
    // A value that would not fit is dropped whole, never cut.
    if (value_len > room - n) continue;
    memcpy(out + n, value, value_len);
    n += value_len;
  }
  out[n] = '\0';
  return n;
}
