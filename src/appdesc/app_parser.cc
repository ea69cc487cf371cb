// The description's application, database, tags and tasks sections; see app_parser.h.
#include "appdesc/app_parser.h"

namespace app_parser {

const toml::table* Parser::section(const toml::table& root, std::string_view key, bool required) {
  const toml::node* n = root.get(key);
  // A missing required section is reported at 1:1; a missing optional one gives nullptr with no
  // diagnostic.
  if (!n) {
    if (required) error({1, 1}, "missing section [" + std::string(key) + "]");
    return nullptr;
  }
  const auto* t = n->as_table();
  // A key that is present but not a table is reported and also gives nullptr, since as_table
  // returns nullptr for it.
  if (!t) error(pos_of(*n, {1, 1}), "'" + std::string(key) + "' must be a table");
  return t;
}

// An array of tables ([[key]] or key = [{...}, ...]), each with its position.
std::vector<std::pair<const toml::table*, AppPos>> Parser::table_array(const toml::table& t,
                                                                       std::string_view key,
                                                                       AppPos at) {
  std::vector<std::pair<const toml::table*, AppPos>> out;
  const toml::node* n = t.get(key);
  // An absent key gives an empty list without a diagnostic, so a description with no [[task]]
  // entries is accepted here.
  if (!n) return out;
  const auto* arr = n->as_array();
  if (!arr) {
    error(pos_of(*n, at),
          "'" + std::string(key) + "' must be an array of tables ([[" + std::string(key) + "]])");
    return out;
  }
  for (const toml::node& e : *arr) {
    const auto* et = e.as_table();
    // Each entry's position falls back to the array's position, then to at.
    AppPos p = pos_of(e, pos_of(*n, at));
    if (!et) {
      // A non-table entry is reported and skipped; the remaining entries are still returned.
      error(p, "each entry of '" + std::string(key) + "' must be a table");
      continue;
    }
    out.push_back({et, p});
  }
  return out;
}

// assign_refs runs after every tag is parsed, since each tag's index depends on all earlier tags
// of its type, and before the task and quantrel sections, which refer to tags.
void Parser::run(const toml::table& root) {
  check_keys(root, {"application", "database", "tags", "task", "quantrel", "simulator"},
             "the description");
  parse_application(root);
  parse_database(root);
  parse_tags(root);
  assign_refs();
  parse_tasks(root);
  parse_quantrel(root);
}

void Parser::parse_application(const toml::table& root) {
  const toml::table* t = section(root, "application", true);
  if (!t) return;
  AppPos at = pos_of(*t, {1, 1});
  check_keys(*t, {"name", "domain", "user"}, "[application]");
  // Each word must be present, fit its field as get_string checks, be non-empty and hold only
  // letters, digits, '_' and '-'; on any failure the model's field stays empty.
  auto word = [&](std::string_view key, size_t size, const char* what, std::string* out) {
    auto v = get_string(*t, key, at, true, size, what);
    if (!v) return;
    if (v->empty()) {
      error(pos_of(*t->get(key), at), "'" + std::string(key) + "' must not be empty");
      return;
    }
    for (char c : *v) {
      // The cast to unsigned char keeps bytes above 127 valid input for std::isalnum.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
        error(pos_of(*t->get(key), at),
              "'" + std::string(key) + "' may hold only letters, digits, '_' and '-'");
        return;
      }
    }
    *out = *v;
  };
  word("name", APP_NAME_SIZE, "ZQNAME", &m_->name);
  word("domain", APP_DOMAIN_SIZE, "ZQDOMAIN", &m_->domain);
  word("user", APP_USER_SIZE, "ZQUSER", &m_->user);
}

void Parser::parse_database(const toml::table& root) {
  // The defaults are set before the optional section is read, so a missing [database] or a missing
  // key keeps them.
  m_->limits.mbx_messages = ZQ_DEFAULT_MBX_MESSAGES;
  m_->limits.mbx_data_bytes = ZQ_DEFAULT_MBX_DATA_BYTES;
  m_->limits.max_message_bytes = ZQ_DEFAULT_MAX_MESSAGE_BYTES;
  const toml::table* t = section(root, "database", false);
  if (!t) return;
  AppPos at = pos_of(*t, {1, 1});
  check_keys(*t, {"mailbox_messages", "mailbox_data_bytes", "max_message_bytes"}, "[database]");
  constexpr int64_t kMaxU32 = 0xFFFFFFFF;
  if (auto v = get_int(*t, "mailbox_messages", at, false, 1, kMaxU32))
    m_->limits.mbx_messages = static_cast<uint32_t>(*v);
  if (auto v = get_int(*t, "mailbox_data_bytes", at, false, 1, kMaxU32))
    m_->limits.mbx_data_bytes = static_cast<uint32_t>(*v);
  // max_message_bytes is bounded by kMaxU16, while the two mailbox limits may go up to 0xFFFFFFFF.
  if (auto v = get_int(*t, "max_message_bytes", at, false, 1, kMaxU16))
    m_->limits.max_message_bytes = static_cast<uint32_t>(*v);
}

