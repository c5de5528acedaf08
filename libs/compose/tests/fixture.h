// The compose tests' fixture: a real encrypted database with the full schema whose writer
// reads a manual clock, compose write and read jobs that roll back when they fail, and row
// helpers for accounts, identities, messages and drafts; and, for the operations, two
// mailboxes with a thread and a message each, the kernel, the real actions service and a
// dispatcher over the compose operations.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/base/expected.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/effects.h"
#include "orvel/compose/hooks.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::compose::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;

// An ApiError with this code and message.
inline auto ApiErrorIs(ErrorCode code, const std::string& message) {
  // Lifts the matcher from a bare ApiError to the error side of an expected result. The inner name
  // needs its full qualification, since plain ApiErrorIs would find this function itself.
  return ErrorIs(::orvel::testing::ApiErrorIs(code, message));
}

// The one field error of a validation failure.
inline std::pair<std::string, std::string> field_error(const ApiError& error) {
  // A pair of empty strings stands for no details, details of another kind, or a number of field
  // errors other than one, so a test comparing the pair fails without reading out of range.
  if (!error.details) return {};
  const auto* fields = std::get_if<contract::error::details::Fields>(&*error.details);
  if (fields == nullptr || fields->fields.size() != 1) return {};
  return {fields->fields[0].field, fields->fields[0].reason};
}

// Tests reach the database through write, read and the row helpers, while one atomic counter
// supplies the writer's time. The database is declared after the directory and the counter, so it
// is destroyed first, while its file and its clock still exist.
class ComposeTest : public ::testing::Test {
 protected:
  // Where the manual clock starts, in milliseconds: after advance(500), now() gives
  // 1'800'000'000'500.
  static constexpr std::int64_t kStart = 1'800'000'000'000;

