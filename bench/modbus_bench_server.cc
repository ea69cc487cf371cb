// A small Modbus server for zq modbus's benchmark (see modbus_bench_server.h).
#include "modbus_bench_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {
constexpr int kBacklog = 8;
constexpr int kRtuUnit = 1;
constexpr int kDataBits = 8;
constexpr int kStopBits = 1;
}  // namespace

BenchModbusServer::BenchModbusServer(int registers) : registers_(registers) {}

// Wakes the serving thread through the pipe before joining, because its select has no timeout and
// would otherwise never return. File descriptors are closed and the libmodbus objects freed only
// after the join, so the thread never touches a freed context or mapping.
BenchModbusServer::~BenchModbusServer() {
  if (thread_.joinable()) {
    char stop = 0;
    if (write(wake_[1], &stop, 1) != 1) {
      // The thread then ends with the process.
    }
    thread_.join();
  }
  // Descriptors still at -1, because start stopped before creating them, are skipped.
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (mapping_) modbus_mapping_free(static_cast<modbus_mapping_t*>(mapping_));
  if (ctx_) modbus_free(static_cast<modbus_t*>(ctx_));
}

// Makes no coils or discrete inputs, and `registers_` holding and input registers, each set to its
// own address: register 7 holds 7. An address of 65536 would wrap to 0 through the uint16_t cast.
bool BenchModbusServer::make_mapping() {
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, registers_, registers_);
  if (!mapping) return false;
  for (int i = 0; i < registers_; ++i) {
    mapping->tab_registers[i] = static_cast<uint16_t>(i);
    mapping->tab_input_registers[i] = static_cast<uint16_t>(i);
  }
  mapping_ = mapping;
  return true;
}

bool BenchModbusServer::start_rtu(const std::string& path, int baud) {
  // The pipe must exist before the thread starts, because serve_rtu selects on its read end.
  if (!make_mapping() || pipe(wake_) != 0) return false;
  modbus_t* ctx = modbus_new_rtu(path.c_str(), baud, 'N', kDataBits, kStopBits);
  ctx_ = ctx;
  // ctx_ was stored before this check, so a context whose connect fails is still freed by the
  // destructor. No thread is started on failure.
  if (!ctx || modbus_set_slave(ctx, kRtuUnit) != 0 || modbus_connect(ctx) != 0) return false;
  thread_ = std::thread([this] { serve_rtu(); });
  return true;
}

void BenchModbusServer::serve_rtu() {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  modbus_mapping_t* mapping = static_cast<modbus_mapping_t*>(mapping_);
  const int fd = modbus_get_socket(ctx);
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    FD_SET(wake_[0], &fds);
    // A select error, such as an interrupted call, just retries. A byte on the pipe ends the loop
    // before any receive.
    if (select(std::max(fd, wake_[0]) + 1, &fds, nullptr, nullptr, nullptr) < 0) continue;
    if (FD_ISSET(wake_[0], &fds)) break;
    // rc > 0 is a complete request. 0 means an ignored request, and nothing is sent.
    int rc = modbus_receive(ctx, query);
    if (rc > 0) {
      modbus_reply(ctx, query, rc, mapping);
      requests_.fetch_add(1, std::memory_order_relaxed);
    } else if (rc < 0) {
      // After a receive error, buffered bytes on the line are discarded so the next frame starts
      // clean.
      modbus_flush(ctx);
    }
  }
  modbus_close(ctx);
}

bool BenchModbusServer::start() {
  if (!make_mapping()) return false;
  // The context only frames and answers requests and never listens itself, hence port 0. serve
  // points it at each client socket in turn.
  ctx_ = modbus_new_tcp("127.0.0.1", 0);
  if (!ctx_ || pipe(wake_) != 0) return false;
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on loopback lets the kernel choose a free port. getsockname writes it back into `a`, so
  // `size` must hold the buffer length first.
  socklen_t size = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, kBacklog) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// One thread multiplexes the listener, the pipe and every client in a single select. The one
// shared context is re-pointed at each ready client before receiving, so each reply goes to the
// connection that asked.
void BenchModbusServer::serve() {
  modbus_t* ctx = static_cast<modbus_t*>(ctx_);
  modbus_mapping_t* mapping = static_cast<modbus_mapping_t*>(mapping_);
  std::vector<int> clients;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listen_fd_, &fds);
    FD_SET(wake_[0], &fds);
    int top = std::max(listen_fd_, wake_[0]);
    for (int fd : clients) {
      FD_SET(fd, &fds);
      top = std::max(top, fd);
    }
    if (select(top + 1, &fds, nullptr, nullptr, nullptr) < 0) continue;
    if (FD_ISSET(wake_[0], &fds)) break;
    if (FD_ISSET(listen_fd_, &fds)) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        int on = 1;
        // Disables Nagle's delay so that small replies leave at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients.push_back(fd);
      }
    }
    // Index loop because a disconnect erases the current element: i advances only when the client
    // is kept.
    for (size_t i = 0; i < clients.size();) {
      int fd = clients[i];
      if (!FD_ISSET(fd, &fds)) {
        ++i;
        continue;
      }
      modbus_set_socket(ctx, fd);
      int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        modbus_reply(ctx, query, rc, mapping);
        requests_.fetch_add(1, std::memory_order_relaxed);
        ++i;
      } else if (rc == -1) {
        close(fd);
        clients.erase(clients.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (int fd : clients) close(fd);
}
