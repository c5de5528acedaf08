// The shell itself on a private X server and session bus: a real window loading the
// bridge-test page, with the real runtime on a temporary profile behind it. The page's own
// bridge calls operations, streams and cancels, receives events, is kept from navigating
// away, and loads images through the image scheme. Skipped only when no X server starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "ipc.h"
#include "orvel/kernel/image_host.h"
#include "orvel/kernel/registry.h"
#include "orvel/runtime/builder.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "own_shell.h"
#include "scoped_env.h"
#include "shell.h"
#include "state.h"
#include "x_display.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string& kPng = kTinyPng;

// Serves token "123" as a PNG and refuses every other.
class PictureHost final : public kernel::ImageHost {
 public:
  void grant_once(std::string_view, kernel::MessageId) override {}
  asio::awaitable<bool> remote_allowed(std::string, kernel::MessageId) override { co_return false; }
  asio::awaitable<std::expected<kernel::ServedImage, kernel::ApiError>> serve(
      std::string window, std::string token) override {
    last_window = window;
    if (token != "123") {
      co_return std::unexpected(kernel::ApiError(kernel::ErrorCode::kNotFound, "image not found"));
    }
    co_return kernel::ServedImage{"image/png", kPng};
  }
  std::string last_window;
};

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

std::atomic<int> g_runs{0};

// Operations of the test: a counting mutation, and streams of numbered frames.
void register_test_ops(kernel::Registry& registry) {
  registry.insert(
      ui_op_spec("test.count", kernel::OpKind::kCommand),
      {std::make_shared<const kernel::UnaryFn>(
          [](kernel::Ctx, kernel::Caller, Json input) -> asio::awaitable<kernel::OpResult> {
            co_return Json{{"run", ++g_runs}, {"input", input}};
          })});
  // {"n": frames, "ms": pause between frames, "hold": wait for the cancel at the end}
  registry.insert(
      ui_op_spec("test.frames", kernel::OpKind::kStream),
      {std::make_shared<const kernel::StreamFn>(
          [](kernel::Ctx, kernel::Caller, Json input, kernel::FrameSender frames,
             kernel::CancelToken cancel) -> asio::awaitable<kernel::OpResult> {
            const int n = input.value("n", 10);
            const int ms = input.value("ms", 0);
            for (int i = 1; i <= n; ++i) {
              if (cancel.cancelled()) {
                co_return std::unexpected(
                    kernel::ApiError(kernel::ErrorCode::kCancelled, "cancelled"));
              }
              frames.send({kernel::share_json(Json{{"i", i}}), static_cast<std::uint64_t>(i)});
              if (ms > 0) co_await sleep_ms(ms);
            }
            while (input.value("hold", false) && !cancel.cancelled()) co_await sleep_ms(5);
            if (cancel.cancelled()) {
              co_return std::unexpected(
                  kernel::ApiError(kernel::ErrorCode::kCancelled, "cancelled"));
            }
            co_return Json{{"frames", n}};
          })});
}

// Stream calls of the shell against a runtime of their own, without a window: the test is
// the window. The runtime runs on one thread, on which every job starts and ends; the job of
// "test.gated" sends frame 1, waits for the gate, sends frame 2 and ends with a value.
class StreamCalls : public ::testing::Test {
 protected:
  StreamCalls()
      : env_({{"HOME", home_.path().string()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_DATA_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt},
              {"XDG_STATE_HOME", std::nullopt},
              {"ORVEL_DATA_DIR", std::nullopt},
              {"ORVEL_E2E_PROFILE", std::nullopt},
              {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}) {}

  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    auto builder = runtime::RuntimeBuilder::from_env();
    ASSERT_TRUE(builder.has_value()) << builder.error().display();
    builder->assemble_domains = false;
    builder->start_accounts = false;
    builder->mcp_listener = false;
    builder->register_ops = [this](kernel::Registry& registry) {
      registry.insert(ui_op_spec("test.gated", kernel::OpKind::kStream),
                      {std::make_shared<const kernel::StreamFn>(
                          [this](kernel::Ctx, kernel::Caller, Json, kernel::FrameSender frames,
                                 kernel::CancelToken) -> asio::awaitable<kernel::OpResult> {
                            frames.send({kernel::share_json(Json{{"i", 1}}), 1});
                            while (!open_) co_await sleep_ms(1);
                            frames.send({kernel::share_json(Json{{"i", 2}}), 2});
                            co_return Json{{"ended", true}};
                          })});
    };
    auto built = std::move(*builder).build(io_.get_executor());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    runtime_.emplace(std::move(*built));
    ASSERT_TRUE(state_.set_runtime(*runtime_));
  }

