#include "orvel/mcp/scopes.h"

#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::mcp {
namespace {

ApiError bad_entry() {
  return fail(ErrorCode::kValidationFailed, "allowlist entry must be an address or @domain");
}

bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find('.') == std::string_view::npos) return false;
  return std::all_of(domain.begin(), domain.end(),
                     [](char c) { return base::ascii_is_alnum(c) || c == '-' || c == '.'; });
}

std::string lower_trimmed(std::string_view text) {
  return base::unicode_lower(base::trim_unicode_space(text), base::IllFormedUtf8::kKeep);
}

}  // namespace

namespace scopes {

Result<std::vector<Scope>> validate_scopes(std::vector<Scope> scopes) {
  if (std::find(scopes.begin(), scopes.end(), Scope::kAdmin) != scopes.end()) {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "admin scope cannot be granted to an MCP client"));
  }
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

Result<std::vector<std::string>> normalize_allowlist(const std::vector<std::string>& entries) {
  if (entries.size() > kMaxAllowlist) {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "send allowlist has too many entries"));
  }
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string entry = lower_trimmed(raw);
    const auto at = entry.rfind('@');
    if (at == std::string::npos) return std::unexpected(bad_entry());
    if (!valid_domain(std::string_view(entry).substr(at + 1))) return std::unexpected(bad_entry());
    const std::string_view local = std::string_view(entry).substr(0, at);
    if (!local.empty() && (base::has_unicode_space(local) || local.find('@') != local.npos)) {
      return std::unexpected(bad_entry());
    }
    if (entry.size() > 254) return std::unexpected(bad_entry());
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

bool allowlisted(const std::vector<std::string>& allowlist, std::string_view address) {
  const std::string normalized = lower_trimmed(address);
  const auto at = normalized.rfind('@');
  if (at == std::string::npos) return false;
  const std::string_view domain = std::string_view(normalized).substr(at);
  return std::any_of(allowlist.begin(), allowlist.end(), [&](const std::string& entry) {
    return entry == normalized || entry == domain;
  });
}

}  // namespace scopes

namespace ops {

Result<std::string> normalize_name(std::string_view name) {
  const std::string_view trimmed = base::trim_unicode_space(name);
  const auto refused = [] {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "client name must be 1-80 printable characters"));
  };
  if (trimmed.empty() || !base::is_valid_utf8(trimmed)) return refused();
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto decoded = base::decode_utf8(trimmed, pos);
    if (!decoded) return refused();
    const char32_t c = decoded->cp;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refused();
    pos += decoded->length;
    ++chars;
  }
  if (chars > kMaxNameChars) return refused();
  return std::string(trimmed);
}

Result<std::vector<AccountId>> normalize_accounts(std::vector<AccountId> accounts) {
  if (accounts.size() > kMaxAccounts) {
    return std::unexpected(fail(ErrorCode::kValidationFailed, "too many accounts"));
  }
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  return accounts;
}

}  // namespace ops
}  // namespace orvel::mcp
