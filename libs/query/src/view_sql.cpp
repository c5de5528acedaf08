// Compiles view predicates into SQL over conv_index. Table and column names come only from
// the fixed texts below; every value the predicate carries becomes a bound parameter, pushed
// at the moment its "?" is written so that parameters always follow placeholder order. The
// rows of other areas are read through the views they publish (v_message, v_label, ...),
// which every store connection makes, except where a view would change the plan (see
// one_message) and the full-text index, matched on its own table.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/contract/text.h"
#include "orvel/query/view_sql.h"

namespace orvel::core::view {
namespace {

constexpr std::string_view kDefaultAlias = "ci";

// The caller's alias, or "ci" when it is no plain identifier or takes the reserved prefix.
std::string_view checked_alias(std::string_view alias) {
  if (alias.empty() || base::ascii_is_digit(alias.front())) return kDefaultAlias;
  for (char c : alias) {
    if (!base::ascii_is_alnum(c) && c != '_') return kDefaultAlias;
  }
  if (base::ascii_istarts_with(alias, "ov_")) return kDefaultAlias;
  return alias;
}

// Account scope of one contact-address link: NULL when it holds for every account.
std::string address_scope(std::string_view link) {
  const std::string l(link);
  return "(CASE WHEN " + l + ".user_confirmed = 1 OR " + l +
         ".source_account_id IS NULL THEN NULL ELSE " + l + ".source_account_id END)";
}

// SELECT <columns> over the confirmed address pairs (ov_ca, ov_cb) of one unmerged contact
// whose second address contains a pattern; `condition` narrows the pairs. Leaves one "?"
// (the pattern) at the end. Private to the compiler: both arguments are SQL built here from
// constant text and checked aliases, so no caller outside can pass text into the query.
std::string contact_address_select(std::string_view columns, std::string_view condition) {
  return "SELECT " + std::string(columns) +
         " FROM v_contact_address ov_ca JOIN v_contact ov_c ON ov_c.id = ov_ca.contact_id"
         " JOIN v_contact_address ov_cb ON ov_cb.contact_id = ov_ca.contact_id"
         " JOIN v_participant ov_pb ON ov_pb.id = ov_cb.participant_id"
         " WHERE ov_c.merged_into IS NULL AND ov_ca.confirmed = 1 AND ov_cb.confirmed = 1 AND " +
         std::string(condition) + " AND orvel_fold(ov_pb.value_norm) LIKE ? ESCAPE '\\'";
}

// Appends to the caller's text and parameter list, so that nested and outside callers
// share one placeholder order.
class Emitter {
 public:
  Emitter(std::string_view alias, std::string& sql, std::vector<SqlParam>& params,
          LabelReads labels = LabelReads::kEffectiveView, bool tally = false,
          const IdRanges* words_within = nullptr)
      : alias_(checked_alias(alias)),
        link_(message_link(alias_)),
        sql_(sql),
        params_(params),
        labels_(labels),
        tally_(tally),
        words_within_(words_within) {}

  void emit(const Pred& pred) {
    std::visit([this](const auto& alt) { emit_alt(alt); }, pred.node);
  }

 private:
  void text(std::string_view s) { sql_ += s; }
  void push_text(std::string value) { params_.emplace_back(std::move(value)); }
  void push_int(std::int64_t value) { params_.emplace_back(value); }
  // Contains-tests bind the lower-cased text; the column side is folded by orvel_fold.
  void push_like(std::string_view value, int times) {
    for (int i = 0; i < times; ++i) push_like_param(params_, value);
  }

  void emit_list(const std::vector<Pred>& members, std::string_view joiner,
                 std::string_view empty) {
    if (members.empty()) return text(empty);
    text("(");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text(joiner);
      emit(members[i]);
    }
    text(")");
  }

  // column IN (?, ?, ...) with one parameter per value; an empty list matches nothing.
  template <typename T, typename Push>
  void emit_in(std::string_view column, const std::vector<T>& values, Push push) {
    if (values.empty()) return text("0");
    text(alias_ + "." + std::string(column) + " IN (");
    for (std::size_t i = 0; i < values.size(); ++i) {
      text(i > 0 ? ", ?" : "?");
      push(values[i]);
    }
    text(")");
  }

