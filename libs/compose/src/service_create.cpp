// Draft creation: new drafts, replies, replies to all and forwards, and drafts from mailto:
// links. Every step before the insert only reads, so a failure leaves nothing behind.
#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/compose/attachments.h"
#include "orvel/compose/mailto.h"
#include "orvel/compose/prefill.h"
#include "orvel/compose/service.h"
#include "orvel/compose/signatures.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose {
namespace {

namespace node = contract::docv1::node;
using contract::docv1::DocNode;

constexpr std::string_view kLogTarget = "orvel_compose::service";

// One refusal for a missing source and for one that can't be resolved; it names messageId even
// when only a thread was given.
ApiError need_source() {
  return drafts::invalid("reply and forward need a message or thread", "messageId", "required");
}

// A value that isn't a string comes back as empty text, so a caller comparing it with a known word
// falls through to its default.
std::string setting_text(const store::Connection& conn, std::string_view key,
                         std::optional<std::int64_t> account) {
  auto value = store::settings::value(conn, key, account);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The first mailbox the caller may write from, by ord and then id.
ApiResult<std::optional<std::int64_t>> first_account(const store::Connection& conn,
                                                     const store::AccountFilter& accounts) {
  // The query gives the order and leaves out mailboxes being removed; the loop below applies the
  // caller's filter. With no mailbox allowed the result is empty, and create_by turns that into an
  // error.
  ORVEL_TRY(auto ids,
            sqlx::ints(conn, "SELECT id FROM v_account WHERE status<>'removing' ORDER BY ord, id"));
  for (auto id : ids) {
    if (accounts.allows(id)) return id;
  }
  return std::nullopt;
}

// Looks at what the caller gave, not at what was prefilled: a reply opened with no fields has no
// content although its row has planned recipients. A subject of blanks counts as none, while a
// body counts even if its document is empty.
bool has_content(const DraftCreateInput& input) {
  return (input.to && !input.to->empty()) || (input.cc && !input.cc->empty()) ||
         (input.subject && !base::trim_unicode_space(*input.subject).empty()) ||
         input.body.has_value();
}

DocNode paragraph(std::string_view line) {
  node::Paragraph p;
  // An empty line gives a paragraph with no text node, so blank lines are kept as empty
  // paragraphs.
  if (!line.empty()) p.content.emplace_back(node::Text{std::string(line), {}});
  return DocNode(std::move(p));
}

// The message a reply or forward starts from: the one named, else the thread's latest.
ApiResult<std::optional<std::int64_t>> source_message(const store::Connection& conn,
                                                      const DraftCreateInput& input,
                                                      std::optional<std::int64_t> thread) {
  const ReplyMode mode = input.mode;
  std::optional<std::int64_t> source_id;
  if (input.message_id) {
    if (mode == ReplyMode::kNew) {
      // A new draft takes the named message as it is. With neither a message nor a reply mode, the
      // function ends with no source, which is valid.
      source_id = input.message_id->value();
    } else {
      // For a reply or forward the lookup decides the message, with the thread as a further input,
      // so the result may be another message than the one named.
      ORVEL_TRY(source_id, prefill::reply_target(conn, input.message_id->value(), thread));
      if (!source_id) return std::unexpected(need_source());
    }
  } else if (mode != ReplyMode::kNew) {
    if (!thread) return std::unexpected(need_source());
    ORVEL_TRY(source_id, prefill::latest_message(conn, *thread));
    if (!source_id) return std::unexpected(need_source());
  }
  return source_id;
}

// A reply's conversation, references, planned recipients and subject; a new draft in a
// thread joins it when the thread is the account's.
ApiResult<void> address_reply(const store::Connection& conn,
                              const std::optional<prefill::SourceMessage>& source,
                              std::optional<std::int64_t> thread, ReplyMode mode,
                              std::int64_t account, DraftRow& row) {
  // A source message outranks the thread: its own conversation is used, and the thread is looked
  // at only when there is no source.
  if (source) {
    row.conversation_id = source->conversation_id;
    row.reply_to_message_id = source->id;
    // Only replies and forwards record a quoted message; a new draft started from a message keeps
    // just the link to it.
    if (mode != ReplyMode::kNew) row.quote_ref_message_id = source->id;
    ORVEL_TRY(auto own, prefill::my_addresses(conn, account));
    auto plan = prefill::plan_recipients(*source, mode, own);
    // The plan is appended to the empty lists of a fresh row. create_by runs this before it
    // applies the caller's own recipients, which then replace the planned ones.
    for (const auto& m : plan.to) row.to.push_back(AddressInput{m.name, m.address});
    for (const auto& m : plan.cc) row.cc.push_back(AddressInput{m.name, m.address});
    row.subject = prefill::subject_for(source->subject, mode);
  } else if (thread) {
    // The account is part of the lookup, so a thread of another mailbox isn't joined. That is no
    // error: the draft is created without a conversation.
    ORVEL_TRY(auto found,
              sqlx::one_int(conn, "SELECT id FROM v_conversation WHERE id=?1 AND account_id=?2",
                            thread, account));
    if (found) row.conversation_id = thread;
  }
  return {};
}

// The caller's body, else the prefilled one (a quote in the user's clock style) signed.
ApiResult<void> fill_body(const Compose& compose, store::WriteTx& tx, const DraftCreateInput& input,
                          const std::optional<prefill::SourceMessage>& source, std::int64_t account,
                          DraftRow& row) {
  const auto& conn = tx.conn();
  const ReplyMode mode = input.mode;
  if (input.body) {
    // A body from the caller is taken unchanged; neither a quote nor a signature is added.
    row.doc = *input.body;
  } else {
    // The setting comes first, then the override (1 for 24 hours, 2 for 12), then the locale. If
    // the setting holds neither word and the override is 2, the quote uses the 12-hour clock
    // whatever the locale says.
    const auto format = setting_text(conn, "format.time", std::nullopt);
    bool twelve_hour = false;
    if (format == "12h") {
      twelve_hour = true;
    } else if (format == "24h") {
      twelve_hour = false;
    } else if (compose.clock_override() == 1) {
      twelve_hour = false;
    } else if (compose.clock_override() == 2) {
      twelve_hour = true;
    } else {
      twelve_hour = !compose.locale_24h();
    }
    row.doc.content = prefill::body_for_with(source ? &*source : nullptr, mode,
                                             Compose::time_zone(), twelve_hour);
    // The import comes before the choice, so a signature it brings in can be picked for this very
    // draft.
    ORVEL_TRY_VOID(signatures::import_gmail(tx, account));
    ORVEL_TRY(auto chosen, signatures::choose(conn, account, row.identity_id));
    // With no signature chosen the body stays unsigned and signature_id stays unset.
    if (chosen) {
      row.signature_id = chosen->id;
      ORVEL_TRY(auto from, prefill::from_address(conn, account, row.identity_id));
      drafts::set_signature_node(
          row.doc, drafts::SignatureContent{chosen->id, std::move(chosen->doc.content)}, from);
    }
  }
  return {};
}

}  // namespace

// The steps build on each other: the source fixes the mailbox, the mailbox its identities, and the
// identity the signature. Explicit fields come after the planned ones in order to replace them.
// The row is inserted last, once its attachments and remote state are settled.
ApiResult<DraftRow> Compose::create_by(store::WriteTx& tx, Origin origin,
                                       std::optional<std::string> creator,
                                       const DraftCreateInput& input,
                                       const store::AccountFilter& accounts) const {
  const auto& conn = tx.conn();
  const ReplyMode mode = input.mode;
  std::optional<std::int64_t> thread;
  if (input.thread_id) thread = input.thread_id->value();

  // 1. The message the draft starts from.
  ORVEL_TRY(const std::optional<std::int64_t> source_id, source_message(conn, input, thread));

  // 2-4. The source and the mailbox.
  std::optional<prefill::SourceMessage> source;
  std::int64_t account = 0;
  if (source_id) {
    ORVEL_TRY(source, prefill::load_source(conn, *source_id));
    // Checked before the mailbox comparison below, so a message outside the caller's filter is
    // answered as not found and not as belonging to another account.
    if (!accounts.allows(source->account_id)) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
    }
    // The source decides the mailbox; an account named as well must agree with it, or the draft
    // would answer from a mailbox that doesn't hold the message.
    if (input.account_id && input.account_id->value() != source->account_id) {
      return std::unexpected(
          ApiError(ErrorCode::kValidationFailed, "message belongs to another account"));
    }
    account = source->account_id;
  } else if (input.account_id) {
    account = input.account_id->value();
  } else {
    ORVEL_TRY(auto first, first_account(conn, accounts));
    if (!first) {
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "no account to write from"));
    }
    account = *first;
  }
  // This matters for an account the caller named; the other two branches have already passed the
  // filter.
  if (!accounts.allows(account)) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  }
  ORVEL_TRY(auto account_row, prefill::account(conn, account));

  DraftRow row;
  row.id = ids::DraftId::generate();
  row.account_id = account;
  row.kind = mode;
  // The table keeps user, mcp and ai; every other origin is an AI-side draft.
  row.origin = origin == Origin::kUser || origin == Origin::kMcp ? origin : Origin::kAi;
  // The creator is kept for MCP drafts only and dropped for the other origins.
  if (origin == Origin::kMcp) row.creator = std::move(creator);
  // Both starting states count as editable for the push, so a proposed draft can be mirrored too
  // if its remote state asks for it.
  row.state = origin == Origin::kUser ? DraftState::kEditing : DraftState::kAiProposed;
  row.local_rev = 1;
  row.updated_at = tx.now();
  row.created_at = tx.now();

  // 5. The identity.
  ORVEL_TRY(auto identities, prefill::identities(conn, account));
  // Only the exact word "default" switches this on; an unset or different value leaves the choice
  // to the identities and the source.
  const bool use_default = setting_text(conn, "compose.replyFrom", account) == "default";
  row.identity_id = prefill::choose_identity_with(identities, source ? &*source : nullptr,
                                                  account_row.default_identity_id, use_default);

  // 6. Conversation, references, planned recipients and subject.
  ORVEL_TRY_VOID(address_reply(conn, source, thread, mode, account, row));

  // 7-8. What the caller gave explicitly.
  if (input.to) {
    // Replaces the planned list as a whole: a reply planned to two addresses and given one goes to
    // that one, and an empty list clears the plan. Giving only To leaves the planned Cc in place.
    // A refused address ends the creation before the insert.
    ORVEL_TRY(row.to, drafts::clean_recipients(*input.to, true));
  }
  if (input.cc) {
    ORVEL_TRY(row.cc, drafts::clean_recipients(*input.cc, true));
  }
  if (input.subject) {
    // Takes the place of the subject derived from the source.
    ORVEL_TRY(row.subject, drafts::clean_subject(*input.subject));
  }

  // 9-10. The body, signed.
  ORVEL_TRY_VOID(fill_body(*this, tx, input, source, account, row));

  // 11. Forwarded attachments.
  if (source && mode == ReplyMode::kForward) {
    // Copying needs the ID and account set on the row above. Attachments that aren't cached don't
    // fail the forward; they are only counted here.
    ORVEL_TRY(auto pending, attachments::copy_from_message(tx, row, source->id));
    if (pending > 0) {
      log::info(kLogTarget,
                "forward: attachments not cached yet stay pending until Send fetches them",
                {{"pending", static_cast<std::int64_t>(pending)}});
    }
  }

  // 12. Whether the provider sees it.
  if (origin != Origin::kUser) {
    // Drafts from other origins follow this setting alone, which is off by default; their content
    // plays no part.
    if (db::setting_bool(conn, "ai.syncAiDrafts", account, false)) {
      row.remote_state = RemoteState::kDirty;
    }
  } else if (has_content(input)) {
    row.remote_state = RemoteState::kDirty;
  }

  // 13.
  ORVEL_TRY_VOID(drafts::insert(tx, row, origin == Origin::kUser ? "local" : "ai"));
  return row;
}