  void TearDown() override {
    if (runtime_) (void)runtime_->shutdown();
    work_.reset();
    io_.stop();
    runner_.join();
    calls_.join();
  }

  // One window's call: the frames it was sent and the outcome it settled with.
  struct Call {
    std::mutex mutex;
    std::vector<Json> frames;
    std::promise<void> first_frame;
    std::promise<kernel::OpResult> settled;
  };

  // A new call, kept until the runtime is gone: a job still running at the end settles it then.
  Call& stream(std::string_view body) {
    Call& call = calls_made_.emplace_back();
    ipc::op_stream(
        state_, calls_.get_executor(), "main", body,
        [&call](const Json& envelope) {
          std::lock_guard lock(call.mutex);
          call.frames.push_back(envelope["frame"]);
          if (call.frames.size() == 1) call.first_frame.set_value();
          return true;
        },
        [&call](const kernel::OpResult& outcome) { call.settled.set_value(outcome); });
    return call;
  }

  std::optional<kernel::JobId> mapped(const std::string& stream_id) {
    std::lock_guard table(state_.streams_mutex);
    return state_.streams.job(stream_id);
  }

  orvel::testing::TempDir home_;
  Env env_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  asio::thread_pool calls_{1};  // where the shell's calls go on
  std::atomic<bool> open_{false};
  std::list<Call> calls_made_;
  std::optional<runtime::Runtime> runtime_;
  AppState state_;
};

// The kernel passes a job's outcome holding the job's lock, and a start holds the stream
// table while the kernel reads every running job of the caller: the outcome must go on to
// its waiting call without waiting for the table.
TEST_F(StreamCalls, AJobEndingWhileAStartHoldsTheTableDoesNotWaitForIt) {
  Call& call = stream(R"({"id":"test.gated","input":{},"streamId":"s-end"})");
  {
    std::lock_guard table(state_.streams_mutex);
    const auto job = state_.streams.job("s-end");
    ASSERT_TRUE(job.has_value());
    open_ = true;
    const auto& jobs = runtime_->dispatcher().jobs();
    for (;;) {
      auto status = jobs->status(kernel::Caller::ui("main"), *job);
      ASSERT_TRUE(status.has_value()) << status.error().message;
      if (*status != kernel::StreamStatus::kRunning) break;
      std::this_thread::yield();
    }
  }
  const kernel::OpResult outcome = call.settled.get_future().get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, (Json{{"ended", true}}));
  EXPECT_FALSE(mapped("s-end").has_value()) << "the value ended the stream";
}

// A second window attaching after the first one's last frame takes the stream over: the
// first call ends CANCELLED at once, the second gets the later frames and the value.
TEST_F(StreamCalls, ASecondWindowTakesTheStreamOverAndTheFirstCallEndsCancelled) {
  Call& first = stream(R"({"id":"test.gated","input":{},"streamId":"s-two"})");
  first.first_frame.get_future().wait();
  Call& second = stream(R"({"id":"test.gated","input":{},"streamId":"s-two","fromSeq":1})");
  const kernel::OpResult ended = first.settled.get_future().get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, kernel::ErrorCode::kCancelled);
  EXPECT_EQ(ended.error().message, "cancelled");
  EXPECT_TRUE(mapped("s-two").has_value()) << "a CANCELLED outcome leaves the mapping";
  open_ = true;
  const kernel::OpResult outcome = second.settled.get_future().get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, (Json{{"ended", true}}));
  EXPECT_EQ(first.frames, (std::vector<Json>{Json{{"i", 1}}}));
  EXPECT_EQ(second.frames, (std::vector<Json>{Json{{"i", 2}}}));
  EXPECT_FALSE(mapped("s-two").has_value());
}