  void emit_alt(const Pred::True&) { text("1"); }
  void emit_alt(const Pred::False&) { text("0"); }
  void emit_alt(const Pred::And& p) { emit_list(p.all, " AND ", "1"); }
  void emit_alt(const Pred::Or& p) { emit_list(p.any, " OR ", "0"); }
  void emit_alt(const Pred::Not& p) {
    text("NOT (");
    emit(p.child());
    text(")");
  }
  void emit_alt(const Pred::Flag& p) { text(alias_ + "." + std::string(name(p.flag)) + " = 1"); }
  void emit_alt(const Pred::Placement& p) {
    emit_in("placement", p.placements,
            [this](view::Placement v) { push_text(std::string(name(v))); });
  }
  void emit_alt(const Pred::Accounts& p) {
    emit_in("account_id", p.account_ids, [this](std::int64_t v) { push_int(v); });
  }
  void emit_alt(const Pred::FromParticipants& p) {
    emit_in("from_participant", p.participant_ids, [this](std::int64_t v) { push_int(v); });
  }
  void emit_alt(const Pred::LastMessageAt& p) {
    text(alias_ + ".last_message_at " + std::string(sql_operator(p.cmp)) + " ?");
    push_int(p.at);
  }
  void emit_alt(const Pred::SnoozedUntilSet&) { text(alias_ + ".snoozed_until IS NOT NULL"); }
  void emit_alt(const Pred::AccountAddress& p) {
    text("EXISTS (SELECT 1 FROM account ov_acc WHERE ov_acc.id = " + alias_ +
         ".account_id AND orvel_fold(ov_acc.address) LIKE ? ESCAPE '\\')");
    push_like(p.text, 1);
  }
  void emit_alt(const Pred::Subject& p) {
    text(one_message() + " AND orvel_fold(COALESCE(ov_m.subject, '')) LIKE ? ESCAPE '\\')");
    push_like(p.text, 1);
  }
  void emit_alt(const Pred::Fts& p) {
    text(one_message() + " AND ov_m.id IN (");
    if (words_within_ == nullptr || words_within_->empty()) {
      text("SELECT rowid FROM message_fts WHERE message_fts MATCH ?))");
      return push_text(p.query);
    }
    // The index reads a rowid range of a word's matches without the rest.
    for (std::size_t i = 0; i < words_within_->size(); ++i) {
      if (i > 0) text(" UNION ALL ");
      text("SELECT rowid FROM message_fts WHERE message_fts MATCH ? AND rowid BETWEEN ? AND ?");
      push_text(p.query);
      push_int((*words_within_)[i].first);
      push_int((*words_within_)[i].second);
    }
    text("))");
  }
  void emit_alt(const Pred::Filename& p) {
    text(
        "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_attachment ov_at ON ov_at.message_id = "
        "ov_m.id "
        "WHERE " +
        link_ + " AND orvel_fold(ov_at.filename_safe) LIKE ? ESCAPE '\\')");
    push_like(p.text, 1);
  }
  void emit_alt(const Pred::Label& p) {
    const std::string lower = contract::text::lower(p.name);
    if (labels_ == LabelReads::kPerMessage) {
      text(one_message() + " AND ");
      carries_label("ov_l", [&](std::string_view label) {
        const std::string l(label);
        text("(orvel_fold(" + l + ".name) = ? OR orvel_fold(" + l + ".role) = ?)");
        push_text(lower);
        push_text(lower);
      });
      return text(")");
    }
    text(
        "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_message_labels_effective ov_el ON "
        "ov_el.message_id = "
        "ov_m.id JOIN v_label ov_l ON ov_l.id = ov_el.label_id WHERE " +
        link_ + " AND (orvel_fold(ov_l.name) = ? OR orvel_fold(ov_l.role) = ?))");
    push_text(lower);
    push_text(lower);
  }
  void emit_alt(const Pred::HasOutgoing&) {
    if (tally_) return text(alias_ + ".has_outgoing = 1");
    text(one_message() +
         " AND ov_m.is_outgoing = 1 AND NOT EXISTS (SELECT 1 FROM v_message_label ov_dml JOIN "
         "v_label "
         "ov_dl ON "
         "ov_dl.id = ov_dml.label_id WHERE ov_dml.message_id = ov_m.id AND ov_dl.role = 'draft'))");
  }
  void emit_alt(const Pred::Size& p) {
    text(one_message() + " AND ov_m.size " + std::string(sql_operator(p.cmp)) + " ?)");
    push_int(p.bytes);
  }
  void emit_alt(const Pred::ViewMember& p) {
    text(
        "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_view_membership ov_vm ON ov_vm.message_id = "
        "ov_m.id WHERE " +
        link_ + " AND ov_vm.view_id = ? AND ov_vm.yes = 1)");
    push_int(p.view_id);
  }
  void emit_alt(const Pred::LabelId& p) {
    // A labelled message in trash or spam counts only when the label asked for is itself
    // the trash or spam label.
    if (labels_ == LabelReads::kPerMessage) {
      text(one_message() + " AND ");
      carries_label("ov_il", [&](std::string_view label) {
        text(std::string(label) + ".id = ?");
        push_int(p.label_id);
      });
      text(
          " AND (EXISTS (SELECT 1 FROM v_label ov_fl WHERE ov_fl.id = ? AND ov_fl.role IN "
          "('trash', 'spam')) OR NOT ");
      push_int(p.label_id);
      carries_label("ov_bn", [&](std::string_view label) {
        text(std::string(label) + ".role IN ('trash', 'spam')");
      });
      return text("))");
    }
    text(
        "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_message_labels_effective ov_el ON "
        "ov_el.message_id = "
        "ov_m.id WHERE " +
        link_ +
        " AND ov_el.label_id = ? AND (EXISTS (SELECT 1 FROM v_label ov_fl WHERE ov_fl.id = "
        "ov_el.label_id AND "
        "ov_fl.role IN ('trash', 'spam')) OR NOT EXISTS (SELECT 1 FROM v_message_labels_effective "
        "ov_bl "
        "JOIN v_label ov_bn ON ov_bn.id = ov_bl.label_id WHERE ov_bl.message_id = ov_m.id AND "
        "ov_bn.role IN "
        "('trash', 'spam'))))");
    push_int(p.label_id);
  }
  void emit_alt(const Pred::Contact& p) {
    const std::string s =
        "SELECT ov_ca.participant_id FROM v_contact_address ov_ca JOIN v_contact ov_c ON ov_c.id = "
        "ov_ca.contact_id WHERE ov_ca.contact_id = ? AND ov_ca.confirmed = 1 AND ov_c.merged_into "
        "IS NULL";
    text(one_message() + " AND (ov_m.from_participant IN (" + s +
         ") OR EXISTS (SELECT 1 FROM v_message_recipient ov_r WHERE ov_r.message_id = ov_m.id AND "
         "ov_r.participant_id IN (" +
         s + "))))");
    push_int(p.contact_id);
    push_int(p.contact_id);
  }
  void emit_alt(const Pred::Address& p);

