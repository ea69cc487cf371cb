// The read-only HTTP endpoint of zq run --http: /metrics (Prometheus text
// format), /api/status (JSON) and / (a self-contained page that updates
// itself), all from the statistics areas of the running database. The
// server runs in its own thread and only reads.
#ifndef ZQ_CLI_STAT_HTTP_H_
#define ZQ_CLI_STAT_HTTP_H_

#include <memory>
#include <string>

#include "kernel/zqkernel.h"

constexpr const char* STAT_HTTP_DEFAULT_HOST = "127.0.0.1";

class StatHttpServer;
// Stops the server, joins its thread and frees it.
struct StatHttpStop {
  void operator()(StatHttpServer* server) const;
};
using StatHttpHandle = std::unique_ptr<StatHttpServer, StatHttpStop>;

// "PORT", "HOST:PORT" or "[V6]:PORT" into host and port; false when malformed.
bool stat_http_parse_address(const std::string& text, std::string* host, int* port);

// Binds and starts serving in a thread. Null with *error when it cannot bind.
StatHttpHandle stat_http_start(ZqDb* db, const std::string& application, const std::string& host,
                               int port, std::string* error);

// The page served at /.
const char* stat_http_page(void);

#endif  // ZQ_CLI_STAT_HTTP_H_
