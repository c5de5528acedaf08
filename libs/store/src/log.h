// Structured log events of the store: a target, a fixed message and key=value fields,
// written through the process's default spdlog logger (the runtime installs its writer).
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace orvel::store::log {

inline constexpr std::string_view kDb = "orvel_store::db";
inline constexpr std::string_view kBaseline = "orvel_store::baseline";
inline constexpr std::string_view kBackup = "orvel_store::backup";

template <class... Fields>
void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           fmt::format_string<Fields...> fields = "", Fields&&... values) {
  auto logger = spdlog::default_logger_raw();
  if (logger == nullptr || !logger->should_log(level)) return;
  std::string rendered = fmt::format(fields, std::forward<Fields>(values)...);
  if (rendered.empty()) {
    logger->log(level, "{} {}", target, message);
  } else {
    logger->log(level, "{} {} {}", target, message, rendered);
  }
}

}  // namespace orvel::store::log
