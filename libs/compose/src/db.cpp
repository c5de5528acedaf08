/*
 * Small shared helpers that turn store errors into API errors, read a boolean setting with a
 * fallback, strip angle brackets and compute a digest.
 */
#include "orvel/compose/db.h"

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"

namespace orvel::compose::db {

ApiError sql(const store::StoreError& error) {
  return store::database_error("orvel_compose::db", "compose sql error", error);
}

ApiError encoding_failed() { return ApiError(ErrorCode::kInternal, "json encoding failed"); }

bool setting_bool(const store::Connection& conn, std::string_view key,
                  std::optional<std::int64_t> account, bool fallback) {
  const nlohmann::json value = store::settings::value(conn, key, account);
  // A missing or non-boolean value gives the fallback; the number 1 is not read as true.
  return value.is_boolean() ? value.get<bool>() : fallback;
}

// "<<a@b>>" gives "a@b". Whitespace is trimmed only outside the brackets.
std::string strip_brackets(std::string_view text) {
  text = base::trim_unicode_space(text);
  while (!text.empty() && text.front() == '<') text.remove_prefix(1);
  while (!text.empty() && text.back() == '>') text.remove_suffix(1);
  return std::string(text);
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  return store::blob::digest_of(bytes);
}

}  // namespace orvel::compose::db
