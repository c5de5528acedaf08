#include "engine/engine_log.h"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"

namespace orvel::store::detail {

namespace {

constexpr std::string_view kEngineTarget = "orvel_store::engine";

// Routine outcomes (a statement recompiled after a schema change, a lock met, a constraint
// a caller expects) stay below the warnings.
log::Level engine_level(int code) {
  switch (code & 0xFF) {
    case SQLITE_SCHEMA:
      return log::Level::kDebug;
    case SQLITE_NOTICE:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CONSTRAINT:
      return log::Level::kInfo;
    default:
      return log::Level::kWarn;
  }
}

// A failed statement's message quotes its text; a keying statement's text is the key.
bool quotes_a_key(std::string_view message) {
  const std::string lower = base::ascii_lower(message);
  if (lower.find("x'") != std::string::npos) return true;
  return lower.find("key") != std::string::npos && lower.find("pragma") != std::string::npos;
}

void engine_log(void* /*context*/, int code, const char* message) {
  const std::string_view text = message != nullptr ? message : "";
  const log::Level level = engine_level(code);
  if (!log::enabled(level)) return;
  log::write(
      level, kEngineTarget, "database engine message",
      {{"code", code},
       {"message", quotes_a_key(text) ? std::string_view("(statement text withheld)") : text}});
}

}  // namespace

void install_engine_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused once the engine has started; its messages then keep their default route.
    (void)sqlite3_config(SQLITE_CONFIG_LOG, &engine_log, nullptr);
    if (sqlite3_initialize() != SQLITE_OK) return;
    // The cipher layer writes to stderr by itself; what it reports comes back to callers as
    // the engine's errors, which the log above receives.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) ==
        SQLITE_OK) {
      (void)sqlite3_exec(db, "PRAGMA cipher_log = off;", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  });
}

}  // namespace orvel::store::detail