// A window whose channel is gone: its call ends CANCELLED at the first frame, the job runs
// on detached and keeps its stream id, and a later attach gets what it missed and the value.
TEST_F(StreamCalls, AClosedChannelEndsTheCallButNotTheJob) {
  orvel::testing::LogCapture logs;
  std::promise<kernel::OpResult> settled;
  ipc::op_stream(
      state_, calls_.get_executor(), "main",
      R"({"id":"test.gated","input":{},"streamId":"s-gone"})", [](const Json&) { return false; },
      [&settled](const kernel::OpResult& outcome) { settled.set_value(outcome); });
  const kernel::OpResult ended = settled.get_future().get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, kernel::ErrorCode::kCancelled);
  EXPECT_EQ(ended.error().message, "cancelled");
  EXPECT_FALSE(ended.error().retryable);
  EXPECT_EQ(logs.line("op_stream"),
            "debug orvel_desktop::ipc op_stream channel closed; job detached");
  const auto job = mapped("s-gone");
  ASSERT_TRUE(job.has_value()) << "a CANCELLED outcome leaves the mapping";
  auto status = runtime_->dispatcher().jobs()->status(kernel::Caller::ui("main"), *job);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kernel::StreamStatus::kRunning);
  open_ = true;
  Call& again = stream(R"({"id":"test.gated","input":{},"streamId":"s-gone","fromSeq":0})");
  const kernel::OpResult outcome = again.settled.get_future().get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, (Json{{"ended", true}}));
  EXPECT_EQ(again.frames, (std::vector<Json>{Json{{"i", 1}}, Json{{"i", 2}}}));
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Display::up()) return;
    home_ = std::make_unique<orvel::testing::TempDir>();
    google_ = std::make_unique<orvel::testing::FakeGoogle>();
    use_home(home_->path());
    images_ = std::make_shared<PictureHost>();
    ShellOptions options;
    // These cases name each compose window by its draft; the pool has tests of its own.
    options.prewarm_compose = false;
    options.app_id = "org.orvel.desktop.test" + std::to_string(getpid());
    options.extra_ops = register_test_ops;
    // The user's locale may write numbers with a decimal comma; the shell starts under one,
    // whether GTK reads it from the environment or finds it set already.
    const char* numeric_env = std::getenv("LC_NUMERIC");
    const std::optional<std::string> env_before =
        numeric_env ? std::optional<std::string>(numeric_env) : std::nullopt;
    comma_locale_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    if (comma_locale_) setenv("LC_NUMERIC", "de_DE.UTF-8", 1);
    shell_ = start_shell(std::move(options), google_->base_url(), [](runtime::RuntimeBuilder& b) {
      b.extra_providers.push_back(
          [](kernel::CtxBuilder& ctx) { ctx.provide<kernel::ImageHost>(images_); });
    });
    numeric_after_start_ = std::setlocale(LC_NUMERIC, nullptr);
    if (env_before) {
      setenv("LC_NUMERIC", env_before->c_str(), 1);
    } else {
      unsetenv("LC_NUMERIC");
    }
  }
  static void TearDownTestSuite() {
    shell_.reset();
    google_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!Display::up() || !shell_) GTEST_SKIP() << "no X server could be started";
    ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 10s))
        << shell_->uri("main");
  }

  // Runs an async function body in the main page and parses its JSON result.
  static Json page(std::string_view body, std::string_view label = "main") {
    auto answer = shell_->eval(label, body, 20s);
    if (!answer) return Json{{"timeout", true}};
    return Json::parse(*answer, nullptr, false);
  }

  static inline std::unique_ptr<orvel::testing::TempDir> home_;
  static inline std::unique_ptr<orvel::testing::FakeGoogle> google_;
  static inline std::shared_ptr<PictureHost> images_;
  static inline std::unique_ptr<Shell> shell_;
  static inline bool comma_locale_ = false;
  static inline std::string numeric_after_start_;
};

// Calls one command and answers {"value"} or {"error"} as the page sees it.
constexpr const char* kCall = R"js(
  const call = async (f) => { try { return { value: await f() }; } catch (e) { return { error: e }; } };
)js";

// Started under a decimal-comma locale, the process still reads and writes numbers with a
// point: the runtime's texts and stored numbers go through the C library.
TEST_F(ShellTest, NumbersKeepTheirPointUnderADecimalCommaLocale) {
  if (!comma_locale_) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(numeric_after_start_, "C");
  EXPECT_EQ(std::strtod("0.5", nullptr), 0.5);
  EXPECT_EQ(std::to_string(0.5), "0.500000");
}

