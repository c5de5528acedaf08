// Shared pieces of the runtime tests: a temporary home folder that the process's
// environment points at (HOME, the XDG folders, no session bus, so keys go to the key
// folder), a thread pool for the runtime's tasks, and a builder over that home.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <httplib.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/runtime/auth_host.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/directory.h"
#include "orvel/runtime/keychain.h"
#include "orvel/runtime/token_store.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/testing/browser_shell.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime::testing {

inline void PrintTo(const StartError& error, std::ostream* os) { *os << error.display(); }

class TempHome {
 public:
  TempHome() {
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
          "ORVEL_DATA_DIR", "ORVEL_E2E_PROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path key_dir() const { return dir_.path() / ".config" / "orvel" / "keys"; }

 private:
  orvel::testing::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A store over `path` with a fixed key and the whole schema, without the vector extension;
// `busy_timeout` is how long a statement waits for a lock another connection holds.
inline store::Db open_store(const std::filesystem::path& path, std::uint8_t key_byte = 7,
                            std::chrono::milliseconds busy_timeout = store::kDefaultBusyTimeout) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  bytes.fill(key_byte);
  store::DbOptions options(path, store::DbKey(bytes));
  options.vector = false;
  options.busy_timeout = busy_timeout;
  auto db = store::Db::open(std::move(options));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
  return std::move(*db);
}

// Runs `sql` in one write job.
inline void exec_sql(const store::Db& db, std::string sql) {
  auto done = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().display());
}

// An account row (and its context group) with the columns the runtime reads.
inline void add_account(const store::Db& db, std::int64_t id, std::string_view address,
                        std::string_view status, int can_write = 1) {
  const std::string n = std::to_string(id);
  exec_sql(db, "INSERT OR IGNORE INTO context_group(id, name) VALUES(" + n + ", 'g" + n + "')");
  exec_sql(db,
           "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
           "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
               n + ", 'email', 'gmail', '" + std::string(address) + "', 10, " + n + ", '" +
               std::string(status) + "', '', " + std::to_string(can_write) + ", " + n + ", 0)");
}

inline void add_erase_job(const store::Db& db, std::int64_t account, std::string_view address,
                          std::string_view step = "stopping",
                          std::string_view inventory = R"({"dirs":[],"files":[]})") {
  exec_sql(db,
           "INSERT INTO erase_job(account_id, address, token_ref, inventory_json, step, "
           "created_at, updated_at) VALUES(" +
               std::to_string(account) + ", '" + std::string(address) +
               "', 'account:" + std::to_string(account) + "', '" + std::string(inventory) + "', '" +
               std::string(step) + "', 0, 0)");
}

inline RuntimeBuilder home_builder() {
  auto builder = RuntimeBuilder::from_env();
  EXPECT_TRUE(builder.has_value()) << (builder ? "" : builder.error().display());
  return std::move(*builder);
}

// A real encrypted store in a temporary folder with the full schema, one context group and
// helpers that shape rows and read single values back. Tests that run asynchronous work
// declare their io_context before this, so the store closes first.
class TempDb {
 public:
  // `adjust` changes the store's options before it opens (a small log bound, say).
  explicit TempDb(const std::function<void(store::DbOptions&)>& adjust = {}) {
    std::array<std::uint8_t, store::DbKey::kSize> bytes{};
    bytes.fill(0x2a);
    store::DbOptions options(dir_.path() / "orvel.db", store::DbKey(bytes));
    options.vector = false;
    options.readers = 2;
    options.clock = [this] { return now_; };
    if (adjust) adjust(options);
    auto db = store::Db::open(std::move(options));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    db_.emplace(std::move(*db));
    exec("INSERT INTO context_group(id, name) VALUES (1, 'me')");
  }

  const store::Db& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The time of later write transactions (epoch milliseconds).
  void set_now(std::int64_t now) { now_ = now; }

  void exec(const std::string& sql) const {
    auto done = db_->write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().display());
  }

  void add_account(std::int64_t id, std::int64_t hue = 0, const std::string& status = "ok") const {
    exec(
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
        std::to_string(id) + ", 'email', 'gmail', 'a" + std::to_string(id) + "@example.com', " +
        std::to_string(hue) + ", " + std::to_string(id) + ", '" + status + "', '', 1, 1, 0)");
  }

  void put(const std::string& scope, const std::string& key, const std::string& value_json) const {
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('" + scope +
         "', '" + key + "', '" + value_json + "', 0)");
  }

  // The first column of the first row as text; none for no row or NULL.
  std::optional<std::string> text(const std::string& sql) const {
    auto value = db_->read([&](const store::Connection& conn) { return conn.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::nullopt;
  }

  std::optional<std::string> stored(const std::string& scope, const std::string& key) const {
    return text("SELECT value_json FROM setting WHERE scope = '" + scope + "' AND key = '" + key +
                "'");
  }

 private:
  orvel::testing::TempDir dir_;
  std::int64_t now_ = 1000;
  std::optional<store::Db> db_;
};

// A failed result with this code and message.
inline auto RefusalIs(kernel::ErrorCode code, const std::string& message) {
  return orvel::testing::ErrorIs(
      ::testing::AllOf(::testing::Field(&kernel::ApiError::code, code),
                       ::testing::Field(&kernel::ApiError::message, message)));
}

// Runs one coroutine on `io` until it is done and gives its result.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  return orvel::testing::run(io, std::move(task));
}

