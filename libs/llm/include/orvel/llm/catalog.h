// The model catalogue: the models the application may call, their prices (micro-USD per
// million tokens) and capabilities, the default model of every task and the secondary
// model of every tier. It is a short TOML-like text compiled into the application, parsed
// once at start-up and shared read-only.
//
//   auto catalog = Catalog::parse(text);                    // Catalog or CatalogError
//   const ModelEntry* row = catalog->find(LlmProvider::kOpenai, "gpt-5-mini");
//   price(*row, {.input_tokens = 1000, .output_tokens = 50});   // micro-USD, rounded up
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/llm/records.h"

namespace orvel::llm {

enum class ModelKind : std::uint8_t { kChat, kEmbedding };
enum class ModelTier : std::uint8_t { kCheap, kStrong };
enum class ThinkingMode : std::uint8_t { kAdaptive, kDisabled };

// Micro-USD per million tokens. cache_read and cache_write default to the input price.
struct Prices {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::optional<std::uint64_t> long_context_threshold;
  std::optional<std::uint64_t> long_input;
  std::optional<std::uint64_t> long_output;
  bool operator==(const Prices&) const = default;
};

// The listing form of a model row (the model listing operation writes it out).
struct ModelInfo {
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string model;
  ModelTier tier = ModelTier::kCheap;
  std::optional<std::uint64_t> input_price;
  std::optional<std::uint64_t> output_price;
  bool priced = false;
  bool operator==(const ModelInfo&) const = default;
};

struct ModelEntry {
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string id;
  std::optional<std::pair<LlmProvider, std::string>> twin_of;
  ModelKind kind = ModelKind::kChat;
  ModelTier tier = ModelTier::kCheap;
  std::optional<Prices> prices;  // absent: unpriced
  std::uint64_t context_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  bool forced_tool_choice = false;
  ThinkingMode thinking = ThinkingMode::kAdaptive;
  std::optional<std::string> effort;
  std::optional<std::string> web_search_tool;
  bool documents = false;
  std::optional<std::uint32_t> embedding_dims;

  ModelInfo info() const;
  bool operator==(const ModelEntry&) const = default;
};

struct DefaultRow {
  Task task = Task::kClassify;
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string model;
  bool operator==(const DefaultRow&) const = default;
};

struct FallbackRow {
  ModelTier tier = ModelTier::kCheap;
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string model;
  bool operator==(const FallbackRow&) const = default;
};

// Why a catalogue text did not parse. Carries no message text.
struct CatalogError {
  struct Syntax {
    std::uint64_t line = 0;  // 1-based
    bool operator==(const Syntax&) const = default;
  };
  struct BadKey {
    std::string key;
    bool operator==(const BadKey&) const = default;
  };
  struct UnknownRow {
    bool operator==(const UnknownRow&) const = default;
  };
  std::variant<Syntax, BadKey, UnknownRow> value;
  bool operator==(const CatalogError&) const = default;
};

namespace catalog {
// The value of one key of the text.
using Value = std::variant<std::string, std::int64_t, bool>;
}  // namespace catalog

class Catalog {
 public:
  std::vector<ModelEntry> models;  // in text order
  std::vector<DefaultRow> defaults;
  std::vector<FallbackRow> fallbacks;
  std::uint64_t version = 0;

  // Pure. The first failure met (lines, version, model rows, twins, defaults, fallbacks).
  static std::expected<Catalog, CatalogError> parse(std::string_view text);

  // The catalogue of a text for the service: a text that does not parse gives the empty
  // catalogue and is not reported; every call then ends "not configured".
  static Catalog load(std::string_view text);
  // load() of the catalogue compiled into the application.
  static Catalog compiled_in();

  // The first row with this provider and id (exact), or null.
  const ModelEntry* find(LlmProvider provider, std::string_view id) const;
  // The secondary model row of the tier, or null.
  const ModelEntry* fallback_for(ModelTier tier) const;

  bool operator==(const Catalog&) const = default;
};

namespace catalog {
// The compiled-in catalogue text.
std::string_view embedded_text();
// "classify", "draft_reply", ...
std::string_view task_name(Task task);
std::optional<Task> parse_task(std::string_view text);
}  // namespace catalog

// "anthropic", "openai", "ollama", "orvel", "openrouter".
std::string_view provider_name(LlmProvider provider);
std::optional<LlmProvider> parse_provider(std::string_view text);

// The cost in micro-USD of a usage on a row: 0 when unpriced; long-context prices above the
// threshold (input + cache read + cache write tokens); rounded up; saturating.
std::uint64_t price(const ModelEntry& row, const LlmUsage& usage);

}  // namespace orvel::llm
