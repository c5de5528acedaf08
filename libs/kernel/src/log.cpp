/*
 * Passes log records to one process-wide sink, or to stderr when none is set. A mutex guards the
 * sink pointer but is not held while a record is handled.
 */
#include <nlohmann/json.hpp>  // the contract headers need the full JSON type

#include "orvel/kernel/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace orvel::kernel::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

const char* level_name(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void default_sink(const Record& record) {
  // Without a sink, debug and info records are dropped.
  if (record.level < Level::kWarn) return;
  std::string line = std::string(level_name(record.level)) + " " + record.target + ": " + record.message;
  for (const auto& field : record.fields) line += " " + field.name + "=" + field.value;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

Sink set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  // An empty Sink leaves next null, which brings the default back.
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(sink_mutex);
  auto previous = std::exchange(current_sink, std::move(next));
  return previous ? *previous : Sink{};
}

void emit(Record record) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive if another thread replaces it meanwhile, and calling it after
    // the lock is released lets a sink log or call set_sink itself without deadlock.
    sink = current_sink;
  }
  if (sink) {
    (*sink)(record);
  } else {
    default_sink(record);
  }
}

}  // namespace orvel::kernel::log
