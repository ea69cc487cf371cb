// Snapshot and renderings of the statistics areas.
#include "cli/stat_view.h"

#include <cinttypes>
#include <cstdio>

#include "mci/mci_stats.h"
#include "providers/common/provider_stats.h"
#include "runtime/task_stats.h"

namespace {

// Divisors that turn the nanosecond figures into seconds for Prometheus and milliseconds for the
// table.
constexpr double kNsPerSecond = 1e9;
constexpr double kNsPerMs = 1e6;

// A counter figure with its names in JSON and in Prometheus.
struct Figure {
  // Index into ZqStatRecord::figures.
  int index;
  const char* json;    // key inside its group
  const char* group;   // JSON object it belongs to ("" = top level)
  const char* metric;  // Prometheus name without the prefix
  const char* label;   // extra label "name=\"value\"", "" for none
};

// These tables drive both the JSON and the Prometheus output. A figure added here appears in both.
constexpr Figure kTaskFigures[] = {
    {TASK_STAT_PASSES, "dispatch_passes", "", "dispatch_passes_total", ""},
    {TASK_STAT_UNMATCHED, "unmatched_answers", "", "unmatched_answers_total", ""},
    {TASK_STAT_REFUSED, "refused_requests", "", "refused_requests_total", ""},
};

// Entries of one group must stay next to each other, because figures_json opens one JSON object
// per run of equal groups. Entries that share a metric and differ in label become samples of one
// Prometheus family.
constexpr Figure kSourceFigures[] = {
    {DS_STAT_REQ_QUERY, "query", "requests", "requests_total", "kind=\"query\""},
    {DS_STAT_REQ_READ, "read", "requests", "requests_total", "kind=\"read\""},
    {DS_STAT_REQ_WRITE, "write", "requests", "requests_total", "kind=\"write\""},
    {DS_STAT_ANS_QUERY, "query", "answers", "answers_total", "kind=\"query\""},
    {DS_STAT_ANS_READ, "read", "answers", "answers_total", "kind=\"read\""},
    {DS_STAT_ANS_WRITE, "write", "answers", "answers_total", "kind=\"write\""},
    {DS_STAT_ANS_RECEIVE, "receive", "answers", "answers_total", "kind=\"receive\""},
    {DS_STAT_ERRORS, "errors", "", "error_replies_total", ""},
    {DS_STAT_HELD, "held", "", "held_answers_total", ""},
    {DS_STAT_DROP_DISABLED, "disabled", "dropped", "dropped_answers_total", "reason=\"disabled\""},
    {DS_STAT_DROP_INHIBITED, "inhibited", "dropped", "dropped_answers_total",
     "reason=\"inhibited\""},
    {DS_STAT_DROP_REFUSED, "refused", "dropped", "dropped_answers_total", "reason=\"refused\""},
    {DS_STAT_DROP_UNKNOWN, "unknown", "dropped", "dropped_answers_total", "reason=\"unknown\""},
    {DS_STAT_BYTES_IN, "bytes_in", "", "received_bytes_total", ""},
    {DS_STAT_BYTES_OUT, "bytes_out", "", "sent_bytes_total", ""},
};

constexpr Figure kDeviceFigures[] = {
    {PV_STAT_REQUESTS, "requests", "", "requests_total", ""},
    {PV_STAT_ERRORS, "errors", "", "errors_total", ""},
    {PV_STAT_TIMEOUTS, "timeouts", "", "timeouts_total", ""},
    {PV_STAT_RECONNECTS, "reconnects", "", "reconnects_total", ""},
    {PV_STAT_DEMOTIONS, "demotions", "", "demotions_total", ""},
};

std::string num(uint64_t v) {
  return std::to_string(v);
}

// Nine significant digits in %g form. For example, 1500000 ns / 1e9 prints as "0.0015".
std::string real(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.9g", v);
  return b;
}

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

// A Prometheus label value: backslash, quote and newline escaped.
std::string label_text(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\\' || c == '"') o += '\\';
    if (c == '\n') {
      o += "\\n";
      continue;
    }
    o += c;
  }
  return o;
}

// `first` is the record's start index of a time block, and `offset` is one of the ZQ_STAT_TIME_*
// positions within it.
uint64_t time_fig(const ZqStatRecord& r, int first, int offset) {
  return r.figures[first + offset];
}

