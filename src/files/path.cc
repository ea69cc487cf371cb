// Path library: objects, parsing of both notations, combining, formatting,
// resolving and the setters.
#include "files/path.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "files/path_internal.h"

using path_internal::copy_cut;
using path_internal::copy_text;
using path_internal::end_listing;
using path_internal::valid;

namespace {

// Both native forms ("\\node" and "a!b!") cut the node to 62 characters.
constexpr size_t kNodeKeepNative = 62;   // node characters kept from "\\node" and "a!b!"
// Only "node::" text keeps 63 characters, which fills PATH_NODE_SIZE less its terminator.
constexpr size_t kNodeKeepBracket = 63;  // node characters kept from "node::"
constexpr size_t kDeviceKeep = 63;
// path_format adds this to the node, directory and file lengths when it allocates, to leave room
// for separators and the terminator.
constexpr size_t kFormatSlack = 10;  // extra room of an allocated format buffer
// Years are packed as an offset from 1980, modulo 64. For example, 2044 packs as 0. The offset is
// cast to unsigned first, so 1979 packs as 63.
constexpr int kBaseYear = 1980;
constexpr uint32_t kYearModulo = 64;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}
bool is_open_bracket(char c) {
  return c == '[' || c == '<';
}
bool is_close_bracket(char c) {
  return c == ']' || c == '>';
}
bool has_wildcard(const char* s) {
  return strpbrk(s, "*?") != nullptr;
}
// Bounded writer into a caller's buffer: stops at the room, never past it.
struct Writer {
  char* out;
  size_t room;  // characters that may be written (size - 1)
  size_t n;
  void put(char c) {
    if (n < room) out[n++] = c;
  }
  void put_text(const char* s) {
    while (*s != '\0' && n < room) out[n++] = *s++;
  }
  // Callers use this to avoid putting a second "/" after one that was already written.
  char last() const { return n > 0 ? out[n - 1] : '\0'; }
  void finish() { out[n] = '\0'; }
};

// The listing is ended before memset, because memset nulls the listing pointer. kind is set to
// unknown because zero would read as PATH_KIND_FILE.
void reset(PathObject* p) {
  end_listing(p);
  memset(p, 0, sizeof *p);
  p->marker = PATH_MARKER;
  p->kind = PATH_KIND_UNKNOWN;
}

// Prepares an object for parsing: a null one is allocated, a reused one must
// carry the marker and is cleared. *allocated tells the caller to free it on
// a later failure.
PathObject* take_object(PathObject* p, bool* allocated) {
  *allocated = false;
  // When path_new fails this returns null with *allocated set, and callers return null at once.
  if (p == nullptr) {
    *allocated = true;
    return path_new();
  }
  // An object without the marker is refused untouched; it is neither reset nor freed.
  if (!valid(p)) return nullptr;
  reset(p);
  return p;
}

// Only an object allocated here is freed. A caller's object stays valid, but it has already been
// reset.
PathObject* fail(PathObject* p, bool allocated) {
  if (allocated) path_free(p);
  return nullptr;
}

// Splits `rest` (either separator) into directory and file name. dir_only
// keeps the whole rest as directory.
void set_dir_and_file(PathObject* p, const char* rest, bool dir_only) {
  // Either separator splits the text. "a/b/c.txt" gives directory "a/b" and file "c.txt", and "/x"
  // gives "/" and "x". "name" gives an empty directory and file "name". Backslashes become "/",
  // and the directory is cut to PATH_DIR_SIZE - 1.
  size_t len = strlen(rest);
  size_t dir_len = len;
  const char* file = rest + len;
  if (!dir_only) {
    size_t last = len;
    for (size_t i = 0; i < len; ++i) {
      if (is_separator(rest[i])) last = i;
    }
    if (last == len) {
      dir_len = 0;
      file = rest;
    } else {
      dir_len = last == 0 ? 1 : last;  // a leading separator stays as the root
      file = rest + last + 1;
    }
  }
  size_t n = 0;
  for (; n < dir_len && n < PATH_DIR_SIZE - 1; ++n) {
    p->directory[n] = is_separator(rest[n]) ? '/' : rest[n];
  }
  p->directory[n] = '\0';
  copy_text(p->file, sizeof p->file, file);
}

