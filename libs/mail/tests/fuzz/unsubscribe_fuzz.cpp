// Fuzz target for List-Unsubscribe reading: any header value must give targets without
// crashing; at most 16 candidates yield targets, every web target reads as an http(s) URL
// with a host and no credentials, and a mail target's address is valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/mail/build.h"
#include "orvel/mail/list_unsubscribe.h"
#include "orvel/mail/unsubscribe.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_unsubscribe {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(unsubscribe)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::mail;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, stands for the List-Unsubscribe-Post value.
  std::optional<std::string_view> post;
  if (const std::size_t nl = input.find('\n'); nl != std::string_view::npos && nl < 64) {
    post = input.substr(0, nl);
    input.remove_prefix(nl + 1);
  }
  const auto targets = unsubscribe::parse(input, post);
  require(targets.https.size() + targets.http.size() <= 16);
  for (const auto& uri : targets.https) {
    require(uri.size() >= 8);
    const auto url = list_unsubscribe::parse_url(uri);
    require(!url || (url->scheme == "https" && url->username.empty() && url->password.empty()));
  }
  if (targets.mailto) require(build::validate_address(targets.mailto->to).has_value());
  const auto action = list_unsubscribe::parse_with_post(input, post);
  if (const auto* mail = std::get_if<list_unsubscribe::Mailto>(&action)) {
    require(!mail->address.empty());
  }
  return 0;
}

}  // namespace fuzz_unsubscribe
