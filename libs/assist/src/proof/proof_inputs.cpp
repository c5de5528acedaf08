// What a proof run reads before any check runs: the draft behind its revision, the thread,
// the owner's addresses, busy time and writing guidance, the checks to run and whether the
// model may be asked; and the fingerprint that tells proof runs and the pre-send checks
// apart by what was checked.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/proof.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/style.h"
#include "orvel/base/ascii.h"
#include "orvel/base/join.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/text.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/names.h"
#include "orvel/store/settings.h"
#include "sqlx.h"

namespace orvel::assist::proof {
namespace {

// Gathers what the checks need from the database in one pass, so that they can work on plain
// values afterwards. run_load serves a proof run and presend_load the checks before sending; both
// fetch the draft for the caller, refuse a changed revision, and fill a ProofInputs through
// load_inputs. Whether the model may be asked is settled here too, from the account, the settings
// and the draft. fingerprint reduces account, identity, addresses and body to one value, which
// presend_load looks up in Proofed to skip a check already done on the same content.
std::string le64(std::int64_t v) {
  std::string out(8, '\0');
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

// Only an explicit boolean false counts as off; a null, a number or the text "false" leaves the
// setting on.
bool json_false(const nlohmann::json& v) { return v.is_boolean() && !v.get<bool>(); }

// Account flag, the account's "ai.enabled" and the draft's recipients; the feature switch
// is the caller's to test.
Result<bool> model_allowed(const store::Connection& conn, const ProofInputs& in) {
  // The account's own flag is tested first and spares the settings lookup. The recipients are
  // tested by run_load, through context::draft_ai_allowed, once this has said yes.
  if (!in.account.ai_enabled) return false;
  if (json_false(store::settings::value(conn, "ai.enabled", in.draft.account_id))) return false;
  return true;
}

bool proofread_on(const store::Connection& conn, std::int64_t account) {
  return contract::ai_features::enabled(contract::ai_features::AiFeature::kProofread,
                                        store::ai_gate::reader(conn, account));
}

Result<std::vector<std::int64_t>> recipient_participants(const store::Connection& conn,
                                                         const context::DraftRow& d) {
  // Participants are stored trimmed and lower-cased in full Unicode; an ASCII-only fold
  // would miss a recipient written with capitals such as Ö.
  auto list = nlohmann::json::array();
  for (const auto* l : {&d.to, &d.cc, &d.bcc}) {
    for (const auto& r : *l) {
      list.push_back(contract::text::lower(base::trim_unicode_space(r.address)));
    }
  }
  // Without recipients there is nothing to look up, and the query is skipped.
  if (list.empty()) return std::vector<std::int64_t>{};
  // The whole list travels as one JSON parameter, so the statement stays the same for any number
  // of recipients. Sorting by id makes the result independent of the order in the draft.
  return sqlx::ints(conn,
                    "SELECT id FROM v_participant WHERE kind = 'email' AND value_norm IN "
                    "(SELECT value FROM json_each(?1)) ORDER BY id",
                    list.dump());
}

}  // namespace

const context::ThreadMessage* ProofInputs::reference() const {
  // The message the draft names wins, even one the user wrote. If it is not in the loaded thread,
  // the search falls through to the last message from someone else.
  if (draft.reply_to_message_id) {
    for (const auto& m : thread) {
      if (m.id == *draft.reply_to_message_id) return &m;
    }
  }
  for (auto it = thread.rbegin(); it != thread.rend(); ++it) {
    if (!it->from_me) return &*it;
  }
  // An empty thread, or one with only the user's own messages, has no reference. Any pointer
  // returned above points into thread and lasts only as long as that vector is unchanged.
  return nullptr;
}

ReviewMode ProofInputs::review_mode() const {
  if (draft.kind == "forward") return ReviewMode::kForward;
  if (draft.kind != "reply" && draft.kind != "reply_all") return ReviewMode::kNew;
  // A reply whose message is absent or excluded is still a reply; the separate mode lets the
  // review say that the message is not available.
  const auto* ref = reference();
  if (ref == nullptr || ref->excluded) return ReviewMode::kReplyWithheld;
  return ReviewMode::kReply;
}

std::vector<ProofCheck> checks_from_setting(const nlohmann::json& value) {
  std::vector<ProofCheck> out;
  for (auto c : kAllChecks) {
    // Checks are on unless switched off by name: a null or any other non-object value gives all
    // checks, and an object with one name set to false gives all but that one.
    if (value.is_object()) {
      auto it = value.find(std::string(check_name(c)));
      if (it != value.end() && json_false(*it)) continue;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<ProofCheck> enabled_checks(const store::Connection& conn,
                                       const std::optional<std::vector<ProofCheck>>& requested) {
  // A request replaces the setting altogether, and an empty one yields no checks. Walking
  // kAllChecks rather than the request fixes the order and drops duplicates.
  if (requested) {
    std::vector<ProofCheck> out;
    for (auto c : kAllChecks) {
      if (std::find(requested->begin(), requested->end(), c) != requested->end()) out.push_back(c);
    }
    return out;
  }
  return checks_from_setting(store::settings::value(conn, "proof.checks", std::nullopt));
}

Fingerprint fingerprint(const context::DraftRow& d) {
  std::vector<std::string> addresses;
  for (const auto* l : {&d.to, &d.cc, &d.bcc}) {
    for (const auto& r : *l) addresses.push_back(r.address);
  }
  // Sorting over To, Cc and Bcc together means that reordering recipients, or moving one from Cc
  // to To, leaves the print unchanged.
  std::sort(addresses.begin(), addresses.end());
  // Every address takes its place, an empty one too, so no two lists share one piece.
  const std::string joined = base::join(addresses, ",");
  const auto account = le64(d.account_id);
  // A draft without an identity counts as identity 0.
  const auto identity = le64(d.identity_id.value_or(0));
  const auto body = contract::to_text(d.doc).value_or(std::string());
  return db::sha256({account, identity, joined, body});
}

Result<ProofInputs> load_inputs(const store::Connection& conn, context::DraftRow draft,
                                std::int64_t now, std::int32_t utc_offset_minutes) {
  ProofInputs in;
  ORVEL_TRY(in.account, context::account(conn, draft.account_id));
  auto own = store::own::own_addresses(conn, draft.account_id);
  if (!own) return std::unexpected(db::sql(own.error()));
  in.own_addresses = std::move(*own);
  ORVEL_TRY(in.sendable_addresses, context::sendable_addresses(conn, draft.account_id));
  if (draft.identity_id) {
    // The draft's identity decides the sender address; without one the account's address is used,
    // lower-cased.
    ORVEL_TRY(in.from_address, context::identity_address(conn, *draft.identity_id));
  } else {
    in.from_address = base::ascii_lower(in.account.address);
  }
  // A draft outside any conversation keeps an empty thread, which reference() answers with
  // nullptr.
  if (draft.conversation_id) {
    ORVEL_TRY(in.thread, context::thread_messages(conn, *draft.conversation_id));
  }
  ORVEL_TRY(in.stored_commitments, refresh::stored_commitments(conn, draft.id));
  ORVEL_TRY(in.busy, availability::local_busy_group(conn, draft.account_id, now));
  ORVEL_TRY(auto personal, context::personalization(conn, draft.account_id));
  // The order of guidance is personalization, then style texts, then the banned phrases, and
  // reason_request passes it to the model in this order.
  for (auto& p : personal) in.guidance.push_back({std::move(p.label), std::move(p.text)});
  ORVEL_TRY(auto participants, recipient_participants(conn, draft));
  ORVEL_TRY(auto resolved,
            style::resolve(conn, draft.account_id, in.account.context_group_id, participants));
  for (auto& t : resolved.texts) in.guidance.push_back({"style", std::move(t)});
  if (!resolved.never_phrases.empty()) {
    // The phrases become a single entry, joined by " | ", and no entry is added when there are
    // none.
    std::string phrases;
    for (const auto& p : resolved.never_phrases) {
      if (!phrases.empty()) phrases += " | ";
      phrases += p;
    }
    in.guidance.push_back({"never_use", "The user never uses these phrases: " + phrases});
  }
  in.old_thread_days = db::setting_i64(conn, "proof.oldThreadDays", draft.account_id, 90);
  in.now = now;
  in.utc_offset_minutes = utc_offset_minutes;
  // The draft is moved last, because the lookups above still read its ids and recipients.
  in.draft = std::move(draft);
  return in;
}

Result<RunLoad> run_load(const store::Connection& conn, const kernel::Caller& caller,
                         const contract::ids::DraftId& id, std::uint32_t rev,
                         const std::optional<std::vector<ProofCheck>>& checks,
                         std::optional<std::vector<std::vector<std::uint32_t>>> paths,
                         std::int64_t now, std::int32_t offset) {
  ORVEL_TRY(auto draft, context::draft_for(conn, caller, id));
  std::optional<sender_mailbox::SenderMailboxes> mailboxes;
  // Paths mean a run over some blocks only. The sender mailboxes belong to the whole draft, so
  // they are loaded just for a full run.
  if (!paths) {
    ORVEL_TRY(mailboxes, sender_mailbox::load(conn, caller, draft));
  }
  // The caller's findings would be anchored in text that has since changed, so another revision is
  // a conflict, not a run on the newer draft.
  if (draft.local_rev != rev) {
    return std::unexpected(error(ErrorCode::kConflict, "draft revision changed"));
  }
  RunLoad out;
  out.checks = enabled_checks(conn, checks);
  if (paths) {
    // Both checks look at the draft as a whole and take no blocks, so a partial run leaves them
    // out.
    std::erase_if(out.checks, [](ProofCheck c) {
      return c == ProofCheck::kRecipients || c == ProofCheck::kOldThread;
    });
  }
  // This moves the draft away; the lines below must read it from out.inputs.
  ORVEL_TRY(out.inputs, load_inputs(conn, std::move(draft), now, offset));
  out.inputs.blocks = std::move(paths);
  out.inputs.sender_mailboxes = std::move(mailboxes);
  // Three gates in turn: account and settings, the proofread feature, then the draft itself. Each
  // is asked only if the one before agreed.
  ORVEL_TRY(bool allowed, model_allowed(conn, out.inputs));
  if (allowed) allowed = proofread_on(conn, out.inputs.draft.account_id);
  if (allowed) {
    ORVEL_TRY(allowed, context::draft_ai_allowed(conn, out.inputs.draft));
  }
  out.ai_allowed = allowed;
  return out;
}

Result<PresendLoad> presend_load(const store::Connection& conn, const kernel::Caller& caller,
                                 const Proofed& proofed, const contract::ids::DraftId& id,
                                 std::uint32_t rev, std::int64_t now, std::int32_t offset) {
  ORVEL_TRY(auto draft, context::draft_for(conn, caller, id));
  if (draft.local_rev != rev) {
    return std::unexpected(error(ErrorCode::kConflict, "draft revision changed"));
  }
  ORVEL_TRY(auto account, context::account(conn, draft.account_id));
  const bool feature = proofread_on(conn, draft.account_id);
  const auto enabled = enabled_checks(conn, std::nullopt);
  const auto print = fingerprint(draft);
  // Key and print are taken while the draft is still here, before load_inputs takes it over.
  const auto key = draft.id.to_string();
  PresendLoad out;
  // Due unless the setting is explicitly false or a run has recorded this check for the same draft
  // and the same fingerprint. An edit to the body changes the print and makes it due again.
  out.sender_mailbox_due =
      !json_false(store::settings::value(conn, "compose.checkSenderMailbox", draft.account_id)) &&
      !proofed.checked(key, print, check_name(ProofCheck::kSenderMailbox));
  // With the proofread feature off, neither the availability check nor the model permission is
  // set. The mailbox check above does not depend on the feature.
  if (feature) {
    out.availability_due =
        std::find(enabled.begin(), enabled.end(), ProofCheck::kAvailability) != enabled.end() &&
        !proofed.checked(key, print, check_name(ProofCheck::kAvailability));
    bool allowed = account.ai_enabled &&
                   !json_false(store::settings::value(conn, "ai.enabled", draft.account_id));
    if (allowed) {
      ORVEL_TRY(allowed, context::draft_ai_allowed(conn, draft));
    }
    out.ai_allowed = allowed;
  }
  std::optional<sender_mailbox::SenderMailboxes> mailboxes;
  // The mailboxes are read only when the check is due, and before the draft is moved into
  // load_inputs.
  if (out.sender_mailbox_due) {
    ORVEL_TRY(mailboxes, sender_mailbox::load(conn, caller, draft));
  }
  ORVEL_TRY(out.inputs, load_inputs(conn, std::move(draft), now, offset));
  out.inputs.sender_mailboxes = std::move(mailboxes);
  return out;
}

}  // namespace orvel::assist::proof
