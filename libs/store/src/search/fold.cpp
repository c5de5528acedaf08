// orvel_fold: case-insensitive matching beyond ASCII. Full Unicode lower-casing through
// ICU (multi-character mappings and the word-final sigma included), so the same text
// folds the same way in every query and index. orvel_trim: the text without Unicode white
// space at either end, where the engine's trim() knows only the ASCII space.
#include <sqlite3.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/store/connection.h"

namespace orvel::store {

namespace {

void close_case_map(void* map) { ucasemap_close(static_cast<UCaseMap*>(map)); }

// The one text argument of a function; none when the answer is already given (NULL for a
// NULL argument, an error for any other type or a failed read).
std::optional<std::string_view> text_argument(sqlite3_context* ctx, int argc, sqlite3_value** argv,
                                              const char* name) {
  if (argc != 1) {
    sqlite3_result_error(ctx, (std::string(name) + " takes one argument").c_str(), -1);
    return std::nullopt;
  }
  sqlite3_value* arg = argv[0];
  int type = sqlite3_value_type(arg);
  if (type == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return std::nullopt;
  }
  if (type != SQLITE_TEXT) {
    sqlite3_result_error(ctx, (std::string(name) + ": argument is not text").c_str(), -1);
    return std::nullopt;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(arg));
  if (text == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return std::nullopt;
  }
  return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(arg)));
}

void fold_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto arg = text_argument(ctx, argc, argv, "orvel_fold");
  if (!arg) return;
  if (!base::is_valid_utf8(*arg)) {
    sqlite3_result_error(ctx, "orvel_fold: text is not valid UTF-8", -1);
    return;
  }
  const char* text = arg->data();
  const auto length = static_cast<int32_t>(arg->size());
  auto* map = static_cast<UCaseMap*>(sqlite3_user_data(ctx));
  UErrorCode status = U_ZERO_ERROR;
  // Lower-casing grows UTF-8 by at most a factor of three (İ -> i̇ is the extreme).
  std::vector<char> out(static_cast<std::size_t>(length) * 3 + 4);
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text, length,
                                   &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(n) + 1);
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text, length,
                             &status);
  }
  if (U_FAILURE(status)) {
    sqlite3_result_error(ctx, "orvel_fold: lower-casing failed", -1);
    return;
  }
  sqlite3_result_text64(ctx, out.data(), static_cast<sqlite3_uint64>(n), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

void trim_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto arg = text_argument(ctx, argc, argv, "orvel_trim");
  if (!arg) return;
  const std::string_view kept = base::trim_unicode_space(*arg);
  sqlite3_result_text64(ctx, kept.data(), static_cast<sqlite3_uint64>(kept.size()),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::expected<void, StoreError> register_fold(sqlite3* db) {
  // One case map per connection, made once: a connection runs on one thread at a time.
  // The root locale: no Turkish or Lithuanian special cases, one folding everywhere.
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) {
    return std::unexpected(StoreError::sqlite({.engine = true,
                                               .primary = SQLITE_ERROR,
                                               .extended = SQLITE_ERROR,
                                               .message = "orvel_fold: case map unavailable"}));
  }
  // The engine releases the map with the function, also when registration fails.
  int rc = sqlite3_create_function_v2(db, "orvel_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, map,
                                      &fold_function, nullptr, nullptr, &close_case_map);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
  rc = sqlite3_create_function_v2(db, "orvel_trim", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                  &trim_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
  return {};
}

}  // namespace orvel::store