// A trailing "@node" of the file name (or of a directory-only text).
void take_at_node(PathObject* p, bool dir_only) {
  // Everything after the first "@" becomes the node, replacing any node already parsed, and the
  // field ends at the "@". "f.txt@srv" gives file "f.txt" and node "srv".
  char* field = dir_only ? p->directory : p->file;
  char* at = strchr(field, '@');
  if (at == nullptr) return;
  copy_text(p->node, sizeof p->node, at + 1);
  *at = '\0';
}

void parse_native(PathObject* p, const char* text, bool dir_only) {
  const char* rest = text;
  // The forms are tried in order: a double separator, then "!", then ":". "\\srv\dir\f" gives node
  // "srv" and rest "\dir\f".
  if (is_separator(text[0]) && is_separator(text[1])) {
    const char* name = text + 2;
    const char* end = name;
    while (*end != '\0' && !is_separator(*end)) ++end;
    copy_cut(p->node, sizeof p->node, name, static_cast<size_t>(end - name));
    if (strlen(p->node) > kNodeKeepNative) p->node[kNodeKeepNative] = '\0';
    rest = end;
    // When the rest holds a ":" anywhere, its first character, the separator after the node, is
    // skipped.
    if (*rest != '\0' && strchr(rest, ':') != nullptr) ++rest;
  } else if (const char* bang = strrchr(text, '!')) {
    size_t n = static_cast<size_t>(bang - text);
    if (n > kNodeKeepNative) n = kNodeKeepNative;
    for (size_t i = 0; i < n; ++i) p->node[i] = text[i] == '!' ? '.' : text[i];
    p->node[n] = '\0';
    rest = bang + 1;
  } else if (const char* colon = strchr(text, ':')) {
    copy_cut(p->device, sizeof p->device, text, static_cast<size_t>(colon - text));
    if (strlen(p->device) > kDeviceKeep) p->device[kDeviceKeep] = '\0';
    rest = colon + 1;
  }
  set_dir_and_file(p, rest, dir_only);
}

// Finds `needle` in [begin, end); null when absent.
const char* find_before(const char* begin, const char* end, const char* needle) {
  // A match must lie wholly before end, so a needle straddling end is not found.
  size_t len = strlen(needle);
  for (const char* s = begin; s + len <= end; ++s) {
    if (memcmp(s, needle, len) == 0) return s;
  }
  return nullptr;
}

// Translates the bracket notation's directory list into "/" form.
void translate_brackets(const char* s, char* out, size_t size) {
  // "[dir.sub]file" becomes "/dir/sub/file", and "[.sub]f" becomes "sub/f" with no leading "/". An
  // empty "[]" adds nothing. A "." outside brackets stays a dot, so extensions survive, and "/" is
  // never doubled.
  Writer w{out, size - 1, 0};
  auto put = [&w](char c) {
    if (c == '/' && w.last() == '/') return;  // never doubled
    w.put(c);
  };
  bool inside = false;
  for (; *s != '\0'; ++s) {
    char c = *s;
    if (is_open_bracket(c)) {
      if (is_close_bracket(s[1])) {  // an empty pair adds nothing
        ++s;
        continue;
      }
      inside = true;
      if (s[1] == '.') {
        ++s;  // relative list
      } else {
        put('/');
      }
    } else if (is_close_bracket(c)) {
      inside = false;
      // A closing bracket adds "/" only after some output, so an empty relative list produces no
      // root.
      if (w.n > 0) put('/');
    } else if (c == '.') {
      put(inside ? '/' : '.');
    } else if (is_separator(c)) {
      put('/');
    } else {
      put(c);
    }
  }
  w.finish();
}

void parse_bracket(PathObject* p, const char* text, bool dir_only) {
  // Node and device are looked for only before the first bracket, so a ":" inside the list is
  // never taken. "srv::disk:[a]f" gives node "srv", device "disk" and "/a/f".
  const char* list = strpbrk(text, "[<");
  const char* limit = list != nullptr ? list : text + strlen(text);
  const char* s = text;
  if (const char* node_end = find_before(s, limit, "::")) {
    copy_cut(p->node, sizeof p->node, s, static_cast<size_t>(node_end - s));
    if (strlen(p->node) > kNodeKeepBracket) p->node[kNodeKeepBracket] = '\0';
    s = node_end + 2;
  }
  if (const char* colon = find_before(s, limit, ":")) {
    copy_cut(p->device, sizeof p->device, s, static_cast<size_t>(colon - s));
    if (strlen(p->device) > kDeviceKeep) p->device[kDeviceKeep] = '\0';
    s = colon + 1;
  }
  char translated[PATH_DIR_SIZE];
  translate_brackets(s, translated, sizeof translated);
  set_dir_and_file(p, translated, dir_only);
}

