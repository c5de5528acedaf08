// orvel/base/log.h: the one logging facade. A record is a level, a target (the emitting
// module, such as "orvel_store::db"), a fixed message and named fields. Records are written
// through the process's default spdlog logger, whose writer the runtime installs; a sink
// gets the record back from the message text with log::decode.
//
//   log::warn("orvel_kernel::dispatcher", "slow query operation", {{"op", name}, {"ms", 1500}});
//   if (log::enabled(log::Level::kDebug)) log::debug(kTarget, "plan", {{"sql", explain()}});
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::log {

// The numbers are spdlog's level numbers, so a sink converts with a cast.
enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "trace", "debug", "info", "warn", "error".
std::string_view to_text(Level level);

// One named value of a record. Integers are written in decimal; `kind` remembers whether
// the value was a text, an integer or a boolean, so that a JSON sink keeps its type.
struct Field {
  enum class Kind : std::uint8_t { kText, kInteger, kBool };

  Field(std::string_view field_name, std::string_view field_value)
      : name(field_name), value(field_value) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Field(std::string_view field_name, I field_value)
      : name(field_name), value(std::to_string(field_value)), kind(Kind::kInteger) {}
  // A template, so that a string literal never converts to bool instead.
  template <class B>
  requires std::same_as<B, bool> Field(std::string_view field_name, B field_value)
      : name(field_name), value(field_value ? "true" : "false"), kind(Kind::kBool) {}

  std::string name;
  std::string value;
  Kind kind = Kind::kText;
  // Name and value only: "1500" equals 1500 for readers of the text.
  friend bool operator==(const Field& a, const Field& b) {
    return a.name == b.name && a.value == b.value;
  }
};

struct Record {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field called `name`, if any.
  std::optional<std::string> field(std::string_view name) const;
  friend bool operator==(const Record&, const Record&) = default;
};

// Whether a record of `level` would be written now; for callers whose fields cost work.
[[nodiscard]] bool enabled(Level level);

// Writes one record when its level is enabled.
void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

// The writers of each level: log::warn(target, message, {{"name", value}, ...}).
template <Level kLevel>
struct LevelWriter {
  void operator()(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) const {
    write(kLevel, target, message, std::move(fields));
  }
};
inline constexpr LevelWriter<Level::kTrace> trace{};
inline constexpr LevelWriter<Level::kDebug> debug{};
inline constexpr LevelWriter<Level::kInfo> info{};
inline constexpr LevelWriter<Level::kWarn> warn{};
inline constexpr LevelWriter<Level::kError> error{};

// For sinks. The message text a record travels as: one JSON object
// {"target":...,"message":...,"fields":{name:value,...}} with fields in order, which the
// runtime's JSON-lines writer can embed as it stands. Integer and boolean fields are JSON
// numbers and booleans, every other value a string.
std::string encode(const Record& record);
// The record back from a message text written by `write`; none for any other text.
std::optional<Record> decode(Level level, std::string_view text);

}  // namespace orvel::log
