// orvel/base/log.h: the one logging facade. A record is a level, a target (the emitting
// module, such as "orvel_store::db"), a fixed message, named fields and the spans open around
// it. Records are written through the process's default spdlog logger, whose writer the
// runtime installs (until then they go nowhere); a sink gets the record back from the message
// text with log::decode.
//
//   log::warn("orvel_kernel::dispatcher", "slow query operation", {{"op", name}, {"ms", 1500}});
//   if (log::enabled(log::Level::kDebug)) log::debug(kTarget, "plan", {{"sql", explain()}});
//   log::Span pass("sync_tick", "orvel_diag::sync", {{"account", id}});  // records below carry it
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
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

// A span as the records written inside it carry it.
struct SpanRecord {
  std::string name;
  std::string target;
  std::vector<Field> fields;
  friend bool operator==(const SpanRecord&, const SpanRecord&) = default;
};

struct Record {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The spans open around the record on its thread, outermost first; empty outside any.
  std::vector<SpanRecord> spans = {};

  // The value of the first field called `name`, if any.
  std::optional<std::string> field(std::string_view name) const;
  friend bool operator==(const Record&, const Record&) = default;
};

// Whether a record of `level` would be written now; for callers whose fields cost work.
[[nodiscard]] bool enabled(Level level);
// The same for a record of `target`, when the writer filters by target.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// For writers: a default logger that also implements this is asked about each record's level
// and target before the record is built, so that a record no sink takes costs no formatting.
class TargetGate {
 public:
  [[nodiscard]] virtual bool wants(Level level, std::string_view target) const = 0;

 protected:
  TargetGate() = default;
  TargetGate(const TargetGate&) = default;
  TargetGate& operator=(const TargetGate&) = default;
  ~TargetGate() = default;
};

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

namespace detail {
struct SpanNode;
}  // namespace detail

// The spans open on this thread, taken along to another thread that does part of the same
// work: while an Enter guard of the chain lives there, that thread's records carry the spans
// (and a Span opened there nests inside them). The chain keeps its spans' data alive.
class SpanChain {
 public:
  SpanChain() = default;
  [[nodiscard]] static SpanChain here();
  bool empty() const { return innermost_ == nullptr; }

  // Makes the chain this thread's until it goes; guards end in the reverse order, on the
  // thread that made them.
  class Enter {
   public:
    explicit Enter(SpanChain chain);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    std::shared_ptr<const detail::SpanNode> node_;
    const std::shared_ptr<const detail::SpanNode>* previous_;
  };

 private:
  friend class Span;
  std::shared_ptr<const detail::SpanNode> innermost_;
};

// A stretch of work whose records say so: entered on the constructing thread, left when it
// goes, nested by scope (leave spans in the reverse order, on the thread that entered them).
// Every record written on that thread meanwhile carries it, inside the spans that were open
// when it was entered. Not for holding across a coroutine's suspension: the thread runs other
// work meanwhile; open it around each resumed piece instead, or carry a SpanChain.
class Span {
 public:
  Span(std::string_view name, std::string_view target, std::vector<Field> fields = {});

 private:
  // The chain of this thread with the new span inside it.
  static SpanChain nested(std::string_view name, std::string_view target,
                          std::vector<Field> fields);
  SpanChain::Enter entered_;
};

// The spans open on this thread, outermost first.
std::vector<SpanRecord> open_spans();

// For sinks. The message text a record travels as: one JSON object
// {"target":...,"message":...,"fields":{name:value,...}} with fields in order, and inside a
// span "spans":[{"name":...,"target":...,"fields":{...}},...] outermost first, which the
// runtime's JSON-lines writer can embed as it stands. Integer and boolean fields are JSON
// numbers and booleans, every other value a string.
std::string encode(const Record& record);
// The record back from a message text written by `write`; none for any other text.
std::optional<Record> decode(Level level, std::string_view text);

}  // namespace orvel::log