TEST_F(ShellTest, OpCallsReachTheDispatcherWithIdempotentMutations) {
  auto got = page(std::string(kCall) + R"js(
    const key128 = "k".repeat(128), key129 = "k".repeat(129), wide = "\u00e9".repeat(43).slice(0, 43);
    return {
      query: await call(() => orvel.op("account.list", {})),
      unknownWithLongKey: await call(() => orvel.op("nope.unknown", {}, "x".repeat(200))),
      first: await call(() => orvel.op("test.count", {a: 1, b: 2}, "key-1")),
      replay: await call(() => orvel.op("test.count", {b: 2, a: 1}, "key-1")),
      conflict: await call(() => orvel.op("test.count", {a: 9}, "key-1")),
      k128: await call(() => orvel.op("test.count", {}, key128)),
      k129: await call(() => orvel.op("test.count", {}, key129)),
      kWide: await call(() => orvel.op("test.count", {}, "\u20ac".repeat(43))),
      queryEmptyKey: await call(() => orvel.op("account.list", {}, "")),
      repeatedKey: await call(() => orvel.raw("op", '{"id":"a","id":"b"}')),
      streamThroughOp: await call(() => orvel.op("test.frames", {n: 1})),
      nullKeyOnce: await call(() => orvel.op("test.count", {n: 1}, null)),
      nullKeyTwice: await call(() => orvel.op("test.count", {n: 1}, null)),
    };
  )js");
  ASSERT_FALSE(got.contains("timeout")) << got;
  EXPECT_TRUE(got["query"].contains("value")) << got["query"];
  EXPECT_EQ(got["unknownWithLongKey"]["error"]["code"], "UNSUPPORTED") << got;
  ASSERT_TRUE(got["first"].contains("value")) << got;
  EXPECT_EQ(got["replay"]["value"], got["first"]["value"]);
  EXPECT_EQ(got["conflict"]["error"]["code"], "CONFLICT");
  EXPECT_EQ(got["conflict"]["error"]["message"], "idempotency key reused with a different input");
  EXPECT_TRUE(got["k128"].contains("value")) << got["k128"];
  EXPECT_EQ(got["k129"]["error"]["message"], "idempotency key must be 1-128 chars");
  EXPECT_EQ(got["kWide"]["error"]["message"], "idempotency key must be 1-128 chars");
  EXPECT_TRUE(got["queryEmptyKey"].contains("value")) << got["queryEmptyKey"];
  EXPECT_EQ(got["repeatedKey"]["error"]["code"], "VALIDATION_FAILED") << got["repeatedKey"];
  EXPECT_EQ(got["streamThroughOp"]["error"]["code"], "VALIDATION_FAILED");
  // A null key is no key: the mutation runs each time.
  ASSERT_TRUE(got["nullKeyOnce"].contains("value")) << got["nullKeyOnce"];
  ASSERT_TRUE(got["nullKeyTwice"].contains("value")) << got["nullKeyTwice"];
  EXPECT_EQ(got["nullKeyTwice"]["value"]["run"].get<int>(),
            got["nullKeyOnce"]["value"]["run"].get<int>() + 1);
}

TEST_F(ShellTest, StreamsDeliverFramesInOrderAndCancel) {
  auto got = page(std::string(kCall) + R"js(
    const seen = [];
    const done = await call(() => orvel.opStream("test.frames", {n: 40}, "s-order", (e) => seen.push(e)));
    const inUse = orvel.opStream("test.frames", {n: 3, ms: 200}, "s-held", () => {});
    await new Promise((r) => setTimeout(r, 50));
    const again = await call(() => orvel.opStream("test.frames", {n: 1}, "s-held", () => {}));
    const cancelHeld = await call(() => orvel.opCancel("s-held"));
    const heldEnd = await call(() => inUse);
    const early = await call(() => orvel.opCancel("s-early"));
    const earlyEnd = await call(() => orvel.opStream("test.frames", {n: 5, ms: 50}, "s-early", () => {}));
    const unknown = await call(() => orvel.opStream("test.frames", {}, "s-never", () => {}, 3));
    const badId = await call(() => orvel.opStream("test.frames", {}, "a_b", () => {}));
    return { done, seqs: seen.map((e) => e.seq), frames: seen.map((e) => e.frame.i),
             jobIds: [...new Set(seen.map((e) => e.jobId))].length, again, cancelHeld, heldEnd,
             early, earlyEnd, unknown, badId };
  )js");
  ASSERT_FALSE(got.contains("timeout")) << got;
  EXPECT_EQ(got["done"]["value"], (Json{{"frames", 40}}));
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i + 1;
  EXPECT_EQ(got["seqs"], Json(want));
  EXPECT_EQ(got["frames"], Json(want));
  EXPECT_EQ(got["jobIds"], 1);
  EXPECT_EQ(got["again"]["error"]["message"], "streamId already in use");
  EXPECT_TRUE(got["cancelHeld"].contains("value"));
  EXPECT_EQ(got["heldEnd"]["error"]["code"], "CANCELLED");
  EXPECT_EQ(got["early"]["value"], nullptr);
  EXPECT_EQ(got["earlyEnd"]["error"]["code"], "CANCELLED") << got["earlyEnd"];
  EXPECT_EQ(got["unknown"]["error"]["message"], "stream unknown; restart the stream");
  EXPECT_EQ(got["badId"]["error"]["message"], "invalid streamId");
}

