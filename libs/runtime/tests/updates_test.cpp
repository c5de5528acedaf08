// The update service over a scripted back-end, and its four operations through the kernel
// dispatcher: phases, failure codes, the state file and the daily automatic check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/runtime/ops.h"
#include "orvel/runtime/updates.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime::updates {
namespace {

using kernel::Caller;
using kernel::ErrorCode;
using nlohmann::json;
using runtime::testing::RefusalIs;
using runtime::testing::TempDb;
using Phase = UpdatePhase;

// Answers each check and install with the next scripted result; counts the calls.
class ScriptedBackend final : public UpdateBackend {
 public:
  using Check = std::expected<std::optional<ReleaseInfo>, UpdateFailureKind>;
  using Install = std::expected<void, UpdateFailureKind>;

  // Results are taken from the front, one for each call. Once the queue is empty, a check reports
  // that there is no newer release, so a test scripts only the answers it cares about.
  std::deque<Check> checks;
  // Works like the queue of checks, except that an empty queue means the install succeeds.
  std::deque<Install> installs_left;
  // False models a back-end that can find a release but leaves installing it to something else.
  // The service then has to refuse the install and the restart.
  bool installs_itself = true;
  int check_calls = 0;
  int restarts = 0;
  // Set: the install waits until the test lets it go.
  std::function<asio::awaitable<void>()> hold;
  // Set: the check waits until the test lets it go.
  std::function<asio::awaitable<void>()> check_hold;

  asio::awaitable<Check> check() override {
    // Counted before the wait, so a test can see that a held check has already reached the
    // back-end.
    ++check_calls;
    if (check_hold) co_await check_hold();
    // The result is picked only after the hold has ended. It is copied out before pop_front(),
    // which destroys the element at the front.
    Check next = checks.empty() ? Check(std::nullopt) : checks.front();
    if (!checks.empty()) checks.pop_front();
    co_return next;
  }
  asio::awaitable<Install> install(InstallProgress progress) override {
    // Reported before the hold, so a test that stops the install here sees 512 of 2048 bytes. The
    // second report comes after the hold and before the result, so a failed install leaves 1024 in
    // the status.
    progress(512, 2048);
    if (hold) co_await hold();
    progress(1024, 2048);
    Install next = installs_left.empty() ? Install() : installs_left.front();
    if (!installs_left.empty()) installs_left.pop_front();
    co_return next;
  }
  void restart() override { ++restarts; }
  // Differs on purpose from the "0.1.0" that make() passes to the service, so a test can tell
  // which of the two versions the status shows.
  std::optional<std::string> version() const override { return "1.4.0"; }
  bool installs() const override { return installs_itself; }
};

const ReleaseInfo kRelease{"1.5.0", "Faster search"};

ScriptedBackend::Check failed(UpdateFailureKind kind) { return std::unexpected(kind); }
// Given std::nullopt, this is a check that succeeded and found nothing new, which is not the same
// as a failed one.
ScriptedBackend::Check found(std::optional<ReleaseInfo> release) { return release; }

class UpdatesTest : public ::testing::Test {
 protected:
  // Each call builds a new service over the same back-end and the same state file, so a second
  // call in a test acts like the next start of the app. Without a back-end the updates are
  // disabled.
  std::shared_ptr<Updates> make(bool with_backend = true) {
    return std::make_shared<Updates>(with_backend ? backend_ : nullptr, state_file(), "0.1.0",
                                     true);
  }
  std::filesystem::path state_file() const { return db_.dir() / "updater.json"; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::testing::run_on(io_, std::move(task));
  }

