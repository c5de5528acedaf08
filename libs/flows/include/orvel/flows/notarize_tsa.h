// The time-stamping half of a notarised thread export: how the authority is reached and
// which trust anchors a URL has, the verdict on its answer, and the notarisation itself.
// A context that provides a TsaAccess replaces the built-in client settings and trust
// lookup (a test's own authority); without one the built-in ones apply.
//
//   builder.provide(std::make_shared<notarize::TsaAccess>(notarize::TsaAccess{...}));
//   auto out = co_await notarize::notarize_with_trust(ctx, flows, caller, input, now, access);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/flows/db.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/net/tsa.h"

namespace orvel::flows {
class Flows;
}

namespace orvel::flows::notarize {

struct TsaAccess {
  net::client::ApiClientSettings settings = net::tsa::TsaClient::default_settings();
  std::function<std::optional<net::tsa::TsaTrust>(std::string_view url)> trust =
      &net::tsa::trust_for_url;
};

// Whether a time stamp stays with the package and what verifying it gave.
struct Verdict {
  std::optional<std::string> token;  // the TimeStampResp kept as "manifest.tsr"
  bool timestamp_ok = false;
  std::optional<bool> timestamp_verified;  // none: nothing was verified
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// No answer: nothing kept. Anchors known: kept only when it verifies over the manifest
// (else dropped with a warning). No anchors for the authority: kept, unverified.
[[nodiscard]] Verdict judge(std::optional<std::string> response, std::string_view manifest,
                            const std::optional<net::tsa::TsaTrust>& trust);

// The body of thread.notarize: package, manifest, time stamp, delivery, then the journal.
[[nodiscard]] asio::awaitable<Result<NotarizeOutput>> notarize_with_trust(
    kernel::Ctx ctx, std::shared_ptr<Flows> flows, kernel::Caller caller, NotarizeInput input,
    std::int64_t now, TsaAccess access);

}  // namespace orvel::flows::notarize
