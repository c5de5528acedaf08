// Log files: the JSON line, which sink takes which record, redaction of the diagnostics
// log, daily files by UTC date with pruning, and set-up failures.
#include "orvel/runtime/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "orvel/runtime/diagnostics.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86'400'000'000;
// 2025-03-01T00:00:00Z in microseconds.
constexpr std::int64_t kMarch1 = 20'148 * kDay;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// When the file was made: its birth time, or its last change where the file system keeps
// none (as the pruning reads it).
std::pair<std::int64_t, std::int64_t> made_at(const fs::path& path) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st), 0);
  const auto& t = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
  return {t.tv_sec, std::int64_t{t.tv_nsec}};
}

// Creates the files in this order, each made strictly after the one before it (the file
// system's clock is coarse, so a file made too soon is made again).
void create_one_after_another(const fs::path& dir, const std::vector<std::string>& names) {
  std::optional<std::pair<std::int64_t, std::int64_t>> last;
  for (const auto& name : names) {
    for (;;) {
      std::ofstream(dir / name) << "old\n";
      const auto made = made_at(dir / name);
      if (!last || made > *last) {
        last = made;
        break;
      }
      fs::remove(dir / name);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

struct LogDirs {
  orvel::testing::TempDir root;
  fs::path logs = root.path() / "state" / "logs";
  fs::path diag = root.path() / "data" / "logs";
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(kMarch1 + 1);

  LogOptions options(bool with_diag = true) const {
    LogOptions o;
    o.log_dir = logs;
    if (with_diag) o.diagnostics_dir = diag;
    o.now_us = [now = now] { return now->load(); };
    return o;
  }
  std::string daily(std::string_view date = "2025-03-01") const {
    return read_all(logs / ("orvel." + std::string(date) + ".log"));
  }
  std::string diagnostics() const { return read_all(diagnostics::file_path(diag, 0)); }
};

TEST(LogLine, JsonObjectInFixedKeyOrder) {
  log::Record record{log::Level::kWarn,
                     "orvel_runtime::builder",
                     "service did not stop",
                     {{"service", "sync"}, {"timed_out", 1}, {"ok", false}}};
  EXPECT_EQ(json_line(record, kMarch1 + 3'723'000'042),
            R"({"timestamp":"2025-03-01T01:02:03.000042Z","level":"WARN",)"
            R"("fields":{"message":"service did not stop","service":"sync","timed_out":1,)"
            R"("ok":false},"target":"orvel_runtime::builder"})"
            "\n");
  EXPECT_EQ(daily_file_name("orvel", 20'148), "orvel.2025-03-01.log");
  // Before the epoch, and a value that is not UTF-8 beside typed ones.
  log::Record odd{log::Level::kError, "t", "m", {{"subject", "caf\xe9"}, {"n", -2}}};
  EXPECT_EQ(json_line(odd, -1),
            R"({"timestamp":"1969-12-31T23:59:59.999999Z","level":"ERROR",)"
            "\"fields\":{\"message\":\"m\",\"subject\":\"caf\xef\xbf\xbd\",\"n\":-2},"
            R"("target":"t"})"
            "\n");
}

TEST(LogLine, SpansAfterTheTarget) {
  struct Case {
    std::vector<log::SpanRecord> spans;
    std::string tail;  // after "target"
  };
  const log::SpanRecord outer{"sync_tick", "orvel_diag::sync", {{"zeta", "z"}, {"account", 5}}};
  const log::SpanRecord inner{"page", "orvel_sync::lazy", {{"name", "x"}, {"ok", true}}};
  const Case cases[] = {
      {{}, "}"},
      {{outer},
       R"(,"span":{"account":5,"zeta":"z","name":"sync_tick"},)"
       R"("spans":[{"account":5,"zeta":"z","name":"sync_tick"}]})"},
      // A field called "name" gives way to the span's name.
      {{outer, inner},
       R"(,"span":{"ok":true,"name":"page"},)"
       R"("spans":[{"account":5,"zeta":"z","name":"sync_tick"},{"ok":true,"name":"page"}]})"},
  };
  for (const auto& c : cases) {
    log::Record record{log::Level::kInfo, "orvel_sync::lazy", "m", {{"n", 1}}};
    record.spans = c.spans;
    EXPECT_EQ(json_line(record, kMarch1),
              R"({"timestamp":"2025-03-01T00:00:00.000000Z","level":"INFO",)"
              R"("fields":{"message":"m","n":1},"target":"orvel_sync::lazy")" +
                  c.tail + "\n")
        << c.spans.size();
  }
}

TEST(LogFilter, WhichSinkTakesWhichRecord) {
  struct Case {
    log::Level level;
    std::string target;
    bool daily;
    bool diag;
  };
  const Case cases[] = {
      {log::Level::kInfo, "orvel_sync::lazy", true, true},
      {log::Level::kDebug, "orvel_sync::lazy", false, false},
      {log::Level::kDebug, "orvel_diag::sync", false, true},
      {log::Level::kInfo, "orvel_diag::ai", true, true},
      {log::Level::kInfo, std::string(kMcpProtocolTarget), false, false},
      {log::Level::kWarn, std::string(kMcpProtocolTarget), true, true},
      {log::Level::kTrace, "orvel_diag::provider", false, false},
      // Targets are matched by their beginning, not by whole path parts.
      {log::Level::kDebug, "orvel_diagnostics", false, true},
      {log::Level::kInfo, std::string(kMcpProtocolTarget) + "::session", false, false},
      {log::Level::kInfo, "orvel_mcp", true, true},
      {log::Level::kError, std::string(kMcpProtocolTarget), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter().allows(c.level, c.target), c.daily) << c.target;
    EXPECT_EQ(Filter::diagnostics().allows(c.level, c.target), c.diag) << c.target;
  }
}

// The facade asks the installed sinks before it builds a record, so what no sink takes is
// never formatted.
TEST(LogFilter, FacadeSkipsRecordsNoSinkTakes) {
  struct Case {
    log::Level level;
    std::string target;
    bool app_only;
    bool both;
  };
  const Case cases[] = {
      {log::Level::kDebug, "orvel_sync::lazy", false, false},
      {log::Level::kInfo, "orvel_sync::lazy", true, true},
      {log::Level::kDebug, "orvel_diag::sync", false, true},
      {log::Level::kInfo, std::string(kMcpProtocolTarget), false, false},
      {log::Level::kWarn, std::string(kMcpProtocolTarget), true, true},
  };
  for (const bool with_diag : {false, true}) {
    LogDirs dirs;
    auto guards = install(dirs.options(with_diag));
    for (const auto& c : cases) {
      EXPECT_EQ(log::enabled(c.level, c.target), with_diag ? c.both : c.app_only)
          << c.target << " " << log::to_text(c.level) << " diagnostics " << with_diag;
    }
  }
}

TEST(LogFiles, RecordsReachTheirSinksAndSecretsStayOutOfDiagnostics) {
  LogDirs dirs;
  auto guards = install(dirs.options());
  ASSERT_TRUE(guards.has_daily());
  ASSERT_TRUE(guards.has_diagnostics());
  log::info("orvel_sync::lazy", "synced", {{"account", "jane@example.com"}, {"n", 3}});
  log::debug("orvel_diag::sync", "page read", {{"auth", "Bearer abcdef123"}});
  log::debug("orvel_sync::lazy", "quiet");
  log::warn("orvel_sync::lazy", "refused", {{"auth", "Bearer ya29.a0secretvalue"}});
  {
    const log::Span tick("sync_tick", "orvel_diag::sync", {{"attempt", 7}});
    log::info("orvel_sync::lazy", "in the tick");
  }
  guards.release();

  const auto daily = dirs.daily();
  EXPECT_THAT(daily, Not(HasSubstr("a0secretvalue")));
  EXPECT_THAT(daily,
              HasSubstr(R"("fields":{"message":"synced","account":"jane@example.com","n":3})"));
  EXPECT_THAT(daily, Not(HasSubstr("page read")));
  EXPECT_THAT(daily, Not(HasSubstr("quiet")));
  const std::string in_tick =
      R"("target":"orvel_sync::lazy","span":{"attempt":7,"name":"sync_tick"},)"
      R"("spans":[{"attempt":7,"name":"sync_tick"}]})";
  EXPECT_THAT(daily, HasSubstr(in_tick));
  EXPECT_THAT(daily, Not(HasSubstr(R"("n":3},"target":"orvel_sync::lazy","span")")));
  const auto diag = dirs.diagnostics();
  EXPECT_THAT(diag, HasSubstr(R"("account":"<redacted>")"));
  EXPECT_THAT(diag, HasSubstr(R"("auth":"<redacted>")"));
  EXPECT_THAT(diag, Not(HasSubstr("jane@example.com")));
  EXPECT_THAT(diag, Not(HasSubstr("abcdef123")));
  EXPECT_THAT(diag, Not(HasSubstr("quiet")));
  EXPECT_THAT(diag, HasSubstr(in_tick));
}

// Records whose caller names a field "message" (a message id): the field keeps that name
// and the record's own text is still written before it.
TEST(LogFiles, FieldNamedMessageKeepsItsNameAndTheText) {
  LogDirs dirs;
  auto guards = install(dirs.options(false));
  log::info("orvel_runtime::shell_ops", "link opened", {{"message", "m-17"}, {"idx", 2}});
  log::warn("orvel_store::engine", "database engine message",
            {{"code", 11}, {"message", "database disk image is malformed"}});
  guards.release();
  const auto daily = dirs.daily();
  EXPECT_THAT(daily, HasSubstr(R"("fields":{"message":"link opened","message":"m-17","idx":2},)"
                               R"("target":"orvel_runtime::shell_ops"})"));
  EXPECT_THAT(daily, HasSubstr(R"("fields":{"message":"database engine message","code":11,)"
                               R"("message":"database disk image is malformed"})"));
}

TEST(LogFiles, DailyFilesRollAtUtcMidnightAndKeepSeven) {
  LogDirs dirs;
  fs::create_directories(dirs.logs);
  // Eight older days already on disk, and a file of someone else.
  for (int day = 20'139; day <= 20'146; ++day) {
    std::ofstream(dirs.logs / daily_file_name("orvel", day)) << "old\n";
  }
  std::ofstream(dirs.logs / "other.log") << "x";
  dirs.now->store(kMarch1 - 1);  // 2025-02-28T23:59:59.999999Z
  auto guards = install(dirs.options(false));
  ASSERT_TRUE(guards.has_daily());
  EXPECT_FALSE(guards.has_diagnostics());
  log::info("t", "before midnight");
  guards.release();  // drain before the day changes
  dirs.now->store(kMarch1);
  guards = install(dirs.options(false));
  log::info("t", "after midnight");
  guards.release();

  EXPECT_THAT(dirs.daily("2025-02-28"), HasSubstr("before midnight"));
  EXPECT_THAT(dirs.daily("2025-03-01"), HasSubstr("after midnight"));
  EXPECT_THAT(
      names_in(dirs.logs),
      ::testing::ElementsAre("orvel.2025-02-23.log", "orvel.2025-02-24.log", "orvel.2025-02-25.log",
                             "orvel.2025-02-26.log", "orvel.2025-02-27.log", "orvel.2025-02-28.log",
                             "orvel.2025-03-01.log", "other.log"));
}

// Only names that are text count as daily files: one that is not UTF-8 neither goes nor
// takes the place of a real day.
TEST(LogFiles, ANameThatIsNotTextIsNotADailyFile) {
  LogDirs dirs;
  fs::create_directories(dirs.logs);
  for (int day = 20'141; day <= 20'147; ++day) {
    std::ofstream(dirs.logs / daily_file_name("orvel", day)) << "old\n";
  }
  const std::string odd = "orvel.\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6.log";
  std::ofstream(dirs.logs / odd) << "x";
  auto guards = install(dirs.options(false));
  ASSERT_TRUE(guards.has_daily());
  guards.release();
  EXPECT_THAT(
      names_in(dirs.logs),
      ::testing::ElementsAre("orvel.2025-02-23.log", "orvel.2025-02-24.log", "orvel.2025-02-25.log",
                             "orvel.2025-02-26.log", "orvel.2025-02-27.log", "orvel.2025-02-28.log",
                             "orvel.2025-03-01.log", odd));
}

// Pruning goes by creation time, whatever the dates in the names say, and counts every file
// of the prefix and the "log" suffix, the day's own file included; that file itself stays.
TEST(LogFiles, PruningDeletesTheFilesCreatedFirst) {
  struct Case {
    std::vector<std::string> created;  // oldest first
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      // The newest name was made first: it goes before any older-named day.
      {{"orvel.2025-02-27.log", "orvel.2025-02-20.log", "orvel.2025-02-21.log",
        "orvel.2025-02-22.log", "orvel.2025-02-23.log", "orvel.2025-02-24.log",
        "orvel.2025-02-25.log", "orvel.2025-02-26.log"},
       {"orvel.2025-02-21.log", "orvel.2025-02-22.log", "orvel.2025-02-23.log",
        "orvel.2025-02-24.log", "orvel.2025-02-25.log", "orvel.2025-02-26.log",
        "orvel.2025-03-01.log"}},
      // A file of the prefix and suffix that is no day's file counts and goes like one.
      {{"orvel.log", "orvel.2025-02-22.log", "orvel.2025-02-23.log", "orvel.2025-02-24.log",
        "orvel.2025-02-25.log", "orvel.2025-02-26.log", "orvel.2025-02-27.log"},
       {"orvel.2025-02-22.log", "orvel.2025-02-23.log", "orvel.2025-02-24.log",
        "orvel.2025-02-25.log", "orvel.2025-02-26.log", "orvel.2025-02-27.log",
        "orvel.2025-03-01.log"}},
      // A second start of the day finds its own file among the seven: the oldest goes, and
      // the day's file stays even when it was made before the others.
      {{"orvel.2025-03-01.log", "orvel.2025-02-23.log", "orvel.2025-02-24.log",
        "orvel.2025-02-25.log", "orvel.2025-02-26.log", "orvel.2025-02-27.log",
        "orvel.2025-02-28.log"},
       {"orvel.2025-02-24.log", "orvel.2025-02-25.log", "orvel.2025-02-26.log",
        "orvel.2025-02-27.log", "orvel.2025-02-28.log", "orvel.2025-03-01.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created.front());
    LogDirs dirs;
    fs::create_directories(dirs.logs);
    create_one_after_another(dirs.logs, c.created);
    auto guards = install(dirs.options(false));
    ASSERT_TRUE(guards.has_daily());
    guards.release();
    EXPECT_EQ(names_in(dirs.logs), c.left);
  }
}

// A second start on the same day appends to that day's file.
TEST(LogFiles, ASecondStartOnTheSameDayAppends) {
  LogDirs dirs;
  for (const char* text : {"first start", "second start"}) {
    auto guards = install(dirs.options(false));
    ASSERT_TRUE(guards.has_daily());
    log::info("t", text);
    guards.release();
  }
  const auto daily = dirs.daily();
  EXPECT_THAT(daily, HasSubstr("first start"));
  EXPECT_THAT(daily, HasSubstr("second start"));
  EXPECT_LT(daily.find("first start"), daily.find("second start"));
}

// The first line of a new UTC day opens that day's file; a day whose file cannot be created
// keeps the lines in the current file.
TEST(LogFiles, RolloverInsideOneRun) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    LogDirs dirs;
    auto guards = install(dirs.options(false));
    ASSERT_TRUE(guards.has_daily());
    if (blocked) fs::create_directories(dirs.logs / "orvel.2025-03-02.log");
    log::info("t", "first day");
    dirs.now->store(kMarch1 + kDay + 5);
    log::info("t", "second day");
    guards.release();
    EXPECT_THAT(dirs.daily("2025-03-01"), HasSubstr("first day"));
    if (blocked) {
      EXPECT_THAT(dirs.daily("2025-03-01"), HasSubstr("second day"));
    } else {
      EXPECT_THAT(dirs.daily("2025-03-02"), HasSubstr("second day"));
      EXPECT_THAT(dirs.daily("2025-03-01"), Not(HasSubstr("second day")));
    }
  }
}

TEST(LogFiles, SetUpFailures) {
  LogDirs dirs;
  fs::create_directories(dirs.root.path() / "data");
  std::ofstream(dirs.diag) << "a file where the folder should be";
  auto guards = install(dirs.options());
  EXPECT_TRUE(guards.has_daily());
  EXPECT_FALSE(guards.has_diagnostics());
  guards.release();

  std::ofstream(dirs.root.path() / "blocked") << "x";
  LogOptions blocked = dirs.options();
  blocked.log_dir = dirs.root.path() / "blocked" / "logs";
  EXPECT_TRUE(install(blocked).empty());

  // Today's file cannot be opened: no sink at all, the diagnostics one included.
  LogDirs no_file;
  fs::create_directories(no_file.logs / "orvel.2025-03-01.log");
  EXPECT_TRUE(install(no_file.options()).empty());
  EXPECT_FALSE(fs::exists(no_file.diag));
}

// Before the process's set-up, and after one that failed, events are written nowhere: not
// to a terminal either. Runs before the set-up below, which stays for the process.
TEST(LogFiles, EventsGoNowhereWithoutASetUp) {
  LogDirs dirs;
  std::ofstream(dirs.root.path() / "blocked") << "x";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log::warn("orvel_runtime::builder", "before the set-up");
  const bool before = log::enabled(log::Level::kWarn, "orvel_runtime::builder");
  auto guards = init_with(dirs.root.path() / "blocked" / "logs", std::nullopt, "orvel");
  log::error("orvel_runtime::builder", "after a failed set-up");
  const bool after = log::enabled(log::Level::kError, "orvel_runtime::builder");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(guards.empty());
  EXPECT_FALSE(before);
  EXPECT_FALSE(after);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(LogFiles, InitWithOnlyOncePerProcess) {
  LogDirs dirs;
  auto first = init_with(dirs.logs, dirs.diag, "orvel");
  ASSERT_FALSE(first.empty());
  auto second = init_with(dirs.root.path() / "elsewhere", std::nullopt, "orvel");
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(fs::exists(dirs.root.path() / "elsewhere"));
  log::warn("orvel_runtime::builder", "still the first set-up");
  first.release();
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dirs.logs)) {
    found = found || read_all(entry.path()).find("still the first set-up") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvel::runtime::logging
