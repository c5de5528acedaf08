#include "orvel/runtime/token_store.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/base/json_string.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"

namespace orvel::runtime {
namespace {

using kernel::ErrorCode;
using kernel::OAuthClientRef;

constexpr int kMaxNesting = 128;

ApiError unreadable() { return ApiError(ErrorCode::kInternal, "token record unreadable"); }

// A JSON string member's text, or none when absent or not a string.
std::optional<std::string> string_extra(const std::map<std::string, std::string>& extra,
                                        const char* key) {
  auto it = extra.find(key);
  if (it == extra.end()) return std::nullopt;
  auto value = nlohmann::json::parse(it->second, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// JSON text of a string; none when it holds bytes that are no UTF-8, which JSON cannot carry.
std::optional<std::string> json_text(std::string_view text) {
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string token_item_name(AccountKey account) { return "token:" + std::to_string(account); }

std::expected<TokenFile, ApiError> TokenFile::parse(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of its input, which would let text after it
  // through; a well-formed record holds none (JSON escapes it inside strings).
  if (text.find('\0') != std::string_view::npos) return std::unexpected(unreadable());
  // Only JSON's own white space surrounds a stored record; the JSON reader would pass over a
  // leading byte order mark, which is text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(unreadable());
  bool repeated = false;
  bool too_deep = false;
  std::set<std::string> seen;
  using Event = nlohmann::json::parse_event_t;
  auto doc = nlohmann::json::parse(
      text,
      [&](int depth, Event event, nlohmann::json& parsed) {
        if (depth == 1 && event == Event::key) {
          repeated = repeated || !seen.insert(parsed.get<std::string>()).second;
        }
        // A kept member is written out again by a recursive writer: nesting stops at the
        // codec's budget (the record is level 1, the 128th level is refused) rather than
        // overflowing the stack on a damaged item.
        if ((event == Event::object_start || event == Event::array_start) &&
            depth >= kMaxNesting - 1) {
          too_deep = true;
          return false;
        }
        return !too_deep;
      },
      false);
  if (doc.is_discarded() || !doc.is_object() || repeated || too_deep) {
    return std::unexpected(unreadable());
  }
  TokenFile file;
  bool has_email = false, has_token = false, has_profile = false;
  for (auto& [key, value] : doc.items()) {
    const bool named =
        key == "email" || key == "refresh_token" || key == "profile" || key == "scope";
    if (!named) {
      file.extra[key] = value.dump();
      continue;
    }
    if (!value.is_string()) return std::unexpected(unreadable());
    auto& text_value = value.get_ref<std::string&>();
    if (key == "email") {
      file.email = text_value;
      has_email = true;
    } else if (key == "refresh_token") {
      file.refresh_token = Secret(std::move(text_value));
      has_token = true;
    } else if (key == "profile") {
      file.profile = text_value;
      has_profile = true;
    } else {
      file.scope = text_value;
    }
  }
  if (!has_email || !has_token || !has_profile) return std::unexpected(unreadable());
  if (file.email.find('@') == std::string::npos) return std::unexpected(unreadable());
  if (file.profile != "readonly" && file.profile != "full") return std::unexpected(unreadable());
  return file;
}

std::expected<TokenSet, ApiError> TokenFile::to_token_set() const {
  const auto kind = string_extra(extra, "oauth_client");
  const auto client_id = string_extra(extra, "client_id");
  auto client = OAuthClientRef::from_record(
      kind ? std::optional<std::string_view>(*kind) : std::nullopt,
      client_id ? std::optional<std::string_view>(*client_id) : std::nullopt);
  if (!client)
    return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired, "token client unknown"));
  return TokenSet{scope, std::move(*client), refresh_token, profile == "readonly"};
}

std::expected<TokenFile, ApiError> TokenFile::from_token_set(
    std::string address, const TokenSet& set, std::map<std::string, std::string> extra) {
  TokenFile file{std::move(address), set.refresh_token, set.read_only ? "readonly" : "full",
                 set.scope, std::move(extra)};
  file.extra["oauth_client"] =
      nlohmann::json(kernel::wire_name(kernel::kind_of(set.client))).dump();
  if (const auto* byo = std::get_if<OAuthClientRef::Byo>(&set.client.value)) {
    auto id = json_text(byo->client_id);
    if (!id) return std::unexpected(unreadable());
    file.extra["client_id"] = std::move(*id);
  } else {
    file.extra.erase("client_id");
  }
  return file;
}

std::expected<std::string, ApiError> TokenFile::to_json() const {
  // Written by hand so the four named keys lead in their fixed order, into one buffer sized
  // up front: a growing text, or a copy of the token's own JSON text, would be freed with the
  // token in it. Its escaping is the JSON writer's.
  const std::string_view token = refresh_token.view();
  auto email_text = json_text(email);
  auto profile_text = json_text(profile);
  auto scope_text = json_text(scope);
  if (!email_text || !base::is_valid_utf8(token) || !profile_text || !scope_text) {
    return std::unexpected(unreadable());
  }
  std::vector<std::string> key_texts;
  std::size_t size =
      60 + email_text->size() + 6 * token.size() + profile_text->size() + scope_text->size();
  for (const auto& [key, value] : extra) {
    auto key_text = json_text(key);
    if (!key_text) return std::unexpected(unreadable());
    size += 2 + key_text->size() + value.size();
    key_texts.push_back(std::move(*key_text));
  }
  std::string out;
  out.reserve(size);
  out.append("{\"email\":").append(*email_text);
  out.append(",\"refresh_token\":");
  base::append_json_string(out, token, base::JsonShortEscapes::kAll);
  out.append(",\"profile\":").append(*profile_text);
  out.append(",\"scope\":").append(*scope_text);
  auto key_text = key_texts.begin();
  for (const auto& entry : extra)
    out.append(",").append(*key_text++).append(":").append(entry.second);
  out.push_back('}');
  return out;
}

namespace tokens {

std::expected<void, ApiError> check_identity(const TokenFile& file, std::string_view address) {
  if (normalize_address(file.email) == normalize_address(address)) return {};
  log::warn("orvel_runtime::tokens", "token record identity mismatch");
  return std::unexpected(
      ApiError(ErrorCode::kAuthReauthRequired, "token belongs to another mailbox"));
}

}  // namespace tokens

std::expected<std::optional<TokenSet>, ApiError> KeychainTokenStore::load(AccountKey account) {
  ORVEL_TRY(auto text, keychain::get_password(*items_, service_, token_item_name(account)));
  if (!text) return std::optional<TokenSet>{};
  ORVEL_TRY(auto file, TokenFile::parse(text->view()));
  ORVEL_TRY(auto address, directory_->address(account));
  if (address) ORVEL_TRY_VOID(tokens::check_identity(file, *address));
  ORVEL_TRY(auto set, file.to_token_set());
  return std::optional<TokenSet>(std::move(set));
}

std::expected<void, ApiError> KeychainTokenStore::replace(AccountKey account, TokenSet set) {
  TokenSet consumed = std::move(set);  // wiped when this call ends, on every path
  ORVEL_TRY(auto address, directory_->address(account));
  if (!address) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  ORVEL_TRY(const auto file, TokenFile::from_token_set(*address, consumed, {}));
  ORVEL_TRY(auto json, file.to_json());
  Secret text(std::move(json));
  return keychain::set_password(*items_, service_, token_item_name(account), text.view());
}

std::expected<void, ApiError> KeychainTokenStore::remove(AccountKey account) {
  return keychain::delete_password(*items_, service_, token_item_name(account));
}

std::expected<std::optional<Secret>, ApiError> KeychainSecretStore::get(std::string_view name) {
  return keychain::get_password(*items_, service_, name);
}

std::expected<void, ApiError> KeychainSecretStore::set(std::string_view name, Secret value) {
  Secret consumed = std::move(value);
  return keychain::set_password(*items_, service_, name, consumed.view());
}

std::expected<void, ApiError> KeychainSecretStore::remove(std::string_view name) {
  return keychain::delete_password(*items_, service_, name);
}

}  // namespace orvel::runtime