  asio::io_context io_;
  TempDb db_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
};

TEST_F(UpdatesTest, ChecksMoveThroughThePhases) {
  // One answer for each of the five checks below, in this order. The first two are the same
  // failure and differ only in what the online probe says at the time.
  backend_->checks = {failed(UpdateFailureKind::kOffline), failed(UpdateFailureKind::kOffline),
                      found(kRelease), failed(UpdateFailureKind::kEndpoint), found(std::nullopt)};
  auto updates = make();
  bool online = false;
  // Captures the variable by reference, so setting it to true further down changes the probe's
  // answer without installing a new probe.
  updates->set_online_probe([&] { return online; });
  EXPECT_EQ(updates->status().phase, Phase::kIdle);
  EXPECT_EQ(updates->status().current_version, "1.4.0");

  auto s = run(updates->check(100));
  EXPECT_EQ(s->phase, Phase::kError);
  EXPECT_EQ(s->error, ErrorCode::kOffline);
  // A failed check does not count as a check: the time 100 is neither shown nor saved.
  EXPECT_EQ(s->last_check_at, std::nullopt);
  online = true;  // the endpoint is unreachable while sync reaches Google
  // The back-end reports the same offline failure as before, but the probe now says the network
  // works, so the status changes from kOffline to kNotFound.
  s = run(updates->check(200));
  EXPECT_EQ(s->error, ErrorCode::kNotFound);

  s = run(updates->check(300));
  EXPECT_EQ(s->phase, Phase::kAvailable);
  EXPECT_EQ(s->available_version, "1.5.0");
  EXPECT_EQ(s->notes, "Faster search");
  EXPECT_EQ(s->last_check_at, 300);
  // Reads the file itself, since the status alone could come from memory.
  EXPECT_EQ(read_state_file(state_file()), 300);

  s = run(updates->check(400));  // a failed re-check keeps the known release
  EXPECT_EQ(s->phase, Phase::kAvailable);
  EXPECT_EQ(s->error, std::nullopt);
  // The time of the failed check, 400, is dropped here too. The status and the file stay at 300,
  // the last check that got an answer.
  EXPECT_EQ(s->last_check_at, 300);
  EXPECT_EQ(read_state_file(state_file()), 300);

  s = run(updates->check(500));
  EXPECT_EQ(s->phase, Phase::kUpToDate);
  // An answer without a release clears the one known so far, while the failure just before did
  // not.
  EXPECT_EQ(s->available_version, std::nullopt);
  EXPECT_EQ(read_state_file(state_file()), 500);
  EXPECT_EQ(make()->status().last_check_at, 500);  // read back at the next start
}

TEST_F(UpdatesTest, InstallAndRestartHappenOnlyInTheirPhases) {
  backend_->checks = {found(kRelease)};
  backend_->installs_left = {
      ScriptedBackend::Install(std::unexpected(UpdateFailureKind::kSignature)),
      ScriptedBackend::Install()};
  auto updates = make();
  // Without a completed check there is no release to install, and the refusal must leave the
  // scripted install results unused for the calls further down.
  EXPECT_THAT(run(updates->install()),
              RefusalIs(ErrorCode::kValidationFailed, "no update to install: check first"));
  EXPECT_THAT(updates->restart(),
              RefusalIs(ErrorCode::kValidationFailed, "no installed update to restart into"));
  ASSERT_TRUE(run(updates->check(1)).has_value());

  // The call returns a status although the install failed: the failure is a phase and a code in
  // it. The release stays known, and the progress stays where the download stopped, at 1024 of
  // 2048.
  auto s = run(updates->install());
  EXPECT_EQ(s->phase, Phase::kError);
  EXPECT_EQ(s->error, ErrorCode::kValidationFailed);
  EXPECT_EQ(s->available_version, "1.5.0");
  EXPECT_EQ(s->downloaded, 1024u);
  EXPECT_EQ(s->total, 2048u);
  // A failed install does not open the way to a restart. Only the phase kReady does.
  EXPECT_THAT(updates->restart(),
              RefusalIs(ErrorCode::kValidationFailed, "no installed update to restart into"));

  s = run(updates->install());  // a known release installs again from the error phase
  EXPECT_EQ(s->phase, Phase::kReady);
  EXPECT_EQ(s->error, std::nullopt);
  // The count is kept so that the next check can be shown to end inside the service. Asking the
  // back-end again could replace the phase and lose the installed update that waits for its
  // restart.
  const int checks = backend_->check_calls;
  EXPECT_EQ(run(updates->check(2))->phase, Phase::kReady);  // nothing to check while ready
  EXPECT_EQ(backend_->check_calls, checks);
  ASSERT_TRUE(updates->restart().has_value());
  EXPECT_EQ(backend_->restarts, 1);
}

// The log names a failure's code in the runtime's camel-case form, not the status's word.
TEST_F(UpdatesTest, FailuresAreLoggedWithTheCamelCaseCode) {
  // The checks run first, then the install if there is one. The record is the log message to look
  // for, and the code is the text its "code" field must hold.
  struct Case {
    std::deque<ScriptedBackend::Check> checks;
    std::deque<ScriptedBackend::Install> installs;
    std::string_view record;
    std::string_view code;
  };
  // The second row needs two checks: the first one finds the release, and only then is the failure
  // of the next one logged as a re-check. The third row finds a release for the same reason, as an
  // install is refused without one.
  const Case cases[] = {
      {{failed(UpdateFailureKind::kSignature)}, {}, "update check failed", "ValidationFailed"},
      {{found(kRelease), failed(UpdateFailureKind::kOffline)},
       {},
       "update re-check failed; known update kept",
       "Offline"},
      {{found(kRelease)},
       {ScriptedBackend::Install(std::unexpected(UpdateFailureKind::kInstall))},
       "update install failed",
       "Internal"},
  };
  for (const auto& c : cases) {
    backend_->checks = c.checks;
    backend_->installs_left = c.installs;
    auto updates = make();
    orvel::testing::LogCapture logs;
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      // Passes for the failing rows as well, since a failed check still answers with a status. The
      // times count up from 1.
      ASSERT_TRUE(run(updates->check(static_cast<TimeMs>(i + 1))).has_value());
    }
    if (!c.installs.empty()) {
      ASSERT_TRUE(run(updates->install()).has_value());
    }
    const auto line = logs.find(c.record);
    ASSERT_TRUE(line.has_value()) << c.record;
    EXPECT_EQ(line->field("code"), c.code) << c.record;
  }
}

