// The frame of the sync operations: their specs, the account check, the services of the
// call's context and the sign-in progress frames.
#include "orvel/sync/ops.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::ops {
namespace {

// The topics and the description this library registers each operation with; callers,
// scope, kind and flags come from the kernel's catalogue. Every description starts with
// one blank, which belongs to the text.
using kernel::catalogue::OwnRow;

// Holds the table of operation texts that the sync library registers, starts the registration of
// its operations, and turns sign-in events into JSON frames. The registration functions pass
// table() and an operation name to spec_of, so the name given there has to match a row here letter
// for letter. FrameProgress is separate from the table: its public methods each build one JSON
// object and hand it to send, which ignores the result. It keeps no record of what it has sent, so
// the order of the frames is the order in which the sign-in code calls it.
constexpr Topic kA = Topic::kAccount, kM = Topic::kMessage, kL = Topic::kLabel, kS = Topic::kSync;

// Each row is a name, a topic list with its count, a second topic list with its count, and the
// text. The counts are written by hand and must match the topics beside them: sync.status lists kS
// and kA and so says 2. In these rows just one of the two lists is filled: the first where an
// operation lists or fetches, the second where it changes accounts or steers sync. to_array works
// out the number of rows, so a new row needs no other change here.
constexpr std::array kOpTexts = std::to_array<OwnRow>({
    {"account.list", {kA}, 1, {}, 0, " List connected accounts."},
    {"account.connect",
     {},
     0,
     {kA},
     1,
     " Connect a new account (OAuth loopback; long-running, cancellable; frames report "
     "progress)."},
    {"account.reconnect",
     {},
     0,
     {kA},
     1,
     " Reconnect an account whose token was revoked; the profile address must match."},
    {"account.update",
     {},
     0,
     {kA},
     1,
     " Update account entity settings (name, sender name, colour, depth, default From, context "
     "group, AI, notifications)."},
    {"account.identities", {kA}, 1, {}, 0, " Sendable identities (Gmail sendAs) of an account."},
    {"contextGroup.list", {kA}, 1, {}, 0, " List AI/knowledge context groups."},
    {"contextGroup.upsert", {}, 0, {kA}, 1, " Create or update a context group."},
    {"sync.status",
     {kS, kA},
     2,
     {},
     0,
     " Sync status per account (always paired with `orvel://progress`); carries `rev`."},
    {"sync.nudge", {}, 0, {kS}, 1, " Ask sync to poll now (manual refresh, focus, wake)."},
    {"calendar.refresh",
     {},
     0,
     {kS},
     1,
     " C24-01: read the calendars of every mailbox in scope (or one) again now \u2014 new, "
     "changed and removed events since the last read (sync token), the calendar list too \u2014 "
     "and answer when that read finished (the Calendar screen's refresh button spins until then; "
     "bounded wait). Paused mailboxes are left out."},
    {"calendar.setShown",
     {},
     0,
     {kS},
     1,
     " C24-01 / C24-02: the Calendar screen is on screen or not. While it shows (and a orvel "
     "window is), sync reads the calendars every 20 s instead of every minute; coming on screen "
     "reads them at once unless they were read in the last 30 s (the core decides this cadence, "
     "not the front end)."},
    {"sync.setPaused", {}, 0, {kS}, 1, " Pause or resume sync for one or all accounts."},
    {"sync.setActivityStopped",
     {},
     0,
     {kS},
     1,
     " R4-06b: Stop or Resume a background sync activity (the Sent scan) of one account; "
     "persisted, a stopped scan stays stopped across restarts until resumed. The Gated rule keeps "
     "treating senders as known meanwhile."},
    {"sync.scanOlderSent",
     {},
     0,
     {kS},
     1,
     " R4-27: scan the account's Sent mail older than the Sent scan's window too (all time), in "
     "the background."},
    {"calendar.list",
     {kA},
     1,
     {},
     0,
     " Calendars of an account (or all), with Home/availability selection."},
    {"calendar.update", {}, 0, {kA}, 1, " Select a calendar for Home and/or availability (DF-26)."},
    {"message.body",
     {kM},
     1,
     {},
     0,
     " Sanitised body + profile + link map (fetches raw on open, lane L0). Mail fields are "
     "untrusted data."},
    {"message.prefetchBodies",
     {kM},
     1,
     {},
     0,
     " R10-12: download these messages' bodies in the background (the open conversation's open "
     "messages that are not on screen yet), in small batches on a lower quota lane than "
     "`message.body`, so the message on screen never waits behind them. Replaces this window's "
     "previous request: bodies no longer wanted (another conversation; `[]` when the reader "
     "closes) are not downloaded. Returns at once."},
    {"message.loadImages",
     {kM},
     1,
     {},
     0,
     " \"Load images\" once for this message in the calling window (`ImageHost::grant_once`), "
     "without changing the sender/domain policy (\"Always from sender\" is "
     "`ActionKind::ImagePolicy`, \u00a7H.3). Returns the body again."},
    {"message.raw", {kM}, 1, {}, 0, " Raw EML as text (\"Show original\")."},
    {"label.list", {kL}, 1, {}, 0, " Provider labels of an account (or all)."},
});

}  // namespace

// A new operation needs both a row in kOpTexts and an add call in one of these functions. The
// split follows the source files and not the name prefixes: label.list, for example, is added by
// register_group_operations.
void register_operations(kernel::Registry& registry) {
  register_account_operations(registry);
  register_group_operations(registry);
  register_calendar_operations(registry);
  register_content_operations(registry);
  register_sync_operations(registry);
}

// The span points at a constexpr array with static storage, so callers may keep it for as long as
// the program runs.
std::span<const kernel::catalogue::OwnRow> table() { return kOpTexts; }

// ---- sign-in progress ------------------------------------------------------------------

FrameProgress::FrameProgress(kernel::FrameSender frames) : frames_(std::move(frames)) {}

void FrameProgress::emit(const kernel::AuthStep& step) {
  nlohmann::json value = {{"type", std::string(kernel::wire_name(step.kind))}};
  // The address key is present for the profile step alone; a reader of the frames must not expect
  // it on other steps.
  if (step.kind == kernel::AuthStepKind::kProfile) value["address"] = step.address;
  send(std::move(value));
}

void FrameProgress::syncing(AccountId account, std::string_view phase, std::uint64_t done,
                            std::uint64_t total) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array. With
  // done 3 and total 10 the frame carries "done":3 and "total":10 beside the type, account and
  // phase. The phase is copied into a string, so the frame does not depend on the caller's buffer.
  send({{"type", "syncing"},
        {"accountId", account.value()},
        {"phase", std::string(phase)},
        {"done", done},
        {"total", total}});
}

void FrameProgress::done(AccountId account) {
  // Carries the account id alone; a reader that wants the account's other fields has to ask for
  // them.
  send({{"type", "done"}, {"accountId", account.value()}});
}

void FrameProgress::failed(const ApiError& error) {
  auto encoded = contract::to_value(error);
  // An event that does not encode is dropped; the sign-in goes on.
  if (!encoded) return;
  // The encoded error is nested under its own key, so its fields cannot collide with the frame's
  // type.
  send({{"type", "failed"}, {"error", std::move(*encoded)}});
}

// A closed job drops the frame; the caller went away and sign-in goes on.
void FrameProgress::send(nlohmann::json value) { (void)frames_.send(std::move(value)); }

}  // namespace orvel::sync::ops
