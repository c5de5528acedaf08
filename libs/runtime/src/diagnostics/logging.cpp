#include "orvel/runtime/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "orvel/base/utf8.h"
#include "orvel/runtime/diagnostics.h"

namespace orvel::runtime::logging {
namespace fs = std::filesystem;

// One sink's writer: a bounded queue of formatted lines and one named thread that writes
// them in order. Offering never blocks; a full queue drops the line and counts it.
class LineWriter {
 public:
  struct Line {
    std::string text;
    std::int64_t day = 0;
  };
  struct Output {
    std::function<void(const Line&)> write;
    std::function<void()> flush;
  };

  LineWriter(std::string thread_name, std::size_t capacity, Output output)
      : capacity_(capacity), output_(std::move(output)) {
    thread_ = std::thread([this, name = std::move(thread_name)] {
      pthread_setname_np(pthread_self(), name.c_str());
      run();
    });
  }
  ~LineWriter() { stop(); }

  void offer(Line line) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      auto batch = std::exchange(queue_, {});
      const bool last = stopping_;
      lock.unlock();
      for (const auto& line : batch) output_.write(line);
      if (!batch.empty()) output_.flush();
      lock.lock();
      if (last && queue_.empty()) return;
    }
  }

  const std::size_t capacity_;
  Output output_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Line> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

namespace {

constexpr std::int64_t kUsPerDay = 86'400'000'000;

std::int64_t system_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t day_of(std::int64_t epoch_us) {
  return epoch_us >= 0 ? epoch_us / kUsPerDay : (epoch_us - kUsPerDay + 1) / kUsPerDay;
}

std::string date_text(std::int64_t epoch_day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{epoch_day}}};
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf.data();
}

std::string_view level_name(log::Level level) {
  static constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN",
                                                             "ERROR"};
  return kNames.at(static_cast<std::size_t>(level));
}

// The application log's file: today's file open for appending; a new file, after pruning,
// with the first line of a new UTC day.
class DailyFile {
 public:
  DailyFile(fs::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  DailyFile(DailyFile&& other) noexcept
      : dir_(std::move(other.dir_)),
        prefix_(std::move(other.prefix_)),
        fd_(std::exchange(other.fd_, -1)),
        day_(other.day_) {}
  DailyFile(const DailyFile&) = delete;
  ~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(std::int64_t day) {
    prune_daily(dir_, prefix_, day);
    const auto path = dir_ / daily_file_name(prefix_, day);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = day;
    return true;
  }

  // A failed rollover keeps the current file; a failed write loses the line. The whole
  // line of one event is redacted at once, so a secret is never split across two writes.
  void write(const LineWriter::Line& line) {
    if (line.day > day_) (void)open(line.day);
    const std::string text = diagnostics::redact_secrets(line.text);
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  fs::path dir_;
  std::string prefix_;
  int fd_ = -1;
  std::int64_t day_ = 0;
};

// Formats on the emitting thread and hands the line to its writer.
class JsonSink final : public spdlog::sinks::sink {
 public:
  JsonSink(Filter filter, std::shared_ptr<LineWriter> writer, std::function<std::int64_t()> now)
      : filter_(std::move(filter)), writer_(std::move(writer)), now_(std::move(now)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const auto level = static_cast<log::Level>(std::min<int>(msg.level, spdlog::level::err));
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    auto record = log::decode(level, payload);
    if (!record) record = log::Record{level, "", std::string(payload), {}};
    if (!filter_.allows(level, record->target)) return;
    const std::int64_t now = now_();
    writer_->offer({json_line(*record, now), day_of(now)});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Filter filter_;
  std::shared_ptr<LineWriter> writer_;
  std::function<std::int64_t()> now_;
};

// The sinks' logger: tells the facade which records some sink takes, so that the others are
// never built or formatted.
class GatedLogger final : public spdlog::logger, public log::TargetGate {
 public:
  GatedLogger(std::vector<spdlog::sink_ptr> sinks, std::vector<Filter> filters)
      : spdlog::logger("orvel", sinks.begin(), sinks.end()), filters_(std::move(filters)) {}

  bool wants(log::Level level, std::string_view target) const override {
    return std::ranges::any_of(filters_, [&](const Filter& f) { return f.allows(level, target); });
  }

 private:
  std::vector<Filter> filters_;
};

std::atomic<bool> g_installed{false};

}  // namespace

Filter Filter::application() {
  Filter f;
  f.directives_.push_back({std::string(kMcpProtocolTarget), log::Level::kWarn});
  return f;
}

Filter Filter::diagnostics() {
  Filter f = application();
  f.directives_.push_back({std::string(kDiagTarget), log::Level::kDebug});
  return f;
}

bool Filter::allows(log::Level level, std::string_view target) const {
  log::Level min = default_min_;
  std::size_t best = 0;
  for (const auto& d : directives_) {
    if (target.starts_with(d.prefix) && d.prefix.size() >= best) {
      best = d.prefix.size();
      min = d.min;
    }
  }
  return level >= min;
}

Filter filter() { return Filter::application(); }

namespace {

// One span of a line: its fields in ascending key order, then "name". A field of that name
// gives way to the span's name, so that no key repeats.
nlohmann::ordered_json span_object(const nlohmann::ordered_json& encoded) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> fields;
  if (const auto it = encoded.find("fields"); it != encoded.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (name != "name") fields.emplace_back(name, value);
    }
  }
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, value] : fields) out[name] = std::move(value);
  out["name"] = encoded.value("name", "");
  return out;
}

}  // namespace

