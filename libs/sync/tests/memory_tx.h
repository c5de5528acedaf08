// An in-memory transaction over the few tables the engine's own logic touches (labels,
// cursors, accounts, messages), for tests of that logic while the SQL operations of those
// tables are not written. Every call is still recorded in `calls`.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stub_tx.h"

namespace orvel::sync::testing {

// Rows with the few fields these tests set; the model's records leave the rest default.
inline LabelRow label_row(std::int64_t id, AccountId account, std::string remote, std::string role,
                          bool hidden = false) {
  LabelRow row;
  row.id = LabelId(id);
  row.account_id = account;
  // The remote id doubles as the name. It has to be copied here before the next line moves it
  // away; in the other order the name would come from a moved-from string.
  row.name = remote;
  row.remote_id = std::move(remote);
  row.role = std::move(role);
  row.hidden = hidden;
  return row;
}

inline CursorRow cursor_row(AccountId account) {
  CursorRow row;
  row.account_id = account;
  return row;
}

inline AccountRow account_row(AccountId id, std::string address, AccountStatus status) {
  AccountRow row;
  row.id = id;
  row.address = std::move(address);
  row.status = status;
  return row;
}

inline MessageRow message_row(std::int64_t id, AccountId account, std::string remote,
                              BodyState state, std::optional<Ts> deleted_at = std::nullopt) {
  MessageRow row;
  row.id = MessageId(id);
  row.account_id = account;
  row.remote_id = std::move(remote);
  row.body_state = state;
  row.deleted_at = deleted_at;
  return row;
}

// Tests fill and inspect the public containers directly. Each override that returns a Result goes
// through check first, so a planted failure is recorded as a call but leaves the rows as they
// were. Writes take effect at once and there is no rollback: a row put before a later failure in
// the same closure stays. Operations not overridden here are those of StubTx.
class MemoryTx : public StubTx {
 public:
  std::vector<LabelRow> label_rows;
  std::map<std::int64_t, LabelCounts> counts;  // by label id
  std::map<AccountId, CursorRow> cursors;
  std::map<AccountId, AccountRow> account_rows;
  std::vector<MessageRow> messages;
  std::vector<LogicalRow> logicals;
  std::vector<ThreadId> touched;
  std::vector<std::pair<Topic, std::optional<AccountId>>> changes;
  std::vector<HookEvent> events;
  std::uint64_t deletes = 0;         // what delete_messages reports
  std::optional<SyncError> fail_on;  // the error of the operation named by `fail_name`
  std::string fail_name;
  Rev revision{};

  // Notes the call; the planted error when the call is the one to fail.
  std::optional<SyncError> check(const std::string& name) {
    // Noted before the failure is decided, so a test sees the failed call in the record too.
    note(name);
    // The plant is not cleared after use: with fail_name "put_label", every later put_label fails
    // as well until the test resets fail_on. A name without an error in fail_on has no effect.
    if (fail_on && name == fail_name) return fail_on;
    return std::nullopt;
  }

