// The operation frame's shared steps: the call's clock reading and account filter, its
// refusals, and the one store job each read or write form awaits.
#include "orvel/kernel/op_frame.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>

#include "orvel/base/log.h"
#include "orvel/kernel/context_alive.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"
#include "refusal.h"

namespace orvel::kernel::frame {

CallBase open_call(Ctx ctx, Caller caller) {
  CallBase call{.ctx = std::move(ctx), .caller = std::move(caller)};
  call.now = call.ctx.clock().now();
  call.zone = call.ctx.clock().tz();
  if (call.caller.accounts) {
    std::set<std::int64_t> ids;
    for (const auto& id : *call.caller.accounts) ids.insert(id.value());
    call.accounts = store::AccountFilter::only(std::move(ids));
  }
  return call;
}

ApiError account_not_found() {
  return kernel::detail::refusal(ErrorCode::kNotFound, "account not found");
}

ApiError not_built() {
  return kernel::detail::refusal(ErrorCode::kUnsupported, "not available in this build yet");
}

bool may_touch(const Caller& caller, AccountId account) {
  if (!caller.accounts) return true;
  return std::find(caller.accounts->begin(), caller.accounts->end(), account) !=
         caller.accounts->end();
}

namespace detail {

void wiring_error(std::string_view name, std::string_view what) {
  log::error("orvel_kernel::frame", "operation cannot be registered",
             {{"op", std::string(name)}, {"problem", std::string(what)}});
  std::fprintf(stderr, "op %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

ApiResult<const store::Db*> context_db(const Ctx& ctx) {
  ORVEL_TRY(auto db, ctx.service<store::Db>());
  return db.get();  // the context keeps it alive
}

namespace {

// The job's own error travels beside the store's, so it reaches the caller unchanged while
// the store still ends the transaction (a failed write job is rolled back).
struct JobError {
  std::optional<ApiError> own;
};

// What an answer held for a context that is gone: handing it back would reach freed
// memory, so it stays reachable (the process is ending) and is never destroyed.
void keep_forever(std::shared_ptr<void> held) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(held));
}

template <class Arg>
struct DbJob {
  const store::Db* db;
  bool background = false;  // writes only: the writer's class that lets waiting writes go first

  template <class Handler>
  void operator()(Handler handler, std::move_only_function<ApiResult<void>(Arg&)> job) const {
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    // A store job can finish after the context that awaits it was stopped and destroyed
    // (the runtime stops while writes are queued): its answer must then not be posted
    // there, nor its counted executor given back.
    auto alive = ContextAlive::of(asio::query(executor, asio::execution::context));
    auto failure = std::make_shared<JobError>();
    auto body = [job = std::move(job),
                 failure](Arg& arg) mutable -> std::expected<void, store::StoreError> {
      // The closure (and what it captured) is gone before the answer is posted.
      auto done = std::exchange(job, nullptr)(arg);
      if (done) return {};
      failure->own = std::move(done.error());
      return std::unexpected(store::StoreError::invalid("operation job failed"));
    };
    auto reply = [handler = std::move(handler), work = std::move(executor), failure,
                  alive = std::move(alive)](std::expected<void, store::StoreError> result) mutable {
      ApiResult<void> out;
      if (!result) {
        out = std::unexpected(failure->own ? std::move(*failure->own)
                                           : store::to_api_error(result.error()));
      }
      const bool posted = alive.run_if_alive([&] {
        // Once the answer is posted the caller may finish and destroy its io_context, so
        // the counted executor is given back on the awaiting side.
        auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::post(target, [handler = std::move(handler), work = std::move(work),
                            out = std::move(out)]() mutable {
          auto keep_until_done = std::move(work);
          handler(std::move(out));
        });
      });
      if (!posted) {
        using Held = std::pair<Handler, decltype(work)>;
        keep_forever(std::make_shared<Held>(std::move(handler), std::move(work)));
      }
    };
    if constexpr (std::is_same_v<Arg, store::WriteTx>) {
      if (background) {
        db->write_background_async(std::move(body), std::move(reply));
      } else {
        db->write_async(std::move(body), std::move(reply));
      }
    } else {
      db->read_async(std::move(body), std::move(reply));
    }
  }
};

}  // namespace
}  // namespace detail

// The job is handed over by a plain function, never as a temporary of a co_await
// expression, which g++ 12 can destroy twice.
asio::awaitable<ApiResult<void>> run_read(const store::Db& db, ReadJob job) {
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<void>)>(
      detail::DbJob<const store::Connection>{&db}, asio::use_awaitable, std::move(job));
  co_return co_await std::move(started);
}

asio::awaitable<ApiResult<void>> run_write(const store::Db& db, WriteJob job) {
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<void>)>(
      detail::DbJob<store::WriteTx>{&db}, asio::use_awaitable, std::move(job));
  co_return co_await std::move(started);
}

asio::awaitable<ApiResult<void>> run_write_background(const store::Db& db, WriteJob job) {
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<void>)>(
      detail::DbJob<store::WriteTx>{&db, true}, asio::use_awaitable, std::move(job));
  co_return co_await std::move(started);
}

}  // namespace orvel::kernel::frame
