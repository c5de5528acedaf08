// What the image host and link opening benchmarks share: a runtime over its own store in a
// fresh home folder, one message with the body columns given, and p50/p99 sampling.
#pragma once

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/bench/stats.h"
#include "orvel/runtime/builder.h"
#include "orvel/store/blob.h"
#include "orvel/testing/temp_dir.h"

namespace orvel_media_bench {

using namespace std::chrono_literals;
using Fail = std::expected<void, orvel::store::StoreError>;

// Member order matters: the runtime runs on the pool and keeps its files under `home`, and members
// are destroyed in reverse, so the runtime goes first and the folder last.
struct Bench {
  orvel::testing::TempDir home;
  asio::thread_pool pool{4};
  std::optional<orvel::runtime::Runtime> runtime;

  Bench() {
    // This has to come before from_env(). With the XDG variables unset, their standard defaults
    // lie under HOME, which then points at the fresh folder and not at the user's own data.
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "ORVEL_DATA_DIR", "ORVEL_E2E_PROFILE", "XDG_DATA_HOME",
          "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    auto builder = orvel::runtime::RuntimeBuilder::from_env();
    builder->start_accounts = false;
    auto made = std::move(*builder).build(pool.get_executor());
    if (!made) throw std::runtime_error(made.error().display());
    // The runtime is optional because it can be built only after the environment is set, in the
    // constructor's body.
    runtime.emplace(std::move(*made));
  }
  // Shuts down while the pool and the folder still exist. A constructor that throws never gets
  // here, so `runtime` holds a value.
  ~Bench() { runtime->shutdown(5s); }

  // Message 1 of account 1, with the given body columns and raw message.
  void message(const std::string& tokens, const std::string& blobs, const std::string& links,
               const std::string& raw) {
    // The ids are fixed at 1, so this is meant for one call on a fresh store. The first failing
    // step ends the lambda with its error, which is thrown below.
    auto done = runtime->db().write([&](orvel::store::WriteTx& tx) -> Fail {
      auto& c = tx.conn();
      ORVEL_TRY_VOID(c.exec("INSERT INTO context_group(id, name) VALUES(1, 'g')"));
      ORVEL_TRY_VOID(c.exec(
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES(1, 'email', 'gmail', "
          "'me@example.com', 10, 1, 'ok', '', 1, 1, 0)"));
      ORVEL_TRY_VOID(
          c.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES(1, 1, 't')"));
      // Spliced into the SQL as it stands: the word NULL when `raw` is empty, otherwise the
      // decimal id of the blob, which must be stored before the message row can name it.
      std::string raw_id = "NULL";
      if (!raw.empty()) {
        auto id = orvel::store::blob::put(
            tx, "raw", {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
        if (!id) return std::unexpected(id.error());
        raw_id = std::to_string(*id);
      }
      ORVEL_TRY_VOID(c.exec(
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
          "is_outgoing, body_state, raw_blob_id) VALUES(1, 1, 1, 'm', 0, 0, 0, 'raw', " +
          raw_id + ")"));
      auto st = c.prepare(
          "INSERT INTO message_body(message_id, image_tokens_json, image_blobs_json, links_json, "
          "sanitizer_version, extractor_version) VALUES(1, ?1, ?2, ?3, 14, 1)");
      if (!st) return std::unexpected(st.error());
      // The JSON texts are bound and not spliced, so quotes in them need no escaping. The views
      // point into the caller's strings, which outlive run().
      ORVEL_TRY_VOID(st->bind(1, std::string_view(tokens)));
      ORVEL_TRY_VOID(st->bind(2, std::string_view(blobs)));
      ORVEL_TRY_VOID(st->bind(3, std::string_view(links)));
      return st->run();
    });
    if (!done) throw std::runtime_error(done.error().display());
  }
  std::int64_t put_blob(const std::string& kind, const std::string& bytes) {
    auto id = runtime->db().write([&](orvel::store::WriteTx& tx) {
      return orvel::store::blob::put(
          tx, kind, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    });
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }

  // Calls `once` one time unmeasured, so first-call costs stay out of the samples, then times each
  // iteration: 200 iterations make 201 calls and 200 samples. `once` must therefore be repeatable.
  template <class Once>
  void measure(benchmark::State& state, Once once) {
    once();
    std::vector<double> samples;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      once();
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
    state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  }
};

// The explicit length of 16 (8 signature bytes, 4 of chunk length, 4 of chunk type) is needed
// because the literal contains zero bytes, where a plain C string would end. The rest is zeros:
// size 100 gives 84 of them. A size below 16 cuts the header short.
inline std::string png(std::size_t size) {
  std::string body = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  body.resize(size, '\0');
  return body;
}

}  // namespace orvel_media_bench