TEST_F(UpdatesTest, WhileDownloadingChecksAndInstallsAnswerAtOnce) {
  backend_->checks = {found(kRelease)};
  auto updates = make();
  ASSERT_TRUE(run(updates->check(1)).has_value());
  // Set to the latest time possible, the timer never fires by itself. It serves as a gate that
  // stays shut until the test cancels it.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  backend_->hold = [&]() -> asio::awaitable<void> {
    std::error_code ignored;
    // Cancelling ends the wait with an error. Redirecting it into a variable keeps it from being
    // thrown into the install, which is meant to go on normally.
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  // Started without waiting for the result, as the install cannot finish before the gate opens.
  // The loop then runs just until the download shows in the status.
  auto first = orvel::testing::spawn_on(io_, updates->install());
  ASSERT_TRUE(orvel::testing::run_until(
      io_, [&] { return updates->status().phase == Phase::kDownloading; }));
  EXPECT_EQ(updates->status().downloaded, 512u);
  // The held download keeps the loop busy: the second calls are driven until they answer.
  const auto answer = [&](asio::awaitable<std::expected<UpdateStatus, ApiError>> task) {
    auto outcome = orvel::testing::spawn_on(io_, std::move(task));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  };
  EXPECT_EQ(answer(updates->install())->phase, Phase::kDownloading);
  EXPECT_EQ(answer(updates->check(2))->phase, Phase::kDownloading);
  // The one call is the check at the start. The check made during the download was answered from
  // the status and did not reach the back-end.
  EXPECT_EQ(backend_->check_calls, 1);
  gate.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return first->done; }));
  EXPECT_EQ(first->get()->phase, Phase::kReady);
}

