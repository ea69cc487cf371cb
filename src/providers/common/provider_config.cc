// Configuration files of the provider tasks.
#include "providers/common/provider_config.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Parses the text into *root; if it throws a parse error, the assignment never happens, so *root
// is left as it was. Exactly one message is added, placed at the start of the error's source
// range.
bool provider_toml_parse(std::string_view text, const std::string& file, toml::table* root,
                         std::vector<std::string>* errors) {
  try {
    *root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << file << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
      << e.description();
    errors->push_back(s.str());
    return false;
  }
  return true;
}

bool provider_read_file(const std::string& path, std::string* text,
                        std::vector<std::string>* errors) {
  // Binary mode reads the bytes exactly as they are, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors->push_back(path + ": cannot be read");
    return false;
  }
  std::ostringstream content;
  // Streaming rdbuf copies the whole file in one step, however large it is.
  content << in.rdbuf();
  *text = content.str();
  return true;
}

std::string provider_env(const char* name) {
  const char* v = getenv(name);
  // A variable that is set but empty also gives "", so callers cannot tell it apart from one that
  // is unset.
  return v ? std::string(v) : std::string();
}

std::string provider_find_config(const std::string& path) {
  // The error_code overloads turn a filesystem error into "does not exist" instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  std::string app = provider_env("ZQAPP");
  // Example: "cfg/sim.toml" is missing and ZQAPP is "/srv/app", so "/srv/app/cfg/sim.toml" is
  // tried. If that is missing too, the path comes back unchanged and a later read reports it.
  if (!app.empty() && std::filesystem::path(path).is_relative()) {
    std::filesystem::path alt = std::filesystem::path(app) / path;
    if (std::filesystem::exists(alt, ec)) return alt.string();
  }
  return path;
}

std::string provider_app_dir(const std::string& app_dir, const std::string& file) {
  if (app_dir.empty() || file.empty()) return app_dir;
  std::filesystem::path app(app_dir);
  if (!app.is_relative()) return app_dir;
  // Example: app_dir "app" with file "/etc/zq/sim.toml" gives "/etc/zq/app". A bare "sim.toml" has
  // an empty parent, so the result is just "app".
  return (std::filesystem::path(file).parent_path() / app).lexically_normal().string();
}

TomlPos TomlChecker::pos(const toml::node& n) const {
  const toml::source_position& b = n.source().begin;
  // Line and column come from the start of the node's source range; both are 0 when the node
  // carries no source information.
  return TomlPos{static_cast<long>(b.line), static_cast<long>(b.column)};
}

void TomlChecker::error(TomlPos at, const std::string& message) {
  std::ostringstream s;
  s << file_ << ":" << at.line << ":" << at.column << ": " << message;
  errors_->push_back(s.str());
}

void TomlChecker::check_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                             const std::string& where) {
  // Every key missing from `allowed` is reported, and the loop goes on past the first one so all
  // of them are listed.
  for (const auto& [key, value] : t) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key.str() == a;
    if (known) continue;
    const toml::source_position& b = key.source().begin;
    // The key's own position is preferred. A line of 0 means the key has no source information, so
    // the value's position is used instead.
    TomlPos at =
        b.line ? TomlPos{static_cast<long>(b.line), static_cast<long>(b.column)} : pos(value);
    error(at, "unknown key '" + std::string(key.str()) + "' in " + where);
  }
}

std::optional<std::string> TomlChecker::get_string(const toml::table& t, std::string_view key,
                                                   size_t max_length) {
  // An absent key gives nullopt with no message. Only a wrong type or a value that is too long
  // adds an error.
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  const toml::value<std::string>* s = n->as_string();
  if (!s) {
    error(pos(*n), "'" + std::string(key) + "' must be a string");
    return std::nullopt;
  }
  // The length is the byte size of the stored UTF-8 text.
  if (s->get().size() > max_length) {
    error(pos(*n), "'" + std::string(key) + "' is longer than " + std::to_string(max_length) +
                       " characters");
    return std::nullopt;
  }
  return s->get();
}

std::optional<int64_t> TomlChecker::get_int(const toml::table& t, std::string_view key, int64_t lo,
                                            int64_t hi) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  const toml::value<int64_t>* v = n->as_integer();
  if (!v) {
    error(pos(*n), "'" + std::string(key) + "' must be an integer");
    return std::nullopt;
  }
  // Both bounds are inclusive. Example: lo 1, hi 255 and a value of 0 gives "must lie in 1..255,
  // not 0".
  if (v->get() < lo || v->get() > hi) {
    error(pos(*n), "'" + std::string(key) + "' must lie in " + std::to_string(lo) + ".." +
                       std::to_string(hi) + ", not " + std::to_string(v->get()));
    return std::nullopt;
  }
  return v->get();
}

std::optional<double> TomlChecker::get_number(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  // An integer is accepted and converted to double. A float that is infinite or NaN falls through
  // to the error.
  if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
  if (const auto* f = n->as_floating_point()) {
    if (std::isfinite(f->get())) return f->get();
  }
  error(pos(*n), "'" + std::string(key) + "' must be a finite number");
  return std::nullopt;
}

bool TomlChecker::get_bool(const toml::table& t, std::string_view key, bool fallback) {
  const toml::node* n = t.get(key);
  // Both an absent key and a non-boolean value give the fallback; only the second one is reported.
  if (!n) return fallback;
  if (const auto* b = n->as_boolean()) return b->get();
  error(pos(*n), "'" + std::string(key) + "' must be true or false");
  return fallback;
}

std::vector<const toml::table*> TomlChecker::tables(const toml::table& t, std::string_view key,
                                                    std::string_view written) {
  std::vector<const toml::table*> out;
  const toml::node* n = t.get(key);
  if (!n) return out;
  const toml::array* a = n->as_array();
  if (!a || !a->is_array_of_tables()) {
    error(pos(*n),
          "'" + std::string(key) + "' must be written as [[" + std::string(written) + "]] tables");
    return out;
  }
  // is_array_of_tables has been checked, so every as_table call here returns a non-null pointer.
  for (const toml::node& e : *a) out.push_back(e.as_table());
  return out;
}
