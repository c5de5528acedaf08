// The fake's OAuth endpoints: the consent page (a redirect back to the loopback listener
// with a code) and the token endpoint (code exchange with PKCE, refresh).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "orvel/testing/fake_google.h"

namespace orvel::testing {

class FakeOAuthState {
 public:
  FakeOAuth config;
  std::vector<std::string> issued;  // refresh tokens, oldest first

  // "GET /o/oauth2/v2/auth" and "POST /token"; none for other paths.
  std::optional<FakeReply> dispatch(const RecordedRequest& r);

 private:
  struct PendingCode {
    std::string challenge;
    std::string redirect_uri;
    std::string scope;
  };
  FakeReply authorize(const RecordedRequest& r);
  FakeReply token(const RecordedRequest& r);
  FakeReply issue(const std::string& scope, bool with_refresh);

  std::map<std::string, PendingCode> codes_;
  std::uint64_t counter_ = 1;
};

}  // namespace orvel::testing
