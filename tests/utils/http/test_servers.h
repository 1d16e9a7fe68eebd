// Servers for tests of HTTP callers, on 127.0.0.1: a raw TCP socket (to play
// a peer that never answers or answers with bytes of its own), a cpp-httplib
// server run on a thread of its own, and self-signed certificates for HTTPS.
#ifndef PALUN_TESTS_UTILS_HTTP_TEST_SERVERS_H
#define PALUN_TESTS_UTILS_HTTP_TEST_SERVERS_H

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// A TCP socket on 127.0.0.1 with a port of its own; listening or not.
class RawSocket {
 public:
  explicit RawSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
  }
  ~RawSocket() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A cpp-httplib server on 127.0.0.1 (an HTTPS one when given): routes are
// added by the setup function before it starts; it stops and joins its thread
// when destroyed.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(const std::function<void(httplib::Server&)>& setup,
                           std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    setup(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server whose loop has not begun yet.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalHttpServer() {
    server_->stop();
    thread_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::string Url(std::string_view scheme = "http") const { return fmt::format("{}://127.0.0.1:{}", scheme, port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread thread_;
};

// Self-signed certificates for 127.0.0.1, made by the openssl tool in a temp
// folder that lives as long as this object. Each one is its own authority.
class SelfSignedCerts {
 public:
  SelfSignedCerts() {
    char tmpl[] = "/tmp/palun-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~SelfSignedCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SelfSignedCerts(const SelfSignedCerts&) = delete;
  SelfSignedCerts& operator=(const SelfSignedCerts&) = delete;

  // Makes name.pem and name-key.pem; false when the tool failed.
  bool Make(const std::string& name) const {
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout {0}/{1}-key.pem -out {0}/{1}.pem >/dev/null 2>&1",
        dir_.string(), name);
    return std::system(cmd.c_str()) == 0;
  }
  std::string Cert(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  // An HTTPS server with the certificate name.
  std::unique_ptr<httplib::Server> Server(const std::string& name) const {
    return std::make_unique<httplib::SSLServer>(Cert(name).c_str(), (dir_ / (name + "-key.pem")).c_str());
  }

 private:
  std::filesystem::path dir_;
};

#endif  // PALUN_TESTS_UTILS_HTTP_TEST_SERVERS_H
