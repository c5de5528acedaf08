// A stand-in browser for headless runs against a loopback sign-in server (the fake Google
// server of development): it loads the consent page and follows its redirect to the
// sign-in's loopback listener, on its own thread as a browser would. Any other address is
// refused, as the headless shell refuses everything. A page that cannot be loaded is
// reported with its reason, since no user sees it fail; `close` gives up the visits still
// under way.
//
//   auto browser = std::make_shared<FetchingBrowser>([](const std::string& why) { ... });
//   builder.sign_in.shell = browser;
//   ...
//   browser->close();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvel/kernel/auth.h"

namespace orvel::desktop {

class FetchingBrowser final : public kernel::ShellHost {
 public:
  // Called once per failed visit, on the visit's thread, with the reason in plain words.
  using OnFailure = std::function<void(const std::string& reason)>;

  explicit FetchingBrowser(OnFailure on_failure);
  ~FetchingBrowser() override;
  FetchingBrowser(const FetchingBrowser&) = delete;
  FetchingBrowser& operator=(const FetchingBrowser&) = delete;

  std::expected<void, kernel::ApiError> open_url(std::string_view url) override;
  // Gives up every visit still under way (without reporting it) and waits for their threads.
  void close();

 private:
  struct Visit;
  OnFailure on_failure_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Visit>> visits_;
};

}  // namespace orvel::desktop
