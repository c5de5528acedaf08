// The compose tests' fixture: a real encrypted database with the full schema whose writer
// reads a manual clock, compose write and read jobs that roll back when they fail, and row
// helpers for accounts, identities, messages and drafts.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/compose/drafts.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::compose::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;

// An ApiError with this code and message.
inline auto ApiErrorIs(ErrorCode code, const std::string& message) {
  return ErrorIs(::testing::AllOf(::testing::Field(&ApiError::code, code),
                                  ::testing::Field(&ApiError::message, message)));
}

// The one field error of a validation failure.
inline std::pair<std::string, std::string> field_error(const ApiError& error) {
  if (!error.details) return {};
  const auto* fields = std::get_if<contract::error::details::Fields>(&*error.details);
  if (fields == nullptr || fields->fields.size() != 1) return {};
  return {fields->fields[0].field, fields->fields[0].reason};
}

class ComposeTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'800'000'000'000;

  ComposeTest() {
    store::DbOptions options(dir_.path() / "orvel.db", sync::testing::sync_test_key());
    options.readers = 2;
    options.clock = [this] { return now_.load(); };
    auto opened = store::Db::open(std::move(options));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  store::Db& db() { return *db_; }
  std::int64_t now() const { return now_.load(); }
  void advance(std::int64_t ms) { now_ += ms; }
  void now_to(std::int64_t at) { now_ = at; }

  // One compose write job; a failed job rolls back like the operations' jobs do.
  template <class F>
  auto write(F&& body) -> std::invoke_result_t<F, store::WriteTx&> {
    using R = std::invoke_result_t<F, store::WriteTx&>;
    using T = typename R::value_type;
    std::optional<ApiError> failed;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      R out = body(tx);
      if (!out) {
        failed = out.error();
        return std::unexpected(store::StoreError::invalid("compose job failed"));
      }
      if constexpr (std::is_void_v<T>) {
        value = true;
      } else {
        value = std::move(*out);
      }
      return {};
    });
    if (failed) return std::unexpected(*failed);
    EXPECT_TRUE(done.has_value()) << done.error().display();
    if (!done) return std::unexpected(ApiError(ErrorCode::kInternal, done.error().display()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

  template <class F>
  auto read(F&& body) -> std::invoke_result_t<F, const store::Connection&> {
    using R = std::invoke_result_t<F, const store::Connection&>;
    std::optional<R> out;
    auto done =
        db().read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
          out.emplace(body(conn));
          return {};
        });
    EXPECT_TRUE(done.has_value());
    return std::move(*out);
  }

  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](const store::Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(n.has_value()) << n.error().display();
    return n && *n ? **n : -1;
  }

  std::string text(const std::string& sql) {
    auto t = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : std::string();
  }

  // An account with its context group; `can_write` and `status` as given.
  void add_account(std::int64_t id, bool can_write = true, const std::string& status = "ok") {
    exec("INSERT OR IGNORE INTO context_group(id, name) VALUES (" + std::to_string(id) +
         ", 'group');"
         "INSERT INTO account(id, channel_kind, provider, address, sender_name, color_hue, ord, "
         "status, granted_scopes, can_write, context_group_id, created_at) VALUES (" +
         std::to_string(id) + ", 'email', 'gmail', 'owner" + std::to_string(id) +
         "@example.com', 'Owner " + std::to_string(id) + "', 200, 0, '" + status + "', '', " +
         (can_write ? "1" : "0") + ", " + std::to_string(id) + ", 0)");
  }

  void add_identity(std::int64_t id, std::int64_t account, const std::string& address,
                    const std::optional<std::string>& html = std::nullopt) {
    exec(
        "INSERT INTO identity(id, account_id, address, is_default, verified, "
        "remote_signature_html) VALUES (" +
        std::to_string(id) + ", " + std::to_string(account) + ", '" + address + "', 0, 1, " +
        (html ? "'" + *html + "'" : "NULL") + ")");
  }

  // A draft row of the account as creation leaves it, at local_rev 1.
  DraftRow new_row(std::int64_t account = 1) const {
    DraftRow row;
    row.id = ids::DraftId::generate();
    row.account_id = account;
    row.local_rev = 1;
    row.updated_at = now();
    row.created_at = now();
    return row;
  }

  DraftRow insert(DraftRow row, std::string_view source = "local") {
    auto done = write([&](store::WriteTx& tx) { return drafts::insert(tx, row, source); });
    EXPECT_TRUE(done.has_value()) << done.error().message;
    return row;
  }

  DraftRow load(const ids::DraftId& id) {
    auto row = read([&](const store::Connection& c) { return drafts::load(c, id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : DraftRow{};
  }

 private:
  ::orvel::testing::TempDir dir_;
  std::atomic<std::int64_t> now_ = kStart;
  std::optional<store::Db> db_;
};

// A document of paragraphs, one text node each.
inline DocV1 doc_of(std::initializer_list<std::string> paragraphs) {
  namespace node = contract::docv1::node;
  DocV1 doc;
  for (const auto& p : paragraphs) {
    doc.content.emplace_back(node::Paragraph{{contract::docv1::DocNode(node::Text{p, {}})}});
  }
  return doc;
}

}  // namespace orvel::compose::testing