// The mean is an integer division, and 0 when count is 0: sum 10 over count 3 gives 3. Buckets are
// listed per bucket, not cumulative as in the Prometheus output.
std::string time_json(const ZqStatRecord& r, int first) {
  uint64_t count = time_fig(r, first, ZQ_STAT_TIME_COUNT);
  uint64_t sum = time_fig(r, first, ZQ_STAT_TIME_SUM);
  std::string o = "{\"count\":" + num(count) + ",\"sum_ns\":" + num(sum) +
                  ",\"last_ns\":" + num(time_fig(r, first, ZQ_STAT_TIME_LAST)) +
                  ",\"mean_ns\":" + num(count ? sum / count : 0) +
                  ",\"max_ns\":" + num(time_fig(r, first, ZQ_STAT_TIME_MAX)) + ",\"buckets\":[";
  for (int b = 0; b < ZQ_STAT_TIME_BUCKETS; ++b) {
    o += (b ? "," : "") + num(time_fig(r, first, ZQ_STAT_TIME_BUCKET0 + b));
  }
  return o + "]}";
}

// The figures as JSON members; consecutive figures of a group form an object.
std::string figures_json(const ZqStatRecord& r, const Figure* figs, size_t n) {
  std::string o;
  size_t i = 0;
  while (i < n) {
    if (!o.empty()) o += ",";
    // Copying the group into a std::string makes the comparison below compare text rather than
    // pointers.
    const std::string group = figs[i].group;
    if (group.empty()) {
      o += json_text(figs[i].json) + ":" + num(r.figures[figs[i].index]);
      ++i;
      continue;
    }
    o += json_text(group) + ":{";
    for (size_t first = i; i < n && group == figs[i].group; ++i) {
      o += (i == first ? "" : ",") + json_text(figs[i].json) + ":" + num(r.figures[figs[i].index]);
    }
    o += "}";
  }
  return o;
}

// Takes N from the array type, so callers pass the table alone.
template <size_t N>
std::string figures_json(const ZqStatRecord& r, const Figure (&figs)[N]) {
  return figures_json(r, figs, N);
}

std::string source_json(const ZqStatRecord& r) {
  return "{\"name\":" + json_text(r.name) + "," + figures_json(r, kSourceFigures) +
         ",\"last_error\":" + num(r.figures[DS_STAT_LAST_ERROR]) +
         ",\"answer_time\":" + time_json(r, DS_STAT_TIME) + "}";
}

// Error codes are stored as pairs from PV_STAT_CODE0: the code, then its count. Only pairs with a
// non-zero count are listed, keyed by the code as text because JSON keys are strings. Codes
// counted beyond the pairs appear under "other".
std::string device_json(const ZqStatRecord& r) {
  std::string codes;
  for (int i = 0; i < PROVIDER_STAT_CODES; ++i) {
    uint64_t n = r.figures[PV_STAT_CODE0 + 2 * i + 1];
    if (n == 0) continue;
    codes += (codes.empty() ? "" : ",") + json_text(num(r.figures[PV_STAT_CODE0 + 2 * i])) + ":" +
             num(n);
  }
  if (r.figures[PV_STAT_OTHER_CODES]) {
    codes += (codes.empty() ? "" : ",") + std::string("\"other\":") +
             num(r.figures[PV_STAT_OTHER_CODES]);
  }
  return "{\"name\":" + json_text(r.name) + "," + figures_json(r, kDeviceFigures) +
         ",\"errors_by_code\":{" + codes + "},\"response_time\":" + time_json(r, PV_STAT_TIME) +
         "}";
}

// Task figures and handler_ns are added only when the task has a TASK_STAT_KIND record; otherwise
// those keys are absent. Records of other kinds are skipped.
std::string task_json(const StatTask& t) {
  std::string o = "{\"name\":" + json_text(t.name) + ",\"id\":" + num(t.id) +
                  ",\"attached\":" + (t.attached ? "true" : "false") +
                  ",\"alive\":" + (t.alive ? "true" : "false") + ",\"wakes\":" + num(t.wakes);
  std::string sources, devices;
  for (const ZqStatRecord& r : t.records) {
    if (r.kind == TASK_STAT_KIND) {
      o += "," + figures_json(r, kTaskFigures) +
           ",\"handler_ns\":" + num(r.figures[TASK_STAT_HANDLER_NS]);
    } else if (r.kind == MCI_STAT_KIND_DATA_SOURCE) {
      sources += (sources.empty() ? "" : ",") + source_json(r);
    } else if (r.kind == PROVIDER_STAT_KIND_DEVICE) {
      devices += (devices.empty() ? "" : ",") + device_json(r);
    }
  }
  return o + ",\"data_sources\":[" + sources + "],\"devices\":[" + devices + "]}";
}

