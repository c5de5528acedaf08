/*
 * Plays both ends of the OAuth authorization code flow with PKCE from state held in memory. A
 * consent request is answered by a redirect carrying a one-time code, stored with its challenge,
 * redirect address and scope. The token request must then present that code with the matching
 * verifier. Refresh tokens handed out are written back into the config, so later refresh requests
 * are checked against the same table a test can fill or revoke from. Nothing here locks, so calls
 * must not overlap.
 */
#include "fake_oauth.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace orvel::testing {
namespace {

using json = nlohmann::json;

FakeReply json_reply(int status, const json& body) {
  return {status, body.dump(), {}, "application/json"};
}

FakeReply token_error(std::string code) { return json_reply(400, {{"error", std::move(code)}}); }

// Splits a form body at '&' and then at the first '=', decoding both halves with '+' as a space.
// "a=1&b" gives a="1" and b="". Empty pairs are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= body.size()) {
    auto end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(at, end - at);
    const auto eq = pair.find('=');
    if (!pair.empty()) {
      out[httplib::detail::decode_url(pair.substr(0, eq), true)] =
          eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    at = end + 1;
  }
  return out;
}

std::string base64url_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 32-byte digest encodes to 4 * 11 = 44 characters, and EVP_EncodeBlock also writes a NUL,
  // hence 45 bytes. Dropping the one '=' leaves the 43 characters of a PKCE S256 challenge.
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YQ==" yields 3 bytes, "a" and two NULs.
  // The loop below trims them.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string query_value(const RecordedRequest& r, const char* key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? std::string() : it->second;
}

}  // namespace

std::optional<FakeReply> FakeOAuthState::dispatch(const RecordedRequest& r) {
  if (r.method == "GET" && r.path == "/o/oauth2/v2/auth") return authorize(r);
  if (r.method == "POST" && r.path == "/token") return token(r);
  return std::nullopt;
}

FakeReply FakeOAuthState::authorize(const RecordedRequest& r) {
  const std::string redirect = query_value(r, "redirect_uri");
  if (query_value(r, "client_id") != config.client_id || redirect.empty() ||
      query_value(r, "response_type") != "code" ||
      query_value(r, "code_challenge_method") != "S256") {
    // A bad client or redirect is answered directly, since there is no trusted address to redirect
    // the error to.
    return {400, "invalid_request", {}, "text/plain"};
  }
  std::string location = redirect + "?state=" + query_value(r, "state");
  if (config.consent_error) {
    location += "&error=" + *config.consent_error;
  } else {
    // Codes and tokens draw on one counter, so on a fresh object the first code is code-1 and its
    // exchange returns tokens ending in 2.
    const std::string code = "code-" + std::to_string(counter_++);
    codes_[code] = {query_value(r, "code_challenge"), redirect, query_value(r, "scope")};
    location += "&code=" + code;
  }
  return {302, "", {{"Location", location}}, "text/plain"};
}

FakeReply FakeOAuthState::issue(const std::string& scope, bool with_refresh) {
  const std::string n = std::to_string(counter_++);
  json answer = {{"access_token", "ya29.access-" + n}, {"token_type", "Bearer"}};
  if (config.expires_in) answer["expires_in"] = *config.expires_in;
  if (config.include_scope) answer["scope"] = config.granted_scope.value_or(scope);
  if (with_refresh) {
    const std::string refresh = "1//refresh-" + n;
    // Registering the token here is what lets the refresh_token branch of token() accept it later.
    config.granted_refresh[refresh] = scope;
    issued.push_back(refresh);
    answer["refresh_token"] = refresh;
  }
  return json_reply(200, answer);
}

FakeReply FakeOAuthState::token(const RecordedRequest& r) {
  auto form = form_of(r.body);
  std::string client_id = form["client_id"];
  std::string secret;
  // A Basic header replaces the form's client_id and is the sole source of the secret; a
  // client_secret in the body is not read. Both halves are form-decoded after the base64 step, so
  // a ':' inside either must arrive percent-encoded.
  if (auto auth = r.headers.find("authorization");
      auth != r.headers.end() && auth->second.starts_with("Basic ")) {
    const std::string pair = unbase64(auth->second.substr(6));
    const auto colon = pair.find(':');
    client_id = httplib::detail::decode_url(pair.substr(0, colon), true);
    secret =
        colon == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(colon + 1), true);
  }
  if (client_id != config.client_id || secret != config.client_secret) {
    return json_reply(401, {{"error", "invalid_client"}});
  }
  if (form["grant_type"] == "authorization_code") {
    auto it = codes_.find(form["code"]);
    if (it == codes_.end() || it->second.redirect_uri != form["redirect_uri"] ||
        base64url_sha256(form["code_verifier"]) != it->second.challenge) {
      return token_error("invalid_grant");
    }
    // The scope is copied out because erase destroys the entry. Erasing makes the code single-use,
    // while a failed exchange leaves it valid for another try.
    const std::string scope = it->second.scope;
    codes_.erase(it);
    return issue(scope, config.issue_refresh_token);
  }
  if (form["grant_type"] == "refresh_token") {
    const std::string& refresh = form["refresh_token"];
    auto it = config.granted_refresh.find(refresh);
    if (it == config.granted_refresh.end() ||
        std::find(config.revoked.begin(), config.revoked.end(), refresh) != config.revoked.end()) {
      return token_error("invalid_grant");
    }
    return issue(it->second, false);
  }
  return token_error("unsupported_grant_type");
}

}  // namespace orvel::testing