TEST_F(UpdatesTest, TheDailyCheckIsDueAfterAFullDay) {
  backend_->checks = {found(std::nullopt)};
  auto updates = make();
  EXPECT_TRUE(updates->auto_check_due(5, true));  // never checked
  // The second argument is the user's setting: when it is off no check is due, not even the very
  // first one.
  EXPECT_FALSE(updates->auto_check_due(5, false));
  ASSERT_TRUE(run(updates->check(1'000)).has_value());
  struct Case {
    TimeMs now;
    bool due;
  };
  // A day is 86,400,000 ms. With the last check at 1,000 the next one is due at 86,401,000, and
  // one millisecond earlier it is not. A clock that stands before the last check, as 999 does,
  // makes the check due at once; otherwise one check made under a wrong future date would block
  // the later ones.
  for (const Case c : {Case{1'000 + 86'399'999, false}, Case{1'000 + 86'400'000, true},
                       Case{999, true}, Case{1'000, false}}) {
    EXPECT_EQ(updates->auto_check_due(c.now, true), c.due) << c.now;
  }
  // Without a back-end there is nothing to ask, so not even a first check is due.
  EXPECT_FALSE(make(false)->auto_check_due(5, true));
}

TEST_F(UpdatesTest, ALastCheckAtTheEndsOfTimeStillLetsTheDailyCheckCome) {
  // The state file is read as any signed 64-bit time; the distance to it must not wrap.
  struct Case {
    const char* stored;
    TimeMs now;
    bool due;
  };
  // The stored times are the two ends of the signed 64-bit range. In the second row the clock is 1
  // ms past the last check, so nothing is due. In the last row the last check lies ahead of the
  // clock; a plain subtraction would overflow and could wrap round to 2, which looks like a check
  // made just now.
  for (const Case c : {Case{"-9223372036854775808", 1'700'000'000'000, true},
                       Case{"-9223372036854775808", -9'223'372'036'854'775'807, false},
                       Case{"9223372036854775807", 1'700'000'000'000, true},
                       Case{"9223372036854775807", -9'223'372'036'854'775'807, true}}) {
    { std::ofstream(state_file(), std::ios::trunc) << R"({"lastCheckAt":)" << c.stored << "}"; }
    // The service is built only after the file has been written and closed, because it takes the
    // last check from the file when it starts.
    EXPECT_EQ(make()->auto_check_due(c.now, true), c.due) << c.stored << " " << c.now;
  }
}

TEST_F(UpdatesTest, AMalformedStateFileMeansNoCheckYet) {
  // The number must be a plain JSON integer in the signed 64-bit range. 9223372036854775808 is one
  // more than the largest and counts as no check, not as the nearest time that fits.
  for (const std::string text :
       {"", "{", "[]", R"({"lastCheckAt":"5"})", R"({"lastCheckAt":5} x)",
        R"({"lastCheckAt":null})", R"({"lastCheckAt":9223372036854775808})",
        R"({"lastCheckAt":18446744073709551616})"}) {
    { std::ofstream(state_file(), std::ios::trunc) << text; }
    EXPECT_EQ(make()->status().last_check_at, std::nullopt) << text;
  }
  // The file is JSON text: only JSON's own white space may surround the object, nothing may
  // hide inside it, and the nesting is the shared reader's.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The two texts with a NUL byte need their length, 20 and 25, because a std::string built from a
  // plain literal stops at the first NUL. The first of them would then shrink to a valid file and
  // read as 77.
  for (const std::string& text : std::vector<std::string>{
           "{\"lastCheckAt\":77}\u3000", "{\"lastCheckAt\":77}\u00a0\n",
           "{\"lastCheckAt\":77}\u2028\u0085", "\u00a0{\"lastCheckAt\":77}",
           "\xEF\xBB\xBF{\"lastCheckAt\":77}", std::string("{\"lastCheckAt\":77}\0x", 20),
           std::string("{\"lastCheckAt\":77,\0\"x\":1}", 25),
           "{\"lastCheckAt\":77,\"other\":" + deep + "}"}) {
    { std::ofstream(state_file(), std::ios::trunc | std::ios::binary) << text; }
    EXPECT_EQ(make()->status().last_check_at, std::nullopt) << text;
  }
  // The counterpart to the refusals above: other members, any order of the keys and JSON's own
  // white space do no harm.
  for (const std::string text :
       {R"( {"other":1,"lastCheckAt":77} )", "\t\r\n{\"lastCheckAt\":77}\r\n\t "}) {
    { std::ofstream(state_file(), std::ios::trunc) << text; }
    EXPECT_EQ(make()->status().last_check_at, 77) << text;
  }
}

// A state file that cannot be written costs only the warning: the check still succeeds and
// the last check stays in memory.
TEST_F(UpdatesTest, AStateFileThatCannotBeWrittenKeepsTheCheck) {
  backend_->checks = {found(std::nullopt)};
  // The directory "missing" does not exist, so the state file cannot be opened for writing.
  auto updates =
      std::make_shared<Updates>(backend_, db_.dir() / "missing" / "updater.json", "0.1.0", true);
  orvel::testing::LogCapture logs;
  auto s = run(updates->check(700));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->phase, Phase::kUpToDate);
  EXPECT_EQ(s->last_check_at, 700);
  // Asks the service again, to show that the time was kept and not just put into the answer of the
  // check.
  EXPECT_EQ(updates->status().last_check_at, 700);
  EXPECT_EQ(logs.line("updater state not persisted"),
            "warning orvel_runtime::updates updater state not persisted");
  // Saving the state must not create directories as a side effect.
  EXPECT_FALSE(std::filesystem::exists(db_.dir() / "missing"));
}

TEST_F(UpdatesTest, TheAutomaticTaskChecksWhenTheSettingIsOn) {
  auto clock = std::make_shared<kernel::ManualClock>(10'000);
  kernel::CancelToken stop;
  // These waits pass in real time and are kept to a few milliseconds, so that the task goes round
  // many times in the runs below. The day between two checks is counted on the manual clock
  // instead.
  const AutoCheckTimes fast{std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
  db_.put("global", "updates.autoCheck", "false");
  auto updates = make();
  auto task = spawn_auto_check(io_.get_executor(), updates, db_.db(), clock, stop, fast);
  // A context that has run out of work stays stopped, and run_for() would return at once without
  // this call.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend_->check_calls, 0);
  // The setting changes while the task is running. The task has to read it again on a later round,
  // as it is not started anew.
  db_.put("global", "updates.autoCheck", "true");
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return backend_->check_calls == 1; }));
  // Time for several more rounds of the task, in which the manual clock stands still. A second
  // check here would mean that the task ignores when the last one was made.
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(backend_->check_calls, 1);  // not due again within the day
  clock->advance(86'400'000);
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return backend_->check_calls == 2; }));
  // The task goes on until it is cancelled. The test waits for its end, so no round is still under
  // way when the fixture is taken down.
  stop.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return task.finished(); }));

  // Without a back-end the task ends at once.
  auto idle = spawn_auto_check(io_.get_executor(), make(false), db_.db(), clock,
                               kernel::CancelToken(), fast);
  EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return idle.finished(); }));
}