// Parses text whose macros are already expanded: values are taken as they
// stand, never expanded a second time.
void parse_expanded(PathObject* p, const char* text, bool dir_only) {
  // Only "[" selects the bracket parser. Text using "<" alone goes through the native parser.
  if (strchr(text, '[') != nullptr) {
    parse_bracket(p, text, dir_only);
  } else {
    parse_native(p, text, dir_only);
  }
  take_at_node(p, dir_only);
  if (!dir_only && has_wildcard(p->file)) copy_text(p->pattern, sizeof p->pattern, p->file);
}

// Expands the macros of text (once) into buffer when it holds any.
const char* expand_once(const char* text, char* buffer, size_t size) {
  // The text itself is returned when it holds no "{". This keeps expanded values from being
  // expanded again.
  if (strchr(text, '{') == nullptr) return text;
  path_expand(text, buffer, size);
  return buffer;
}

// Removes the last component of a directory: "/" stays, a single relative
// component leaves "".
void remove_last_component(char* dir) {
  // "/a/b/" gives "/a" and "/a" gives "/". A single relative component such as "a" gives "", and
  // "/" stays "/".
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') --len;  // trailing separators
  dir[len] = '\0';
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    dir[0] = '\0';
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
}

bool is_dir_name(const char* s, const char* a, const char* b) {
  return strcmp(s, a) == 0 || strcmp(s, b) == 0;
}

// Replaces the extension (after the last "." that is not the first
// character) of a field.
void replace_extension(char* field, size_t size, const char* ext) {
  // An empty field is left alone. "name.txt" with "c" gives "name.c". A leading dot is not an
  // extension, so ".profile" becomes ".profile.c". An empty ext only removes the old extension.
  if (field[0] == '\0') return;
  char* dot = strrchr(field, '.');
  if (dot != nullptr && dot != field) *dot = '\0';
  if (ext[0] == '\0') return;
  size_t len = strlen(field);
  Writer w{field, size - 1, len};
  w.put('.');
  w.put_text(ext);
  w.finish();
}

// Sets a field from text with macros expanded.
int set_expanded(PathObject* p, char* field, size_t size, const char* text) {
  // A null text fails before the field is touched. Any change makes kind unknown again.
  if (!valid(p) || text == nullptr) return -1;
  path_expand(text, field, size);
  p->kind = PATH_KIND_UNKNOWN;
  return 0;
}

}  // namespace

uint32_t path_pack_time(int year, int month, int day, int hour, int minute, int second) {
  // Each field is masked to its bit width so out-of-range values cannot spill into neighbouring
  // fields. For example, 2024 packs as 44 in bits 26-31.
  uint32_t y = static_cast<uint32_t>(year - kBaseYear) % kYearModulo;
  return (static_cast<uint32_t>(second) & 0x3F) | (static_cast<uint32_t>(minute) & 0x3F) << 6 |
         (static_cast<uint32_t>(hour) & 0x1F) << 12 | (static_cast<uint32_t>(day) & 0x1F) << 17 |
         (static_cast<uint32_t>(month) & 0x0F) << 22 | y << 26;
}

PathObject* path_new(void) {
  // kind must be set explicitly because calloc's zero means PATH_KIND_FILE.
  PathObject* p = static_cast<PathObject*>(calloc(1, sizeof(PathObject)));
  if (p == nullptr) return nullptr;
  p->marker = PATH_MARKER;
  p->kind = PATH_KIND_UNKNOWN;
  return p;
}

void path_free(PathObject* path) {
  // The listing is ended and the marker cleared before the memory is released.
  if (!valid(path)) return;
  end_listing(path);
  path->marker = 0;
  free(path);
}

PathObject* path_clone(const PathObject* path) {
  if (!valid(path)) return nullptr;
  PathObject* copy = path_new();
  if (copy == nullptr) return nullptr;
  *copy = *path;
  // The open listing stays with the original object. Otherwise path_free on both objects would end
  // it twice.
  copy->listing = nullptr;
  return copy;
}

PathObject* path_parse(PathObject* path, const char* text) {
  bool allocated;
  PathObject* p = take_object(path, &allocated);
  if (p == nullptr) return nullptr;
  char expanded[PATH_EXPAND_SIZE];
  // A null text parses as the empty string.
  parse_expanded(p, expand_once(text != nullptr ? text : "", expanded, sizeof expanded), false);
  return p;
}