void Parser::parse_tags(const toml::table& root) {
  const toml::table* t = section(root, "tags", true);
  if (!t) return;
  // Declaration order is the order in the file, not the table's key order.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, value] : *t) entries.push_back({&key, &value});
  // Sorting by each key's source line, then column, restores file order; that order decides each
  // tag's reference index in assign_refs.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [key, value] : entries) parse_tag(*key, *value);
}

void Parser::parse_tag(const toml::key& key, const toml::node& value) {
  // The key's own position, falling back to the value's position when the key has none.
  AppPos at = pos_of(key.source(), pos_of(value, {1, 1}));
  AppTag tag;
  tag.name = std::string(key.str());
  tag.pos = at;
  std::string err = check_tag_name(tag.name);
  if (!err.empty()) {
    error(at, err);
    return;
  }
  // A tag is either a bare type string (T = "analog") or a table with 'type'; type_node points at
  // whichever holds the type.
  const toml::node* type_node = &value;
  const toml::table* t = value.as_table();
  if (t) {
    check_keys(*t, {"type", "dims", "capacity", "description"}, "tag '" + tag.name + "'");
    type_node = t->get("type");
    if (!type_node) {
      error(pos_of(*t, at), "tag '" + tag.name + "' has no 'type'");
      return;
    }
  }
  const auto* type_text = type_node->as_string();
  if (!type_text) {
    error(pos_of(*type_node, at),
          "tag '" + tag.name + "': give a type name in quotes, or a table with 'type'");
    return;
  }
  bool known = false;
  // A tag type's code is its position in kTagTypeNames.
  for (uint16_t k = 0; k < ZQ_TAG_TYPE_COUNT; ++k) {
    if (type_text->get() == kTagTypeNames[k]) {
      tag.type = k;
      known = true;
    }
  }
  if (!known) {
    error(pos_of(*type_node, at), "unknown tag type '" + type_text->get() +
                                      "' (digital, analog, float, message, long or mailbox)");
    return;
  }
  // A message tag gets APP_DEFAULT_CAPACITY even in the bare-string form (M = "message"); other
  // types keep capacity 0.
  if (tag.type == TAG_MESSAGE) tag.capacity = APP_DEFAULT_CAPACITY;
  if (t) {
    AppPos tp = pos_of(*t, at);
    if (const toml::node* dn = t->get("dims")) {
      const auto* arr = dn->as_array();
      AppPos dp = pos_of(*dn, tp);
      if (!arr || arr->empty() || arr->size() > APP_MAX_DIMS) {
        error(dp, "'dims' must be a list of 1 to " + std::to_string(APP_MAX_DIMS) +
                      " dimensions, as in [4, 10]");
        return;
      }
      // The product is kept in 64 bits and checked once all dimensions are read: [100][100] gives
      // 10000 elements, refused when that passes ZQ_MAX_TAGS_PER_TYPE.
      uint64_t total = 1;
      for (const toml::node& d : *arr) {
        const auto* i = d.as_integer();
        if (!i || i->get() < 1 || i->get() > ZQ_MAX_TAGS_PER_TYPE) {
          error(pos_of(d, dp), "each dimension must be an integer from 1 to " +
                                   std::to_string(ZQ_MAX_TAGS_PER_TYPE));
          return;
        }
        tag.dims.push_back(static_cast<uint16_t>(i->get()));
        total *= static_cast<uint64_t>(i->get());
      }
      if (total > ZQ_MAX_TAGS_PER_TYPE) {
        error(dp, "array '" + tag.name + "' has " + std::to_string(total) + " elements; at most " +
                      std::to_string(ZQ_MAX_TAGS_PER_TYPE) + " are possible");
        return;
      }
      tag.elements = static_cast<uint32_t>(total);
    }
    if (const toml::node* cn = t->get("capacity")) {
      if (tag.type != TAG_MESSAGE) {
        error(pos_of(*cn, tp), "'capacity' is only for message tags");
        return;
      }
      auto v = get_int(*t, "capacity", tp, false, 1, ZQ_MAX_MESSAGE_CAPACITY);
      if (!v) return;
      tag.capacity = static_cast<uint16_t>(*v);
    }
    // Sizes count the NUL, so passing APP_TAG_DESC_MAX + 1 lets a description reach
    // APP_TAG_DESC_MAX characters.
    auto d = get_string(*t, "description", tp, false, APP_TAG_DESC_MAX + 1, "a tag description");
    if (d) tag.description = *d;
  }
  // Only a tag with no error gets here; any early return above leaves it out of both tag_index_
  // and m_->tags.
  tag_index_[tag.name] = m_->tags.size();
  m_->tags.push_back(std::move(tag));
}