// Runs the same service through the dispatcher, as the app's windows reach it. A test calls
// start() first, because call() uses the dispatcher made there. The back-end, the database and the
// loop come from UpdatesTest, so one script serves both levels.
class UpdateOps : public UpdatesTest {
 protected:
  // May be called again within a test: the new dispatcher replaces the old one and works on the
  // service given to it.
  void start(std::shared_ptr<Updates> updates) {
    kernel::Registry registry;
    ops::register_operations(registry);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_).provide<store::Db>(std::make_shared<store::Db>(db_.db()));
    // A null service is left out of the context altogether, which is how a test reaches the
    // "service not wired" refusal.
    if (updates) builder.provide<Updates>(std::move(updates));
    dispatcher_ = std::make_unique<kernel::Dispatcher>(std::move(registry), builder.build(),
                                                       io_.get_executor());
  }
  kernel::OpResult call(const std::string& op, json input = json::object(),
                        Caller caller = Caller::ui("main")) {
    return run(dispatcher_->call(op, std::move(caller), std::move(input)));
  }

  // Shared with the dispatcher's context. An operation takes no time as input, so 42,000 is what a
  // check made through it records.
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(42'000);
  std::unique_ptr<kernel::Dispatcher> dispatcher_;
};

TEST_F(UpdateOps, TheFourOperationsWrapTheService) {
  backend_->checks = {found(kRelease)};
  start(make());
  // An empty array is accepted as "no input", just like an empty object. The comparison covers the
  // whole answer, so values that are not known yet must be present as null and not be missing.
  EXPECT_EQ(*call("app.updateStatus", json::array()), (json{{"currentVersion", "1.4.0"},
                                                            {"channel", "release"},
                                                            {"enabled", true},
                                                            {"phase", "idle"},
                                                            {"lastCheckAt", nullptr},
                                                            {"availableVersion", nullptr},
                                                            {"notes", nullptr},
                                                            {"downloaded", 0},
                                                            {"total", nullptr},
                                                            {"error", nullptr}}));
  // Everything but an empty object or an empty array is refused: any member, even one set to null,
  // any element, and every plain value.
  for (const json& bad : {json{{"x", 1}}, json{{"x", nullptr}}, json("s"), json(1), json(true),
                          json(nullptr), json::array({1}), json::array({json::object()})}) {
    EXPECT_THAT(
        call("app.updateCheck", bad),
        RefusalIs(ErrorCode::kValidationFailed, "input does not match the operation schema"))
        << bad.dump();
  }
  // The back-end was not called once, so the input is judged before the operation runs.
  EXPECT_EQ(backend_->check_calls, 0);
  auto checked = call("app.updateCheck");
  EXPECT_EQ((*checked)["phase"], "available");
  EXPECT_EQ((*checked)["lastCheckAt"], 42'000);
  // The same operation and input as the call that just worked. Only the calling window differs, so
  // the refusal must come from that.
  EXPECT_THAT(call("app.updateCheck", json::object(), Caller::ui("compose-1")),
              RefusalIs(ErrorCode::kPermissionDenied, "operation not available in this window"));
  EXPECT_EQ((*call("app.updateInstall"))["phase"], "ready");
  // The restart has nothing to report and answers with an empty object. It is allowed here because
  // the install before it reached the phase "ready".
  EXPECT_EQ(*call("app.restart"), json::object());
  EXPECT_EQ(backend_->restarts, 1);
}

// The status names the failure of a first check by its code word.
TEST_F(UpdateOps, AFailedCheckNamesItsCodeWord) {
  struct Case {
    UpdateFailureKind kind;
    bool online;
    const char* word;
  };
  // The offline failure stands here twice because the probe decides its word: OFFLINE without a
  // network, NOT_FOUND when only the endpoint is out of reach.
  for (const Case c : {Case{UpdateFailureKind::kOffline, false, "OFFLINE"},
                       Case{UpdateFailureKind::kOffline, true, "NOT_FOUND"},
                       Case{UpdateFailureKind::kEndpoint, true, "PROVIDER_UNAVAILABLE"},
                       Case{UpdateFailureKind::kSignature, false, "VALIDATION_FAILED"},
                       Case{UpdateFailureKind::kInstall, true, "INTERNAL"}}) {
    backend_->checks = {failed(c.kind)};
    auto updates = make();
    // Copies the flag into the probe. The dispatcher holds on to the service after this round of
    // the loop, when a reference to c would no longer be valid.
    updates->set_online_probe([online = c.online] { return online; });
    start(updates);
    auto checked = call("app.updateCheck");
    ASSERT_TRUE(checked.has_value()) << c.word;
    EXPECT_EQ((*checked)["phase"], "error") << c.word;
    EXPECT_EQ((*checked)["error"], c.word);
    EXPECT_EQ((*checked)["lastCheckAt"], nullptr) << c.word;
    // The failure stays in the status after the call that met it, so a window that asks later sees
    // it too.
    EXPECT_EQ((*call("app.updateStatus"))["error"], c.word);
  }
}

// While a check runs, a second check answers at once with the phase "checking", an install
// is refused and the status never waits; the first check's caller is held until it ends.
TEST_F(UpdateOps, DuringACheckTheOtherCallsAnswerAtOnce) {
  backend_->checks = {found(kRelease)};
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  // Holds the check at the gate after the back-end has counted it. As in the download test, the
  // cancelled wait must not throw.
  backend_->check_hold = [&]() -> asio::awaitable<void> {
    std::error_code ignored;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto updates = make();
  start(updates);
  // Starts the call and runs the loop only until that call is done. The first check stays parked
  // at the gate all the while, so an operation that waited for it would fail here.
  const auto call_now = [&](const std::string& op) {
    auto outcome =
        orvel::testing::spawn_on(io_, dispatcher_->call(op, Caller::ui("main"), json::object()));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; })) << op;
    return outcome->get();
  };
  auto first = orvel::testing::spawn_on(
      io_, dispatcher_->call("app.updateCheck", Caller::ui("main"), json::object()));
  ASSERT_TRUE(
      orvel::testing::run_until(io_, [&] { return updates->status().phase == Phase::kChecking; }));
  EXPECT_EQ((*call_now("app.updateStatus"))["phase"], "checking");
  EXPECT_EQ((*call_now("app.updateCheck"))["phase"], "checking");
  // The release is already in the script, but the service does not know it before the check has
  // ended, so there is nothing to install yet.
  EXPECT_THAT(call_now("app.updateInstall"),
              RefusalIs(ErrorCode::kValidationFailed, "no update to install: check first"));
  EXPECT_THAT(call_now("app.restart"),
              RefusalIs(ErrorCode::kValidationFailed, "no installed update to restart into"));
  EXPECT_FALSE(first->done);
  // The second check joined the running one's status and did not start a check of its own.
  EXPECT_EQ(backend_->check_calls, 1);
  gate.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return first->done; }));
  EXPECT_EQ((*first->get())["phase"], "available");
}