std::string json_line(const log::Record& record, std::int64_t epoch_us) {
  const std::int64_t day = day_of(epoch_us);
  const std::int64_t in_day = epoch_us - day * kUsPerDay;
  std::array<char, 48> stamp{};
  std::snprintf(stamp.data(), stamp.size(), "%sT%02lld:%02lld:%02lld.%06lldZ",
                date_text(day).c_str(), static_cast<long long>(in_day / 3'600'000'000),
                static_cast<long long>(in_day / 60'000'000 % 60),
                static_cast<long long>(in_day / 1'000'000 % 60),
                static_cast<long long>(in_day % 1'000'000));
  // The facade's own encoding already types the fields; take them from it.
  auto encoded = nlohmann::ordered_json::parse(log::encode(record), nullptr, false);
  const auto dump = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The record's text is the first "message"; a field the caller also named "message" (a
  // message id) follows under that name, so neither is lost. Written by hand, since a JSON
  // object value cannot hold a name twice.
  std::string fields = "{\"message\":" + dump(record.message);
  if (encoded.is_object() && encoded.contains("fields")) {
    for (const auto& [name, value] : encoded["fields"].items()) {
      fields += "," + dump(name) + ":" + dump(value);
    }
  }
  fields.push_back('}');
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["timestamp"] = stamp.data();
  head["level"] = level_name(record.level);
  std::string text = dump(head);
  text.pop_back();
  text += ",\"fields\":" + fields + ",\"target\":" + dump(record.target);
  if (encoded.is_object() && encoded.contains("spans")) {
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (auto& span : encoded["spans"]) spans.push_back(span_object(span));
    text += ",\"span\":" + dump(spans.back()) + ",\"spans\":" + dump(spans);
  }
  text += "}\n";
  return text;
}

std::string daily_file_name(std::string_view prefix, std::int64_t epoch_day) {
  return std::string(prefix) + "." + date_text(epoch_day) + ".log";
}

namespace {

// When a file was made: its birth time, or its last change where the file system keeps no
// birth time (a log file is written from the day it is made, so the order is the same).
std::optional<std::pair<std::int64_t, std::int64_t>> made_at(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_BTIME) != 0)
    return std::pair{st.stx_btime.tv_sec, std::int64_t{st.stx_btime.tv_nsec}};
  if ((st.stx_mask & STATX_MTIME) != 0)
    return std::pair{st.stx_mtime.tv_sec, std::int64_t{st.stx_mtime.tv_nsec}};
  return std::nullopt;
}

}  // namespace