// ---- Prometheus ----------------------------------------------------------------------

// Collects samples per metric family, so each family's HELP and TYPE come once.
struct Family {
  std::string name, help, type, samples;
};

// Families are kept in the order first seen and found by a linear search. A family's help and type
// come from its first sample, and later calls' help text is ignored.
class Metrics {
 public:
  Family& family(const std::string& name, const char* type, const char* help) {
    for (Family& f : families_) {
      if (f.name == name) return f;
    }
    families_.push_back({name, help, type, ""});
    return families_.back();
  }
  // The suffix goes on the sample name but not on the family name. This keeps a histogram's
  // _bucket, _sum and _count lines under one family. The braces are written even when the labels
  // are empty.
  void sample(const std::string& name, const char* type, const char* help,
              const std::string& labels, const std::string& value, const std::string& suffix = "") {
    family(name, type, help).samples += name + suffix + "{" + labels + "} " + value + "\n";
  }
  std::string text() const {
    std::string o;
    for (const Family& f : families_) {
      o += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n" +
           f.samples;
    }
    return o;
  }

 private:
  std::vector<Family> families_;
};

// Bucket counts are summed as they go, since Prometheus buckets are cumulative. The bound of
// bucket b is ZQ_STAT_TIME_BASE_NS shifted left by b nanoseconds, expressed in seconds, and the
// last bucket is "+Inf". The last and longest times become separate gauge families named base_last
// and base_max.
void time_metrics(Metrics* m, const std::string& base, const char* help, const std::string& labels,
                  const ZqStatRecord& r, int first) {
  uint64_t cumulative = 0;
  for (int b = 0; b < ZQ_STAT_TIME_BUCKETS; ++b) {
    cumulative += time_fig(r, first, ZQ_STAT_TIME_BUCKET0 + b);
    std::string le = b == ZQ_STAT_TIME_BUCKETS - 1
                         ? "+Inf"
                         : real(double(ZQ_STAT_TIME_BASE_NS << b) / kNsPerSecond);
    m->sample(base, "histogram", help, labels + ",le=\"" + le + "\"", num(cumulative), "_bucket");
  }
  m->sample(base, "histogram", help, labels,
            real(double(time_fig(r, first, ZQ_STAT_TIME_SUM)) / kNsPerSecond), "_sum");
  m->sample(base, "histogram", help, labels, num(time_fig(r, first, ZQ_STAT_TIME_COUNT)), "_count");
  m->sample(base + "_last", "gauge", "Last of these times in seconds.", labels,
            real(double(time_fig(r, first, ZQ_STAT_TIME_LAST)) / kNsPerSecond));
  m->sample(base + "_max", "gauge", "Longest of these times in seconds.", labels,
            real(double(time_fig(r, first, ZQ_STAT_TIME_MAX)) / kNsPerSecond));
}

// A figure's own label is appended after the common labels. All figures of one table share the
// same help text.
template <size_t N>
void counter_metrics(Metrics* m, const std::string& prefix, const std::string& labels,
                     const ZqStatRecord& r, const Figure (&figs)[N], const char* help) {
  for (const Figure& f : figs) {
    std::string l = *f.label ? labels + "," + f.label : labels;
    m->sample(prefix + f.metric, "counter", help, l, num(r.figures[f.index]));
  }
}

}  // namespace