// An install holds its caller while a second one and a check answer at once with the download's
// status; a failed download is the status's "error", not the call's; the refusals carry no
// details and are not retryable.
TEST_F(UpdateOps, AnInstallHoldsItsCallerAndAFailedDownloadIsNoError) {
  // The script covers two services in turn: each of them makes one check and one install. The
  // first install succeeds, the second one fails.
  backend_->checks = {found(kRelease), found(kRelease)};
  backend_->installs_left = {ScriptedBackend::Install(),
                             std::unexpected(UpdateFailureKind::kInstall)};
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  backend_->hold = [&]() -> asio::awaitable<void> {
    std::error_code ignored;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto updates = make();
  start(updates);
  const auto call_now = [&](const std::string& op) {
    auto outcome =
        orvel::testing::spawn_on(io_, dispatcher_->call(op, Caller::ui("main"), json::object()));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; })) << op;
    return outcome->get();
  };
  // Both are refused because no check has been made yet. Trying again would not help, so the error
  // must not be marked as retryable.
  for (const char* op : {"app.updateInstall", "app.restart"}) {
    const auto refused = call(op);
    ASSERT_FALSE(refused.has_value()) << op;
    EXPECT_FALSE(refused.error().retryable) << op;
    EXPECT_FALSE(refused.error().details.has_value()) << op;
  }
  ASSERT_EQ((*call("app.updateCheck"))["phase"], "available");
  auto first = orvel::testing::spawn_on(
      io_, dispatcher_->call("app.updateInstall", Caller::ui("main"), json::object()));
  ASSERT_TRUE(orvel::testing::run_until(
      io_, [&] { return updates->status().phase == Phase::kDownloading; }));
  const auto second = call_now("app.updateInstall");
  EXPECT_EQ((*second)["phase"], "downloading");
  // The status a second caller gets is that of the download under way, 512 of 2048 bytes, and not
  // a fresh one starting at zero.
  EXPECT_EQ((*second)["downloaded"], 512);
  EXPECT_EQ((*second)["total"], 2048);
  EXPECT_EQ((*call_now("app.updateCheck"))["phase"], "downloading");
  EXPECT_THAT(call_now("app.restart"),
              RefusalIs(ErrorCode::kValidationFailed, "no installed update to restart into"));
  EXPECT_FALSE(first->done);
  gate.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return first->done; }));
  EXPECT_EQ((*first->get())["phase"], "ready");

  // Removes the gate, so the second service's install runs through without a wait.
  backend_->hold = nullptr;
  // A new service knows no release and has to check again before it can install.
  start(make());
  ASSERT_EQ((*call("app.updateCheck"))["phase"], "available");
  const auto failed = call("app.updateInstall");
  // The operation succeeds although the install did not. Callers must look at the phase and the
  // error in the answer, and the release is still named so that another attempt can be offered.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["phase"], "error");
  EXPECT_EQ((*failed)["error"], "INTERNAL");
  EXPECT_EQ((*failed)["availableVersion"], "1.5.0");
}