TEST_F(ShellTest, AStreamIsReattachedAfterAReloadAndReportsTheGap) {
  // A stream runs while the page reloads; the new page picks it up after its last frame.
  auto first = page(R"js(
    window.__seen = [];
    orvel.opStream("test.frames", {n: 30, ms: 30}, "s-reload", (e) => window.__seen.push(e.seq)).catch(() => {});
    window.__gapLast = 0;
    orvel.opStream("test.frames", {n: 600, hold: true}, "s-gap", (e) => { window.__gapLast = e.seq; }).catch(() => {});
    for (let i = 0; i < 500 && (window.__gapLast < 600 || window.__seen.length < 3); i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    return window.__seen;
  )js");
  ASSERT_TRUE(first.is_array()) << first;
  ASSERT_FALSE(first.empty());
  const int last = first.back().get<int>();
  shell_->reload("main");
  ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 20s));
  auto second = page(std::string(kCall) + "const seen = [];" +
                     "const end = await call(() => orvel.opStream('test.frames', {}, 's-reload', "
                     "(e) => seen.push(e.seq), " +
                     std::to_string(last) + R"js());
    const gap = await call(() => orvel.opStream("test.frames", {}, "s-gap", () => {}, 1));
    await call(() => orvel.opCancel("s-gap"));
    return { end, seen, gap };
  )js");
  ASSERT_FALSE(second.contains("timeout")) << second;
  EXPECT_EQ(second["end"]["value"], (Json{{"frames", 30}})) << second;
  ASSERT_FALSE(second["seen"].empty());
  EXPECT_EQ(second["seen"].front(), last + 1);
  EXPECT_EQ(second["seen"].back(), 30);
  EXPECT_EQ(second["gap"]["error"]["message"], "stream replay gap; restart the stream");
}

TEST_F(ShellTest, EventsReachThePageInBusOrder) {
  ASSERT_TRUE(page("bridgeTest.clear(); return true;").is_boolean());
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  for (int i = 0; i < 50; ++i)
    rt->output_bus().emit(kernel::ToastEvent{.code = "t" + std::to_string(i)});
  rt->output_bus().emit(
      kernel::ProgressEvent{.job_key = "job", .phase = "p", .done = 1, .total = 2});
  rt->output_bus().emit(kernel::ActionEvent{"compose.new"});
  auto got = page(R"js(
    for (let i = 0; i < 200 && bridgeTest.events().length < 52; i++) await new Promise((r) => setTimeout(r, 20));
    return bridgeTest.events();
  )js");
  ASSERT_TRUE(got.is_array()) << got;
  std::vector<std::string> codes;
  for (const auto& e : got) {
    if (e["name"] == "orvel://toast") codes.push_back(e["payload"]["code"]);
  }
  ASSERT_EQ(codes.size(), 50u) << got;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(codes[i], "t" + std::to_string(i));
  ASSERT_GE(got.size(), 52u);
  EXPECT_EQ(got[50]["name"], "orvel://progress");
  EXPECT_EQ(got[50]["payload"]["accountId"], nullptr);
  EXPECT_EQ(got[51]["name"], "orvel://action");
  // The page's display catches up at its next frame: the count and one log line each.
  auto shown = page(R"js(
    const count = () => document.getElementById("count").textContent;
    for (let i = 0; i < 100 && count() !== "52"; i++) await new Promise((r) => setTimeout(r, 20));
    return [count(), document.getElementById("events").textContent.split("\n").length - 1];
  )js");
  EXPECT_EQ(shown, Json::parse(R"(["52", 52])")) << shown;
}

TEST_F(ShellTest, NavigationGuardKeepsTheWindowOnTheApp) {
  const std::string before = shell_->uri("main");
  ASSERT_THAT(before, ::testing::StartsWith("orvel-app://app/index.html#"));
  orvel::testing::LogCapture logs;
  page("location.href = 'https://example.com/elsewhere?secret=1'; return true;");
  shell_->pump_for(500ms);
  EXPECT_THAT(shell_->uri("main"), ::testing::StartsWith("orvel-app://app/"));
  // Logged with the window and the scheme only, never the address.
  EXPECT_EQ(logs.line("navigation refused"),
            "warning orvel_desktop::windows navigation refused window=main scheme=https");
  auto opened = page("return window.open('https://example.com/') === null;");
  EXPECT_EQ(opened, true);
  EXPECT_EQ(shell_->labels(), std::vector<std::string>{"main"});
  // A route inside the app moves only the hash.
  ASSERT_TRUE(shell_->focus_main("/thread/42"));
  shell_->pump_for(200ms);
  EXPECT_EQ(page("return location.hash;"), "#/inbox?thread=42");
}

