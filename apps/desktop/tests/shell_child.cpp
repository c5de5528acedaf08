// A program the restart tests run as a child, in a home of its own: the shell on the home's
// profile with one stream of the test's own, whose every frame is a write to the database.
//
//   shell-child stream   the page starts the stream "s-crash"; prints "streaming" once frames
//                        arrive, then keeps streaming until the process is killed
//   shell-child check    the page calls a query and attaches to "s-crash" again; prints
//                        "check <the page's JSON answer>" and exits 0
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "shell.h"
#include "x_session.h"

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// {"n": frames (none: until cancelled)}: frame i writes row i, then is sent.
void register_writes(kernel::Registry& registry) {
  registry.insert(
      desktop::ui_op_spec("test.writes", kernel::OpKind::kStream),
      {std::make_shared<const kernel::StreamFn>(
          [](kernel::Ctx ctx, kernel::Caller, Json input, kernel::FrameSender frames,
             kernel::CancelToken cancel) -> asio::awaitable<kernel::OpResult> {
            auto db = ctx.service<store::Db>();
            if (!db) co_return std::unexpected(db.error());
            const std::int64_t n = input.value("n", std::int64_t{-1});
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (std::int64_t i = 1; n < 0 || i <= n; ++i) {
              if (cancel.cancelled()) {
                co_return std::unexpected(
                    kernel::ApiError(kernel::ErrorCode::kCancelled, "cancelled"));
              }
              auto writing = kernel::frame::write<bool>(
                  **db, [i](store::WriteTx& tx) -> kernel::ApiResult<bool> {
                    auto done = tx.conn().exec(
                        "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) "
                        "VALUES('shell-child', 'frame', '" +
                        std::to_string(i) + "', 0)");
                    if (!done) return std::unexpected(store::to_api_error(done.error()));
                    return true;
                  });
              auto written = co_await std::move(writing);
              if (!written) co_return std::unexpected(written.error());
              frames.send({kernel::share_json(Json{{"i", i}}), static_cast<std::uint64_t>(i)});
              pause.expires_after(2ms);
              co_await pause.async_wait(asio::use_awaitable);
            }
            co_return Json{{"frames", n}};
          })});
}

int run(std::string_view mode) {
  desktop::ShellOptions options;
  options.app_id = "org.orvel.desktop.child";
  options.extra_ops = register_writes;
  desktop::Shell shell(std::move(options));
  if (!shell.start()) return 4;
  if (!shell.pump_until([&] { return shell.page_ready("main"); }, 60s)) return 5;
  if (mode == "stream") {
    auto started = shell.eval("main", R"js(
      window.__frames = 0;
      orvel.opStream("test.writes", {}, "s-crash", () => { window.__frames++; }).catch(() => {});
      for (let i = 0; i < 500 && window.__frames < 5; i++) await new Promise((r) => setTimeout(r, 10));
      return window.__frames;
    )js",
                              30s);
    if (!started || *started == "0") return 6;
    std::printf("streaming\n");
    std::fflush(stdout);
    shell.pump_for(std::chrono::hours(1));
    return 0;
  }
  auto answer = shell.eval("main", R"js(
    const call = async (f) => { try { return { value: await f() }; } catch (e) { return { error: e }; } };
    return {
      query: await call(() => orvel.op("account.list", {})),
      attach: await call(() => orvel.opStream("test.writes", {}, "s-crash", () => {}, 3)),
    };
  )js",
                           30s);
  std::printf("check %s\n", answer ? answer->c_str() : "{\"timeout\":true}");
  std::fflush(stdout);
  shell.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "stream" && mode != "check") return 2;
  return run(mode);
}