// Buffers are sized to the kernel's maxima and then cut to the counts returned. On an error, false
// is returned and `out` keeps the tasks read so far.
bool stat_snapshot(ZqDb* db, const std::string& application, StatSnapshot* out,
                   std::string* error) {
  out->application = application;
  out->tasks.clear();
  std::vector<ZqTaskState> states(ZQ_MAX_TASKS);
  int n = 0;
  if (zq_task_list(db, states.data(), ZQ_MAX_TASKS, &n) != 0) {
    *error = std::string("cannot list the tasks: ") + zq_strerror(zq_errno(-1));
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const ZqTaskState& s = states[i];
    StatTask t;
    t.name = s.name;
    t.id = s.id;
    t.attached = s.attached;
    t.alive = s.alive;
    t.wakes = s.wakes;
    t.records.resize(ZQ_STAT_RECORDS);
    int count = 0;
    if (zq_stat_list(db, s.id, t.records.data(), ZQ_STAT_RECORDS, &count) != 0) {
      *error = "cannot read the statistics of " + t.name + ": " + zq_strerror(zq_errno(-1));
      return false;
    }
    // Shrinks the buffer from ZQ_STAT_RECORDS to the records actually listed.
    t.records.resize(size_t(count));
    out->tasks.push_back(std::move(t));
  }
  return true;
}

// json_text escapes every control character, so the document has no line break except the final
// one. Each --watch --json refresh is therefore one line.
std::string stat_json(const StatSnapshot& s) {
  std::string o = "{\"application\":" + json_text(s.application) + ",\"tasks\":[";
  for (size_t i = 0; i < s.tasks.size(); ++i) o += (i ? "," : "") + task_json(s.tasks[i]);
  return o + "]}\n";
}

// quantrel_task_up is 1 only when the task is both attached and alive. Task figures and device
// samples carry the task label. Data-source samples carry only the data_source label.
std::string stat_prometheus(const StatSnapshot& s) {
  Metrics m;
  for (const StatTask& t : s.tasks) {
    const std::string task = "task=\"" + label_text(t.name) + "\"";
    m.sample("quantrel_task_up", "gauge", "1 while the task's process runs attached.", task,
             t.attached && t.alive ? "1" : "0");
    for (const ZqStatRecord& r : t.records) {
      if (r.kind == TASK_STAT_KIND) {
        counter_metrics(&m, "quantrel_", task, r, kTaskFigures, "Task figure, see diagnostics.md.");
        m.sample("quantrel_handler_seconds_total", "counter",
                 "Time spent in trigger handlers in seconds.", task,
                 real(double(r.figures[TASK_STAT_HANDLER_NS]) / kNsPerSecond));
      } else if (r.kind == MCI_STAT_KIND_DATA_SOURCE) {
        const std::string ds = "data_source=\"" + label_text(r.name) + "\"";
        counter_metrics(&m, "quantrel_", ds, r, kSourceFigures,
                        "Data-source figure, see diagnostics.md.");
        m.sample("quantrel_last_error_code", "gauge", "Code of the last error reply.", ds,
                 num(r.figures[DS_STAT_LAST_ERROR]));
        time_metrics(&m, "quantrel_answer_time_seconds", "Time from request to answer.", ds, r,
                     DS_STAT_TIME);
      } else if (r.kind == PROVIDER_STAT_KIND_DEVICE) {
        const std::string dev = task + ",device=\"" + label_text(r.name) + "\"";
        counter_metrics(&m, "zq_provider_", dev, r, kDeviceFigures,
                        "Provider device figure, see diagnostics.md.");
        // The same (code, count) pairs as in device_json. Only codes with a non-zero count become
        // samples.
        for (int i = 0; i < PROVIDER_STAT_CODES; ++i) {
          uint64_t n = r.figures[PV_STAT_CODE0 + 2 * i + 1];
          if (n == 0) continue;
          m.sample("zq_provider_errors_by_code_total", "counter", "Errors by their code.",
                   dev + ",code=\"" + num(r.figures[PV_STAT_CODE0 + 2 * i]) + "\"", num(n));
        }
        time_metrics(&m, "zq_provider_response_time_seconds", "Device response time.", dev, r,
                     PV_STAT_TIME);
      }
    }
  }
  return m.text();
}