TEST_F(ShellTest, OnlyTheMainFrameHoldsTheBridge) {
  auto got = page(R"js(
    const bare = async (query) => {
      try {
        const r = await fetch("orvel-ipc://ipc/op" + query, { method: "POST", body: '{"id":"account.list","input":{}}' });
        return r.status;
      } catch (e) { return "failed"; }
    };
    const frame = document.createElement("iframe");
    frame.src = "/index.html#/inbox";
    const loaded = new Promise((r) => frame.addEventListener("load", r, { once: true }));
    document.body.appendChild(frame);
    await loaded;
    const inFrame = frame.contentWindow.orvel === undefined;
    frame.remove();
    return { noToken: await bare(""), wrongToken: await bare("?t=0123"), inFrame };
  )js");
  EXPECT_EQ(got["noToken"], 403) << got;
  EXPECT_EQ(got["wrongToken"], 403);
  EXPECT_EQ(got["inFrame"], true);
}

TEST_F(ShellTest, ImageSchemeServesImages) {
  orvel::testing::LogCapture logs;
  auto got = page(R"js(
    const load = (path) => new Promise((r) => {
      const img = new Image();
      img.onload = () => r(img.naturalWidth);
      img.onerror = () => r(-1);
      img.src = "orvel-img://img" + path;
    });
    return { ok: await load("/c/123?x=1"), refused: await load("/r/999"), path: await load("/c/12a") };
  )js");
  ASSERT_FALSE(got.contains("timeout")) << got;
  EXPECT_EQ(got["ok"], 1) << got;
  EXPECT_EQ(got["refused"], -1);
  EXPECT_EQ(got["path"], -1);
  EXPECT_EQ(images_->last_window, "main");
  // The host's refusal is told at debug level by its code only.
  EXPECT_EQ(logs.line("image not served"),
            "debug orvel_desktop::protocols image not served code=NOT_FOUND");
}

TEST_F(ShellTest, ClosingHidesMainAndDestroysComposeLater) {
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string label = "compose-" + draft;
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(label); }, 20s));
  // Reopened within the delay, the hidden window is taken back into use.
  shell_->request_close(label);
  shell_->pump_for(300ms);
  EXPECT_FALSE(shell_->visible(label));
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  shell_->pump_for(2000ms);
  EXPECT_TRUE(shell_->has_window(label));
  EXPECT_TRUE(shell_->visible(label));
  EXPECT_EQ(shell_->state().compose_label(draft), label);

  shell_->request_close(label);
  shell_->pump_for(300ms);
  EXPECT_TRUE(shell_->has_window(label));
  EXPECT_FALSE(shell_->visible(label));
  EXPECT_TRUE(shell_->pump_until([&] { return !shell_->has_window(label); }, 5s));
  EXPECT_FALSE(shell_->state().compose_label(draft));

  shell_->request_close("main");
  shell_->pump_for(300ms);
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_FALSE(shell_->visible("main"));
  EXPECT_EQ(page("return bridgeTest.pagehides();"), 1);
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  EXPECT_TRUE(shell_->visible("main"));

  // Quitting: every window's editors flush, then it hides.
  shell_->flush_all();
  shell_->pump_for(300ms);
  EXPECT_FALSE(shell_->visible("main"));
  EXPECT_EQ(page("return bridgeTest.pagehides();"), 2);
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
}

// The runtime's reminders drive the meeting window: a preview shows it, without taking
// the focus from the main window; dismissing hides it, and it stays built for a while.
TEST_F(ShellTest, TheMeetingIslandFollowsTheReminders) {
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  const auto shown =
      page(std::string(kCall) + R"js(return await call(() => orvel.op("meeting.preview", {}));)js");
  ASSERT_TRUE(shown.contains("value")) << shown;
  const std::string key = shown["value"]["reminder"].value("key", "preview");
  ASSERT_TRUE(shell_->pump_until([] { return shell_->visible("meeting"); }, 10s));
  EXPECT_TRUE(shell_->pump_until([] { return shell_->page_ready("meeting"); }, 20s));
  EXPECT_NE(shell_->uri("meeting").find("#/meeting"), std::string::npos) << shell_->uri("meeting");

  const auto hidden =
      page(std::string(kCall) + "return await call(() => orvel.op(\"meeting.dismiss\", {key: " +
           Json(key).dump() + "}));");
  ASSERT_TRUE(hidden.contains("value")) << hidden;
  EXPECT_TRUE(shell_->pump_until([] { return !shell_->visible("meeting"); }, 10s));
  EXPECT_TRUE(shell_->has_window("meeting"));
}