  ComposeTest() {
    store::DbOptions options(dir_.path() / "orvel.db", sync::testing::sync_test_key());
    // break_reader_view depends on there being exactly two readers: it holds one and gets the
    // other from a nested read. With more, some connections would keep the working view.
    options.readers = 2;
    // The lambda reads the member on each call, so advance and now_to take effect for later jobs
    // without reopening the database.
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
    // The store's job can only return a StoreError, so the body's ApiError is kept out here and
    // handed back unchanged after the rollback.
    std::optional<ApiError> failed;
    // An optional cannot hold void, so bool takes the place of the value for bodies that return
    // nothing.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      R out = body(tx);
      if (!out) {
        failed = out.error();
        // Returning an error is what makes the store roll back. The caller never sees this text,
        // because the kept ApiError is returned first.
        return std::unexpected(store::StoreError::invalid("compose job failed"));
      }
      if constexpr (std::is_void_v<T>) {
        value = true;
      } else {
        value = std::move(*out);
      }
      return {};
    });
    // This must come before the check of done: a refused body also leaves done failed, and tests
    // that expect an ApiError would then fail on the expectation below.
    if (failed) return std::unexpected(*failed);
    EXPECT_TRUE(done.has_value()) << done.error().display();
    // Reached when the body succeeded but the store did not: the test is marked failed and the
    // caller still gets an error, not a value that was never committed.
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
    // The body's whole result, its error included, is carried out through here. The job itself
    // reports success, so a test can examine a failed query instead of failing in this helper.
    std::optional<R> out;
    auto done =
        db().read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
          out.emplace(body(conn));
          return {};
        });
    EXPECT_TRUE(done.has_value());
    return std::move(*out);
  }

  // Makes `view` fail on both reader connections while the writer keeps the real one: every
  // read through it fails as a database error would.
  ::testing::AssertionResult break_reader_view(const std::string& view, const std::string& table) {
    // Temp views belong to one connection, which is why each reader needs its own change and the
    // writer is untouched. query_only has to be off for the drop and create. Creating the view
    // succeeds because SQLite does not evaluate the select then; json_extract raises its malformed
    // JSON error only when a query runs through the view.
    const std::string sql = "PRAGMA query_only = OFF; DROP VIEW temp." + view +
                            "; CREATE TEMP VIEW " + view + " AS SELECT * FROM " + table +
                            " WHERE json_extract('{', '$') IS NULL; PRAGMA query_only = ON;";
    auto break_one = [&](const store::Connection& conn) { return conn.exec(sql); };
    // Both reader connections: the inner read takes the one the outer read leaves free.
    auto broken =
        db().read([&](const store::Connection& outer) -> std::expected<void, store::StoreError> {
          auto inner = db().read([&](const store::Connection& c) { return break_one(c); });
          // If the inner connection could not be changed, the outer one is left as it was and the
          // assertion reports the store's message.
          if (!inner) return inner;
          return break_one(outer);
        });
    if (!broken) return ::testing::AssertionFailure() << broken.error().message();
    return ::testing::AssertionSuccess();
  }

  // `bytes` stored as an attachment blob, as a finished download leaves them.
  auto put_attachment_blob(std::string_view bytes) {
    // Only the view is captured, not the characters, so the caller's bytes must stay alive until
    // the write has finished.
    return db().write([bytes](store::WriteTx& tx) {
      return store::blob::put(
          tx, "attachment",
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    });
  }

  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    // ASSERT leaves only this helper, not the test that called it, so later statements of the test
    // still run after a failure here.
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](const store::Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(n.has_value()) << n.error().display();
    // A query that yields no value gives -1, which no row count can equal. Only a failed query
    // marks the test as failed here.
    return n && *n ? **n : -1;
  }

  std::string text(const std::string& sql) {
    auto t = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(t.has_value());
    // No value and a stored empty string both come back as an empty string. Use count on an IS
    // NULL condition to tell them apart.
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
    // Without html the signature is NULL, which differs from an empty one. Address and html are
    // pasted between quotes, so a single quote inside them must arrive doubled.
    exec(
        "INSERT INTO identity(id, account_id, address, is_default, verified, "
        "remote_signature_html) VALUES (" +
        std::to_string(id) + ", " + std::to_string(account) + ", '" + address + "', 0, 1, " +
        (html ? "'" + *html + "'" : "NULL") + ")");
  }

  // A draft row of the account as creation leaves it, at local_rev 1.
  DraftRow new_row(std::int64_t account = 1) const {
    // Builds the row in memory only, with a fresh id on each call; a test can change fields before
    // passing it to insert.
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
    // This is the row the test passed in, not one read back; use load to see what the table holds.
    return row;
  }

  DraftRow load(const ids::DraftId& id) {
    auto row = read([&](const store::Connection& c) { return drafts::load(c, id); });
    // Two things are checked: that the query worked and that the draft exists. Either failure
    // marks the test and gives a default row, so the test can go on.
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : DraftRow{};
  }

 private:
  ::orvel::testing::TempDir dir_;
  std::atomic<std::int64_t> now_ = kStart;
  std::optional<store::Db> db_;
};

// The database of a crash test's directory, opened again by the child or after the kill.
inline store::Db open_dir_db(const std::filesystem::path& dir) {
  // The file name and key must match those of ComposeTest, or the database it left could not be
  // opened. No clock is set here, so the manual time does not apply.
  store::DbOptions options(dir / "orvel.db", sync::testing::sync_test_key());
  options.readers = 2;
  auto opened = store::Db::open(std::move(options));
  EXPECT_TRUE(opened.has_value()) << opened.error().display();
  return std::move(*opened);
}

// A document of paragraphs, one text node each.
inline DocV1 doc_of(std::initializer_list<std::string> paragraphs) {
  namespace node = contract::docv1::node;
  // For {"a", "b"} this gives two paragraphs, each with one text node. An empty string still gets
  // its paragraph.
  DocV1 doc;
  for (const auto& p : paragraphs) {
    doc.content.emplace_back(node::Paragraph{{contract::docv1::DocNode(node::Text{p, {}})}});
  }
  return doc;
}

