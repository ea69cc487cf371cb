// Reads and checks app.toml; see app_model.h.
#include "appdesc/app_model.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "appdesc/app_parser.h"

using app_parser::kDataTypeNames;
using app_parser::kTagTypeNames;
using app_parser::parse_ref_text;
using app_parser::Parser;
using app_parser::RefText;

std::string app_parse_tag_ref(std::string_view text, std::string* name,
                              std::vector<uint32_t>* indexes, bool* indexed) {
  RefText rt;
  // The parsed name and indexes are copied out even when err reports a problem.
  std::string err = parse_ref_text(text, &rt);
  *name = rt.name;
  *indexes = rt.indexes;
  *indexed = rt.indexed;
  return err;
}

uint16_t app_data_type_code(std::string_view name) {
  // kDataTypeNames is indexed by code; a name matching no code from APP_DT_FIRST to APP_DT_LAST
  // gives 0.
  for (uint16_t k = APP_DT_FIRST; k <= APP_DT_LAST; ++k)
    if (name == kDataTypeNames[k]) return k;
  return 0;
}

const char* app_data_type_name(uint16_t code) {
  return code >= APP_DT_FIRST && code <= APP_DT_LAST ? kDataTypeNames[code] : "";
}

const char* app_tag_type_name(uint16_t type) {
  return type < ZQ_TAG_TYPE_COUNT ? kTagTypeNames[type] : "?";
}

namespace {
// The position in this array is the restart code, matching APP_RESTART_ON_FAILURE (0),
// APP_RESTART_ALWAYS (1) and APP_RESTART_NEVER (2), so the order must stay in step with those
// constants.
constexpr const char* kRestartNames[] = {"on-failure", "always", "never"};
}  // namespace

// Exact, case-sensitive match; for any other text *restart is left unchanged.
bool app_restart_parse(std::string_view text, uint16_t* restart) {
  for (uint16_t k = 0; k < std::size(kRestartNames); ++k) {
    if (text != kRestartNames[k]) continue;
    *restart = k;
    return true;
  }
  return false;
}

const char* app_restart_name(uint16_t restart) {
  return restart < std::size(kRestartNames) ? kRestartNames[restart] : "?";
}

std::string app_diagnostic_text(const AppDiagnostic& d) {
  return d.file + ":" + std::to_string(d.pos.line) + ":" + std::to_string(d.pos.column) + ": " +
         d.message;
}

bool app_model_parse(std::string_view text, const std::string& file, AppModel* model,
                     std::vector<AppDiagnostic>* diagnostics) {
  *model = AppModel{};
  model->file = file;
  // Remembers how many diagnostics the caller already had, so only this call's entries are sorted
  // and counted and earlier ones stay as they are.
  size_t before = diagnostics->size();
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    diagnostics->push_back({file, {b.line, b.column}, std::string(e.description())});
    return false;
  }
  Parser parser(file, model, diagnostics);
  parser.run(root);
  // Sorts this call's diagnostics by line, then column, so they read in file order; the stable
  // sort keeps the checker's order for entries at the same position.
  std::stable_sort(diagnostics->begin() + static_cast<std::ptrdiff_t>(before), diagnostics->end(),
                   [](const AppDiagnostic& a, const AppDiagnostic& b) {
                     return a.pos.line != b.pos.line ? a.pos.line < b.pos.line
                                                     : a.pos.column < b.pos.column;
                   });
  return diagnostics->size() == before;
}

bool app_model_load(const std::string& path, AppModel* model,
                    std::vector<AppDiagnostic>* diagnostics) {
  // Binary mode hands the text to the parser byte for byte, with no line-ending translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    diagnostics->push_back({path, {0, 0}, "cannot read the file"});
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return app_model_parse(text.str(), path, model, diagnostics);
}
