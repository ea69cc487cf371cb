// zq run's HTTP endpoint over cpp-httplib.
#include "cli/stat_http.h"

#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "cli/stat_view.h"

namespace {

constexpr int kMaxPort = 65535;
// The content type of Prometheus's text exposition format 0.0.4.
constexpr const char* kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

// The server and the thread serving it. Owned through StatHttpHandle, whose deleter stops the
// server and joins the thread before freeing it.
class StatHttpServer {
 public:
  httplib::Server server;
  std::thread thread;
};

bool stat_http_parse_address(const std::string& text, std::string* host, int* port) {
  std::string h = STAT_HTTP_DEFAULT_HOST;
  std::string p = text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (h.empty() || p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  int n = atoi(p.c_str());
  if (n < 1 || n > kMaxPort) return false;
  *host = h;
  *port = n;
  return true;
}

StatHttpHandle stat_http_start(ZqDb* db, const std::string& application, const std::string& host,
                               int port, std::string* error) {
  StatHttpHandle s(new StatHttpServer);
  // Each request takes a fresh snapshot from the captured db pointer. A snapshot failure answers
  // 503 with the error text. The db must therefore stay open for as long as the server runs.
  auto snapshot = [db, application](httplib::Response& res, StatSnapshot* snap) {
    std::string e;
    if (stat_snapshot(db, application, snap, &e)) return true;
    res.status = 503;
    res.set_content(e + "\n", "text/plain");
    return false;
  };
  s->server.Get("/metrics", [snapshot](const httplib::Request&, httplib::Response& res) {
    StatSnapshot snap;
    if (snapshot(res, &snap)) res.set_content(stat_prometheus(snap), kPrometheusType);
  });
  s->server.Get("/api/status", [snapshot](const httplib::Request&, httplib::Response& res) {
    StatSnapshot snap;
    if (snapshot(res, &snap)) res.set_content(stat_json(snap), "application/json");
  });
  s->server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(stat_http_page(), "text/html; charset=utf-8");
  });
  // Binding happens in the calling thread, so a failure is reported at once. Returning null
  // destroys `s`; its deleter stops a server that never listened and finds no thread to join.
  if (!s->server.bind_to_port(host.c_str(), port)) {
    *error = "cannot listen on " + host + ":" + std::to_string(port);
    return nullptr;
  }
  StatHttpServer* raw = s.get();
  // The thread gets a raw pointer, not ownership. It stays valid because the deleter joins the
  // thread before deleting the server.
  s->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  return s;
}

// The order matters: stop makes listen_after_bind return, join waits for the thread to finish, and
// only then is the memory freed.
void StatHttpStop::operator()(StatHttpServer* server) const {
  server->server.stop();
  if (server->thread.joinable()) server->thread.join();
  delete server;
}