PathObject* path_cwd(PathObject* path) {
  bool allocated;
  PathObject* p = take_object(path, &allocated);
  if (p == nullptr) return nullptr;
  char cwd[PATH_MAX];
  // On failure an allocated object is freed; a caller's object is left reset. The directory is cut
  // to the field size.
  if (getcwd(cwd, sizeof cwd) == nullptr) return fail(p, allocated);
  copy_text(p->directory, sizeof p->directory, cwd);
  return p;
}

PathObject* path_parse_dir(PathObject* path, const char* text) {
  bool allocated;
  PathObject* p = take_object(path, &allocated);
  if (p == nullptr) return nullptr;
  char expanded[PATH_EXPAND_SIZE];
  text = expand_once(text != nullptr ? text : "", expanded, sizeof expanded);
  // Only the exact texts count here, so "./x" is parsed normally. With cwd "/home/u", ".." gives
  // "/home".
  bool current = is_dir_name(text, ".", "[]");
  bool parent = is_dir_name(text, "..", "[-]");
  if (current || parent) {
    if (path_cwd(p) == nullptr) return fail(p, allocated);
    if (parent) remove_last_component(p->directory);
    return p;
  }
  parse_expanded(p, text, true);
  return p;
}

int path_combine(PathObject* base, const PathObject* relative) {
  if (!valid(base) || !valid(relative)) return -1;
  // Node and device change only when relative supplies them.
  if (relative->node[0] != '\0') copy_text(base->node, sizeof base->node, relative->node);
  if (relative->device[0] != '\0') {
    copy_text(base->device, sizeof base->device, relative->device);
  }
  const char* rel_dir = relative->directory;
  // An absolute relative directory, or an empty base directory, replaces the base directory, even
  // with "". Otherwise base "/data" with "logs" gives "/data/logs".
  if (rel_dir[0] == '/' || base->directory[0] == '\0') {
    copy_text(base->directory, sizeof base->directory, rel_dir);
  } else if (rel_dir[0] != '\0') {
    size_t len = strlen(base->directory);
    Writer w{base->directory, sizeof base->directory - 1, len};
    if (w.last() != '/') w.put('/');
    w.put_text(rel_dir);
    w.finish();
  }
  // The file, pattern and wildcard fields always come from relative, even when they are empty.
  copy_text(base->file, sizeof base->file, relative->file);
  copy_text(base->pattern, sizeof base->pattern, relative->pattern);
  copy_text(base->wild_pattern, sizeof base->wild_pattern, relative->wild_pattern);
  copy_text(base->wild_from, sizeof base->wild_from, relative->wild_from);
  base->kind = PATH_KIND_UNKNOWN;
  return 0;
}

char* path_format(const PathObject* path, char* buffer, size_t size, PathNotation notation) {
  if (!valid(path)) return nullptr;
  if (buffer == nullptr) {
    // With an allocated buffer, the size argument is ignored and the caller must free() the
    // result.
    size = strlen(path->node) + strlen(path->directory) + strlen(path->file) + kFormatSlack;
    buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return nullptr;
  }
  // A size of zero is refused before the Writer computes size - 1.
  if (size == 0) return nullptr;
  const char sep = notation == PATH_NOTATION_DRIVE ? '\\' : '/';
  const char* dir = path->directory;
  Writer w{buffer, size - 1, 0};
  // A node gives "//srv" (or "\\srv"); with directory "data" and file "f" the result is
  // "//srv/data/f". A device appears only in drive notation, only when there is no node, and only
  // as its first letter.
  if (path->node[0] != '\0') {
    w.put(sep);
    w.put(sep);
    w.put_text(path->node);
    // A relative directory or a bare file name still needs its separator.
    bool follows = dir[0] != '\0' || path->file[0] != '\0';
    if (follows && dir[0] != '/') w.put(sep);
  } else if (path->device[0] != '\0' && notation == PATH_NOTATION_DRIVE) {
    w.put(path->device[0]);
    w.put(':');
  }
  char previous = '\0';
  // Runs of "/" collapse to one separator. In drive notation "/a//b" gives "\a\b".
  for (const char* s = dir; *s != '\0'; ++s) {
    if (*s != '/') {
      w.put(*s);
    } else if (previous != '/') {
      w.put(sep);
    }
    previous = *s;
  }
  // No separator is added when the directory ends with "/" or the file name is empty.
  if (dir[0] != '\0' && previous != '/' && path->file[0] != '\0') w.put(sep);
  w.put_text(path->file);
  w.finish();
  return buffer;
}