TEST_F(ShellTest, TheBridgeTestPageRenders) {
  const fs::path shot = home_->path() / "main.png";
  ASSERT_TRUE(shell_->snapshot("main", shot.string()));
  EXPECT_GT(fs::file_size(shot), 1000u);
  if (const char* keep = std::getenv("ORVEL_TEST_SCREENSHOT"))
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

// The orvel program itself: one instance per session, a second launch hands its links to
// the first, SIGTERM takes the quit path and stops the runtime, and a runtime that cannot
// start leaves the window up.
class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  }
  std::vector<orvel::testing::ChildProcess::EnvChange> env() const {
    const fs::path h = home_.path();
    return {{"HOME", h.string()},
            {"XDG_CONFIG_HOME", (h / "config").string()},
            {"XDG_DATA_HOME", (h / "data").string()},
            {"XDG_CACHE_HOME", (h / "cache").string()},
            {"XDG_STATE_HOME", (h / "state").string()},
            {"ORVEL_DATA_DIR", std::nullopt},
            {"ORVEL_GOOGLE_ORIGIN", std::nullopt}};
  }
  std::unique_ptr<orvel::testing::ChildProcess> launch(
      std::vector<std::string> args, const std::string& out,
      const std::vector<orvel::testing::ChildProcess::EnvChange>& more = {}) const {
    auto all = env();
    all.insert(all.end(), more.begin(), more.end());
    return std::make_unique<orvel::testing::ChildProcess>(ORVEL_APP_BINARY, std::move(args), all,
                                                          home_.path() / out);
  }
  // Everything the daily logs hold.
  std::string logs() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "state")) {
      if (entry.path().filename().string().starts_with("orvel.")) {
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return all;
  }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  orvel::testing::TempDir home_;
};

TEST_F(ShellProcess, ASecondLaunchReachesTheFirstAndTermStopsTheRuntime) {
  auto first = launch({}, "first.out");
  ASSERT_TRUE(first->wait_for_output("orvel running (window)", 60s)) << first->output();
  auto second = launch({"orvel-app://app/thread/1", "mailto:someone@example.com"}, "second.out");
  EXPECT_EQ(second->wait(30s), 0) << second->output();
  EXPECT_TRUE(wait_for_log("\"message\":\"second instance\",\"args\":2", 10s)) << logs();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20s), 0) << first->output();
  const std::string all = logs();
  EXPECT_THAT(all, ::testing::HasSubstr("quitting: editors flush first"));
  EXPECT_THAT(all, ::testing::HasSubstr("runtime stopped"));
  EXPECT_THAT(all, ::testing::HasSubstr("\"message\":\"shell exit\""));
}

TEST_F(ShellProcess, StartLinksWaitForTheRuntimeAndASecondLaunchHandsItsLinksOver) {
  // No account is connected, so each mailto link ends in the warning: one per link shows
  // that it was held at start, then handed over by the second launch.
  auto first = launch({"mailto:first@example.com"}, "first.out");
  ASSERT_TRUE(first->wait_for_output("orvel running (window)", 60s)) << first->output();
  auto count = [&](std::string_view text) {
    const std::string all = logs();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(wait_for_log("mailto: draft not created", 20s)) << logs();
  auto second =
      launch({"orvel://settings", "mailto:second@example.com", "https://example.com/"}, "s.out");
  EXPECT_EQ(second->wait(30s), 0) << second->output();
  EXPECT_TRUE(wait_for_log("\"message\":\"second instance\",\"args\":3", 10s)) << logs();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (count("mailto: draft not created") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count("mailto: draft not created"), 2u) << logs();
  EXPECT_EQ(count("deep link ignored (not ours)"), 0u);  // the second launch kept only links
  EXPECT_EQ(count("second instance: main window not shown"), 0u);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20s), 0) << first->output();
}

