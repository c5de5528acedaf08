// The catalogue text is a small subset of TOML: comments, [[array]] headers and key = value
// lines with quoted texts (no escapes), flags and integers (underscores allowed). Keys are
// then checked row by row in a fixed order, so the first failure is always the same one.
#include "orvel/llm/catalog.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "orvel/base/unicode_space.h"

namespace orvel::llm {
namespace {

using Table = std::map<std::string, catalog::Value, std::less<>>;

// Keys above the first [[header]] land in root; after that, each header opens a new table in the
// list of its name, in text order.
struct Document {
  Table root;
  std::map<std::string, std::vector<Table>, std::less<>> arrays;
};

CatalogError syntax(std::uint64_t line) { return {CatalogError::Syntax{line}}; }
CatalogError bad_key(std::string_view key) { return {CatalogError::BadKey{std::string(key)}}; }
CatalogError unknown_row() { return {CatalogError::UnknownRow{}}; }

// Cuts the line at the first "#" outside double quotes.
std::string_view strip_comment(std::string_view line) {
  // With no escapes in the format, each quote simply flips the state. The line id = "a#1" # x is
  // cut to id = "a#1" with its trailing space, which the caller trims.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

bool is_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The first character decides: a quoted true is a text, a bare true is a flag, and what is neither
// text nor flag must be an integer.
std::optional<catalog::Value> read_value(std::string_view value) {
  if (value.starts_with('"')) {
    // A lone quote both starts and ends with a quote, so without the size test it would pass as an
    // empty text.
    if (value.size() < 2 || !value.ends_with('"')) return std::nullopt;
    const auto content = value.substr(1, value.size() - 2);
    if (content.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    return catalog::Value(std::string(content));
  }
  if (value == "true") return catalog::Value(true);
  if (value == "false") return catalog::Value(false);
  // Underscores are dropped wherever they stand, so 1_000_000 reads as 1000000, while a lone
  // underscore leaves no digits and is refused below.
  std::string digits;
  for (char c : value) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view rest = digits;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read the magnitude unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  // The sign is already off and only digits remain, so the error left to catch is a number too
  // large for 64 bits.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return catalog::Value(static_cast<std::int64_t>(magnitude));
  }
  // Here kMax + 1 is 9223372036854775808, the magnitude of the smallest int64. No positive int64
  // holds it, so that case is returned directly instead of being negated.
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return catalog::Value(std::numeric_limits<std::int64_t>::min());
  return catalog::Value(-static_cast<std::int64_t>(magnitude));
}

std::expected<Document, CatalogError> read_document(std::string_view text) {
  Document doc;
  // Points at the table that takes the next key. Adding a table may move the others in its vector,
  // so current is set again straight after each emplace_back.
  Table* current = &doc.root;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (true) {
    ++number;
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming comes after the comment is cut, so that spaces before a "#" go too and a line with
    // only a comment becomes empty.
    line = base::trim_unicode_space(strip_comment(line));
    if (line.empty()) {
      // skipped
    } else if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      // The name isn't checked here. Catalog::parse asks for model, default and fallback, so
      // tables under another name are read for syntax and then ignored.
      const auto name = base::trim_unicode_space(line.substr(2, line.size() - 4));
      auto& tables = doc.arrays[std::string(name)];
      tables.emplace_back();
      current = &tables.back();
    } else if (line.starts_with('[')) {
      // Single-bracket tables aren't part of the subset, and neither is a [[ header without its
      // closing brackets.
      return std::unexpected(syntax(number));
    } else {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) return std::unexpected(syntax(number));
      const auto key = base::trim_unicode_space(line.substr(0, eq));
      if (!is_key(key)) return std::unexpected(syntax(number));
      auto value = read_value(base::trim_unicode_space(line.substr(eq + 1)));
      if (!value) return std::unexpected(syntax(number));
      // emplace leaves an existing key alone and reports it, so a key repeated within one table is
      // a syntax error at the second line, not an overwrite.
      if (!current->emplace(std::string(key), std::move(*value)).second) {
        return std::unexpected(syntax(number));
      }
    }
    // Tested after the line is handled, so a last line without a newline still counts. Text ending
    // in a newline gives one more empty line, which is skipped.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return doc;
}

// Typed key readers: a missing key gives none; a key of the wrong type or range is BadKey.
template <class T>
std::expected<std::optional<T>, CatalogError> read_as(const Table& table, std::string_view key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::optional<T>();
  // The stored type must match exactly: the integer 1 isn't accepted as a flag, nor a quoted
  // number as an integer.
  if (const auto* v = std::get_if<T>(&it->second)) return std::optional<T>(*v);
  return std::unexpected(bad_key(key));
}

std::expected<std::string, CatalogError> required_text(const Table& table, std::string_view key) {
  auto v = read_as<std::string>(table, key);
  if (!v) return std::unexpected(v.error());
  // Only a missing key fails here; an empty quoted text is passed on as a value.
  if (!*v) return std::unexpected(bad_key(key));
  return std::move(**v);
}

std::expected<std::optional<std::uint64_t>, CatalogError> optional_count(const Table& table,
                                                                         std::string_view key,
                                                                         std::uint64_t max) {
  auto v = read_as<std::int64_t>(table, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>();
  // The sign has to be tested before the cast: -1 would turn into the largest uint64 and pass when
  // max is kAnyCount.
  if (**v < 0 || static_cast<std::uint64_t>(**v) > max) return std::unexpected(bad_key(key));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

std::expected<std::uint64_t, CatalogError> required_count(const Table& table, std::string_view key,
                                                          std::uint64_t max) {
  auto v = optional_count(table, key, max);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(bad_key(key));
  return **v;
}

std::expected<bool, CatalogError> flag(const Table& table, std::string_view key) {
  auto v = read_as<bool>(table, key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(false);
}

// Sets no upper bound of its own; the value still has to fit the int64 that read_value produces.
constexpr std::uint64_t kAnyCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

// Unwraps an expected into a new variable or returns its error from the enclosing function. It
// expands to several statements and two declarations, so it can't be the body of an if without
// braces. The order of its uses in a function is the order of the checks, and so decides which
// error is reported first.
#define CATALOG_TRY(var, expr)                           \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Reads a required text and maps it through parse; a word that parse doesn't know gives the same
// BadKey as a missing key.
template <class E>
std::expected<E, CatalogError> word(const Table& table, std::string_view key,
                                    std::optional<E> (*parse)(std::string_view)) {
  CATALOG_TRY(text, required_text(table, key));
  auto value = parse(text);
  if (!value) return std::unexpected(bad_key(key));
  return *value;
}

std::optional<ModelKind> parse_kind(std::string_view text) {
  if (text == "chat") return ModelKind::kChat;
  if (text == "embedding") return ModelKind::kEmbedding;
  return std::nullopt;
}

std::optional<ModelTier> parse_tier(std::string_view text) {
  if (text == "cheap") return ModelTier::kCheap;
  if (text == "strong") return ModelTier::kStrong;
  return std::nullopt;
}

std::expected<std::optional<Prices>, CatalogError> read_prices(const Table& table) {
  CATALOG_TRY(input, optional_count(table, "input_per_mtok", kAnyCount));
  CATALOG_TRY(output, optional_count(table, "output_per_mtok", kAnyCount));
  // Input and output prices come as a pair. If just one is there, the error names output_per_mtok,
  // whichever of the two is missing.
  if (input.has_value() != output.has_value()) return std::unexpected(bad_key("output_per_mtok"));
  // A row with neither price is unpriced, and the remaining price keys aren't looked at, not even
  // for their type.
  if (!input) return std::optional<Prices>();
  CATALOG_TRY(cache_read, optional_count(table, "cache_read_per_mtok", kAnyCount));
  CATALOG_TRY(cache_write, optional_count(table, "cache_write_per_mtok", kAnyCount));
  CATALOG_TRY(threshold, optional_count(table, "long_context_threshold", kAnyCount));
  CATALOG_TRY(long_input, optional_count(table, "long_input_per_mtok", kAnyCount));
  CATALOG_TRY(long_output, optional_count(table, "long_output_per_mtok", kAnyCount));
  // Cache prices left out fall back to the input price, so cached tokens then cost the same as
  // fresh ones. The long-context values stay optional, and price handles their absence.
  return Prices{.input = *input,
                .output = *output,
                .cache_read = cache_read.value_or(*input),
                .cache_write = cache_write.value_or(*input),
                .long_context_threshold = threshold,
                .long_input = long_input,
                .long_output = long_output};
}

std::expected<ModelEntry, CatalogError> read_model(const Table& table) {
  ModelEntry row;
  CATALOG_TRY(provider, word<LlmProvider>(table, "provider", parse_provider));
  CATALOG_TRY(kind, word<ModelKind>(table, "kind", parse_kind));
  CATALOG_TRY(tier, word<ModelTier>(table, "tier", parse_tier));
  CATALOG_TRY(prices, read_prices(table));
  CATALOG_TRY(thinking, read_as<std::string>(table, "thinking"));
  if (thinking && *thinking != "adaptive" && *thinking != "disabled") {
    return std::unexpected(bad_key("thinking"));
  }
  CATALOG_TRY(twin, read_as<std::string>(table, "twin_of"));
  if (twin) {
    // Only the first colon splits, so openai:a:b means provider openai and id a:b. Whether that
    // row exists is checked in Catalog::parse, once all models are read.
    const auto colon = twin->find(':');
    if (colon == std::string::npos) return std::unexpected(bad_key("twin_of"));
    const auto twin_provider = parse_provider(std::string_view(*twin).substr(0, colon));
    if (!twin_provider) return std::unexpected(bad_key("twin_of"));
    row.twin_of.emplace(*twin_provider, twin->substr(colon + 1));
  }
  CATALOG_TRY(id, required_text(table, "id"));
  CATALOG_TRY(context_tokens, required_count(table, "context_tokens", kAnyCount));
  // The kU32 limit here and on embedding_dims is what makes the narrowing casts below lossless.
  CATALOG_TRY(max_output, required_count(table, "max_output_tokens", kU32));
  CATALOG_TRY(forced, flag(table, "forced_tool_choice"));
  CATALOG_TRY(effort, read_as<std::string>(table, "effort"));
  CATALOG_TRY(web_search_tool, read_as<std::string>(table, "web_search_tool"));
  CATALOG_TRY(documents, flag(table, "documents"));
  CATALOG_TRY(dims, optional_count(table, "embedding_dims", kU32));
  row.provider = provider;
  row.id = std::move(id);
  row.kind = kind;
  row.tier = tier;
  row.prices = prices;
  row.context_tokens = context_tokens;
  row.max_output_tokens = static_cast<std::uint32_t>(max_output);
  row.forced_tool_choice = forced;
  // A missing key means adaptive; other words were already refused above.
  row.thinking =
      thinking && *thinking == "disabled" ? ThinkingMode::kDisabled : ThinkingMode::kAdaptive;
  row.effort = std::move(effort);
  row.web_search_tool = std::move(web_search_tool);
  row.documents = documents;
  if (dims) row.embedding_dims = static_cast<std::uint32_t>(*dims);
  return row;
}

const std::vector<Table>& array(const Document& doc, std::string_view name) {
  // Static so that a missing name can also be returned by reference. For a name that is found, the
  // reference lives only as long as doc.
  static const std::vector<Table> kNone;
  const auto it = doc.arrays.find(name);
  return it == doc.arrays.end() ? kNone : it->second;
}

// Wide enough for the product of any two 64-bit values, so in price only the sums can overflow.
__extension__ typedef unsigned __int128 U128;

U128 add_saturating(U128 a, U128 b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand; that case becomes
  // the largest value instead.
  const U128 sum = a + b;
  return sum < a ? ~U128(0) : sum;
}

}  // namespace

// Indexed by the enum's value, so the names must stand in enum order. A new provider needs a name
// here and a higher bound in parse_provider. The names also go into cache keys and cache rows, so
// renaming one makes rows stored under the old name unusable.
std::string_view provider_name(LlmProvider provider) {
  static constexpr std::string_view kNames[] = {"anthropic", "openai", "ollama", "orvel",
                                                "openrouter"};
  return kNames[static_cast<std::size_t>(provider)];
}

std::optional<LlmProvider> parse_provider(std::string_view text) {
  for (std::uint8_t i = 0; i < 5; ++i) {
    if (provider_name(static_cast<LlmProvider>(i)) == text) return static_cast<LlmProvider>(i);
  }
  return std::nullopt;
}

namespace catalog {

// Works like provider_name: the order follows the enum, and parse_task's bound has to match the
// number of names. The names are hashed into cache keys and are the keys of the model choices in
// the settings.
std::string_view task_name(Task task) {
  static constexpr std::string_view kNames[] = {
      "classify",      "draft_reply", "proof",          "translate", "style_profile",
      "view_preview",  "workflow",    "contact_enrich", "knowledge", "research",
      "contract_diff", "auto_track",  "calendar_ai"};
  return kNames[static_cast<std::size_t>(task)];
}

std::optional<Task> parse_task(std::string_view text) {
  for (std::uint8_t i = 0; i < 13; ++i) {
    if (task_name(static_cast<Task>(i)) == text) return static_cast<Task>(i);
  }
  return std::nullopt;
}

}  // namespace catalog

ModelInfo ModelEntry::info() const {
  ModelInfo out{.provider = provider, .model = id, .tier = tier};
  // The priced flag lets a reader tell a model that costs nothing from one whose price isn't
  // known.
  if (prices) {
    out.input_price = prices->input;
    out.output_price = prices->output;
    out.priced = true;
  }
  return out;
}

// Checks run in a fixed sequence: syntax of the whole text, the version, the models, their twins,
// then defaults and fallbacks. The later steps look rows up in out.models, so the models have to
// be complete before them. The first error ends the parse, and no partial catalogue is returned.
std::expected<Catalog, CatalogError> Catalog::parse(std::string_view text) {
  CATALOG_TRY(doc, read_document(text));
  Catalog out;
  CATALOG_TRY(version, read_as<std::int64_t>(doc.root, "catalog_version"));
  if (!version || *version < 0) return std::unexpected(bad_key("catalog_version"));
  out.version = static_cast<std::uint64_t>(*version);
  for (const auto& table : array(doc, "model")) {
    CATALOG_TRY(row, read_model(table));
    out.models.push_back(std::move(row));
  }
  // A second pass, so that a row may name a twin further down. The twin must also be of the same
  // kind, so a chat model can't point at an embedding model.
  for (const auto& row : out.models) {
    if (!row.twin_of) continue;
    const auto* twin = out.find(row.twin_of->first, row.twin_of->second);
    if (twin == nullptr || twin->kind != row.kind) return std::unexpected(unknown_row());
  }
  for (const auto& table : array(doc, "default")) {
    CATALOG_TRY(task, word<Task>(table, "task", catalog::parse_task));
    CATALOG_TRY(provider, word<LlmProvider>(table, "provider", parse_provider));
    CATALOG_TRY(model, required_text(table, "model"));
    // Refusing unknown models here means that, in a parsed catalogue, the rows named by defaults
    // and fallbacks can be found.
    if (out.find(provider, model) == nullptr) return std::unexpected(unknown_row());
    out.defaults.push_back({task, provider, std::move(model)});
  }
  for (const auto& table : array(doc, "fallback")) {
    CATALOG_TRY(tier, word<ModelTier>(table, "tier", parse_tier));
    CATALOG_TRY(provider, word<LlmProvider>(table, "provider", parse_provider));
    CATALOG_TRY(model, required_text(table, "model"));
    if (out.find(provider, model) == nullptr) return std::unexpected(unknown_row());
    out.fallbacks.push_back({tier, provider, std::move(model)});
  }
  return out;
}

Catalog Catalog::compiled_in() { return load(catalog::embedded_text()); }

Catalog Catalog::load(std::string_view text) {
  auto parsed = parse(text);
  if (parsed) return std::move(*parsed);
  // A catalogue that does not parse leaves every call not configured, which says enough.
  return Catalog{};
}

// The first match wins if an id is listed twice. The pointer leads into models, so it is good only
// while the catalogue lives and that vector isn't changed.
const ModelEntry* Catalog::find(LlmProvider provider, std::string_view id) const {
  for (const auto& row : models) {
    if (row.provider == provider && row.id == id) return &row;
  }
  return nullptr;
}

// Uses the first fallback row of the tier; later rows for the same tier are never reached. Null
// means that the tier has none.
const ModelEntry* Catalog::fallback_for(ModelTier tier) const {
  for (const auto& row : fallbacks) {
    if (row.tier == tier) return find(row.provider, row.model);
  }
  return nullptr;
}

// Gives the cost in micro-USD, rounded up. An unpriced row gives 0, the same as a free one, so a
// caller that must tell them apart checks prices first, as LlmService::embed does.
std::uint64_t price(const ModelEntry& row, const LlmUsage& usage) {
  if (!row.prices) return 0;
  const Prices& p = *row.prices;
  std::uint64_t input_price = p.input;
  std::uint64_t output_price = p.output;
  if (p.long_context_threshold) {
    // Cached tokens count towards the prompt length, and the sum is taken in 128 bits so it can't
    // wrap.
    const U128 prompt =
        U128(usage.input_tokens) + usage.cache_read_tokens + usage.cache_write_tokens;
    // The threshold itself is still the normal price. With a threshold of 200000, a prompt of
    // 200001 tokens moves all input and output tokens to the long prices, not just the excess; the
    // cache prices stay as they are.
    if (prompt > *p.long_context_threshold) {
      input_price = p.long_input.value_or(input_price);
      output_price = p.long_output.value_or(output_price);
    }
  }
  U128 sum = U128(usage.input_tokens) * input_price;
  sum = add_saturating(sum, U128(usage.output_tokens) * output_price);
  sum = add_saturating(sum, U128(usage.cache_read_tokens) * p.cache_read);
  sum = add_saturating(sum, U128(usage.cache_write_tokens) * p.cache_write);
  // Prices are per million tokens. Ten input tokens at 250000 make 2500000, which is 2 with a
  // remainder, so 3 is charged.
  const U128 micro = sum / 1'000'000 + (sum % 1'000'000 != 0 ? 1 : 0);
  // A cost beyond 64 bits is capped, because the plain cast would keep only the low bits and could
  // give a tiny price.
  if (micro > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(micro);
}

}  // namespace orvel::llm
