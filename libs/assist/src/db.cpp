/*
 * Helpers for the assist code: they turn store errors into API errors, read settings with a
 * fallback for values of the wrong type, and derive ids from SHA-256. The ids depend only on the
 * input, so the same parts give the same id again.
 */
#include "orvel/assist/db.h"

#include <cmath>
#include <limits>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/json_int.h"
#include "orvel/store/api_error.h"
#include "orvel/store/settings.h"

namespace orvel::assist {

ApiError error(ErrorCode code, std::string message) { return ApiError(code, std::move(message)); }

}  // namespace orvel::assist

namespace orvel::assist::db {

ApiError sql(const store::StoreError& error) {
  return store::database_error("orvel_assist::db", "assist sql error", error);
}

std::int64_t setting_i64(const store::Connection& conn, std::string_view key,
                         std::optional<std::int64_t> account, std::int64_t def) {
  const nlohmann::json value = store::settings::value(conn, key, account);
  // A value that is not a number, such as text or null, gives the default rather than an error.
  if (!value.is_number()) return def;
  // An integer as it is: through a double it would round past 2^53.
  if (value.is_number_integer()) {
    if (auto exact = contract::json_i64(value)) return *exact;
    return std::numeric_limits<std::int64_t>::max();  // unsigned, past the signed range
  }
  const double number = value.get<double>();
  // NaN passes neither limit test below, and converting it to an integer is undefined.
  if (std::isnan(number)) return def;
  // Saturate: a double at or beyond 2^63 does not convert.
  constexpr double kLimit = 9223372036854775808.0;
  if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (number <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int64_t>(number);
}

std::string setting_str(const store::Connection& conn, std::string_view key,
                        std::optional<std::int64_t> account) {
  const nlohmann::json value = store::settings::value(conn, key, account);
  // Callers cannot tell an empty text from a value of another type; both come back empty.
  if (!value.is_string()) return {};
  return value.get<std::string>();
}

Digest sha256(std::span<const std::string_view> parts) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  bool first = true;
  for (auto part : parts) {
    // The zero byte marks where one part ends, so {"ab", "c"} and {"a", "bc"} give different
    // digests.
    if (!first) EVP_DigestUpdate(ctx, &zero, 1);
    first = false;
    EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &length);
  EVP_MD_CTX_free(ctx);
  return out;
}

Digest sha256(std::initializer_list<std::string_view> parts) {
  return sha256(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Builds the id from the first 16 bytes of the digest; the rest is unused.
std::string uuid_string(std::span<const std::string_view> parts) {
  Digest d = sha256(parts);
  // The upper half of byte 6 holds the UUID version, here 8, for custom content: 0x3C becomes
  // 0x8C. The top two bits of byte 8 are set to the standard variant, binary 10.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x80);
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0x0F]);
  }
  return out;
}

std::string uuid_string(std::initializer_list<std::string_view> parts) {
  return uuid_string(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace orvel::assist::db

namespace orvel::assist {

// Joins the parts without a separator and hashes them as one, so only the joined text decides the
// id. Hashing them as separate parts would change the ids.
Result<contract::Uuid> mint_id(std::initializer_list<std::string_view> parts) {
  std::string fed;
  for (auto part : parts) fed.append(part);
  auto id = contract::Uuid::parse(db::uuid_string({std::string_view(fed)}));
  if (!id) return std::unexpected(error(ErrorCode::kInternal, "id minting failed"));
  return *id;
}

}  // namespace orvel::assist
