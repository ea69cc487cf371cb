// Internal to the application description: the checked TOML reader behind
// app_model_parse, shared by the files that read its sections. Other modules
// use app_model.h.
#ifndef ZQ_APPDESC_APP_PARSER_H_
#define ZQ_APPDESC_APP_PARSER_H_

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "appdesc/app_model.h"

namespace app_parser {

// Data type names indexed by their numeric code. DT_BIT at 1, DT_STRING at 7, DT_SIGNED_BITS at 14
// and DT_RAW at 32 match the positions of their names here, and that must stay true if entries
// move.
constexpr const char* kDataTypeNames[APP_DT_LAST + 1] = {
    "",          "DT_BIT",    "DT_BYTE_LO",     "DT_BYTE_HI",   "DT_WORD",      "DT_LONG",
    "DT_DOUBLE", "DT_STRING", "DT_FLOAT",       "DT_EXP_FLOAT", "DT_BCD4",      "DT_BYTE",
    "DT_SCALE",  "DT_LOW14",  "DT_SIGNED_BITS", "DT_LONG_WS",   "DT_FLOAT_WS",  "DT_FIXED",
    "DT_BCD2",   "DT_BCD4B",  "DT_BCD8",        "DT_TIME",      "DT_TIM0",      "DT_TIM1",
    "DT_TIM2",   "DT_TIM3",   "DT_TIM4",        "DT_TIM5",      "DT_TIM6",      "DT_TIM7",
    "DT_TIM8",   "DT_TIM9",   "DT_RAW",         "DT_FFLOAT",    "DT_FFLOAT_WS",
};

// Only the codes that parse_conversion treats specially are named here.
constexpr uint16_t DT_BIT = 1;
constexpr uint16_t DT_STRING = 7;
constexpr uint16_t DT_SIGNED_BITS = 14;
constexpr uint16_t DT_RAW = 32;

// Bytes an element of the data type occupies, used as the default length;
// 0 = the length must be given.
inline uint16_t default_length(uint16_t data_type) {
  // Indexed by data type code in the same order as kDataTypeNames. A code past APP_DT_LAST yields
  // 0 instead of reading outside the table.
  static constexpr uint16_t kBytes[APP_DT_LAST + 1] = {
      0, 0, 2, 2, 2, 4, 8, 0, 4, 4, 2, 1, 2, 2, 0, 4, 4, 2,
      1, 2, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4,
  };
  return data_type <= APP_DT_LAST ? kBytes[data_type] : 0;
}
// These three types make 'length' mandatory in parse_conversion. For any other type an absent
// length falls back to default_length.
inline bool length_required(uint16_t dt) {
  return dt == DT_STRING || dt == DT_RAW || dt == DT_SIGNED_BITS;
}

// Indexed by tag type code. type_set_text and the role error messages print these names, so each
// entry's position must equal its type's code.
constexpr const char* kTagTypeNames[ZQ_TAG_TYPE_COUNT] = {"digital", "analog", "float",
                                                          "message", "long",   "mailbox"};

// resolve rejects an element whose index text exceeds this, as "[12][3]" counts 7 characters. It
// also rejects one whose tag name plus index text exceeds kMaxObjectName.
constexpr uint32_t kMaxIndexText = 16;   // bracketed element index of an object name
constexpr uint32_t kMaxObjectName = 48;  // whole object name with its index
// Upper bound for addresses, counts, bit numbers and max_messages read from the description.
constexpr int64_t kMaxU16 = 0xFFFF;

// Bit masks of acceptable tag types for a role.
constexpr unsigned bit(uint16_t type) {
  // A tag type code must be below 32, or the shift is undefined. role_tag tests masks built from
  // these bits against a resolved tag's type.
  return 1u << type;
}
constexpr unsigned kDigital = bit(TAG_DIGITAL);
constexpr unsigned kAnalog = bit(TAG_ANALOG);
constexpr unsigned kMailbox = bit(TAG_MAILBOX);
// Every tag type except mailbox: the types a conversion record may convert.
constexpr unsigned kValueTypes =
    bit(TAG_DIGITAL) | bit(TAG_ANALOG) | bit(TAG_FLOAT) | bit(TAG_MESSAGE) | bit(TAG_LONG);

// Lists the names of the set bits in ascending type order, joined by " or ". A mask with bits 0
// and 1 gives "digital or analog", and bits at or above ZQ_TAG_TYPE_COUNT are ignored.
inline std::string type_set_text(unsigned mask) {
  std::string out;
  for (uint16_t t = 0; t < ZQ_TAG_TYPE_COUNT; ++t) {
    if (!(mask & bit(t))) continue;
    if (!out.empty()) out += " or ";
    out += kTagTypeNames[t];
  }
  return out;
}

inline bool is_name_start(char c) {
  // The casts keep negative char values away from std::isalpha. Under some locales isalpha also
  // accepts bytes at or above 0x80, which check_tag_name rejects separately.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '@' || c == '$' || c == '_';
}
inline bool is_name_char(char c) {
  return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

// A parsed tag reference text: NAME or NAME[i][j]...
struct RefText {
  std::string name;
  std::vector<uint32_t> indexes;
  bool indexed = false;
};

// Returns an error text, or "" when the text is a well-formed reference.
inline std::string parse_ref_text(std::string_view text, RefText* out) {
  size_t i = 0;
  while (i < text.size() && text[i] != '[') ++i;
  out->name = std::string(text.substr(0, i));
  while (i < text.size()) {
    if (text[i] != '[') return "unexpected text after the element index";
    size_t j = i + 1;
    uint32_t value = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      value = value * 10 + static_cast<uint32_t>(text[j] - '0');
      // Checked after every digit, so a long digit run stops as soon as it passes
      // ZQ_MAX_TAGS_PER_TYPE. Leading zeros are accepted: "[007]" gives 7.
      if (value > ZQ_MAX_TAGS_PER_TYPE) return "element index too large";
      ++j;
    }
    if (j == i + 1 || j >= text.size() || text[j] != ']')
      return "element index must be written as [number]";
    out->indexes.push_back(value);
    out->indexed = true;
    i = j + 1;
  }
  return "";
}

// Returns an error text for a bad tag name, "" when it is fine.
inline std::string check_tag_name(std::string_view name) {
  // Checks run in order (empty, too long, bad first character, bad character), and only the first
  // failure is reported.
  if (name.empty()) return "tag name is empty";
  if (name.size() > APP_TAG_NAME_MAX)
    return "tag name '" + std::string(name) + "' is longer than " +
           std::to_string(APP_TAG_NAME_MAX) + " characters";
  if (!is_name_start(name[0]))
    return "tag name '" + std::string(name) + "' must start with a letter, '@', '$' or '_'";
  for (char c : name) {
    // The 0x80 test rejects non-ASCII bytes even when the locale's isalpha would accept them.
    if (!is_name_char(c) || static_cast<unsigned char>(c) >= 0x80)
      return "tag name '" + std::string(name) + "' may hold only letters, digits, '@', '$' and '_'";
  }
  return "";
}

// Result of resolve. tag points at the matched entry of m_->tags.
struct Resolved {
  const AppTag* tag = nullptr;
  // Row-major position of the named element: for dims {3, 4}, "A[2][1]" gives (0*3+2)*4+1 = 9.
  uint32_t linear = 0;  // element index within the tag
  // The tag's first TagRef with its index advanced by linear.
  TagRef ref{};
  std::string canonical;  // NAME or NAME[i][j] without spaces or leading zeros
};

class Parser {
 public:
  // The model and diagnostics vector are written through, not owned, so they must outlive the
  // parser.
  Parser(const std::string& file, AppModel* model, std::vector<AppDiagnostic>* diags)
      : file_(file), m_(model), diags_(diags) {}

