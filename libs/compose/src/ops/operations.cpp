// The registration records of the compose operations: topics and descriptions are this
// library's, callers, scope, kind and flags the kernel catalogue's.
#include <array>

#include "orvel/compose/ops.h"
#include "orvel/kernel/catalogue.h"

namespace orvel::compose::ops {
namespace {

using contract::enums::Topic;
// Descriptions are stored with one leading blank.
using kernel::catalogue::OwnRow;

// The topics used by the table below. In each row the number after a topic list is the count of
// topics in it, so both have to change together: draft.send lists kDraft and kOutbox and therefore
// carries 2, while an empty list carries 0.
constexpr Topic kDraft = Topic::kDraft, kAccount = Topic::kAccount, kMessage = Topic::kMessage,
                kOutbox = Topic::kOutbox;

// In registration order.
constexpr std::array kOpTexts = std::to_array<OwnRow>({
    {"draft.list", {kDraft}, 1, {}, 0, " Drafts by me / AI / MCP (conflict badge)."},
    {"draft.get", {kDraft}, 1, {}, 0, " One draft with DocV1 body and lease."},
    {"draft.create",
     {},
     0,
     {kDraft},
     1,
     " New/reply/reply-all/forward draft (MCP drafts stay local until opened, origin=mcp)."},
    {"draft.update", {}, 0, {kDraft}, 1, " Autosave patch against `baseRev`."},
    {"draft.delete",
     {},
     0,
     {kDraft},
     1,
     " Discard a draft (journaled `DiscardDraft`; remote delete deferred 10 s)."},
    {"draft.send",
     {},
     0,
     {kDraft, kOutbox},
     2,
     " Send at `rev` (undo window). Non-user callers need an approval bound to the payload (MCP "
     "`request_send`)."},
    {"draft.attachPaths", {}, 0, {kDraft}, 1, " Attach dropped paths or open the file dialog."},
    {"draft.attachBytes",
     {},
     0,
     {kDraft},
     1,
     " Attach pasted / clipboard bytes (no path; same limits and classification as "
     "`draft.attachPaths`)."},
    {"draft.attachFromMessages",
     {kMessage},
     1,
     {kDraft},
     1,
     " R10-E07: attach files of received mail (dragged from the reader onto a composer): each "
     "attachment is fetched when only its metadata is stored, then copied into the draft like a "
     "dropped file (same limits and classification). Attachments outside the caller's accounts "
     "are rejected as `not_found`."},
    {"draft.fromMailto",
     {},
     0,
     {kDraft},
     1,
     " Draft from a `mailto:` URL (default mail client / deep link)."},
    {"draft.lease.acquire",
     {},
     0,
     {kDraft},
     1,
     " Acquire the editor lease (renew 10 s, TTL 30 s); `takeOver` hands it over."},
    {"draft.lease.renew", {}, 0, {}, 0, " Renew the editor lease."},
    {"draft.lease.release", {}, 0, {kDraft}, 1, " Release the editor lease."},
    {"draft.resolveConflict",
     {},
     0,
     {kDraft},
     1,
     " Resolve \"Edited elsewhere\": keep mine / use theirs / keep both."},
    {"signature.list", {kAccount}, 1, {}, 0, " Signatures (Gmail-imported + local)."},
    {"signature.upsert", {}, 0, {kAccount}, 1, " Create or update a signature."},
    {"signature.delete", {}, 0, {kAccount}, 1, " Delete a signature."},
});

// Computed at compile time from kOpTexts, so names and rows cannot differ in number or order:
// kNames[0] is "draft.list", like the first row. Adding a row is enough to extend it.
constexpr std::array<std::string_view, kOpTexts.size()> kNames = [] {
  std::array<std::string_view, kOpTexts.size()> out{};
  for (std::size_t i = 0; i < kOpTexts.size(); ++i) out[i] = kOpTexts[i].name;
  return out;
}();

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it. The same holds
// for table().
std::span<const std::string_view> operation_names() { return kNames; }

std::span<const kernel::catalogue::OwnRow> table() { return kOpTexts; }

// Turns a caller into the identity the draft code works with: a window for lease checks and a
// creator name for new drafts. A caller kind gets one or the other, or neither, but not both.
Editor editor(const kernel::Caller& caller) {
  switch (caller.kind) {
    case kernel::CallerKind::kUi:
      // A UI caller without a window name becomes "main", the same name the lease operations give
      // it, so it passes as the holder of its own lease.
      return Editor{caller.window.value_or("main"), std::nullopt, true};
    case kernel::CallerKind::kMcp:
      // An MCP caller has no window. Client 7 gives the creator "mcp:7", and a caller without a
      // client number gives just "mcp:".
      return Editor{std::nullopt,
                    "mcp:" + (caller.client ? std::to_string(*caller.client) : std::string()),
                    false};
    // Workflow and system callers share the default Editor, for which neither a window nor a
    // creator is set here. Listing them by name, without a default label, lets a compiler warn
    // when a new caller kind is not handled.
    case kernel::CallerKind::kWorkflow:
    case kernel::CallerKind::kSystem:
      break;
  }
  return Editor{};
}

}  // namespace orvel::compose::ops