void prune_daily(const fs::path& dir, std::string_view prefix, std::int64_t epoch_day,
                 std::size_t keep) {
  const std::string current = daily_file_name(prefix, epoch_day);
  struct Made {
    std::pair<std::int64_t, std::int64_t> at;
    std::string name;
  };
  std::vector<Made> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A name that is not text is no log file, whatever its shape.
    if (!base::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with("log")) {
      continue;
    }
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const auto made = made_at(it->path());
    if (!made) continue;
    files.push_back({*made, std::move(name)});
  }
  if (files.size() < keep) return;
  std::sort(files.begin(), files.end(), [](const Made& a, const Made& b) {
    return a.at != b.at ? a.at < b.at : a.name < b.name;
  });
  const std::size_t allowed = keep == 0 ? 0 : keep - 1;
  std::size_t left = files.size();
  for (const Made& file : files) {
    if (left <= allowed) break;
    // The day's own file is about to take the lines: deleting it would lose the day's
    // earlier lines, so it stays even when it is the oldest.
    if (file.name == current) continue;
    std::error_code rm;
    fs::remove(dir / file.name, rm);  // a file that cannot go stays
    --left;
  }
}

LogGuards::LogGuards() = default;
LogGuards::LogGuards(LogGuards&&) noexcept = default;
LogGuards& LogGuards::operator=(LogGuards&& other) noexcept {
  if (this != &other) {
    release();
    daily_ = std::move(other.daily_);
    diagnostics_ = std::move(other.diagnostics_);
    previous_ = std::move(other.previous_);
  }
  return *this;
}
LogGuards::~LogGuards() { release(); }

std::uint64_t LogGuards::dropped() const {
  return (daily_ ? daily_->dropped() : 0) + (diagnostics_ ? diagnostics_->dropped() : 0);
}

void LogGuards::release() {
  if (previous_) {
    spdlog::set_default_logger(std::static_pointer_cast<spdlog::logger>(std::move(previous_)));
    previous_.reset();
  }
  if (daily_) daily_->stop();
  if (diagnostics_) diagnostics_->stop();
  daily_.reset();
  diagnostics_.reset();
}

struct Installer {
  static LogGuards run(LogOptions options, bool restore_previous) {
    LogGuards guards;
    std::error_code ec;
    fs::create_directories(options.log_dir, ec);
    if (ec) return guards;
    auto now = options.now_us ? options.now_us : std::function<std::int64_t()>(system_now_us);
    auto daily = std::make_shared<DailyFile>(options.log_dir, options.prefix);
    if (!daily->open(day_of(now()))) return guards;
    std::vector<spdlog::sink_ptr> sinks;
    std::vector<Filter> filters = {Filter::application()};
    guards.daily_ = std::make_shared<LineWriter>(
        "orvel-log-app", options.queue_lines,
        LineWriter::Output{[daily](const LineWriter::Line& line) { daily->write(line); }, [] {}});
    sinks.push_back(std::make_shared<JsonSink>(Filter::application(), guards.daily_, now));
    if (options.diagnostics_dir) {
      auto writer = diagnostics::RotatingWriter::with_limits(*options.diagnostics_dir,
                                                             kDiagnosticsBytes, kDiagnosticsFiles);
      if (writer) {
        // Owner-only, like the data folder it sits in.
        fs::permissions(*options.diagnostics_dir, fs::perms::owner_all, ec);
        auto shared = std::make_shared<diagnostics::RotatingWriter>(std::move(*writer));
        guards.diagnostics_ = std::make_shared<LineWriter>(
            "orvel-log-diag", options.queue_lines,
            LineWriter::Output{
                [shared](const LineWriter::Line& line) { (void)shared->write(line.text); }, [] {}});
        sinks.push_back(
            std::make_shared<JsonSink>(Filter::diagnostics(), guards.diagnostics_, now));
        filters.push_back(Filter::diagnostics());
      }
    }
    auto logger = std::make_shared<GatedLogger>(std::move(sinks), std::move(filters));
    // The sinks filter by target; the logger lets everything from debug up reach them.
    logger->set_level(spdlog::level::debug);
    if (restore_previous) guards.previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::move(logger));
    return guards;
  }
};

LogGuards init_with(const fs::path& log_dir, const std::optional<fs::path>& diagnostics_dir,
                    std::string_view prefix) {
  if (g_installed.exchange(true)) return {};
  LogOptions options;
  options.log_dir = log_dir;
  options.diagnostics_dir = diagnostics_dir;
  options.prefix = std::string(prefix);
  auto guards = Installer::run(std::move(options), false);
  // A set-up that could not open its files installs nothing; a later call may try again.
  if (guards.empty()) g_installed.store(false);
  return guards;
}

LogGuards install(LogOptions options) { return Installer::run(std::move(options), true); }

}  // namespace orvel::runtime::logging
