// zq mqtt: reading and checking the task's TOML configuration.
#include "bridges/mqtt/mqtt_config.h"

#include <toml++/toml.h>

#include <filesystem>

#include "kernel/zqkernel.h"

namespace {

// Reads a task's TOML configuration into an MqttConfig: mqtt_config_load reads the file, and
// mqtt_config_parse resets the record, parses the TOML and lets Parser walk the [mqtt],
// [[publish]], [[forward]] and [[mirror]] tables. Parser reports each mistake through error() with
// the node's position and keeps going, so one run lists every problem; success means no new error
// was added. A field is assigned only when its getter yields a value, so absent keys keep the
// defaults from mqtt_config.h. mqtt_pattern_match is the `*`/`?` matcher for the tag and mailbox
// patterns collected here.
constexpr int64_t U16_MAX = 0xFFFF;
constexpr int64_t KEEPALIVE_S_MAX = 65535;
constexpr int64_t RETRY_S_MAX = 3600;
constexpr int64_t INTERVAL_MS_MAX = 3600000;
constexpr int64_t QOS_MAX = 2;
constexpr size_t TASK_NAME_MAX = ZQ_TASK_NAME_SIZE - 1;
constexpr size_t DESCRIPTION_MAX = ZQ_TASK_DESC_SIZE - 1;
constexpr size_t TAG_NAME_MAX = 48;
constexpr size_t HOST_MAX = 255;
constexpr size_t TOPIC_PART_MAX = 1024;
constexpr size_t CREDENTIAL_MAX = 1024;
constexpr int64_t RESEND_MS_MIN = 100;
constexpr int64_t RESEND_MS_MAX = 600000;

// Writes checked values into *c_ through the TomlChecker getters; each parse_ method handles one
// table kind, and run calls them in a fixed order: [mqtt] first, then each array of tables.
class Parser : public TomlChecker {
 public:
  Parser(const std::string& file, MqttConfig* config, std::vector<std::string>* errors)
      : TomlChecker(file, errors), c_(config) {}

  void run(const toml::table& root) {
    check_keys(root, {"mqtt", "publish", "forward", "mirror"}, "the file");
    const toml::table* top = root.get_as<toml::table>("mqtt");
    if (!top) {
      error(TomlPos{1, 1}, "missing [mqtt] section (host, port, writable, ...)");
    } else {
      parse_top(*top);
    }
    for (const toml::table* p : tables(root, "publish", "publish")) parse_group(*p);
    for (const toml::table* f : tables(root, "forward", "forward")) parse_forward(*f);
    for (const toml::table* m : tables(root, "mirror", "mirror")) parse_mirror(*m);
    // A station that forwards, mirrors or accepts mailboxes may run with no [[publish]] at all;
    // otherwise at least one group is required.
    bool stations = !c_->forward.empty() || !c_->mirror.empty() || !c_->accept.empty();
    // The error is skipped when a 'publish' key exists at all, even if it produced no group, so it
    // is not stacked on whatever that key already raised.
    if (c_->publish.empty() && !root.get("publish") && !stations)
      error(TomlPos{1, 1}, "no [[publish]]: name the tags to publish (tags = [\"*\"] for all)");
  }