TEST_F(ShellProcess, WithoutAPortalTheShortcutIsReportedUnavailableExceptInBackgroundMode) {
  // This session bus has no desktop portal at all.
  constexpr std::string_view kUnavailable = "global shortcut not available (no desktop portal)";
  // The switch is on whenever the variable is set, to an empty value too. The runs share one
  // log, so the foreground run comes last.
  struct Case {
    std::optional<std::string> value;
    const char* output;
  };
  for (const auto& [value, output] :
       {Case{"1", "bg.out"}, Case{"", "bg-empty.out"}, Case{std::nullopt, "fg.out"}}) {
    SCOPED_TRACE(output);
    const bool background = value.has_value();
    auto changes = env();
    changes.emplace_back("ORVEL_E2E_BACKGROUND", value);
    orvel::testing::ChildProcess run(ORVEL_APP_BINARY, {}, changes, home_.path() / output);
    ASSERT_TRUE(run.wait_for_output("orvel running (window)", 60s)) << run.output();
    // Time for the setting to be read and applied; what counts is the log once it has ended.
    if (background) {
      std::this_thread::sleep_for(2s);
    } else {
      (void)wait_for_log(kUnavailable, 30s);
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 0) << run.output();
    const std::string all = logs();
    std::size_t n = 0;
    for (auto at = all.find(kUnavailable); at != std::string::npos;
         at = all.find(kUnavailable, at + 1))
      ++n;
    EXPECT_EQ(n, background ? 0u : 1u) << all;
  }
}

// The state file is read as every stored JSON text is: one with a byte-order mark in front
// does not read, and the window opens at its default size.
TEST_F(ShellProcess, AWindowStateFileWithAByteOrderMarkIsNotRead) {
  const fs::path folder = home_.path() / "state" / "org.orvel.desktop";
  const fs::path file = folder / ".window-state.json";
  fs::create_directories(folder);
  std::ofstream(file) << "\xef\xbb\xbf"
                      << R"({"main":{"width":1234,"height":777}})";
  auto run = launch({}, "bom.out");
  ASSERT_TRUE(run->wait_for_output("orvel running (window)", 60s)) << run->output();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), 0) << run->output();
  std::ifstream in(file);
  const Json saved = Json::parse(in, nullptr, false);
  ASSERT_TRUE(saved["main"]["width"].is_number_integer()) << saved;
  EXPECT_NE(saved["main"]["width"].get<int>(), 1234) << saved;
}

TEST_F(ShellProcess, AWindowStateFileOfAnotherShapeOrThatDoesNotReadStillOpensTheWindow) {
  const fs::path folder = home_.path() / "state" / "org.orvel.desktop";
  const fs::path file = folder / ".window-state.json";
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "another shape" : "a folder in the file's place");
    fs::remove_all(file);
    fs::create_directories(folder);
    if (readable) {
      std::ofstream(file) << R"({"main":{"width":"wide","height":-5,"maximized":1,)"
                             R"("fullscreen":"yes"},"compose":7})";
    } else {
      fs::create_directories(file);
    }
    auto run = launch({}, readable ? "shape.out" : "folder.out");
    ASSERT_TRUE(run->wait_for_output("orvel running (window)", 60s)) << run->output();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(20s), 0) << run->output();
    if (readable) {
      // The quit saved the window's own geometry in place of the unreadable entry.
      std::ifstream in(file);
      const Json saved = Json::parse(in, nullptr, false);
      EXPECT_TRUE(saved["main"]["width"].is_number_integer()) << saved;
      EXPECT_TRUE(saved["main"]["maximized"].is_boolean()) << saved;
    }
  }
}

TEST_F(ShellProcess, ARuntimeThatCannotStartLeavesTheWindowUp) {
  {
    auto first = launch({}, "first.out");
    ASSERT_TRUE(first->wait_for_output("orvel running (window)", 60s)) << first->output();
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(20s), 0);
  }
  // The database stays, its key goes: the runtime refuses to start.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "config")) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("orvel.key")) {
      fs::remove(entry.path());
    }
  }
  auto again = launch({}, "again.out");
  ASSERT_TRUE(
      again->wait_for_output("orvel: runtime not started: startup: database key missing", 60s))
      << again->output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(wait_for_log("runtime failed to start", 5s));
  // The window stays to say why; the run still ends as a failed one.
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(20s), Shell::kNotStarted) << again->output();
}

// A home named relative: the terminal names the variable and its value, and the run ends
// non-zero however it is stopped (it used to end with 0 after a window that looked ready).
TEST_F(ShellProcess, ARelativeHomeIsNamedAndTheRunFails) {
  auto run = launch({}, "relative.out", {{"HOME", "build/run-maildir"}});
  ASSERT_TRUE(
      run->wait_for_output("orvel: runtime not started: paths: path must be absolute (HOME is "
                           "\"build/run-maildir\")",
                           60s))
      << run->output();
  std::this_thread::sleep_for(1s);
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), Shell::kNotStarted) << run->output();
}

}  // namespace
}  // namespace orvel::desktop
