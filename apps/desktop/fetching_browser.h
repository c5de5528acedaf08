// A stand-in browser for headless runs against a loopback sign-in server (the fake Google
// server of development): it loads the consent page and follows its redirect to the
// sign-in's loopback listener, on its own thread as a browser would. Any other address is
// refused, as the headless shell refuses everything.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "orvel/kernel/auth.h"

namespace orvel::desktop {

class FetchingBrowser final : public kernel::ShellHost {
 public:
  FetchingBrowser() = default;
  ~FetchingBrowser() override;
  FetchingBrowser(const FetchingBrowser&) = delete;
  FetchingBrowser& operator=(const FetchingBrowser&) = delete;

  std::expected<void, kernel::ApiError> open_url(std::string_view url) override;

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace orvel::desktop