 private:
  void parse_top(const toml::table& t) {
    check_keys(t,
               {"task", "description", "app", "host", "port", "client_id", "prefix", "protocol",
                "keepalive_s", "qos", "retry_min_s", "retry_max_s", "username", "password_file",
                "password_env", "writable", "tls", "accept", "resend_ms"},
               "[mqtt]");
    if (auto s = get_string(t, "task", TASK_NAME_MAX)) {
      // The empty name is still stored; the recorded error is what makes mqtt_config_parse fail.
      if (s->empty()) error(pos(*t.get("task")), "'task' must not be empty");
      c_->task = *s;
    }
    if (auto s = get_string(t, "description", DESCRIPTION_MAX)) c_->description = *s;
    // provider_app_dir resolves the given path against the configuration file's location.
    if (auto s = get_string(t, "app", SIZE_MAX)) c_->app_dir = provider_app_dir(*s, file_);
    if (auto s = get_string(t, "host", HOST_MAX)) {
      if (s->empty()) error(pos(*t.get("host")), "'host' must not be empty");
      c_->host = *s;
    }
    if (auto v = get_int(t, "port", 1, U16_MAX)) c_->port = static_cast<uint16_t>(*v);
    if (auto s = get_string(t, "client_id", TOPIC_PART_MAX)) c_->client_id = *s;
    if (auto s = get_string(t, "prefix", TOPIC_PART_MAX)) parse_prefix(*t.get("prefix"), *s);
    if (auto s = get_string(t, "protocol", TOPIC_PART_MAX)) {
      // The accepted spellings map to MQTT_PROTOCOL_311 (level 4) and MQTT_PROTOCOL_5.
      if (*s == "3.1.1") {
        c_->protocol = MQTT_PROTOCOL_311;
      } else if (*s == "5") {
        c_->protocol = MQTT_PROTOCOL_5;
      } else {
        error(pos(*t.get("protocol")), "'protocol' must be \"3.1.1\" or \"5\", not \"" + *s + "\"");
      }
    }
    if (auto v = get_int(t, "keepalive_s", 5, KEEPALIVE_S_MAX))
      c_->keepalive_s = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "qos", 0, QOS_MAX)) c_->qos = static_cast<int>(*v);
    if (auto v = get_int(t, "retry_min_s", 1, RETRY_S_MAX))
      c_->retry_min_s = static_cast<uint32_t>(*v);
    if (auto v = get_int(t, "retry_max_s", 1, RETRY_S_MAX))
      c_->retry_max_s = static_cast<uint32_t>(*v);
    // Checked after both keys are read, so a lone key is compared with the other's default:
    // retry_min_s = 60 with no retry_max_s fails against the default 30.
    if (c_->retry_max_s < c_->retry_min_s)
      error(pos(t), "retry_max_s (" + std::to_string(c_->retry_max_s) + ") is below retry_min_s (" +
                        std::to_string(c_->retry_min_s) + ")");
    parse_login(t);
    patterns(t, "writable", &c_->writable);
    patterns(t, "accept", &c_->accept);
    if (auto v = get_int(t, "resend_ms", RESEND_MS_MIN, RESEND_MS_MAX))
      c_->resend_ms = static_cast<uint32_t>(*v);
    if (const toml::node* n = t.get("tls")) {
      if (const toml::table* tls = n->as_table()) {
        parse_tls(*tls);
      } else {
        error(pos(*n), "'tls' must be a table ([mqtt.tls])");
      }
    }
  }

  void parse_prefix(const toml::node& n, const std::string& s) {
    // For example, "plant/line1" is accepted, while "plant/", "plant/+" and "" are refused and the
    // prefix stays empty.
    if (s.empty() || s.back() == '/' || s.find_first_of("+#") != std::string::npos ||
        s.find('\0') != std::string::npos) {
      error(pos(n), "'prefix' must be a topic without '+', '#' or a trailing '/'");
      return;
    }
    c_->prefix = s;
  }

  void parse_login(const toml::table& t) {
    if (auto s = get_string(t, "username", CREDENTIAL_MAX)) c_->username = *s;
    const toml::node* file = t.get("password_file");
    const toml::node* env = t.get("password_env");
    // Both keys are still read below; the error alone makes the whole parse fail.
    if (file && env) error(pos(*env), "give 'password_file' or 'password_env', not both");
    // Checked after username is read, so a password with no username or an empty one is refused.
    if ((file || env) && c_->username.empty()) error(pos(t), "a password needs 'username'");
    if (auto s = get_string(t, "password_file", SIZE_MAX)) {
      std::string path = provider_app_dir(*s, file_);
      // Read errors go into this throwaway list so that only the positioned message below reaches
      // *errors.
      std::vector<std::string> unread;
      std::string text;
      if (!provider_read_file(path, &text, &unread)) {
        error(pos(*file), "password file '" + path + "' cannot be read");
      } else {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        c_->password = text;
        c_->has_password = true;
      }
    }
    if (auto s = get_string(t, "password_env", CREDENTIAL_MAX)) {
      // An unset variable is told apart from an empty one, so an empty password can still be given
      // this way.
      if (getenv(s->c_str()) == nullptr) {
        error(pos(*env), "environment variable '" + *s + "' (the password) is not set");
      } else {
        c_->password = provider_env(s->c_str());
        c_->has_password = true;
      }
    }
  }

  void parse_tls(const toml::table& t) {
    check_keys(t, {"ca_file", "cert_file", "key_file"}, "[mqtt.tls]");
    // tls is set as soon as the table exists, even when its entries then fail the checks.
    c_->tls = true;
    auto path = [&](std::string_view key, std::string* out) {
      if (auto s = get_string(t, key, SIZE_MAX)) {
        *out = provider_app_dir(*s, file_);
        std::error_code ec;
        // The error_code overload keeps a bad path from throwing; it then reads as "no file".
        if (!std::filesystem::is_regular_file(*out, ec))
          error(pos(*t.get(key)), "'" + std::string(key) + "': no file '" + *out + "'");
      }
    };
    path("ca_file", &c_->ca_file);
    path("cert_file", &c_->cert_file);
    path("key_file", &c_->key_file);
    if (c_->ca_file.empty()) error(pos(t), "[mqtt.tls] needs 'ca_file', the broker's CA");
    // A client certificate and its key must come together; one without the other is refused.
    if (c_->cert_file.empty() != c_->key_file.empty())
      error(pos(t), "[mqtt.tls]: a client certificate needs both 'cert_file' and 'key_file'");
  }

  void parse_group(const toml::table& t) {
    check_keys(t, {"tags", "deadband", "min_interval_ms", "status"}, "[[publish]]");
    MqttPublishGroup g;
    patterns(t, "tags", &g.tags);
    // A missing 'tags' and an empty list get separate messages; patterns() has already reported a
    // value that is not a list.
    if (!t.get("tags")) {
      error(pos(t), "[[publish]] needs 'tags'");
    } else if (const toml::array* a = t.get("tags")->as_array(); a && a->empty()) {
      error(pos(*a), "'tags' is empty: name at least one tag or pattern");
    }
    if (auto v = get_number(t, "deadband")) {
      // A negative deadband is stored anyway; the error makes the parse fail.
      if (*v < 0) error(pos(*t.get("deadband")), "'deadband' must not be negative");
      g.deadband = *v;
    }
    if (auto v = get_int(t, "min_interval_ms", 0, INTERVAL_MS_MAX))
      g.min_interval_ms = static_cast<uint32_t>(*v);
    if (auto s = get_string(t, "status", TAG_NAME_MAX)) g.status = {*s, pos(*t.get("status"))};
    c_->publish.push_back(std::move(g));
  }

  // A station's prefix: a topic without wildcards or a trailing '/'.
  std::string station_prefix(const toml::table& t, std::string_view key, const char* table) {
    const toml::node* n = t.get(key);
    // The missing key is reported with the table's name; on any problem an empty string is
    // returned and the error carries the failure.
    if (!n) {
      error(pos(t),
            std::string(table) + " needs '" + std::string(key) + "', the other station's prefix");
      return "";
    }
    auto s = get_string(t, key, TOPIC_PART_MAX);
    if (!s) return "";
    // Same rule as the [mqtt] prefix: no wildcards, no NUL, no trailing '/', not empty.
    if (s->empty() || s->back() == '/' || s->find_first_of("+#") != std::string::npos ||
        s->find('\0') != std::string::npos) {
      error(pos(*n),
            "'" + std::string(key) + "' must be a topic without '+', '#' or a trailing '/'");
      return "";
    }
    return *s;
  }

  void parse_forward(const toml::table& t) {
    check_keys(t, {"mailbox", "to", "remote_mailbox"}, "[[forward]]");
    MqttForward f;
    if (auto s = get_string(t, "mailbox", TAG_NAME_MAX)) f.mailbox = {*s, pos(*t.get("mailbox"))};
    if (f.mailbox.text.empty()) error(pos(t), "[[forward]] needs 'mailbox', a local mailbox");
    f.to = station_prefix(t, "to", "[[forward]]");
    // remote_mailbox defaults to the local mailbox's name and is overridden when the key is given.
    f.remote_mailbox = f.mailbox.text;
    if (auto s = get_string(t, "remote_mailbox", TAG_NAME_MAX)) f.remote_mailbox = *s;
    // '/' is refused as well as the wildcards, so the name stays a single topic level.
    if (f.remote_mailbox.empty() || f.remote_mailbox.find_first_of("+#/") != std::string::npos)
      error(pos(t), "'remote_mailbox' must be a mailbox name");
    // Each forward is compared with the ones before it, so three entries naming one mailbox give
    // two errors.
    for (const MqttForward& other : c_->forward) {
      if (other.mailbox.text == f.mailbox.text)
        error(pos(t), "mailbox '" + f.mailbox.text + "' is forwarded twice");
    }
    c_->forward.push_back(std::move(f));
  }

  void parse_mirror(const toml::table& t) {
    check_keys(t, {"from", "tags", "offline"}, "[[mirror]]");
    MqttMirror m;
    // The table's own position is kept for later messages about this mirror.
    m.at = pos(t);
    m.from = station_prefix(t, "from", "[[mirror]]");
    patterns(t, "tags", &m.tags);
    if (m.tags.empty()) error(pos(t), "[[mirror]] needs 'tags', the names to mirror");
    // offline stays 0 when the key is absent.
    if (auto v = get_number(t, "offline")) m.offline = *v;
    c_->mirror.push_back(std::move(m));
  }

  // A list of tag names or patterns.
  void patterns(const toml::table& t, std::string_view key, std::vector<MqttPattern>* out) {
    const toml::node* n = t.get(key);
    // An absent key leaves *out untouched, which for 'writable' means nothing can be written.
    if (!n) return;
    const toml::array* a = n->as_array();
    if (!a) {
      error(pos(*n), "'" + std::string(key) + "' must be a list of tag names or patterns");
      return;
    }
    for (const toml::node& e : *a) {
      const toml::value<std::string>* s = e.as_string();
      // A bad element is reported and skipped while the rest are still collected, so one mistake
      // does not hide the others.
      if (!s || s->get().empty() || s->get().size() > TAG_NAME_MAX) {
        error(pos(e), "'" + std::string(key) + "' holds tag names or patterns of 1.." +
                          std::to_string(TAG_NAME_MAX) + " characters");
        continue;
      }
      out->push_back({s->get(), pos(e)});
    }
  }

  MqttConfig* c_;
};

}  // namespace

bool mqtt_pattern_match(std::string_view pattern, std::string_view name) {
  // star remembers the last '*' seen and resume the name position it currently absorbs; on a
  // mismatch the star takes one more character and matching restarts after it.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool mqtt_config_parse(std::string_view text, const std::string& file, MqttConfig* config,
                       std::vector<std::string>* errors) {
  *config = MqttConfig{};
  config->file = file;
  toml::table root;
  if (!provider_toml_parse(text, file, &root, errors)) return false;
  // Only errors added by this run count, so messages the caller already collected do not make it
  // fail.
  size_t before = errors->size();
  Parser(file, config, errors).run(root);
  return errors->size() == before;
}

bool mqtt_config_load(const std::string& path, MqttConfig* config,
                      std::vector<std::string>* errors) {
  std::string text;
  if (!provider_read_file(path, &text, errors)) return false;
  return mqtt_config_parse(text, path, config, errors);
}
