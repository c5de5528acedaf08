// A shell of a test's own, its sign-in and Google clients pointed at a fake Google server,
// started with its main page loaded, or `ready_within` gone (the suites keep one for all
// their cases).
//
//   shell_ = start_shell(std::move(options), google_->base_url());
//   if (!shell_) ...   // the display could not be opened
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "orvel/runtime/builder.h"
#include "shell.h"

namespace orvel::desktop {

inline std::unique_ptr<Shell> start_shell(
    ShellOptions options, const std::string& google_origin,
    std::function<void(runtime::RuntimeBuilder&)> more = {},
    std::chrono::seconds ready_within = std::chrono::seconds(30)) {
  options.configure = [google_origin, more = std::move(more)](runtime::RuntimeBuilder& builder) {
    builder.sign_in.oauth_endpoints = runtime::GoogleOAuthEndpoints::at(google_origin);
    builder.sign_in.api_endpoints = google::Endpoints::at(google_origin);
    if (more) more(builder);
  };
  auto shell = std::make_unique<Shell>(std::move(options));
  if (!shell->start()) return nullptr;
  Shell* started = shell.get();
  started->pump_until([started] { return started->page_ready("main"); }, ready_within);
  return shell;
}

}  // namespace orvel::desktop
