// The body of a draft as text, and the nodes the drafts area keeps in step with the row:
// decision markers with their commitment spans, and the one signature node.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "drafts_internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/contract/codec.h"
#include "sqlx.h"

namespace orvel::compose::drafts {

namespace node = contract::docv1::node;
using contract::docv1::DocContent;
using contract::docv1::DocNode;

namespace {

// Joins the lambdas' call operators into one overload set for std::visit. No handler is generic,
// so a node type added to the variant fails to compile until it gets its own line in append_node.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Declared ahead because append_node and append_text call each other down the tree.
void append_text(const DocContent& nodes, std::string& out);

// Paragraphs, headings and code blocks end with a newline; lists, quotes and markers add only what
// their content adds. A list of two items holding the paragraphs "a" and "b" thus gives a,
// newline, b, newline. A Quote node and a rule give nothing, so quoted mail never counts as draft
// text.
void append_node(const DocNode& n, std::string& out) {
  std::visit(Overload{
                 [&](const node::Text& t) { out += t.text; },
                 [&](const node::Paragraph& p) {
                   append_text(p.content, out);
                   out += '\n';
                 },
                 [&](const node::Heading& h) {
                   append_text(h.content, out);
                   out += '\n';
                 },
                 [&](const node::CodeBlock& c) {
                   append_text(c.content, out);
                   out += '\n';
                 },
                 [&](const node::HardBreak&) { out += '\n'; },
                 [&](const node::BulletList& l) { append_text(l.content, out); },
                 [&](const node::OrderedList& l) { append_text(l.content, out); },
                 [&](const node::ListItem& l) { append_text(l.content, out); },
                 [&](const node::Blockquote& b) { append_text(b.content, out); },
                 [&](const node::Signature& s) { append_text(s.content, out); },
                 [&](const node::Decision& d) { append_text(d.content, out); },
                 [&](const node::Quote&) {},
                 [&](const node::HorizontalRule&) {},
             },
             static_cast<const contract::docv1::DocNodeVariant&>(n));
}

void append_text(const DocContent& nodes, std::string& out) {
  for (const auto& n : nodes) append_node(n, out);
}

// The content of the containers that markers are looked for in; none for the others.
const DocContent* container_content(const DocNode& n) {
  // Decision is left out because both callers test for it first. Code blocks and Quote nodes fall
  // through to null, so a marker inside one is not found.
  if (const auto* p = std::get_if<node::Paragraph>(&n)) return &p->content;
  if (const auto* h = std::get_if<node::Heading>(&n)) return &h->content;
  if (const auto* l = std::get_if<node::BulletList>(&n)) return &l->content;
  if (const auto* l = std::get_if<node::OrderedList>(&n)) return &l->content;
  if (const auto* l = std::get_if<node::ListItem>(&n)) return &l->content;
  if (const auto* b = std::get_if<node::Blockquote>(&n)) return &b->content;
  if (const auto* s = std::get_if<node::Signature>(&n)) return &s->content;
  return nullptr;
}

// Walks depth first, so ids come in document order. Duplicates are kept, and markers nested inside
// a marker are included.
void collect_ids(const DocContent& nodes, std::vector<ids::CommitmentId>& out) {
  for (const auto& n : nodes) {
    if (const auto* d = std::get_if<node::Decision>(&n)) {
      out.push_back(d->attrs.commitment_id);
      collect_ids(d->content, out);
    } else if (const auto* content = container_content(n)) {
      collect_ids(*content, out);
    }
  }
}

// Unlike collect_ids, this does not look inside a marker for further ones. The pointers lead into
// the document and hold only while its nodes stay unchanged.
void collect_markers(const DocContent& nodes, std::vector<const node::Decision*>& out) {
  for (const auto& n : nodes) {
    if (const auto* d = std::get_if<node::Decision>(&n)) {
      out.push_back(d);
    } else if (const auto* content = container_content(n)) {
      collect_markers(*content, out);
    }
  }
}

// Meant for top-level nodes: the signature, quoted mail and the line that introduces it are not
// the writer's own text.
bool is_authored(const DocNode& n) {
  return !std::holds_alternative<node::Signature>(n) && !std::holds_alternative<node::Quote>(n) &&
         !is_quote_header(n);
}

// Assist keeps its side of AI drafts in a table of its own, which a store without the assist
// library does not have: there is then nothing to merge.
ApiResult<bool> has_assist_table(const store::Connection& conn) {
  return sqlx::exists(conn,
                      "SELECT 1 FROM sqlite_master WHERE type='table' AND name='assist_draft'");
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// One commitment as assist stores it for an AI draft: id, kind word and text, with no
// "resolved" member. Read strictly as a span, every such list would fail and the draft would
// lose assist's kinds and texts; so "resolved" may be absent (unresolved), and a kind word
// outside the five (the model's own marker label) stands as other.
struct StoredSpan {
  ids::CommitmentId commitment_id;
  std::string kind;
  std::string text;
  std::optional<bool> resolved;
};

ORVEL_CONTRACT_TYPE(StoredSpan) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<StoredSpan>("StoredSpan")
          .field("commitmentId", &StoredSpan::commitment_id)
          .field("kind", &StoredSpan::kind)
          .field("text", &StoredSpan::text)
          .field("resolved", &StoredSpan::resolved, contract::Presence::kOptional)
          .build();
  return info;
}

// Text that cannot be read gives an empty list rather than an error, so effective_commitments then
// goes on with the row's own commitments.
std::vector<CommitmentSpan> assist_spans(std::string_view json_text) {
  auto stored = contract::from_text<std::vector<StoredSpan>>(json_text);
  if (!stored) return {};
  std::vector<CommitmentSpan> out;
  out.reserve(stored->size());
  for (auto& s : *stored) {
    auto kind = contract::from_value<CommitmentKind>(s.kind);
    out.push_back({s.commitment_id, kind ? *kind : CommitmentKind::kOther, std::move(s.text),
                   s.resolved.value_or(false)});
  }
  return out;
}

}  // namespace

// Includes the signature and the quote header line, which authored_text leaves out.
std::string plain_text(const DocV1& doc) {
  std::string out;
  append_text(doc.content, out);
  return out;
}

// Tests each direct text run of a paragraph by itself, not the joined line. A run "On Monday Bob
// wrote:" matches; the same words with "wrote:" split over two runs do not.
bool is_quote_header(const DocNode& n) {
  const auto* p = std::get_if<node::Paragraph>(&n);
  if (p == nullptr) return false;
  for (const auto& child : p->content) {
    const auto* t = std::get_if<node::Text>(&child);
    if (t == nullptr) continue;
    if (std::string_view(t->text).ends_with("wrote:") ||
        std::string_view(t->text).starts_with("---------- Forwarded")) {
      return true;
    }
  }
  return false;
}

// The filter applies to top-level nodes only; whatever an accepted node contains is taken through
// append_node.
std::string authored_text(const DocV1& doc) {
  std::string out;
  for (const auto& n : doc.content) {
    if (is_authored(n)) append_node(n, out);
  }
  return out;
}

bool is_blank_new(const DraftRow& row) { return detail::is_blank_new(row, row.doc); }

bool is_blank_reply(const DraftRow& row) { return detail::is_blank_reply(row, row.doc); }

// Recipients and the signature do not count as content: a new draft with only a To address is
// still blank, while a subject or an attachment makes it non-blank.
bool detail::is_blank_new(const DraftRow& row, const DocV1& doc) {
  return row.kind == ReplyMode::kNew && trimmed(row.subject).empty() && row.attachments.empty() &&
         trimmed(authored_text(doc)).empty();
}

// The subject is not looked at here, unlike for a new draft. Only drafts of user origin qualify,
// so an AI reply is never blank by this test, even with an empty body.
bool detail::is_blank_reply(const DraftRow& row, const DocV1& doc) {
  return row.origin == Origin::kUser &&
         (row.kind == ReplyMode::kReply || row.kind == ReplyMode::kReplyAll) &&
         row.attachments.empty() && trimmed(authored_text(doc)).empty();
}

std::vector<ids::CommitmentId> decision_ids(const DocV1& doc) {
  std::vector<ids::CommitmentId> out;
  collect_ids(doc.content, out);
  return out;
}

// Changes the row in memory only; the caller has to save it. An id the row lacks is added as
// resolved with empty text, so that effective_commitments can match it by id to assist's span,
// which keeps its own kind and text. An id listed twice finds the entry added the first time.
void resolve_commitments(DraftRow& row, const std::vector<ids::CommitmentId>& list) {
  for (const auto& id : list) {
    auto found = std::find_if(row.commitments.begin(), row.commitments.end(),
                              [&](const CommitmentSpan& s) { return s.commitment_id == id; });
    if (found != row.commitments.end()) {
      found->resolved = true;
    } else {
      row.commitments.push_back({id, CommitmentKind::kOther, "", true});
    }
  }
}

// Gives each collected marker without a commitment an unresolved one, made from the marker's text.
// Known commitments are left as they are, so a resolved one is not reopened.
void track_new_decisions(DraftRow& row) {
  std::vector<const node::Decision*> markers;
  collect_markers(row.doc.content, markers);
  for (const auto* marker : markers) {
    const auto& id = marker->attrs.commitment_id;
    // Looked up again for each marker in the growing list: two new markers with the same id give
    // one entry, with the first marker's text. Only row.commitments grows, so the pointers into
    // row.doc stay valid.
    bool known = std::any_of(row.commitments.begin(), row.commitments.end(),
                             [&](const CommitmentSpan& s) { return s.commitment_id == id; });
    if (known) continue;
    std::string text;
    append_text(marker->content, text);
    // resize counts bytes, so the length comes from the UTF-8 helper; cutting at a fixed byte
    // could split a character.
    text.resize(base::utf8_prefix_length(text, 200));
    row.commitments.push_back({id, CommitmentKind::kOther, std::move(text), false});
  }
}

// Finds the first signature at the top level, or null. The pointer belongs to the document and
// ends with any change to its nodes.
const node::Signature* signature_node(const DocV1& doc) {
  for (const auto& n : doc.content) {
    if (const auto* s = std::get_if<node::Signature>(&n)) return s;
  }
  return nullptr;
}

// No signature removes the node, an existing node is replaced where it stands, and otherwise a new
// one goes in above the quoted mail. For a body of text, a "Bob wrote:" paragraph and a Quote, the
// new node lands at index 1, between the text and the header.
void set_signature_node(DocV1& doc, const std::optional<SignatureContent>& signature,
                        std::string_view from_address) {
  auto& nodes = doc.content;
  auto found = std::find_if(nodes.begin(), nodes.end(), [](const DocNode& n) {
    return std::holds_alternative<node::Signature>(n);
  });
  if (!signature) {
    if (found != nodes.end()) nodes.erase(found);
    return;
  }
  std::optional<ids::SignatureId> id;
  if (signature->id) id = ids::SignatureId(*signature->id);
  node::Signature made{{id, std::string(from_address), false}, signature->content};
  if (found != nodes.end()) {
    *found = std::move(made);
    return;
  }
  // Testing for the header as well as the Quote keeps the two together. Without either, the search
  // gives end and the signature is appended.
  auto before = std::find_if(nodes.begin(), nodes.end(), [](const DocNode& n) {
    return std::holds_alternative<node::Quote>(n) || is_quote_header(n);
  });
  nodes.insert(before, DocNode(std::move(made)));
}

// Assist's spans come first, then the row's own that assist lacks, and the body's markers have the
// last word. If assist has A unresolved, the row has A resolved and B unresolved, and the body
// marks only B, the answer is A resolved and B unresolved. The stored row is not changed.
ApiResult<std::vector<CommitmentSpan>> effective_commitments(const store::Connection& conn,
                                                             const DraftRow& row) {
  ORVEL_TRY(bool assist, has_assist_table(conn));
  // The lambda lets each step fail with a StoreError that is converted in one place below. A
  // missing table, a missing row and an SQL NULL all mean that assist has nothing to add.
  auto stored = [&]() -> std::expected<std::optional<std::string>, store::StoreError> {
    if (!assist) return std::nullopt;
    ORVEL_TRY(auto st,
              conn.prepare_cached("SELECT commitments_json FROM v_assist_draft WHERE draft_id=?1"));
    ORVEL_TRY_VOID(st.bind(1, row.id.to_string()));
    ORVEL_TRY(bool found, st.step());
    if (!found || st.is_null(0)) return std::nullopt;
    return st.column_text(0);
  }();
  if (!stored) return std::unexpected(db::sql(stored.error()));
  std::vector<CommitmentSpan> out;
  if (*stored) out = assist_spans(**stored);
  for (const auto& own : row.commitments) {
    auto same = std::find_if(out.begin(), out.end(), [&](const CommitmentSpan& s) {
      return s.commitment_id == own.commitment_id;
    });
    if (same != out.end()) {
      // Resolved on either side is enough; neither side can reopen what the other has closed. Kind
      // and text stay assist's.
      same->resolved = same->resolved || own.resolved;
    } else {
      out.push_back(own);
    }
  }
  const auto markers = decision_ids(row.doc);
  // A commitment whose marker is no longer in the body counts as settled, whatever either side
  // stored.
  for (auto& span : out) {
    if (std::find(markers.begin(), markers.end(), span.commitment_id) == markers.end()) {
      span.resolved = true;
    }
  }
  return out;
}

ApiResult<std::optional<std::int64_t>> effective_facts_changed(const store::Connection& conn,
                                                               const DraftRow& row) {
  // The row's own time wins; assist is asked only when the row has none.
  if (row.facts_changed_at) return row.facts_changed_at;
  ORVEL_TRY(bool assist, has_assist_table(conn));
  if (!assist) return std::nullopt;
  return sqlx::one_int(conn, "SELECT facts_changed_at FROM v_assist_draft WHERE draft_id=?1",
                       row.id.to_string());
}

}  // namespace orvel::compose::drafts
