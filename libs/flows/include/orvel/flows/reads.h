// The read transactions of the workflow operations and the runner: the workflow list, one
// page of the run history, the time-stamping service's address, a thread's messages for an
// export, a message's raw blob and the to-dos due around a reminder. Each runs on the
// connection of one read job, so what it answers comes from one snapshot.
//
//   auto page = co_await frame::read<Page<FlowRun>>(db, [in](const Connection& conn) {
//     return reads::run_history(conn, in);
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/flows/store.h"

namespace orvel::flows {

namespace files {
// A message of a thread as its export gathers it.
struct ThreadMessage {
  contract::ids::MessageId id;
  AccountId account_id;
  std::string remote_id;
  std::int64_t sent_at = 0;
  std::optional<std::int64_t> raw_blob_id;
  friend bool operator==(const ThreadMessage&, const ThreadMessage&) = default;
};
}  // namespace files

// An open to-do of the owner falling due around a reminder.
struct DueTodo {
  std::int64_t id = 0;
  AccountId account_id;
  std::string text;
  std::int64_t due_at = 0;
  std::optional<std::int64_t> thread_id;
  friend bool operator==(const DueTodo&, const DueTodo&) = default;
};

namespace reads {

// The public RFC 3161 service used when "notarize.tsaUrl" holds no text (the catalogue's
// default of the setting).
inline constexpr std::string_view kDefaultTsaUrl = "https://freetsa.org/tsr";

// Every workflow in id order, each with its newest real run.
[[nodiscard]] Result<std::vector<FlowInfo>> flow_list(const ::orvel::store::Connection& conn);
// One page of real runs, newest first; the limit defaults to 50 and is held to 1..200; a
// run whose workflow or template is gone is shown without steps.
[[nodiscard]] Result<contract::wire::Page<FlowRun>> run_history(
    const ::orvel::store::Connection& conn, const FlowRunsInput& input);
// One run with its steps; NOT_FOUND "workflow run not found".
[[nodiscard]] Result<FlowRun> run_get(const ::orvel::store::Connection& conn, FlowRunId run);
// The stored "notarize.tsaUrl" text, else the default; a failed read is its error.
[[nodiscard]] Result<std::string> tsa_url(const ::orvel::store::Connection& conn);
// The store revision as the store reads meta "rev"; 0 when it was never written or does
// not read as a decimal signed 64-bit number.
[[nodiscard]] Result<std::int64_t> revision(const ::orvel::store::Connection& conn);

// The thread's live messages by sending time, then id; NOT_FOUND "thread not found" for a
// missing thread and for one outside `accounts` when a list is given (an empty list too).
[[nodiscard]] Result<std::vector<files::ThreadMessage>> thread_messages(
    const ::orvel::store::Connection& conn, contract::ids::ThreadId thread,
    const std::optional<std::vector<AccountId>>& accounts);
// The message's stored raw MIME blob, if any.
[[nodiscard]] Result<std::optional<std::int64_t>> raw_message_blob(
    const ::orvel::store::Connection& conn, contract::ids::MessageId message);

// The owner's open to-dos of the accounts that fell due in (lower, upper], then at most 50
// due at or before `lower`, latest first. No accounts: none.
[[nodiscard]] Result<std::vector<DueTodo>> due_todos(const ::orvel::store::Connection& conn,
                                                     std::span<const AccountId> accounts,
                                                     std::int64_t upper, std::int64_t lower);

}  // namespace reads
}  // namespace orvel::flows