int path_resolve(char* out, const char* directory, const char* file, PathNotation notation) {
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (file == nullptr) return -1;
  // Parsing a new object fails only when allocation fails.
  PathObject* name = path_parse(nullptr, file);
  if (name == nullptr) {
    copy_text(out, PATH_RESOLVE_SIZE, file);
    return -1;
  }
  bool as_is = name->directory[0] == '/' || name->device[0] != '\0';
  if (as_is) {
    path_format(name, out, PATH_RESOLVE_SIZE, notation);
    path_free(name);
    return 0;
  }
  PathObject* base = directory != nullptr ? path_parse_dir(nullptr, directory) : path_cwd(nullptr);
  // A relative base directory is placed under the cwd. Directory "logs", file "x.txt" and cwd
  // "/srv" give "/srv/logs/x.txt".
  if (base != nullptr && base->directory[0] != '/') {
    PathObject* cwd = path_cwd(nullptr);
    if (cwd != nullptr) {
      path_combine(cwd, base);
      path_free(base);
      base = cwd;
    }
  }
  // When no base could be built, the name is formatted alone and 0 is still returned.
  if (base == nullptr) {
    path_format(name, out, PATH_RESOLVE_SIZE, notation);
  } else {
    path_combine(base, name);
    path_format(base, out, PATH_RESOLVE_SIZE, notation);
  }
  path_free(base);
  path_free(name);
  return 0;
}

int path_append_dir(PathObject* path, const char* name) {
  if (!valid(path) || name == nullptr) return -1;
  char expanded[PATH_DIR_SIZE];
  path_expand(name, expanded, sizeof expanded);
  // kind is made unknown even when "." or an empty name leaves the directory unchanged.
  path->kind = PATH_KIND_UNKNOWN;
  if (expanded[0] == '\0' || is_dir_name(expanded, ".", "[]")) return 0;
  if (is_dir_name(expanded, "..", "[-]")) {
    remove_last_component(path->directory);
    return 0;
  }
  size_t len = strlen(path->directory);
  Writer w{path->directory, sizeof path->directory - 1, len};
  if (w.last() != '/') w.put('/');
  // A leading "/" of name is dropped, so "/x" is appended as a component instead of replacing the
  // directory. "/a" with "b" gives "/a/b".
  w.put_text(expanded[0] == '/' ? expanded + 1 : expanded);
  w.finish();
  return 0;
}

int path_set_file(PathObject* path, const char* name) {
  if (!valid(path) || set_expanded(path, path->file, sizeof path->file, name) != 0) return -1;
  // A name with "*" or "?" is copied to the pattern; any other name clears it.
  if (has_wildcard(path->file)) {
    copy_text(path->pattern, sizeof path->pattern, path->file);
  } else {
    path->pattern[0] = '\0';
  }
  return 0;
}

int path_set_ext(PathObject* path, const char* extension) {
  if (!valid(path) || extension == nullptr) return -1;
  // Only one leading dot is dropped, so ".txt" and "txt" act alike. The file and the pattern are
  // each changed only when non-empty.
  if (extension[0] == '.') ++extension;
  replace_extension(path->file, sizeof path->file, extension);
  replace_extension(path->pattern, sizeof path->pattern, extension);
  path->kind = PATH_KIND_UNKNOWN;
  return 0;
}

// Macros in the value are expanded, and a null value returns -1.
int path_set_pattern(PathObject* path, const char* pattern) {
  if (!valid(path)) return -1;
  return set_expanded(path, path->pattern, sizeof path->pattern, pattern);
}

int path_set_node(PathObject* path, const char* node) {
  if (!valid(path)) return -1;
  return set_expanded(path, path->node, sizeof path->node, node);
}

int path_set_device(PathObject* path, const char* device) {
  if (!valid(path)) return -1;
  return set_expanded(path, path->device, sizeof path->device, device);
}

int path_split_name(const char* name, char* base, size_t base_size, char* extension,
                    size_t extension_size) {
  if (name == nullptr) return -1;
  // "archive.tar.gz" gives base "archive.tar" and extension "gz". ".profile" and names without a
  // dot give the whole name as base and an empty extension.
  const char* dot = strrchr(name, '.');
  if (dot == name) dot = nullptr;
  size_t base_len = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
  if (base != nullptr) copy_cut(base, base_size, name, base_len);
  if (extension != nullptr) copy_text(extension, extension_size, dot != nullptr ? dot + 1 : "");
  return 0;
}
