// The user's browser in sign-in tests: it loads the consent page the sign-in opens, and
// follows the page's redirect to the loopback listener (on its own thread, as a browser
// would). It can also stay silent (the user never answers), fail to open, or tamper with
// the state. A consent page served over TLS is trusted through the test authority's file.
//
//   BrowserShell browser;                       // or BrowserShell(Mode::kSilent, tls.cert)
//   auto grant = co_await backend->authorize(false, std::nullopt, shell, cancel, progress);
//   browser.opened();                           // the consent URLs it was asked to open
#pragma once

#include <httplib.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/kernel/auth.h"

namespace orvel::testing {

class BrowserShell final : public kernel::ShellHost {
 public:
  enum class Mode { kFollow, kSilent, kFail, kWrongState };
  explicit BrowserShell(Mode mode = Mode::kFollow, std::filesystem::path ca_file = {})
      : mode_(mode), ca_file_(std::move(ca_file)) {}
  ~BrowserShell() override {
    for (auto& t : threads_) t.join();
  }

  std::expected<void, kernel::ApiError> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (mode_ == Mode::kFail) {
      return std::unexpected(kernel::ApiError(kernel::ErrorCode::kUnsupported, "no shell"));
    }
    if (mode_ == Mode::kSilent) return {};
    threads_.emplace_back(
        [url = std::string(url), mode = mode_, ca = ca_file_] { follow(url, mode, ca); });
    return {};
  }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  static void get(const std::string& url, std::string* location, const std::filesystem::path& ca) {
    auto parsed = base::url::parse(url);
    if (!parsed || !parsed->host) return;
    const bool tls = parsed->scheme == "https";
    httplib::Client client((tls ? "https://" : "http://") + parsed->host->text + ":" +
                           std::to_string(parsed->port_or_default().value_or(tls ? 443 : 80)));
    if (tls && !ca.empty()) client.set_ca_cert_path(ca.string());
    client.set_url_encode(false);  // the target is already encoded, as a browser sends it
    std::string target = parsed->path;
    if (parsed->query) target += "?" + *parsed->query;
    auto answer = client.Get(target);
    if (answer && location && answer->has_header("Location")) {
      *location = answer->get_header_value("Location");
    }
  }
  static void follow(const std::string& url, Mode mode, const std::filesystem::path& ca) {
    std::string location;
    get(url, &location, ca);
    if (location.empty()) return;
    if (mode == Mode::kWrongState) {
      const auto at = location.find("state=");
      if (at != std::string::npos) location.insert(at + 6, "x");
    }
    get(location, nullptr, ca);
  }

  mutable std::mutex mutex_;
  Mode mode_;
  std::filesystem::path ca_file_;
  std::vector<std::string> opened_;
  std::vector<std::thread> threads_;
};

}  // namespace orvel::testing