// Works in two passes: create_by inserts a draft with To, Cc and the subject, then Bcc, body and
// reply link are put on the returned row and saved. The body isn't passed as input, because a body
// given there would leave the draft unsigned.
ApiResult<DraftRow> Compose::create_from_mailto(store::WriteTx& tx, std::string_view url,
                                                std::optional<std::int64_t> account,
                                                const store::AccountFilter& accounts) const {
  auto fields = mailto::parse(url);
  // An unreadable link is refused before anything is written.
  if (!fields) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "invalid mailto URL"));
  DraftCreateInput input;
  if (account) input.account_id = ids::AccountId(*account);
  input.mode = ReplyMode::kNew;
  input.to = fields->to;
  input.cc = fields->cc;
  input.subject = fields->subject;
  ORVEL_TRY(auto row, create_by(tx, Origin::kUser, std::nullopt, input, accounts));
  bool changed = false;
  if (!fields->bcc.empty()) {
    ORVEL_TRY(row.bcc, drafts::clean_recipients(fields->bcc, true));
    changed = true;
  }
  if (fields->body) {
    contract::docv1::DocContent lines;
    // A view into the parsed fields, which live to the end of the function; paragraph copies each
    // line into the document.
    std::string_view body = *fields->body;
    std::size_t start = 0;
    // Cuts the body at line feeds, one paragraph a line. The five characters a, LF, LF, b, LF give
    // three paragraphs: "a", an empty one and "b". An empty body gives one empty paragraph.
    for (;;) {
      auto lf = body.find('\n', start);
      lines.push_back(
          paragraph(body.substr(start, lf == std::string_view::npos ? body.npos : lf - start)));
      // A final line break ends the last line; it starts no new one.
      if (lf == std::string_view::npos || lf + 1 == body.size()) break;
      start = lf + 1;
    }
    // The lines replace the first node (the new draft's empty paragraph); a signature or an
    // empty document keeps all it has and gets the lines in front.
    auto& content = row.doc.content;
    // The emptiness test must come first, since front() on an empty list is undefined.
    const bool front = content.empty() || std::holds_alternative<node::Signature>(content.front());
    if (!front) content.erase(content.begin());
    content.insert(content.begin(), lines.begin(), lines.end());
    changed = true;
  }
  if (fields->in_reply_to) {
    // The lambda keeps the lookup in the store's error type, so each step can return early; the
    // error is converted once, below.
    auto found = [&]()
        -> std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, store::StoreError> {
      ORVEL_TRY(auto st, tx.conn().prepare_cached(
                             "SELECT id, conversation_id FROM v_message WHERE account_id=?1 AND "
                             "rfc_message_id IN (?2, ?3)\n"
                             "                       AND deleted_at IS NULL LIMIT 1"));
      // Limits the match to the draft's own mailbox; the same message held by another account
      // isn't linked.
      ORVEL_TRY_VOID(st.bind(1, row.account_id));
      ORVEL_TRY_VOID(st.bind(2, *fields->in_reply_to));
      // The ID may be stored with or without angle brackets, so both forms are tried: a@b finds
      // "a@b" and "<a@b>".
      ORVEL_TRY_VOID(st.bind(3, "<" + *fields->in_reply_to + ">"));
      ORVEL_TRY(bool has, st.step());
      if (!has) return std::nullopt;
      return std::pair{st.column_int64(0), st.column_int64(1)};
    }();
    if (!found) return std::unexpected(db::sql(found.error()));
    // A link to a message that isn't here is no error; the draft simply stays a new one.
    if (*found) {
      // Only the links and the kind change. Recipients and subject stay as the link gave them, and
      // no quote is added.
      row.reply_to_message_id = (*found)->first;
      row.conversation_id = (*found)->second;
      row.kind = ReplyMode::kReply;
      changed = true;
    }
  }
  // With nothing added, the insert in create_by has already stored the whole draft, and a second
  // revision would only repeat it.
  if (changed) {
    // A link with only a Bcc, a body or a reply reference looked empty to create_by and stayed
    // local; now that it has content it is queued for the provider.
    if (row.remote_state == RemoteState::kLocalOnly) row.remote_state = RemoteState::kDirty;
    ORVEL_TRY_VOID(drafts::write_revision(tx, row, "local"));
    ORVEL_TRY_VOID(drafts::save(tx, row));
  }
  return row;
}

}  // namespace orvel::compose