  Result<std::vector<LabelRow>> labels(AccountId account) override {
    if (auto failed = check("labels"); failed) return std::unexpected(*failed);
    std::vector<LabelRow> out;
    for (const LabelRow& row : label_rows) {
      if (row.account_id == account) out.push_back(row);
    }
    return out;
  }
  Result<LabelId> put_label(const LabelRow& row) override {
    if (auto failed = check("put_label"); failed) return std::unexpected(*failed);
    auto same = [&](const LabelRow& r) {
      // A non-zero id decides the match alone. With id 0 the account and remote id decide, so a
      // row for "INBOX" in account 1 replaces that account's INBOX but is added as new for account
      // 2.
      return row.id.value() != 0 ? r.id == row.id
                                 : r.account_id == row.account_id && r.remote_id == row.remote_id;
    };
    if (auto it = std::find_if(label_rows.begin(), label_rows.end(), same);
        it != label_rows.end()) {
      // The stored id is saved across the overwrite, because a row matched by its remote id
      // carries id 0 and would otherwise wipe the id that other rows may refer to.
      const LabelId id = it->id;
      *it = row;
      it->id = id;
      return id;
    }
    LabelRow added = row;
    // The new id comes from the size before the insert: 100 in an empty table, 102 when two rows
    // exist. It replaces whatever id the caller's row had, so callers must use the returned one.
    added.id = LabelId(static_cast<std::int64_t>(label_rows.size()) + 100);
    label_rows.push_back(added);
    return added.id;
  }
  Result<void> delete_label(LabelId id) override {
    if (auto failed = check("delete_label"); failed) return std::unexpected(*failed);
    // Deleting an id that is not there succeeds and changes nothing.
    std::erase_if(label_rows, [&](const LabelRow& r) { return r.id == id; });
    return {};
  }
  Result<LabelCounts> label_counts(LabelId label, LabelId second) override {
    if (auto failed = check("label_counts"); failed) return std::unexpected(*failed);
    LabelCounts c = counts[label.value()];
    // Asking for the overlap of a label with itself must give all of its messages: a total of 4
    // gives with_second 4. For another second label the planted with_second is returned as it is.
    if (second == label) c.with_second = c.total;
    return c;
  }
  Result<std::optional<CursorRow>> cursor(AccountId account) override {
    if (auto failed = check("cursor"); failed) return std::unexpected(*failed);
    const auto it = cursors.find(account);
    // A missing cursor is a successful empty answer, which callers can tell apart from the planted
    // error.
    return it == cursors.end() ? std::nullopt : std::optional(it->second);
  }
  Result<void> put_cursor(const CursorRow& row) override {
    if (auto failed = check("put_cursor"); failed) return std::unexpected(*failed);
    cursors[row.account_id] = row;
    return {};
  }
  Result<std::optional<AccountRow>> account(AccountId id) override {
    if (auto failed = check("account"); failed) return std::unexpected(*failed);
    const auto it = account_rows.find(id);
    return it == account_rows.end() ? std::nullopt : std::optional(it->second);
  }
  Result<void> put_account(const AccountRow& row) override {
    if (auto failed = check("put_account"); failed) return std::unexpected(*failed);
    account_rows[row.id] = row;
    return {};
  }
  Result<std::optional<MessageRow>> message_by_remote(AccountId account,
                                                      std::string_view remote_id) override {
    if (auto failed = check("message_by_remote"); failed) return std::unexpected(*failed);
    for (const MessageRow& m : messages) {
      if (m.account_id == account && m.remote_id == remote_id) return m;
    }
    // No match is a success holding an empty optional, not an error.
    return std::optional<MessageRow>();
  }
  Result<void> update_message(const MessageRow& row) override {
    if (auto failed = check("update_message"); failed) return std::unexpected(*failed);
    // An id that matches no row is passed over in silence and the call still succeeds. A match
    // replaces the whole row, so fields the caller left at their defaults are overwritten too.
    for (MessageRow& m : messages) {
      if (m.id == row.id) m = row;
    }
    return {};
  }
  Result<std::optional<MessageRow>> message(MessageId id) override {
    if (auto failed = check("message"); failed) return std::unexpected(*failed);
    for (const MessageRow& m : messages) {
      if (m.id == id) return m;
    }
    return std::optional<MessageRow>();
  }
  // Ids compared as the store compares them: trimmed, without angle brackets, lower case.
  Result<std::vector<MessageRow>> messages_by_rfc_id(std::string_view rfc_id) override {
    if (auto failed = check("messages_by_rfc_id"); failed) return std::unexpected(*failed);
    auto norm = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '<')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '>')) s.remove_suffix(1);
      std::string out(s);
      // The cast to unsigned char is needed because tolower has undefined behaviour for negative
      // values, which a plain char can hold for bytes above 127.
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    std::vector<MessageRow> out;
    for (const MessageRow& m : messages) {
      // Both sides are normalised, so either may carry brackets. Rows without an id are skipped,
      // and the search covers all accounts, so one id can return several rows.
      if (m.rfc_message_id && norm(*m.rfc_message_id) == norm(rfc_id)) out.push_back(m);
    }
    return out;
  }
  Result<std::int64_t> put_logical(const LogicalRow& row) override {
    if (auto failed = check("put_logical"); failed) return std::unexpected(*failed);
    logicals.push_back(row);
    // The id is set on the stored copy from the size after the insert: 501 for the first row, 502
    // for the second. The caller's own row keeps its old id.
    logicals.back().id = static_cast<std::int64_t>(logicals.size()) + 500;
    return logicals.back().id;
  }
  // This, changed and emit return nothing, so they note the call directly and a planted error
  // cannot reach them.
  void touch_conversation(ThreadId id) override {
    note("touch_conversation");
    touched.push_back(id);
  }
  Result<std::uint64_t> delete_messages(std::span<const MessageId> /*ids*/) override {
    if (auto failed = check("delete_messages"); failed) return std::unexpected(*failed);
    // The count is whatever the test planted; the ids are ignored and messages keeps its rows, so
    // a test can check how the count is used but not the removal.
    return deletes;
  }
  void changed(Topic topic, std::optional<AccountId> account) override {
    note("changed");
    // Notices are kept in call order and repeats are not merged, so a test can count them.
    changes.emplace_back(topic, account);
  }
  void emit(HookEvent event) override {
    note("emit");
    events.push_back(std::move(event));
  }
  Result<Rev> rev() override {
    if (auto failed = check("rev"); failed) return std::unexpected(*failed);
    // None of the writes above moves the revision; a test that needs a new one sets it.
    return revision;
  }
};

}  // namespace orvel::sync::testing
