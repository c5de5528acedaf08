// The fixture of the tests that need the LLM tables: a real encrypted database with the
// full schema, the ledger store over it, and small readers of its rows.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "orvel/llm/ledger.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::llm::test {

// Gives a test its own database in a temporary directory and a ledger store built over it. SQL
// goes straight to the database, calls on the store run as coroutines on a short-lived io_context,
// and a failed call fails the test at once. The store works on the database object held here, so
// the two are replaced together, the store first.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() { open(); }

  // A second call reopens the same file, since dir_ stays and the key does not change, so rows
  // written before are there again. It returns void because the ASSERT macros need that.
  void open() {
    store_.reset();
    db_.reset();
    std::array<std::uint8_t, store::DbKey::kSize> key{};
    // The bytes are the same on every call: 0x2b, 0x2c and so on.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x2b + i);
    store::DbOptions options(dir_.path() / "orvel.db", store::DbKey(key));
    options.readers = 2;
    options.vector = false;
    auto opened = store::Db::open(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    store_ = std::make_shared<SqlLlmStore>(*db_);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    return orvel::testing::run(io, std::move(task));
  }

  void exec(const std::string& sql) {
    auto r = db_->write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::int64_t count(const std::string& sql) {
    auto n = db_->read([&](const store::Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(n.has_value()) << n.error().display();
    // -1 stands for a failed read or a missing value, which no row count can equal.
    return n && *n ? **n : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto t = db_->read([&](const store::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::nullopt;
  }

  // The details of the statement's query plan, joined.
  std::string query_plan(const std::string& sql) {
    auto plan =
        db_->read([&](const store::Connection& c) -> std::expected<std::string, store::StoreError> {
          // SQLite puts the readable detail of a plan step in column 3.
          auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
          if (!st) return std::unexpected(st.error());
          std::string out;
          while (st->step().value_or(false)) out += st->column_text(3) + ";";
          return out;
        });
    EXPECT_TRUE(plan.has_value());
    return plan.value_or("");
  }

  BudgetRow row(const std::string& scope, const std::string& day) {
    auto r = run(store_->budget_row(scope, day));
    EXPECT_TRUE(r.has_value());
    // A missing row reads as zeros, so a test can compare amounts before anything was booked.
    return r && *r ? **r : BudgetRow{scope, day, 0, 0, 0, 0};
  }

  // Members are destroyed in reverse order: the store, then the database, then the directory with
  // its file.
  orvel::testing::TempDir dir_;
  std::optional<store::Db> db_;
  std::shared_ptr<SqlLlmStore> store_;
};

}  // namespace orvel::llm::test