// Each line is formatted in a 512-byte buffer that cuts longer lines. The column header is printed
// once per task, before its first record that is not the task's own, whatever that record's kind.
// The mean here is a floating-point division, unlike the integer mean in the JSON.
std::string stat_table(const StatSnapshot& s) {
  char line[512];
  std::string o = "application " + s.application + "\n";
  for (const StatTask& t : s.tasks) {
    snprintf(line, sizeof line, "\ntask %-20s id %-3d %s  wakes %" PRIu32 "\n", t.name.c_str(),
             t.id, t.attached && t.alive ? "running" : "stopped", t.wakes);
    o += line;
    bool header = false;
    for (const ZqStatRecord& r : t.records) {
      const uint64_t* f = r.figures;
      if (r.kind == TASK_STAT_KIND) {
        snprintf(line, sizeof line,
                 "  passes %" PRIu64 "  in handlers %.3f s  unmatched %" PRIu64 "  refused %" PRIu64
                 "\n",
                 f[TASK_STAT_PASSES], double(f[TASK_STAT_HANDLER_NS]) / kNsPerSecond,
                 f[TASK_STAT_UNMATCHED], f[TASK_STAT_REFUSED]);
        o += line;
        continue;
      }
      if (!header) {
        snprintf(line, sizeof line, "  %-16s %18s %24s %12s %5s %16s %17s %s\n", "data source",
                 "requests q/r/w", "answers q/r/w/rcv", "errors(last)", "held", "dropped d/i/r/u",
                 "bytes in/out", "ms last/mean/max");
        o += line;
        header = true;
      }
      if (r.kind == MCI_STAT_KIND_DATA_SOURCE) {
        const int tm = DS_STAT_TIME;
        uint64_t count = f[tm + ZQ_STAT_TIME_COUNT];
        const std::string requests = num(f[DS_STAT_REQ_QUERY]) + "/" + num(f[DS_STAT_REQ_READ]) +
                                     "/" + num(f[DS_STAT_REQ_WRITE]);
        const std::string answers = num(f[DS_STAT_ANS_QUERY]) + "/" + num(f[DS_STAT_ANS_READ]) +
                                    "/" + num(f[DS_STAT_ANS_WRITE]) + "/" +
                                    num(f[DS_STAT_ANS_RECEIVE]);
        const std::string errors = num(f[DS_STAT_ERRORS]) + "(" + num(f[DS_STAT_LAST_ERROR]) + ")";
        const std::string dropped =
            num(f[DS_STAT_DROP_DISABLED]) + "/" + num(f[DS_STAT_DROP_INHIBITED]) + "/" +
            num(f[DS_STAT_DROP_REFUSED]) + "/" + num(f[DS_STAT_DROP_UNKNOWN]);
        const std::string bytes = num(f[DS_STAT_BYTES_IN]) + "/" + num(f[DS_STAT_BYTES_OUT]);
        snprintf(line, sizeof line,
                 "  %-16s %18s %24s %12s %5" PRIu64 " %16s %17s %.3f/%.3f/%.3f\n", r.name,
                 requests.c_str(), answers.c_str(), errors.c_str(), f[DS_STAT_HELD],
                 dropped.c_str(), bytes.c_str(), double(f[tm + ZQ_STAT_TIME_LAST]) / kNsPerMs,
                 count ? double(f[tm + ZQ_STAT_TIME_SUM]) / double(count) / kNsPerMs : 0.0,
                 double(f[tm + ZQ_STAT_TIME_MAX]) / kNsPerMs);
      } else if (r.kind == PROVIDER_STAT_KIND_DEVICE) {
        const int tm = PV_STAT_TIME;
        uint64_t count = f[tm + ZQ_STAT_TIME_COUNT];
        snprintf(line, sizeof line,
                 "  %-16s device: requests %" PRIu64 " errors %" PRIu64 " timeouts %" PRIu64
                 " reconnects %" PRIu64 " demotions %" PRIu64 "  time ms %.3f/%.3f/%.3f\n",
                 r.name, f[PV_STAT_REQUESTS], f[PV_STAT_ERRORS], f[PV_STAT_TIMEOUTS],
                 f[PV_STAT_RECONNECTS], f[PV_STAT_DEMOTIONS],
                 double(f[tm + ZQ_STAT_TIME_LAST]) / kNsPerMs,
                 count ? double(f[tm + ZQ_STAT_TIME_SUM]) / double(count) / kNsPerMs : 0.0,
                 double(f[tm + ZQ_STAT_TIME_MAX]) / kNsPerMs);
      } else {
        // Records of other kinds add no line.
        continue;
      }
      o += line;
    }
  }
  return o;
}
