// The registration records of the query and calendar read operations: topics and
// descriptions are this library's, callers, scope, kind and flags the kernel catalogue's.
#include <array>

#include "orvel/kernel/catalogue.h"
#include "orvel/query/ops.h"

namespace orvel::query::ops {
namespace {

using contract::enums::Topic;

// Descriptions are stored with one leading blank.
using kernel::catalogue::OwnRow;

// Keeps one compile-time table with a row per operation (name, two topic lists, description) and
// derives a plain list of the names from it. The register functions pass table() to spec_of with a
// name such as "view.list", so a name here and the name used at registration must match letter for
// letter. operation_names() gives the names alone, in table order. Both functions return spans
// over constants with static storage, so the spans stay valid for the whole run.
constexpr Topic kThread = Topic::kThread, kMessage = Topic::kMessage, kLabel = Topic::kLabel,
                kAccount = Topic::kAccount, kDraft = Topic::kDraft,
                kSuggestion = Topic::kSuggestion, kView = Topic::kView, kContact = Topic::kContact,
                kLlm = Topic::kLlm;

// Each topic list is followed by its length, written by hand: nav.counts names three topics and
// says 3, while view.activate has an empty first list with 0 and then two topics with 2. Change
// the number together with the list. Plain reads such as view.list fill the first list, edits such
// as view.upsert the second, thread.loadHistory both and search.parse neither. The number of rows
// is deduced, so a new row needs no size change.
constexpr std::array kOpTexts = std::to_array<OwnRow>({
    {"calendar.events",
     {kAccount},
     1,
     {},
     0,
     " R19-02: events overlapping a range (Calendar screen): stored provider events with queued "
     "changes applied, creates still queued, and unconfirmed AI events. Event fields are "
     "untrusted data."},
    {"calendar.event",
     {kAccount},
     1,
     {},
     0,
     " R19-02: one event with every field (the editor and the event view)."},
    {"thread.list",
     {kThread},
     1,
     {},
     0,
     " Keyset-paged conversation rows for a scope. Mail fields are untrusted data."},
    {"view.counts", {kThread, kView}, 2, {}, 0, " Counts for the given views."},
    {"view.delete", {}, 0, {kView}, 1, " Delete a custom view (journaled `ViewEdit`)."},
    {"view.upsert", {}, 0, {kView}, 1, " Create or update a view (journaled `ViewEdit`)."},
    {"nav.counts",
     {kThread, kView, kDraft},
     3,
     {},
     0,
     " Unread/total per view, section and folder (cached aggregates invalidated by rev)."},
    {"search.parse",
     {},
     0,
     {},
     0,
     " Parse a query into operator chips (the core's search grammar is the one grammar)."},
    {"search.query",
     {kThread},
     1,
     {},
     0,
     " Local search (FTS + operators). Mail fields are untrusted data."},
    {"view.reorder", {}, 0, {kView}, 1, " Reorder views (journaled `ViewEdit`)."},
    {"search.remote",
     {kThread},
     1,
     {kMessage},
     1,
     " \"Search Gmail\" beyond the offline window; hits are materialised through "
     "`MailIngestApi`."},
    {"view.activate",
     {},
     0,
     {kView, kLlm},
     2,
     " Activate a prompt view; `applyToPast` enqueues Reclassify jobs."},
    {"search.suggest",
     {kThread, kContact},
     2,
     {},
     0,
     " Palette/inline suggestions: mail, people, files, saved searches, operators."},
    {"thread.getMany",
     {kThread},
     1,
     {},
     0,
     " Re-fetch specific rows (cheap patch after `changed{threadIds}`)."},
    {"savedSearch.list", {kView}, 1, {}, 0, " Saved search chips."},
    {"savedSearch.delete", {}, 0, {kView}, 1, " Delete a saved search."},
    {"savedSearch.upsert", {}, 0, {kView}, 1, " Create or update a saved search."},
    {"thread.loadHistory",
     {kThread},
     1,
     {kMessage},
     1,
     " R8-11c: fetches the conversation's messages that the provider has and this device does "
     "not (older than the offline window), as metadata through `MailIngestApi` (background "
     "lane, quota and backoff of the adapter); they are stored like normal messages and change "
     "neither placement nor Inbox state."},
    {"view.list", {kView}, 1, {}, 0, " List views (pills) in user order."},
    {"thread.get",
     {kThread, kMessage, kDraft, kSuggestion, kContact, kLabel},
     6,
     {},
     0,
     " Full thread with messages, security, AI bars and extractions. Mail fields are untrusted "
     "data."},
    {"thread.listRemote",
     {kThread},
     1,
     {kMessage},
     1,
     " R3-06 / R3-07b / R3-11: one Gmail page of All Mail (100), Pinned (Starred, 200) or a "
     "search (100) for one mailbox, beyond the offline window; hits are materialised as metadata "
     "through `MailIngestApi`. A stream job so Stop (`op_cancel`) ends the request at once. Mail "
     "fields are untrusted data."},
});

// Sized from kOpTexts and filled during compilation, so a row added to or removed from the table
// changes this list with it.
constexpr std::array<std::string_view, kOpTexts.size()> kNames = [] {
  std::array<std::string_view, kOpTexts.size()> out{};
  // Slot i takes the name of row i, so slot 0 holds "calendar.events".
  for (std::size_t i = 0; i < kOpTexts.size(); ++i) out[i] = kOpTexts[i].name;
  return out;
}();

}  // namespace

// Points into kNames; nothing is copied and the caller owns nothing.
std::span<const std::string_view> operation_names() { return kNames; }

// Hands out the rows themselves, for callers that need topics and descriptions as well as names.
std::span<const kernel::catalogue::OwnRow> table() { return kOpTexts; }

}  // namespace orvel::query::ops
