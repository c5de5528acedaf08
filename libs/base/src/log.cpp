#include "orvel/base/log.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

namespace orvel::log {
namespace {

static_assert(static_cast<int>(Level::kTrace) == spdlog::level::trace);
static_assert(static_cast<int>(Level::kDebug) == spdlog::level::debug);
static_assert(static_cast<int>(Level::kInfo) == spdlog::level::info);
static_assert(static_cast<int>(Level::kWarn) == spdlog::level::warn);
static_assert(static_cast<int>(Level::kError) == spdlog::level::err);

spdlog::level::level_enum to_spdlog(Level level) {
  return static_cast<spdlog::level::level_enum>(level);
}

// Until a writer is installed, records go nowhere: spdlog's own default logger would print
// them on standard output, where a tool's answer or a terminal would get them.
const bool kSilentUntilInstalled = [] {
  auto silent = std::make_shared<spdlog::logger>("none");
  silent->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(silent));
  return true;
}();

// Set once static destruction reaches the logging objects: a thread still finishing its work
// while the process exits (a store closing its last connection) must not write through a
// logger that is being destroyed.
std::atomic<bool> closed{false};

struct CloseAtExit {
  CloseAtExit() = default;
  CloseAtExit(const CloseAtExit&) = delete;
  CloseAtExit& operator=(const CloseAtExit&) = delete;
  ~CloseAtExit() { closed.store(true, std::memory_order_release); }
};

// The logger, or null once the process is exiting. The guard is made after spdlog's registry,
// so it is destroyed before it.
std::shared_ptr<spdlog::logger> current() {
  if (closed.load(std::memory_order_acquire)) return nullptr;
  auto logger = spdlog::default_logger();
  static const CloseAtExit guard;
  return logger;
}

}  // namespace

namespace detail {
// One entered span; its parent is the span that was innermost when it was entered.
struct SpanNode {
  SpanRecord span;
  std::shared_ptr<const SpanNode> parent;
};
}  // namespace detail

namespace {

using NodePtr = std::shared_ptr<const detail::SpanNode>;

// The innermost span of this thread: the node held by the guard that entered it last. A plain
// pointer, so a record written outside any span costs one thread-local read.
thread_local const NodePtr* innermost = nullptr;

}  // namespace

SpanChain SpanChain::here() {
  SpanChain chain;
  if (innermost) chain.innermost_ = *innermost;
  return chain;
}

SpanChain::Enter::Enter(SpanChain chain)
    : node_(std::move(chain.innermost_)), previous_(std::exchange(innermost, &node_)) {}

SpanChain::Enter::~Enter() {
  if (innermost == &node_) innermost = previous_;
}

SpanChain Span::nested(std::string_view name, std::string_view target, std::vector<Field> fields) {
  SpanChain chain;
  chain.innermost_ = std::make_shared<const detail::SpanNode>(
      detail::SpanNode{SpanRecord{std::string(name), std::string(target), std::move(fields)},
                       SpanChain::here().innermost_});
  return chain;
}

Span::Span(std::string_view name, std::string_view target, std::vector<Field> fields)
    : entered_(nested(name, target, std::move(fields))) {}

std::vector<SpanRecord> open_spans() {
  std::vector<SpanRecord> out;
  if (!innermost) return out;
  for (const detail::SpanNode* node = innermost->get(); node; node = node->parent.get()) {
    out.push_back(node->span);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string_view to_text(Level level) {
  static constexpr std::array<std::string_view, 5> kTexts = {"trace", "debug", "info", "warn",
                                                             "error"};
  return kTexts.at(static_cast<std::size_t>(level));
}

std::optional<std::string> Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// The shared pointer, not the raw one: a test may swap the default logger while another
// thread writes.
bool enabled(Level level) {
  auto logger = current();
  return logger && logger->should_log(to_spdlog(level));
}

namespace {
bool passes(const spdlog::logger* logger, Level level, std::string_view target) {
  if (!logger || !logger->should_log(to_spdlog(level))) return false;
  const auto* gate = dynamic_cast<const TargetGate*>(logger);
  return !gate || gate->wants(level, target);
}
}  // namespace

bool enabled(Level level, std::string_view target) {
  return passes(current().get(), level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
  auto logger = current();
  if (!passes(logger.get(), level, target)) return;
  Record record{level, std::string(target), std::string(message), std::move(fields)};
  if (innermost) record.spans = open_spans();
  logger->log(to_spdlog(level), encode(record));
}

namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps the fields in the order the caller gave them.
Json fields_json(const std::vector<Field>& fields) {
  Json out = Json::object();
  for (const auto& f : fields) {
    switch (f.kind) {
      case Field::Kind::kInteger: {
        auto number = Json::parse(f.value, nullptr, false);
        if (number.is_number_integer()) {
          out[f.name] = std::move(number);
          continue;
        }
        break;
      }
      case Field::Kind::kBool:
        out[f.name] = f.value == "true";
        continue;
      case Field::Kind::kText:
        break;
    }
    out[f.name] = f.value;
  }
  return out;
}

std::optional<std::vector<Field>> fields_from(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  std::vector<Field> fields;
  for (const auto& [name, value] : json.items()) {
    if (value.is_string()) {
      fields.emplace_back(name, value.get<std::string>());
    } else if (value.is_boolean()) {
      fields.emplace_back(name, value.get<bool>());
    } else if (value.is_number_integer()) {
      Field field(name, value.dump());
      field.kind = Field::Kind::kInteger;
      fields.push_back(std::move(field));
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

std::optional<std::string> text_at(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string encode(const Record& record) {
  Json text = {{"target", record.target},
               {"message", record.message},
               {"fields", fields_json(record.fields)}};
  if (!record.spans.empty()) {
    Json spans = Json::array();
    for (const auto& span : record.spans) {
      spans.push_back(
          {{"name", span.name}, {"target", span.target}, {"fields", fields_json(span.fields)}});
    }
    text["spans"] = std::move(spans);
  }
  return text.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Record> decode(Level level, std::string_view text) {
  auto json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto spans = json.find("spans");
  const std::size_t keys = spans == json.end() ? 3 : 4;
  auto target = text_at(json, "target");
  auto message = text_at(json, "message");
  auto fields = json.find("fields");
  if (json.size() != keys || !target || !message || fields == json.end()) return std::nullopt;
  auto field_list = fields_from(*fields);
  if (!field_list) return std::nullopt;
  Record record{level, std::move(*target), std::move(*message), std::move(*field_list)};
  if (spans == json.end()) return record;
  if (!spans->is_array() || spans->empty()) return std::nullopt;
  for (const auto& span : *spans) {
    if (!span.is_object() || span.size() != 3) return std::nullopt;
    auto name = text_at(span, "name");
    auto span_target = text_at(span, "target");
    auto span_fields = span.find("fields");
    if (!name || !span_target || span_fields == span.end()) return std::nullopt;
    auto span_field_list = fields_from(*span_fields);
    if (!span_field_list) return std::nullopt;
    record.spans.push_back(
        {std::move(*name), std::move(*span_target), std::move(*span_field_list)});
  }
  return record;
}

}  // namespace orvel::log
