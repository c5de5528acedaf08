// The one-time withdrawal of untouched AI drafts that earlier versions left without a usable
// text (empty, or only a signature).
#include <string>
#include <vector>

#include "orvel/assist/assist.h"
#include "orvel/assist/context.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/draft_check.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/records.h"
#include "orvel/assist/refresh.h"
#include "orvel/store/connection.h"
#include "orvel/store/meta.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::draft_reply {

// Returns how many drafts were withdrawn, or zero if the mark shows an earlier run. The mark is
// written through the same transaction as the withdrawals.
Result<std::uint64_t> cleanup_empty_ai_drafts(store::WriteTx& tx, AssistPorts& ports) {
  const auto& conn = tx.conn();
  ORVEL_TRY_MAP(bool done, store::meta::has(conn, kCleanupMark), db::sql);
  if (done) return std::uint64_t{0};
  struct Candidate {
    std::string id;
    std::string doc;
    std::int64_t account = 0;
  };
  std::vector<Candidate> candidates;
  {
    // The rows are collected first and the statement ends with this block, so no query on v_draft
    // is open while drafts are withdrawn.
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "SELECT id, doc_json, account_id FROM v_draft WHERE origin = 'ai' "
                          "AND state = 'ai_proposed' AND untouched_by_user = 1 AND "
                          "active_job_id IS NULL"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      candidates.push_back({st.column_text(0), st.column_text(1), st.column_int64(2)});
    }
  }
  std::uint64_t withdrawn = 0;
  for (const auto& c : candidates) {
    // A draft whose document or id cannot be parsed is left as it is.
    auto doc = stored::document(c.doc);
    if (!doc) continue;
    auto id = contract::Uuid::parse(c.id);
    if (!id) continue;
    std::string signature;
    std::string body;
    // A flag, not body.empty(), so that an empty first block still gives its line break: "" and
    // "Hi" become "\nHi".
    bool first_body = true;
    for (const auto& block : doctext::blocks(*doc)) {
      if (block.in_signature) {
        if (!signature.empty()) signature += '\n';
        signature += block.text;
        continue;
      }
      if (!first_body) body += '\n';
      first_body = false;
      body += block.text;
    }
    ORVEL_TRY(auto owner, context::owner_name(conn, c.account));
    const draft_check::CheckContext context{signature, std::nullopt, owner};
    // No finding from the check means the draft has a usable text and stays.
    if (!draft_check::check(body, context)) continue;
    const contract::ids::DraftId draft(*id);
    ORVEL_TRY(bool gone, ports.withdraw_ai_draft(tx, draft));
    // A draft that was not withdrawn keeps its status and is not counted.
    if (!gone) continue;
    ORVEL_TRY_VOID(refresh::set_status(tx, draft, "withdrawn:cleanup", std::nullopt));
    ++withdrawn;
  }
  // Written even for a count of zero, since its presence alone ends later runs.
  ORVEL_TRY_VOID_MAP(store::meta::put(conn, kCleanupMark, std::to_string(withdrawn)), db::sql);
  return withdrawn;
}

}  // namespace orvel::assist::draft_reply