  void run(const toml::table& root);

 private:
  // ---- diagnostics ----
  void error(AppPos pos, std::string message) {
    // Every diagnostic carries the file name given to the constructor. Errors are collected and
    // parsing continues.
    diags_->push_back({file_, pos, std::move(message)});
  }
  static AppPos pos_of(const toml::source_region& r, AppPos fallback) {
    // A line of 0 marks a node without source information, so the caller's position is used
    // instead.
    if (r.begin.line == 0) return fallback;
    return {r.begin.line, r.begin.column};
  }
  static AppPos pos_of(const toml::node& n, AppPos fallback) {
    return pos_of(n.source(), fallback);
  }

  // Reports every key of t not in allowed, at the key's own position, and otherwise ignores it, so
  // one misspelled key does not stop the section.
  void check_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                  const std::string& where) {
    for (auto&& [key, value] : t) {
      (void)value;
      if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
      error(pos_of(key.source(), {}), "unknown key '" + std::string(key.str()) + "' in " + where);
    }
  }

  // ---- typed fields; each reports its own mistakes ----
  std::optional<std::string> get_string(const toml::table& t, std::string_view key, AppPos at,
                                        bool required, size_t size_with_nul,
                                        const std::string& what) {
    // size_with_nul counts the field's terminating NUL, so 16 allows 15 characters, and 0 turns
    // the length check off. An absent optional key returns nullopt silently; a wrong type or bad
    // value is reported and also returns nullopt.
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) error(at, "missing '" + std::string(key) + "' (" + what + ")");
      return std::nullopt;
    }
    const auto* s = n->as_string();
    if (!s) {
      error(pos_of(*n, at), "'" + std::string(key) + "' must be a string");
      return std::nullopt;
    }
    std::string v = s->get();
    if (size_with_nul && v.size() + 1 > size_with_nul) {
      error(pos_of(*n, at), "'" + std::string(key) + "' is too long for its field: " + what +
                                " holds at most " + std::to_string(size_with_nul - 1) +
                                " characters");
      return std::nullopt;
    }
    if (v.find('\0') != std::string::npos) {
      error(pos_of(*n, at), "'" + std::string(key) + "' must not hold a NUL character");
      return std::nullopt;
    }
    return v;
  }

  std::optional<int64_t> get_int(const toml::table& t, std::string_view key, AppPos at,
                                 bool required, int64_t lo, int64_t hi) {
    // lo and hi are inclusive: with lo 0 and hi 2, a value of 3 is reported as "outside 0 to 2"
    // and nullopt is returned.
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) error(at, "missing '" + std::string(key) + "'");
      return std::nullopt;
    }
    const auto* i = n->as_integer();
    if (!i) {
      error(pos_of(*n, at), "'" + std::string(key) + "' must be an integer");
      return std::nullopt;
    }
    int64_t v = i->get();
    if (v < lo || v > hi) {
      error(pos_of(*n, at), "'" + std::string(key) + "' = " + std::to_string(v) + " is outside " +
                                std::to_string(lo) + " to " + std::to_string(hi));
      return std::nullopt;
    }
    return v;
  }

  uint16_t get_flag(const toml::table& t, std::string_view key, AppPos at) {
    // An absent key and a non-boolean value both give 0; only the second adds a diagnostic.
    const toml::node* n = t.get(key);
    if (!n) return 0;
    const auto* b = n->as_boolean();
    if (!b) {
      error(pos_of(*n, at), "'" + std::string(key) + "' must be true or false");
      return 0;
    }
    return b->get() ? 1 : 0;
  }

  // ---- tag references ----
  std::optional<Resolved> resolve(std::string_view text, AppPos at) {
    // Checks go from syntax to lookup to shape. Each failure is reported once at at and ends the
    // resolution.
    RefText rt;
    std::string err = parse_ref_text(text, &rt);
    if (!err.empty()) {
      error(at, "bad tag reference '" + std::string(text) + "': " + err);
      return std::nullopt;
    }
    auto it = tag_index_.find(rt.name);
    if (it == tag_index_.end()) {
      error(at, "unknown tag '" + rt.name + "'");
      return std::nullopt;
    }
    const AppTag& tag = m_->tags[it->second];
    Resolved r;
    r.tag = &tag;
    r.canonical = tag.name;
    if (tag.dims.empty()) {
      if (rt.indexed) {
        error(at, "tag '" + tag.name + "' is not an array; '" + std::string(text) +
                      "' names an element");
        return std::nullopt;
      }
    } else {
      if (!rt.indexed) {
        error(at, "tag '" + tag.name + "' is an array" + dims_brackets(tag) +
                      "; name one element, as in " + tag.name + zero_index(tag));
        return std::nullopt;
      }
      // The number of indexes must equal the number of dimensions, so "A[2]" on a tag with dims
      // {3, 4} is refused.
      if (rt.indexes.size() != tag.dims.size()) {
        error(at, "'" + std::string(text) + "' gives " + std::to_string(rt.indexes.size()) +
                      " index(es) but tag '" + tag.name + "' has " +
                      std::to_string(tag.dims.size()) + " dimension(s)" + dims_brackets(tag));
        return std::nullopt;
      }
      std::string index_text;
      for (size_t k = 0; k < rt.indexes.size(); ++k) {
        // Each index is range-checked before it joins the row-major accumulation.
        if (rt.indexes[k] >= tag.dims[k]) {
          error(at, "element '" + std::string(text) + "' is past the end of array '" + tag.name +
                        "'" + dims_brackets(tag));
          return std::nullopt;
        }
        r.linear = r.linear * tag.dims[k] + rt.indexes[k];
        // Rebuilt from the numbers, so "A[02]" becomes canonical "A[2]".
        index_text += "[" + std::to_string(rt.indexes[k]) + "]";
      }
      if (index_text.size() > kMaxIndexText ||
          tag.name.size() + index_text.size() > kMaxObjectName) {
        error(at, "element name '" + tag.name + index_text + "' is too long for its field");
        return std::nullopt;
      }
      r.canonical += index_text;
    }
    r.ref = tag.first;
    // The element's TagRef is the first element's ref with the index moved forward by linear.
    r.ref.index = static_cast<uint16_t>(tag.first.index + r.linear);
    return r;
  }

  static std::string dims_brackets(const AppTag& tag) {
    std::string s;
    for (uint16_t d : tag.dims) s += "[" + std::to_string(d) + "]";
    return s;
  }
  static std::string zero_index(const AppTag& tag) {
    std::string s;
    // Example suffix for the error message: two dimensions give "[0][0]".
    for (size_t k = 0; k < tag.dims.size(); ++k) s += "[0]";
    return s;
  }

  // A role's tag: resolved and of one of the allowed types. Absent and not
  // required: nullopt without a diagnostic.
  std::optional<Resolved> role_tag(const toml::table& t, std::string_view key, AppPos at,
                                   unsigned types, bool required, const std::string& role) {
    // A present key with a wrong value is reported whether the role is required or not. The type
    // mask is checked only after resolution succeeds.
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) error(at, "missing '" + std::string(key) + "' (" + role + ")");
      return std::nullopt;
    }
    AppPos p = pos_of(*n, at);
    const auto* s = n->as_string();
    if (!s) {
      error(p, "'" + std::string(key) + "' must be a tag name in quotes");
      return std::nullopt;
    }
    auto r = resolve(s->get(), p);
    if (!r) return std::nullopt;
    if (!(types & bit(r->tag->type))) {
      error(p, "tag '" + r->tag->name + "' is " + kTagTypeNames[r->tag->type] + ", but " + role +
                   " must be " + type_set_text(types));
      return std::nullopt;
    }
    return r;
  }
  TagRef role_ref(const toml::table& t, std::string_view key, AppPos at, unsigned types,
                  const std::string& role) {
    // An optional role: ZQ_UNSET_TAG stands for both an absent key and one that failed, and the
    // failure has already been reported.
    auto r = role_tag(t, key, at, types, false, role);
    return r ? r->ref : ZQ_UNSET_TAG;
  }

  // ---- sections ----
  void parse_application(const toml::table& root);
  void parse_database(const toml::table& root);
  void parse_tags(const toml::table& root);
  void parse_tag(const toml::key& key, const toml::node& value);
  void assign_refs();
  void parse_tasks(const toml::table& root);
  void parse_quantrel(const toml::table& root);
  void parse_provider(const toml::table& t, AppPos at);
  void parse_source(const toml::table& t, AppPos at, AppProvider* provider);
  void parse_conversion(const toml::table& t, AppPos at, AppDataSource* ds);
  const toml::table* section(const toml::table& root, std::string_view key, bool required);
  std::vector<std::pair<const toml::table*, AppPos>> table_array(const toml::table& t,
                                                                 std::string_view key, AppPos at);

  std::string file_;
  AppModel* m_;
  std::vector<AppDiagnostic>* diags_;
  // Maps each tag name to its position in m_->tags. resolve finds tags only through this map, so
  // references resolve only after it is filled.
  std::map<std::string, size_t> tag_index_;
  // Data-source names already seen, across all providers, for the duplicate check in parse_source.
  std::set<std::string> source_names_;
  std::vector<std::pair<TagRef, AppPos>> source_refs_;
};

}  // namespace app_parser

#endif  // ZQ_APPDESC_APP_PARSER_H_