using orvel::testing::BrowserShell;

// Records every sign-in step.
class StepLog final : public kernel::AuthProgress {
 public:
  void emit(const kernel::AuthStep& step) override {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  std::vector<kernel::AuthStep> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<kernel::AuthStep> steps_;
};

// A store with the real schema, the credential items in a folder, a manual clock, the
// fake Google server and a sign-in host whose embedded client is the fake's.
struct AuthWorld {
  orvel::testing::TempDir dir;
  store::Db db = open_db(dir.path());
  std::shared_ptr<DbAccountDirectory> directory = std::make_shared<DbAccountDirectory>(db);
  std::shared_ptr<keychain::FileCredentialStore> items =
      std::make_shared<keychain::FileCredentialStore>(dir.path() / "keys");
  std::shared_ptr<KeychainTokenStore> tokens =
      std::make_shared<KeychainTokenStore>(items, "org.orvel.test", directory);
  std::shared_ptr<KeychainSecretStore> secrets =
      std::make_shared<KeychainSecretStore>(items, "org.orvel.test");
  std::shared_ptr<kernel::ManualClock> clock =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  orvel::testing::FakeGoogle google;
  std::shared_ptr<BrowserShell> browser = std::make_shared<BrowserShell>();
  GoogleOAuthEndpoints endpoints = GoogleOAuthEndpoints::at(google.base_url());
  std::shared_ptr<RuntimeAuthHost> host = make_host();
  asio::io_context io;

  static store::Db open_db(const std::filesystem::path& dir) {
    std::array<std::uint8_t, store::DbKey::kSize> bytes{};
    bytes.fill(9);
    store::DbOptions options(dir / "orvel.db", store::DbKey(bytes));
    options.vector = false;
    auto db = store::Db::open(std::move(options));
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }

  // The client the fake knows (its defaults).
  static OAuthClient fake_client() {
    const orvel::testing::FakeOAuth config;
    return OAuthClient{config.client_id, Secret(config.client_secret)};
  }

  std::shared_ptr<GoogleOAuth> google_backend(
      std::chrono::milliseconds wait = GoogleOAuth::kConsentWait) const {
    auto backend = GoogleOAuth::create(fake_client(), endpoints, wait);
    EXPECT_TRUE(backend.has_value());
    return *backend;
  }

  std::shared_ptr<RuntimeAuthHost> make_host() {
    auto made =
        std::make_shared<RuntimeAuthHost>(google_backend(), browser, tokens, directory, clock);
    made->set_embedded(true, true);
    made->with_byo(secrets, auth_host::google_backend_factory(endpoints));
    return made;
  }

  // The account row that the account operation records after a connect.
  void add_account(AccountKey id, const std::string& address, const std::string& status = "ok",
                   bool can_write = true) {
    auto written = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY_VOID(
          tx.conn().exec("INSERT OR IGNORE INTO context_group(id, name) VALUES(1, 'default')"));
      ORVEL_TRY(auto st,
                tx.conn().prepare(
                    "INSERT INTO account(id, channel_kind, provider, address, color_hue, "
                    "ord, status, granted_scopes, can_write, context_group_id, "
                    "created_at) VALUES(?1, 'email', 'gmail', ?2, 0, ?1, ?3, '', ?4, 1, 0)"));
      ORVEL_TRY_VOID(st.bind(1, id));
      ORVEL_TRY_VOID(st.bind(2, std::string_view(address)));
      ORVEL_TRY_VOID(st.bind(3, std::string_view(status)));
      ORVEL_TRY_VOID(st.bind(4, can_write ? 1 : 0));
      return st.run();
    });
    EXPECT_TRUE(written.has_value());
  }

  // A stored grant of `client` for an account row made now.
  void seed_grant(AccountKey id, const std::string& address, kernel::OAuthClientRef client,
                  const std::string& refresh = "1//seeded") {
    add_account(id, address);
    auto stored = tokens->replace(id, kernel::TokenSet{"https://mail.google.com/",
                                                       std::move(client), Secret(refresh), false});
    EXPECT_TRUE(stored.has_value());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_on(io, std::move(task));
  }
};

}  // namespace orvel::runtime::testing
