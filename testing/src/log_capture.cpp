/*
 * Swaps spdlog's default logger for one that stores records in memory, and puts the old one back
 * on destruction. Messages pass from the logger to the sink, which decodes them; the query methods
 * then work on copies. The default logger is global to the process, so nested captures must end in
 * reverse order.
 */
#include "orvel/testing/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace orvel::testing {
namespace {

// Turns each message back into its record; text not written by log::write is kept as the
// message of a record without target.
class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Levels above err are folded into it: critical, 5 in spdlog, is stored as 4.
    auto level = static_cast<log::Level>(std::min<int>(msg.level, spdlog::level::err));
    std::string_view text(msg.payload.data(), msg.payload.size());
    auto record = log::decode(level, text);
    records_.push_back(record ? std::move(*record) : log::Record{level, "", std::string(text), {}});
  }
  void flush_() override {}

 private:
  std::vector<log::Record> records_;
};

}  // namespace

struct LogCapture::State {
  std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
  // Read while the state is built, before the constructor installs the capturing logger.
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
};

LogCapture::LogCapture(log::Level min) : state_(std::make_unique<State>()) {
  auto logger = std::make_shared<spdlog::logger>("capture", state_->sink);
  // The casts rely on log::Level sharing spdlog's numbering. Messages below min never reach the
  // sink.
  logger->set_level(static_cast<spdlog::level::level_enum>(min));
  spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() { spdlog::set_default_logger(state_->previous); }

std::vector<log::Record> LogCapture::records() const { return state_->sink->records(); }

// Returns the oldest record whose message contains the text; target and fields are not searched.
std::optional<log::Record> LogCapture::find(std::string_view text) const {
  for (auto& record : records()) {
    if (record.message.find(text) != std::string::npos) return record;
  }
  return std::nullopt;
}

std::string LogCapture::line(std::string_view text) const {
  auto record = find(text);
  if (!record) return {};
  auto level = spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(record->level));
  std::string out(level.data(), level.size());
  // An info record with target "sync", message "done" and field n=3 reads "info sync done n=3".
  out += " " + record->target + " " + record->message;
  for (const auto& field : record->fields) out += " " + field.name + "=" + field.value;
  return out;
}

}  // namespace orvel::testing
