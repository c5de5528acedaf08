/*
 * Maps OAuth client kinds and sign-in steps to wire texts by table position, so each table must
 * follow its enumerator order.
 */
#include "orvel/kernel/auth.h"

#include <array>

namespace orvel::kernel {
namespace {

constexpr std::array<std::string_view, 3> kClientKinds = {"embedded", "byo", "orvel"};
constexpr std::array<std::string_view, 4> kSteps = {"openingBrowser", "waitingForConsent",
                                                    "exchanging", "profile"};

}  // namespace

std::string_view wire_name(OAuthClientKind kind) {
  return kClientKinds[static_cast<std::size_t>(kind)];
}

// Matching is exact and case-sensitive; unknown text gives no value.
std::optional<OAuthClientKind> client_kind_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kClientKinds.size(); ++i) {
    if (kClientKinds[i] == text) return static_cast<OAuthClientKind>(i);
  }
  return std::nullopt;
}

OAuthClientKind kind_of(const OAuthClientRef& ref) {
  // The variant's alternatives must be declared in enumerator order.
  return static_cast<OAuthClientKind>(ref.value.index());
}

std::string_view wire_name(AuthStepKind kind) { return kSteps[static_cast<std::size_t>(kind)]; }

}  // namespace orvel::kernel