// The default accounts are the two that ComposeOpsTest creates, and the caller holds all four
// scopes listed below. Pass a shorter list to test a caller limited to fewer accounts.
inline kernel::Caller mcp(std::int64_t client, std::vector<kernel::AccountId> accounts = {
                                                   kernel::AccountId(1), kernel::AccountId(2)}) {
  using contract::enums::Scope;
  return kernel::Caller::mcp(client, {Scope::kRead, Scope::kDraft, Scope::kOrganize, Scope::kSend},
                             std::move(accounts));
}

// The kernel clock reads the same manual time as the store's writer.
class FixtureClock final : public kernel::Clock {
 public:
  // The pointer is not owned: the counter must outlive the clock and everything that shares it.
  explicit FixtureClock(const std::atomic<std::int64_t>* now) : now_(now) {}
  kernel::TimeMs now() const override { return now_->load(); }
  const date::time_zone* tz() const override { return nullptr; }

 private:
  const std::atomic<std::int64_t>* now_;
};

// The constructor seeds rows and wires the services once; each call then builds a new context and
// dispatcher around them. Time is kept in two counters, one for the store's writer and one for the
// kernel clock. tick moves both, whereas advance or now_to alone leaves the kernel behind.
class ComposeOpsTest : public ComposeTest {
 protected:
  using Caller = kernel::Caller;
  using json = nlohmann::json;