void Parser::assign_refs() {
  // Each type counts its own indexes from 1 in declaration order: a scalar analog A, an analog B
  // with dims [3] and a digital D give A index 1, B indexes 2..4 and D index 1.
  uint32_t next[ZQ_TAG_TYPE_COUNT];
  std::fill(std::begin(next), std::end(next), 1u);
  bool reported[ZQ_TAG_TYPE_COUNT] = {};
  for (AppTag& tag : m_->tags) {
    uint32_t first = next[tag.type];
    next[tag.type] += tag.elements;
    // next - 1 is the last index this tag would take; past the limit the tag keeps its default
    // first reference, and since next only grows, every later tag of that type does too, with the
    // error reported once per type.
    if (next[tag.type] - 1 > ZQ_MAX_TAGS_PER_TYPE) {
      if (!reported[tag.type])
        error(tag.pos, std::string("too many ") + kTagTypeNames[tag.type] + " tags: at most " +
                           std::to_string(ZQ_MAX_TAGS_PER_TYPE) + " elements per type");
      reported[tag.type] = true;
      continue;
    }
    tag.first = {tag.type, static_cast<uint16_t>(first)};
  }
}

void Parser::parse_tasks(const toml::table& root) {
  // Collects task names to catch duplicates; an empty name is reported and still counted.
  std::set<std::string> names;
  for (auto [t, at] : table_array(root, "task", {1, 1})) {
    check_keys(*t, {"name", "description", "program", "arguments", "status", "message", "restart"},
               "[[task]]");
    AppTask task;
    auto name = get_string(*t, "name", at, true, APP_TASK_NAME_SIZE, "a task name");
    auto program = get_string(*t, "program", at, true, APP_PROGRAM_SIZE, "the program");
    auto desc = get_string(*t, "description", at, false, APP_TASK_DESC_SIZE, "a task description");
    auto args = get_string(*t, "arguments", at, false, APP_ARGS_SIZE, "the argument string");
    if (name) {
      AppPos np = pos_of(*t->get("name"), at);
      if (name->empty()) error(np, "task name must not be empty");
      if (!names.insert(*name).second) error(np, "duplicate task name '" + *name + "'");
      task.name = *name;
    }
    if (program) {
      AppPos pp = pos_of(*t->get("program"), at);
      std::istringstream words(*program);
      std::string first;
      // The first whitespace-separated word is the program name and the rest are fixed words: "zq
      // sim" gives "zq".
      words >> first;
      if (first.empty()) {
        error(pp, "'program' must name a program, as in \"quantrel\"");
      } else if (first.find('/') != std::string::npos) {
        error(pp, "'program' is a program name found in the program directory, not a path");
      } else if (first == "quantrel" && name && *name != "QUANTREL") {
        error(pp, "the quantrel program attaches as task QUANTREL; name the task QUANTREL");
      }
      // The program text is kept even when a diagnostic was added; any diagnostic makes
      // app_model_parse return false.
      task.program = *program;
      if (first == "quantrel" && !root.get("quantrel"))
        error(pp, "task runs quantrel but the description has no [quantrel] section");
    }
    if (desc) task.description = *desc;
    if (args) task.arguments = *args;
    // role_ref is given the allowed tag types as a bit mask: the status tag takes the types in
    // kAnalog plus TAG_LONG, the message tag only TAG_MESSAGE.
    task.status_tag = role_ref(*t, "status", at, kAnalog | bit(TAG_LONG), "a task's status tag");
    task.message_tag = role_ref(*t, "message", at, bit(TAG_MESSAGE), "a task's message tag");
    // SIZE_MAX places no length limit here; app_restart_parse alone decides which texts are
    // accepted.
    if (auto restart = get_string(*t, "restart", at, false, SIZE_MAX, "the restart policy")) {
      if (!app_restart_parse(*restart, &task.restart))
        error(pos_of(*t->get("restart"), at),
              "'restart' is \"on-failure\", \"always\" or \"never\", not \"" + *restart + "\"");
    }
    // The task is added even when its entries produced diagnostics.
    m_->tasks.push_back(std::move(task));
  }
}

}  // namespace app_parser
