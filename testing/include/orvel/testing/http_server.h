// Real HTTP(S) servers on 127.0.0.1 for tests that talk to outside services: a
// cpp-httplib server on an ephemeral port, run on its own thread and stopped on
// destruction, plus a self-signed certificate made at test time for the TLS form.
//
//   LoopbackHttpServer server;
//   server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hi", "text/plain");
//   });
//   server.start();
//   client.get(server.url("/x"));   // "http://127.0.0.1:<port>/x"
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "orvel/testing/tls_files.h"

namespace orvel::testing {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();                              // plain HTTP
  explicit LoopbackHttpServer(const TlsFiles& tls);  // HTTPS
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Register handlers before start().
  httplib::Server& routes() { return *server_; }
  // Serves from a thread of its own; that thread and the workers it starts carry
  // `thread_name` (at most 15 bytes), so that a run can tell the server's CPU from its own.
  void start(const std::string& thread_name = "loopback-http");
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (or https for the TLS form).
  std::string url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvel::testing