  // Whether the message ov_m effectively carries a label that `accepts` takes: a provider
  // label no pending, in-flight or delivered intent removes, or a label such an intent adds.
  // Read from the message's own rows; `accepts` writes its test on the label row under the
  // alias it is given, once for each half. The accepted labels are an uncorrelated set the
  // engine gathers once per statement, so each message costs key lookups, not a test of
  // every label row it carries. The rule is that of v_message_labels_effective, written out
  // over the overlay so that each half tests the accepted set on the label key itself: read
  // through the view, each half joins the message row again for its deleted test, two more
  // lookups for every message tested, though ov_m is already a live message (a label
  // folder's page took up to a sixth longer so).
  template <class Accepts>
  void carries_label(std::string_view label, Accepts accepts) {
    const std::string l(label);
    const std::string accepted = "(SELECT " + l + ".id FROM v_label " + l + " WHERE ";
    text(
        "(EXISTS (SELECT 1 FROM v_message_label ov_ml WHERE ov_ml.message_id = ov_m.id AND "
        "ov_ml.label_id IN " +
        accepted);
    accepts(l);
    text(
        ") AND NOT EXISTS (SELECT 1 FROM v_label_overlay ov_li WHERE ov_li.message_id = "
        "ov_ml.message_id AND ov_li.label_id = ov_ml.label_id AND ov_li.desired = 0)) OR EXISTS "
        "(SELECT 1 FROM v_label_overlay ov_li WHERE ov_li.message_id = ov_m.id AND "
        "ov_li.desired = 1 AND ov_li.label_id IN " +
        accepted);
    accepts(l);
    text(")))");
  }

  // The opening of a test over the conversation's messages alone, up to the condition on
  // ov_m. It names the table, not the published view: at the top of a WHERE clause the
  // engine runs an EXISTS over one table as a join's inner loop, but over a view as a
  // correlated subquery, a few percent slower per row with the same reads. The account
  // address test names its table for the same reason. Tests that join other rows read the
  // views; the engine runs those as subqueries either way.
  std::string one_message() const { return "EXISTS (SELECT 1 FROM message ov_m WHERE " + link_; }

  std::string from_exists(std::string_view match) const {
    return "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_participant ov_p ON ov_p.id = "
           "ov_m.from_participant WHERE " +
           link_ + " AND " + std::string(match) + ")";
  }
  std::string recipient_exists(std::string_view roles, std::string_view match) const {
    return "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_message_recipient ov_r ON ov_r.message_id "
           "= "
           "ov_m.id "
           "JOIN v_participant ov_p ON ov_p.id = ov_r.participant_id WHERE " +
           link_ + " AND ov_r.role IN (" + std::string(roles) + ") AND " + std::string(match) + ")";
  }
  // Participants that are other confirmed addresses of a contact with a matching address,
  // where both address links hold for the conversation's account (two placeholders).
  std::string same_contact() const {
    const std::string a = address_scope("ov_ca");
    const std::string b = address_scope("ov_cb");
    const std::string everywhere =
        contact_address_select("ov_ca.participant_id", a + " IS NULL AND " + b + " IS NULL");
    const std::string one_account =
        contact_address_select("ov_ca.participant_id, COALESCE(" + a + ", " + b + ")",
                               "(" + a + " IS NOT NULL OR " + b + " IS NOT NULL) AND (" + a +
                                   " IS NULL OR " + b + " IS NULL OR " + a + " = " + b + ")");
    return "(ov_p.id IN (" + everywhere + ") OR (ov_p.id, " + alias_ + ".account_id) IN (" +
           one_account + "))";
  }