  ComposeOpsTest() {
    now_ms_ = now();
    add_account(1);
    add_account(2);
    // Puts account 2 before account 1 in ord, so a result ordered by ord cannot be mistaken for
    // one ordered by id.
    exec("UPDATE account SET ord=1 WHERE id=1; UPDATE account SET ord=0 WHERE id=2");
    add_identity(11, 1, "owner1@example.com");
    add_identity(21, 2, "owner2@example.com");
    exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1'), (20, 2, 't2')");
    exec("INSERT INTO participant(id, kind, value_norm) VALUES (7, 'email', 'ann@x.org')");
    // Message 5 belongs to account 1 and message 6 to account 2, both incoming and from the same
    // participant. The conversations and the participant are inserted above because these rows
    // refer to them.
    exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
        "from_participant, from_name, subject, sent_at, internal_at, is_outgoing, body_state) "
        "VALUES (5, 1, 10, 'r5', 'orig@x.org', 7, 'Ann', 'Lunch', 1000, 1000, 0, 'metadata'),"
        "(6, 2, 20, 'r6', 'other@x.org', 7, 'Ann', 'Elsewhere', 1000, 1000, 0, 'metadata')");
    auto clock = std::make_shared<FixtureClock>(&now_ms_);
    // Has to precede the actions service, whose timers and approvals are taken from this kernel.
    kernel_ = kernel::Kernel::sqlite(db(), clock, bus_, io_.get_executor());
    effects::register_effects(*registry_);
    // The hooks, the drafts adapter below and the context all share this one Compose object, so
    // they work on the same service state.
    outcomes_->add("compose", std::make_shared<ComposeHooks>(compose_));
    actions::ActionsDeps deps;
    deps.effects = registry_;
    deps.timers = kernel_.due;
    deps.clock = clock;
    deps.drafts = std::make_shared<ComposeDrafts>(compose_);
    deps.approvals = kernel_.approvals;
    deps.outcome_hooks = outcomes_;
    actions_ = std::make_shared<actions::Actions>(deps);
    clock_ = clock;
  }

  // What the operations and the send worker find: the store, the kernel's hosts, the
  // compose and actions services, and the provider hub, mail ingest and shell when a test
  // has them.
  kernel::Ctx context() {
    // Built anew on every call, so a provider hub, ingest, shell or with_actions_ set in a test
    // body counts from the next call on. A context obtained earlier keeps what it was given.
    auto builder = kernel_.provide(kernel::Ctx::builder());
    builder.clock(clock_);
    builder.bus(bus_);
    builder.provide<store::Db>(std::make_shared<store::Db>(db()));
    builder.provide<Compose>(compose_);
    if (with_actions_) {
      // The same object is provided under its own type and under the interface, since each is
      // looked up by type. Clearing with_actions_ removes both.
      builder.provide<actions::Actions>(actions_);
      builder.provide<kernel::ActionsApi>(actions_);
    }
    // A null pointer is skipped rather than provided, so the operations find the service absent.
    if (hub_) builder.provide<kernel::ProviderHub>(hub_);
    if (ingest_) builder.provide<kernel::MailIngestApi>(ingest_);
    if (shell_) builder.provide<kernel::ShellHost>(shell_);
    return builder.build();
  }

  void tick(std::int64_t ms) {
    advance(ms);
    // Copies the store's time instead of adding ms again, which also brings the two counters back
    // together after a plain advance or now_to.
    now_ms_ = now();
  }

  // Runs one operation to its end on the test's thread. An operation's error is returned, not
  // reported as a test failure, so refusals can be checked.
  kernel::OpResult call(const std::string& op, json input, Caller caller = Caller::ui("main")) {
    kernel::Registry registry;
    ops::register_operations(registry);
    kernel::Dispatcher dispatcher(std::move(registry), context(), io_.get_executor());
    auto out = orvel::testing::run(io_, dispatcher.call(op, caller, std::move(input)));
    // An io_context that has run out of work stays stopped; without the restart the next call
    // would not run its coroutine.
    io_.restart();
    return out;
  }

  json created(json input, Caller caller = Caller::ui("main")) {
    auto out = call("draft.create", std::move(input), std::move(caller));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    // After a failed create this is a null json, on which id_of and column throw, because at needs
    // an object.
    return out ? *out : json();
  }

  static ids::DraftId id_of(const json& draft) {
    return ids::DraftId(*contract::Uuid::parse(draft.at("draftId").get<std::string>()));
  }

  std::string column(const json& draft, const std::string& name) {
    return text("SELECT " + name + " FROM draft WHERE id='" +
                draft.at("draftId").get<std::string>() + "'");
  }

  // The wrapper for a field that is to be changed: set("Hi") gives {"type": "set", "value": "Hi"},
  // and set(nullptr) carries an explicit null.
  static json set(json value) { return {{"type", "set"}, {"value", std::move(value)}}; }

  static json paragraph_body(const std::string& text) {
    // One paragraph holding one text node, as JSON input. The explicit json::array calls matter:
    // nlohmann turns a braced list of string-keyed pairs into an object, and a list of one element
    // is ambiguous.
    return {{"type", "doc"},
            {"content",
             json::array({{{"type", "paragraph"},
                           {"content", json::array({{{"type", "text"}, {"text", text}}})}}})}};
  }

  // Declared ahead of the kernel, the actions service and the clock, which reach it through
  // FixtureClock's raw pointer, so it is destroyed after them.
  std::atomic<std::int64_t> now_ms_ = 0;
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
  std::shared_ptr<kernel::EffectRegistry> registry_ = std::make_shared<kernel::EffectRegistry>();
  std::shared_ptr<actions::Actions> actions_;
  bool with_actions_ = true;  // false: a context without the actions service
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<Compose> compose_ = std::make_shared<Compose>();
  std::shared_ptr<kernel::OutcomeHookRegistry> outcomes_ =
      std::make_shared<kernel::OutcomeHookRegistry>();
  std::shared_ptr<kernel::ProviderHub> hub_;
  std::shared_ptr<kernel::MailIngestApi> ingest_;
  std::shared_ptr<kernel::ShellHost> shell_;
};

}  // namespace orvel::compose::testing
