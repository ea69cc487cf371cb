// Debian's mosquitto for the MQTT tests: a free loopback port, and a plain
// broker (anonymous, no persistence, no Nagle delay) started, stopped and started again on
// it, always stopped at the end.
#ifndef ZQ_TESTS_BRIDGES_MQTT_MOSQUITTO_BROKER_H_
#define ZQ_TESTS_BRIDGES_MQTT_MOSQUITTO_BROKER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run_process.h"

namespace mqtt_test {

constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr const char* kPub = "/usr/bin/mosquitto_pub";

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

class Broker {
 public:
  Broker(const std::string& dir, int port) : dir_(dir), port_(port) {}
  ~Broker() { stop(); }

  // True once a client gets through.
  bool start() {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_
         << " 127.0.0.1\npersistence false\nallow_anonymous true\nset_tcp_nodelay true\n";
    if (getuid() == 0) conf << "user root\n";
    conf.close();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kBroker, "-c", dir_ + "/mosquitto.conf"});
    for (int i = 0; i < 100; ++i) {
      if (run_process(
              {kPub, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "probe", "-m", "1"}, 10)
              .exit_code == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait(10);
    process_.reset();
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace mqtt_test

#endif  // ZQ_TESTS_BRIDGES_MQTT_MOSQUITTO_BROKER_H_