  std::string alias_;
  std::string link_;
  std::string& sql_;
  std::vector<SqlParam>& params_;
  LabelReads labels_;
  bool tally_;  // over the navigation tallies, which hold the outgoing test as a column
  const IdRanges* words_within_;
};

// Whether the predicate reads only what the navigation tallies keep per conversation.
bool tally_ready(const Pred& pred) {
  if (const auto* all = pred.get_if<Pred::And>()) return std::ranges::all_of(all->all, tally_ready);
  if (const auto* any = pred.get_if<Pred::Or>()) return std::ranges::all_of(any->any, tally_ready);
  if (const auto* negated = pred.get_if<Pred::Not>()) return tally_ready(negated->child());
  return pred.is<Pred::True>() || pred.is<Pred::False>() || pred.is<Pred::Flag>() ||
         pred.is<Pred::Placement>() || pred.is<Pred::Accounts>() ||
         pred.is<Pred::SnoozedUntilSet>() || pred.is<Pred::HasOutgoing>();
}

// Sender: normalised address, or the name the message carried (a blank one falls back to
// the last name seen for the participant).
constexpr std::string_view kSenderMatch =
    "(orvel_fold(ov_p.value_norm) LIKE ? ESCAPE '\\' OR "
    "orvel_fold(COALESCE(NULLIF(TRIM(ov_m.from_name), ''), ov_p.display_name_seen, '')) LIKE ? "
    "ESCAPE '\\')";
constexpr std::string_view kRecipientMatch =
    "(orvel_fold(ov_p.value_norm) LIKE ? ESCAPE '\\' OR "
    "orvel_fold(COALESCE(ov_p.display_name_seen, '')) LIKE ? ESCAPE '\\')";
constexpr std::string_view kAnyRecipient = "'to', 'cc', 'bcc'";

void Emitter::emit_alt(const Pred::Address& p) {
  const std::string sender(kSenderMatch);
  const std::string recipient(kRecipientMatch);
  switch (p.role) {
    case AddressRole::kFrom:
      text(from_exists(sender));
      return push_like(p.text, 2);
    case AddressRole::kTo:
      text(recipient_exists("'to'", recipient));
      return push_like(p.text, 2);
    case AddressRole::kCc:
      text(recipient_exists("'cc'", recipient));
      return push_like(p.text, 2);
    case AddressRole::kAny:
      text("(" + from_exists(sender) + " OR " + recipient_exists(kAnyRecipient, recipient) + ")");
      return push_like(p.text, 4);
    case AddressRole::kPerson: {
      const std::string h = same_contact();
      text("(" + from_exists("(" + sender + " OR " + h + ")") + " OR " +
           recipient_exists(kAnyRecipient, "(" + recipient + " OR " + h + ")") + ")");
      return push_like(p.text, 8);
    }
  }
}

}  // namespace

std::string like_contains(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

void push_like_param(std::vector<SqlParam>& params, std::string_view text) {
  params.emplace_back(like_contains(contract::text::lower(text)));
}

std::string message_link(std::string_view alias) {
  const std::string a(checked_alias(alias));
  return "ov_m.conversation_id = " + a + ".conversation_id AND ov_m.deleted_at IS NULL";
}

void emit_sql(const Pred& pred, std::string_view alias, std::string& sql,
              std::vector<SqlParam>& params) {
  Emitter(alias, sql, params).emit(pred);
}

CompiledSql compile(const Pred& pred, std::string_view alias) {
  CompiledSql out;
  emit_sql(pred, alias, out.sql, out.params);
  return out;
}

std::optional<CompiledSql> compile_tally(const Pred& pred, std::string_view alias) {
  if (!tally_ready(pred)) return std::nullopt;
  CompiledSql out;
  Emitter(alias, out.sql, out.params, LabelReads::kEffectiveView, /*tally=*/true).emit(pred);
  return out;
}

CompiledSql compile(const Pred& pred, std::string_view alias, LabelReads labels) {
  CompiledSql out;
  Emitter(alias, out.sql, out.params, labels).emit(pred);
  return out;
}

CompiledSql compile(const Pred& pred, std::string_view alias, LabelReads labels,
                    const IdRanges& words_within) {
  CompiledSql out;
  Emitter(alias, out.sql, out.params, labels, false, &words_within).emit(pred);
  return out;
}

}  // namespace orvel::core::view
