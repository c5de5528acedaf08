// Structured log events of the kernel and the services above it: a level, the emitting
// module as target, a message and named fields. The runtime installs the real writer with
// set_sink; until then warnings and errors go to standard error.
//
//   log::warn("orvel_kernel::dispatcher", "slow query operation", {{"op", name}, {"ms", "1500"}});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::kernel::log {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink and gives back the previous one (empty: the default).
Sink set_sink(Sink sink);

void emit(Record record);

inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Record{Level::kWarn, std::string(target), std::string(message), std::move(fields)});
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Record{Level::kInfo, std::string(target), std::string(message), std::move(fields)});
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Record{Level::kDebug, std::string(target), std::string(message), std::move(fields)});
}

}  // namespace orvel::kernel::log