TEST(UpdateOpSpecs, TheFourOperationsAreRegisteredAsTheyAreDescribed) {
  kernel::Registry registry;
  ops::register_operations(registry);
  struct Case {
    const char* name;
    const char* description;
    std::array<std::uint8_t, 8> packed;
  };
  // The packed form shared by the three operations that act. The status operation has a different
  // one, so a change to either kind shows up in the comparison.
  constexpr std::array<std::uint8_t, 8> kCommand = {1, 4, 1, 1, 0, 0, 0, 0};
  // The descriptions are compared letter by letter, the leading space included, so rewording one
  // in the registry means changing it here as well.
  const Case cases[] = {
      {"app.updateStatus",
       " Updater state: version, channel, last check, phase, download progress.",
       {1, 0, 0, 0, 0, 0, 0, 0}},
      {"app.updateCheck",
       " Check the update endpoint now (signature-verified manifest; dev builds: disabled).",
       kCommand},
      {"app.updateInstall",
       " Download the available update, verify its signature and install it (applies on "
       "restart).",
       kCommand},
      {"app.restart", " \"Restart to update\": relaunch the app after an installed update.",
       kCommand},
  };
  for (const Case& c : cases) {
    const auto* op = registry.find(c.name);
    // An assertion that ends the test, since the lines below read through the pointer.
    ASSERT_NE(op, nullptr) << c.name;
    EXPECT_EQ(op->spec.description, c.description) << c.name;
    EXPECT_EQ(op->spec.packed(), c.packed) << c.name;
    EXPECT_EQ(op->spec.owner, "WP-19") << c.name;
    EXPECT_TRUE(op->spec.reads.empty() && op->spec.writes.empty()) << c.name;
    EXPECT_FALSE(op->spec.mcp.has_value()) << c.name;
  }
}

