#include "orvel/base/log.h"

#include <spdlog/spdlog.h>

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

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
  auto logger = current();
  if (!logger || !logger->should_log(to_spdlog(level))) return;
  Record record{level, std::string(target), std::string(message), std::move(fields)};
  logger->log(to_spdlog(level), encode(record));
}

std::string encode(const Record& record) {
  // ordered_json keeps the fields in the order the caller gave them.
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const auto& f : record.fields) {
    switch (f.kind) {
      case Field::Kind::kInteger: {
        auto number = nlohmann::ordered_json::parse(f.value, nullptr, false);
        if (number.is_number_integer()) {
          fields[f.name] = std::move(number);
          continue;
        }
        break;
      }
      case Field::Kind::kBool:
        fields[f.name] = f.value == "true";
        continue;
      case Field::Kind::kText:
        break;
    }
    fields[f.name] = f.value;
  }
  nlohmann::ordered_json text = {
      {"target", record.target}, {"message", record.message}, {"fields", std::move(fields)}};
  return text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Record> decode(Level level, std::string_view text) {
  auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 3) return std::nullopt;
  auto target = json.find("target");
  auto message = json.find("message");
  auto fields = json.find("fields");
  if (target == json.end() || !target->is_string() || message == json.end() ||
      !message->is_string() || fields == json.end() || !fields->is_object()) {
    return std::nullopt;
  }
  Record record{level, target->get<std::string>(), message->get<std::string>(), {}};
  for (const auto& [name, value] : fields->items()) {
    if (value.is_string()) {
      record.fields.emplace_back(name, value.get<std::string>());
    } else if (value.is_boolean()) {
      record.fields.emplace_back(name, value.get<bool>());
    } else if (value.is_number_integer()) {
      Field field(name, value.dump());
      field.kind = Field::Kind::kInteger;
      record.fields.push_back(std::move(field));
    } else {
      return std::nullopt;
    }
  }
  return record;
}

}  // namespace orvel::log
