// The description's quantrel section: providers, data sources, conversions; see app_parser.h.
#include "appdesc/app_parser.h"

namespace app_parser {

void Parser::parse_quantrel(const toml::table& root) {
  // The section is optional, but once present it needs a mailbox tag and at least one data source
  // counted across all providers.
  const toml::table* t = section(root, "quantrel", false);
  if (!t) return;
  // {1, 1} is used when the table carries no source position.
  AppPos at = pos_of(*t, {1, 1});
  check_keys(*t, {"mailbox", "provider"}, "[quantrel]");
  // Set before the contents are checked, so a faulty section still counts as present.
  m_->quantrel.present = true;
  if (auto r = role_tag(*t, "mailbox", at, kMailbox, true, "QUANTREL's own mailbox"))
    m_->quantrel.mailbox = r->ref;
  auto providers = table_array(*t, "provider", at);
  // Each provider table is parsed with its own position, and providers are appended in file order.
  for (auto [pt, pp] : providers) parse_provider(*pt, pp);
  size_t sources = 0;
  for (const AppProvider& p : m_->quantrel.providers) sources += p.sources.size();
  if (sources == 0)
    error(at, "[quantrel] needs at least one data source ([[quantrel.provider.source]])");
}

void Parser::parse_provider(const toml::table& t, AppPos at) {
  check_keys(t, {"mailbox", "max_messages", "source"}, "[[quantrel.provider]]");
  AppProvider p;
  // The provider is appended even when its mailbox fails to resolve; the diagnostic records the
  // failure.
  if (auto r = role_tag(t, "mailbox", at, kMailbox, true, "a provider's mailbox")) {
    p.mailbox = r->ref;
    p.mailbox_name = r->canonical;
  }
  // An absent max_messages keeps the value AppProvider was constructed with.
  if (auto v = get_int(t, "max_messages", at, false, 0, kMaxU16))
    p.max_messages = static_cast<uint16_t>(*v);
  // Sources are parsed into p before p is moved into the model.
  for (auto [st, sp] : table_array(t, "source", at)) parse_source(*st, sp, &p);
  m_->quantrel.providers.push_back(std::move(p));
}

void Parser::parse_source(const toml::table& t, AppPos at, AppProvider* provider) {
  check_keys(t, {"name",         "read_enabled",        "read_trigger",
                 "write_mode",   "block_write_enabled", "block_write_trigger",
                 "unsolicited",  "addressing",          "status",
                 "read_ready",   "write_ready",         "rcv_ready",
                 "read_inhibit", "write_inhibit",       "rcv_inhibit",
                 "read_sync",    "write_sync",          "rcv_sync",
                 "state",        "conversions"},
             "a data source");
  AppDataSource ds;
  // The source is named by a digital or analog tag. Its canonical text, index included, becomes
  // the source name, as in "DS[3]".
  if (auto r = role_tag(t, "name", at, kDigital | kAnalog, true,
                        "the data source's name, the name of its data-source tag")) {
    // role_tag succeeds only when the key exists, so this lookup is non-null.
    AppPos np = pos_of(*t.get("name"), at);
    ds.name = r->canonical;
    ds.tag = r->ref;
    if (ds.name.size() + 1 > APP_DS_NAME_SIZE)
      error(np, "data-source name '" + ds.name + "' is too long for its field");
    // source_names_ belongs to the parser, so a name repeated under another provider is still a
    // duplicate.
    if (!source_names_.insert(ds.name).second) error(np, "duplicate data source '" + ds.name + "'");
  }
  ds.read_enabled = get_flag(t, "read_enabled", at);
  ds.read_trigger = role_ref(t, "read_trigger", at, kDigital, "a read trigger");
  if (auto v = get_int(t, "write_mode", at, false, 0, 2)) ds.write_mode = static_cast<uint16_t>(*v);
  ds.block_write_enabled = get_flag(t, "block_write_enabled", at);
  auto bw = role_tag(t, "block_write_trigger", at, kDigital, false, "a block-write trigger");
  if (bw) ds.block_write_trigger = bw->ref;
  // Only an absent trigger is reported here, since a present but bad one was reported by role_tag.
  // get_flag returns 1 only for a present key, so the node looked up for the position is non-null.
  if (ds.block_write_enabled && !bw && !t.get("block_write_trigger"))
    error(pos_of(*t.get("block_write_enabled"), at),
          "block_write_enabled needs a digital 'block_write_trigger'");
  ds.unsolicited = get_flag(t, "unsolicited", at);
  // "absolute" sets 1, and "relative" or an absent key leaves the constructed value. Any other
  // text or a non-string is reported.
  if (const toml::node* a = t.get("addressing")) {
    const auto* s = a->as_string();
    if (s && s->get() == "absolute") {
      ds.addressing = 1;
    } else if (!s || s->get() != "relative") {
      error(pos_of(*a, at), "'addressing' must be \"absolute\" or \"relative\"");
    }
  }
  ds.status = role_ref(t, "status", at, kAnalog, "a status tag");
  ds.read_ready = role_ref(t, "read_ready", at, kDigital, "a read-complete tag");
  ds.write_ready = role_ref(t, "write_ready", at, kDigital, "a write-complete tag");
  ds.rcv_ready = role_ref(t, "rcv_ready", at, kDigital, "a receive-complete tag");
  ds.read_inhibit = role_ref(t, "read_inhibit", at, kDigital, "an inhibit tag");
  ds.write_inhibit = role_ref(t, "write_inhibit", at, kDigital, "an inhibit tag");
  ds.rcv_inhibit = role_ref(t, "rcv_inhibit", at, kDigital, "an inhibit tag");
  ds.read_sync = role_ref(t, "read_sync", at, kDigital | kAnalog, "a sync tag");
  ds.write_sync = role_ref(t, "write_sync", at, kDigital | kAnalog, "a sync tag");
  ds.rcv_sync = role_ref(t, "rcv_sync", at, kDigital | kAnalog, "a sync tag");
  ds.state = role_ref(t, "state", at, kAnalog, "a data-source state tag");
  // Conversions are attached to ds before the source is appended to its provider.
  for (auto [ct, cp] : table_array(t, "conversions", at)) parse_conversion(*ct, cp, &ds);
  provider->sources.push_back(std::move(ds));
}

void Parser::parse_conversion(const toml::table& t, AppPos at, AppDataSource* ds) {
  check_keys(t, {"tag", "address", "length", "bit", "count", "type"}, "a conversion record");
  AppConversion c;
  // ok gathers failures so every field of a record is reported before the record is dropped. Only
  // a missing or unrecognised type ends the checks early, and a dropped record leaves ds
  // unchanged.
  bool ok = true;
  auto r = role_tag(t, "tag", at, kValueTypes, true, "a converted tag");
  if (!r) ok = false;
  auto address = get_int(t, "address", at, true, 0, kMaxU16);
  if (!address) ok = false;
  auto count = get_int(t, "count", at, false, 1, kMaxU16);
  // A present count that failed marks the record bad; an absent count means 1.
  if (t.get("count") && !count) ok = false;
  c.count = count ? static_cast<uint16_t>(*count) : 1;
  const toml::node* type_node = t.get("type");
  if (!type_node) {
    error(at, "missing 'type' (a data type such as \"DT_WORD\")");
    return;
  }
  AppPos tp = pos_of(*type_node, at);
  const auto* type_text = type_node->as_string();
  // A code of 0 is treated as an unknown name, and a non-string type takes the same path.
  c.data_type = type_text ? app_data_type_code(type_text->get()) : 0;
  if (c.data_type == 0) {
    error(tp, type_text ? "unknown data type '" + type_text->get() + "'"
                        : std::string("'type' must be a data type name such as \"DT_WORD\""));
    return;
  }
  const toml::node* bit_node = t.get("bit");
  const toml::node* length_node = t.get("length");
  // For DT_BIT the record's length field holds the starting bit number.
  if (c.data_type == DT_BIT) {
    if (length_node) {
      error(pos_of(*length_node, at),
            "a DT_BIT record gives its bit number as 'bit', not 'length'");
      ok = false;
    }
    // The upper bound keeps the last bit in range: count 3 allows bits 0 to 65533.
    auto b = get_int(t, "bit", at, false, 0, kMaxU16 - (c.count - 1));
    if (bit_node && !b) ok = false;
    c.length = b ? static_cast<uint16_t>(*b) : 0;
  } else {
    if (bit_node) {
      error(pos_of(*bit_node, at), "'bit' is only for DT_BIT records; use 'length'");
      ok = false;
    }
    auto len = get_int(t, "length", at, length_required(c.data_type), 0, kMaxU16);
    if (length_node && !len) ok = false;
    // get_int has already reported a missing required length; this only marks the record bad.
    if (!length_node && length_required(c.data_type)) ok = false;
    c.length = len ? static_cast<uint16_t>(*len) : default_length(c.data_type);
    // For DT_SIGNED_BITS the length is the sign bit position, so only 0 to 15 is accepted.
    if (len && c.data_type == DT_SIGNED_BITS && *len > 15) {
      error(pos_of(*length_node, at), "DT_SIGNED_BITS takes the sign bit 0 to 15 as its 'length'");
      ok = false;
    }
  }
  // The checks below need a resolved tag and valid fields, so they run only when every earlier
  // check passed.
  if (!ok || !r) return;
  AppPos rp = pos_of(*t.get("tag"), at);
  if ((c.data_type == DT_STRING || c.data_type == DT_RAW) && r->tag->type != TAG_MESSAGE) {
    error(rp, std::string(app_data_type_name(c.data_type)) + " converts only message tags; '" +
                  r->tag->name + "' is " + kTagTypeNames[r->tag->type]);
    return;
  }
  // Counts elements from the named one to the end of the tag. A tag of 10 elements named at linear
  // 7 leaves 3, so count 4 is refused.
  uint32_t remaining = r->tag->elements - r->linear;
  if (c.count > remaining) {
    error(rp, "'" + r->canonical + "' with count " + std::to_string(c.count) +
                  " runs past the end of array '" + r->tag->name + "' (" +
                  std::to_string(remaining) + " element(s) from there)");
    return;
  }
  // A record covers address to address + count - 1, so address 65534 with count 3 would reach
  // 65536. DT_BIT records skip this, since their count was bounded through the bit number instead.
  if (c.data_type != DT_BIT && *address + c.count - 1 > kMaxU16) {
    error(pos_of(*t.get("address"), at), "the record's elements run past address 65535");
    return;
  }
  c.tag_name = r->canonical;
  c.tag = r->ref;
  c.address = static_cast<uint16_t>(*address);
  // Lists the tag's dimensions separated by commas, as "3,4"; a scalar tag leaves it empty.
  for (size_t k = 0; k < r->tag->dims.size(); ++k) {
    if (k) c.dims_text += ",";
    c.dims_text += std::to_string(r->tag->dims[k]);
  }
  // Both sizes include a terminating NUL.
  if (c.tag_name.size() + 1 > APP_CONV_NAME_SIZE || c.dims_text.size() + 1 > APP_CONV_DIMS_SIZE) {
    error(rp, "'" + c.tag_name + "' is too long for the conversion record");
    return;
  }
  ds->conversions.push_back(std::move(c));
}

}  // namespace app_parser