TEST_F(UpdateOps, WithoutABackEndOrOneThatInstallsNothing) {
  // Without a back-end the status still answers, and its version is the "0.1.0" handed to the
  // service, there being no back-end to ask.
  start(make(false));
  auto status = call("app.updateStatus");
  EXPECT_EQ((*status)["phase"], "disabled");
  EXPECT_EQ((*status)["enabled"], false);
  EXPECT_EQ((*status)["currentVersion"], "0.1.0");
  for (const char* op : {"app.updateCheck", "app.updateInstall", "app.restart"}) {
    EXPECT_THAT(call(op),
                RefusalIs(ErrorCode::kUnsupported, "updates are not available in this build"))
        << op;
  }

  // Now a back-end that finds releases but does not install them. The check works as usual, while
  // the install and the restart are refused even with a release known.
  backend_->installs_itself = false;
  backend_->checks = {found(kRelease)};
  start(make());
  EXPECT_EQ((*call("app.updateCheck"))["phase"], "available");
  for (const char* op : {"app.updateInstall", "app.restart"}) {
    EXPECT_THAT(call(op),
                RefusalIs(ErrorCode::kUnsupported, "install this update with your package manager"))
        << op;
  }
  // The refusals changed nothing: the release is still offered, so a window can go on showing it.
  EXPECT_EQ((*call("app.updateStatus"))["phase"], "available");

  start(nullptr);
  EXPECT_THAT(call("app.updateStatus"), RefusalIs(ErrorCode::kInternal, "service not wired"));
  // The input is refused before the missing service is noticed.
  EXPECT_THAT(call("app.restart", json{{"x", 1}}),
              RefusalIs(ErrorCode::kValidationFailed, "input does not match the operation schema"));
}

}  // namespace
}  // namespace orvel::runtime::updates
