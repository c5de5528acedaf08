// Rows the workflow step tests work on: workflows of a template, incoming mail with stored
// attachments, runs, and what the runs stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/flows/templates.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/blob.h"

namespace orvel::flows::testing {

// Builds the rows a workflow step works on, then reads back what the step left in the store. A
// test makes a workflow with flow, a mail with message and perhaps attach, and ties the two
// together with run, passing on the ids each call returns. Workflows, runs and attachment content
// go in through store functions in write transactions, while mail and attachment details are set
// with plain SQL. Nothing here drives a run: run only inserts its row, and step, run_state and
// result read the state at the time of the call.
class StepRows : public FlowsTest {
 protected:
  using FlowsTest::FlowsTest;
  using json = nlohmann::json;

  FlowId flow(const std::string& tpl, contract::types::flows::FlowParams params = {},
              std::vector<AccountId> accounts = {AccountId(1)}) {
    // The stored parameters are the template's effective ones, not just those passed in. If they
    // are refused, the test is marked failed but goes on with the raw ones. The name must be a
    // known template, since the lookup is dereferenced unchecked.
    auto full = templates::effective_params(*templates::get(tpl), params);
    EXPECT_TRUE(full.has_value()) << tpl;
    FlowRow row{.id = FlowId(0),
                .template_id = tpl,
                .template_version = 1,
                .name = tpl,
                .params = full.value_or(params),
                .account_ids = std::move(accounts),
                .enabled = true,
                .created_at = 1};
    auto id =
        writing([&](::orvel::store::WriteTx& tx) { return store::insert_flow(tx.conn(), row); });
    return id.value_or(FlowId(0));
  }
  // An incoming message with its body stored, from the sender.
  std::int64_t message(const std::string& remote, const std::string& subject = "Hello",
                       std::int64_t at = kNow - 1000, const std::string& from = "ann@a.example",
                       std::int64_t account = 1) {
    const auto id = add_message(account, remote, "t-" + remote, at).value();
    exec("UPDATE message SET body_state = 'raw', subject = '" + subject +
         "' WHERE id = " + std::to_string(id));
    // Several messages may share a sender: a repeated insert is ignored and the update below finds
    // the participant by its address. The domain is fixed, so a sender passed in should be at
    // a.example.
    exec(
        "INSERT OR IGNORE INTO participant(kind, value_norm, registrable_domain) VALUES "
        "('email', '" +
        from + "', 'a.example')");
    exec("UPDATE message SET from_participant = (SELECT id FROM participant WHERE value_norm = '" +
         from + "') WHERE id = " + std::to_string(id));
    return id;
  }
  // An attachment whose content is stored.
  std::int64_t attach(std::int64_t msg, const std::string& name, const std::string& mime,
                      const std::vector<std::uint8_t>& bytes, bool inline_part = false) {
    auto blob = writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
      auto id = ::orvel::store::blob::put(tx, "attachment", bytes);
      if (!id) return std::unexpected(db::sql(id.error()));
      return *id;
    });
    const auto digest = mail::notarize::hex(db::sha256(bytes));
    // The hex digest sits in an x'...' literal, so the column gets the 32 raw bytes and not their
    // 64-character text. The part number is raised before use, so the first attachment gets part
    // '1'.
    exec(
        "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, size, "
        "is_inline, danger, sha256, blob_id) VALUES (" +
        std::to_string(msg) + ", '" + std::to_string(++parts_) + "', '" + name + "', '" + mime +
        "', " + std::to_string(bytes.size()) + ", " + (inline_part ? "1" : "0") +
        ", 'openable', x'" + digest + "', " + std::to_string(*blob) + ")");
    exec("UPDATE message SET has_attachments = 1 WHERE id = " + std::to_string(msg));
    // The newest id is the row just inserted, as long as nothing else adds attachments in between.
    return count("SELECT max(id) FROM attachment");
  }
  // Only the blob reference changes. The row keeps the size and sha256 of the earlier bytes, so
  // new content that differs no longer matches its recorded digest.
  void replace_content(std::int64_t attachment, const std::vector<std::uint8_t>& bytes) {
    auto blob = writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
      auto id = ::orvel::store::blob::put(tx, "attachment", bytes);
      if (!id) return std::unexpected(db::sql(id.error()));
      return *id;
    });
    exec("UPDATE attachment SET blob_id = " + std::to_string(*blob) +
         " WHERE id = " + std::to_string(attachment));
  }
  // The trigger key comes from the message, so message 12 gives "new:12". The run's account is 1
  // whatever accounts the workflow has.
  FlowRunId run(FlowId flow, std::int64_t msg) {
    const auto thread =
        count("SELECT conversation_id FROM message WHERE id = " + std::to_string(msg));
    auto id = writing([&](::orvel::store::WriteTx& tx) {
      const std::vector accounts{AccountId(1)};
      return store::insert_run(tx.conn(), flow, "new:" + std::to_string(msg), accounts, msg, thread,
                               kNow);
    });
    return **id;
  }
  // A step without a row comes back as a default StepRow, so a test can check for absence without
  // a lookup failing.
  StepRow step(FlowRunId run, const std::string& id) {
    auto rows = reading([&](const auto& c) { return store::steps(c, run); });
    return rows->contains(id) ? rows->at(id) : StepRow{};
  }
  std::string run_state(FlowRunId run) {
    return (*reading([&](const auto& c) { return store::run(c, run); }))->state;
  }
  json result(FlowRunId run, const std::string& id) {
    // A step with no stored result parses as JSON null instead of throwing.
    return json::parse(step(run, id).result_json.value_or("null"));
  }

  // Counts across all messages of one fixture, so no two attachments share a part number.
  int parts_ = 0;
};

}  // namespace orvel::flows::testing
