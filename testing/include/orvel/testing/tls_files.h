// A self-signed certificate for the loopback servers of the tests, made at test time, for
// the fixtures that only pass it on (the server itself is in http_server.h).
//
//   auto tls = orvel::testing::make_self_signed_cert(dir.path());
//   FakeLlmServer server(FakeLlmServer::Kind::kOpenAi, tls);
#pragma once

#include <filesystem>

namespace orvel::testing {

// A self-signed certificate for "127.0.0.1" and "localhost", written as PEM files.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

}  // namespace orvel::testing
