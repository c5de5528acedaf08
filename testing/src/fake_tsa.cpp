/*
 * Runs a timestamp authority over loopback TLS, with real replies signed by the openssl command
 * line tool. Each POST is counted and answered in the mode last set through answer(), either with
 * a proper token or with one spoiled in a single respect. Spoiled nonces and imprints are made by
 * altering the query before signing, so the token itself stays validly signed. Handlers run on
 * server threads, so the mode and the counters sit behind a mutex, and openssl runs take turns
 * behind another.
 */
#include "orvel/testing/fake_tsa.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The authority of the build tree, made under a lock and again whenever its script changes;
// copied into `dir`, since every reply writes a serial file there.
void copy_authority(const fs::path& dir) {
  const std::string script = ORVEL_FAKE_TSA_SCRIPT;
  const std::string shared = ORVEL_FAKE_TSA_AUTHORITY;
  // The lock file keeps parallel test processes from building at once. The script is copied in
  // last, so a build that fails midway leaves no matching copy and the next caller starts over.
  const auto command = "flock " + shared + ".lock sh -c 'cmp -s " + script + " " + shared +
                       "/make_tsa.sh || { rm -rf " + shared + " && mkdir -p " + shared + " && " +
                       script + " " + shared + " && cp " + script + " " + shared + "; }'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fake tsa: no authority");
  fs::copy(shared, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A DER TimeStampReq ends with the nonce INTEGER and certReq TRUE (01 01 ff); its imprint is
// the only OCTET STRING of 32 bytes (04 20).
std::string other_nonce(std::string query) {
  // Skipping the three certReq bytes lands on the nonce's last byte: in a 60-byte query, index 56
  // changes and 57 to 59 stay. Flipping one low bit keeps the length, so the DER still parses.
  if (query.size() > 4) query[query.size() - 4] = static_cast<char>(query[query.size() - 4] ^ 1);
  return query;
}
std::string other_imprint(std::string query) {
  // The match is the tag and length, so at + 2 is the first byte of the hash. A query without such
  // a string is returned unchanged.
  const auto at = query.find(std::string("\x04\x20", 2));
  if (at != std::string::npos && at + 2 < query.size())
    query[at + 2] = static_cast<char>(query[at + 2] ^ 1);
  return query;
}

}  // namespace

FakeTsa::FakeTsa(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  copy_authority(dir_);
  tls_ = make_self_signed_cert(dir_);
  server_ = std::make_unique<LoopbackHttpServer>(tls_);
  server_->routes().Post("/tsr", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer{};
    {
      // The lock covers just the bookkeeping. It is released before reply() starts a process, so
      // answer() and requests() need not wait for openssl.
      std::lock_guard lock(mutex_);
      ++requests_;
      content_type_ = req.get_header_value("Content-Type");
      answer = answer_;
    }
    const auto type = "application/timestamp-reply";
    switch (answer) {
      case Answer::kGranted:
        res.set_content(reply(req.body, "tsa"), type);
        break;
      case Answer::kOtherSigner:
        res.set_content(reply(req.body, "other"), type);
        break;
      case Answer::kBadSignature: {
        // The signature is the token's last element; its final byte breaks it.
        auto token = reply(req.body, "tsa");
        token.back() = static_cast<char>(token.back() ^ 1);
        res.set_content(token, type);
        break;
      }
      case Answer::kWrongNonce:
        res.set_content(reply(other_nonce(req.body), "tsa"), type);
        break;
      case Answer::kWrongImprint:
        res.set_content(reply(other_imprint(req.body), "tsa"), type);
        break;
      case Answer::kRejected:
        // PKIStatusInfo { status rejection (2) } and no token.
        res.set_content(std::string("\x30\x05\x30\x03\x02\x01\x02", 7), type);
        break;
      case Answer::kOversize:
        res.set_content(std::string(131'073, '\x30'), type);
        break;
      case Answer::kHttpError:
        res.status = 500;
        break;
    }
  });
  server_->start();
}

FakeTsa::~FakeTsa() = default;

void FakeTsa::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

std::string FakeTsa::url() const { return server_->url("/tsr"); }
std::string FakeTsa::ca_file() const { return tls_.cert.string(); }
std::string FakeTsa::signer_der() const { return slurp(dir_ / "tsa.der"); }
std::string FakeTsa::root_der() const { return slurp(dir_ / "root.der"); }

int FakeTsa::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeTsa::last_content_type() const {
  std::lock_guard lock(mutex_);
  return content_type_;
}

// Signs the query with the given section of tsa.cnf and returns the reply's bytes, or an empty
// string if openssl fails. The static mutex spans all instances in the process and is held until
// the reply file has been read; otherwise a second request could overwrite r.tsr first.
std::string FakeTsa::reply(std::string query, const std::string& section) const {
  // One openssl run at a time: the query and reply files are shared.
  static std::mutex running;
  std::lock_guard lock(running);
  spit(dir_ / "q.tsq", query);
  const auto command = "cd '" + dir_.string() +
                       "' && openssl ts -reply -queryfile q.tsq -config tsa.cnf -section " +
                       section + " -out r.tsr >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return slurp(dir_ / "r.tsr");
}

}  // namespace orvel::testing
