/*
 * Holds a compile-time table of operations, sorted by name, and builds a full OpSpec from a row on
 * request. rows hands out the whole table as a view, find locates one row by binary search, and
 * spec calls find and copies the row into strings and lists of its own, testing the flag bits one
 * by one and unpacking the topic masks. Nothing here changes state, so calls need no particular
 * order. The one rule to keep is the sort order: a row put in the wrong place can make find, and
 * through it spec, miss that name or others.
 */
#include <nlohmann/json.hpp>  // the contract headers need the full JSON type

#include "orvel/kernel/catalogue.h"

#include <algorithm>
#include <array>

namespace orvel::kernel::catalogue {
namespace {

using S = Scope;
using K = OpKind;
using caller_bits::kMcp;
using caller_bits::kSystem;
using caller_bits::kUi;
using caller_bits::kWorkflow;

// Turns a topic into a mask with one bit set, at the position given by its enumerator value, so a
// row can name several topics by joining masks with |. A topic of value 3 gives 8, and joined with
// one of value 0 it gives 9. The mask has 16 bits, so values must stay in 0 to 15: for 16 the
// shift gives 65536, which the cast cuts to 0, and the topic would vanish without an error.
// topics_of is the reverse step.
constexpr std::uint16_t t(Topic topic) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(topic)); }
// Short names so that the masks in the table stay readable, as in t(thread)|t(message)|t(outbox)
// for data.cleanResync. They sit in the unnamed namespace because words as common as account or
// sync should not leak into other translation units. Most rows carry 0 in both topic columns,
// which means that the table declares no topics for them and spec depends on its caller to supply
// any.
constexpr Topic thread = Topic::kThread, message = Topic::kMessage, account = Topic::kAccount,
                outbox = Topic::kOutbox, suggestion = Topic::kSuggestion, flow = Topic::kFlow,
                sync = Topic::kSync, approval = Topic::kApproval;

// name, owner, callers, scope, kind, flags, MCP tool and kind, reads, writes
constexpr std::array kRows = std::to_array<Row>({
    {"account.connect", "WP-10", kUi, S::kAdmin, K::kStream, kMainOnly, {}, 0, 0, 0},
    {"account.identities", "WP-10", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"account.list", "WP-10", kUi|kMcp|kSystem, S::kRead, K::kQuery, kAccountCheck, "list_accounts", 0, 0, 0},
    {"account.reconnect", "WP-10", kUi, S::kAdmin, K::kStream, kMainOnly, {}, 0, 0, 0},
    {"account.remove", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"account.update", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"action.apply", "WP-11", kUi|kMcp|kWorkflow|kSystem, S::kOrganize, K::kCommand, kAccountCheck, "apply_action", 0, 0, 0},
    {"action.get", "WP-11", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"action.journal", "WP-11", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"action.undo", "WP-11", kUi|kSystem, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"ai.draft.refresh", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"ai.draft.start", "WP-16", kUi|kWorkflow|kSystem, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"ai.job.attach", "WP-16", kUi, S::kDraft, K::kStream, kAccountCheck, {}, 0, 0, 0},
    {"ai.job.cancel", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"app.defaultMailStatus", "WP-19", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"app.exportDiagnostics", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"app.info", "WP-19", kUi|kSystem, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"app.jobs", "WP-19", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"app.restart", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"app.setDefaultMail", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"app.status", "WP-19", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"app.updateCheck", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"app.updateInstall", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"app.updateStatus", "WP-19", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"approval.decide", "WP-07", kUi, S::kSend, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, t(approval)|t(outbox)|t(flow)},
    {"approval.list", "WP-07", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, t(approval), 0},
    {"attachment.get", "WP-18", kMcp, S::kRead, K::kQuery, kAccountCheck, "get_attachment", 0, 0, 0},
    {"attachment.list", "WP-12", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "list_attachments", 0, 0, 0},
    {"attachment.open", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"attachment.preview", "WP-19", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"attachment.quickLook", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"attachment.quickLookDraft", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"attachment.reveal", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"attachment.save", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"attachment.saveAll", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"audit.get", "WP-11", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"audit.list", "WP-11", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"blocked.list", "WP-12", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"budget.allowToday", "WP-09", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"calendar.aiEventDismiss", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.aiEvents", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"calendar.event", "WP-10", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"calendar.eventCreate", "WP-10", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.eventDelete", "WP-10", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.eventFromMail", "WP-16", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.eventRetry", "WP-10", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.eventUpdate", "WP-10", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.events", "WP-10", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"calendar.list", "WP-10", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"calendar.quickAdd", "WP-16", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.refresh", "WP-10", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.rsvp", "WP-10", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.setShown", "WP-10", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"calendar.update", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"contact.get", "WP-12", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "get_contact", 0, 0, 0},
    {"contact.merge", "WP-12", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"contact.mergePreview", "WP-12", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"contact.suggest", "WP-12", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"contact.update", "WP-12", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"contextGroup.list", "WP-10", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"contextGroup.upsert", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"cowrite.cancel", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"cowrite.edit", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"cowrite.insert", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"cowrite.start", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"cowrite.turn", "WP-16", kUi, S::kDraft, K::kStream, kAccountCheck, {}, 0, 0, 0},
    {"data.backup", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"data.cleanResync", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, t(thread)|t(message)|t(outbox), t(thread)|t(message)|t(suggestion)|t(account)|t(sync)},
    {"data.export", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"data.exportImportant", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"data.import", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"data.importPreview", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"digest.archive", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"digest.get", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"digest.markSeen", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.attachBytes", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.attachFromMessages", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.attachPaths", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.create", "WP-15", kUi|kMcp|kWorkflow|kSystem, S::kDraft, K::kCommand, kAccountCheck, "create_draft", 0, 0, 0},
    {"draft.delete", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.fromMailto", "WP-15", kUi|kSystem, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.get", "WP-15", kUi|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"draft.lease.acquire", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.lease.release", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.lease.renew", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.list", "WP-15", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "list_drafts", 0, 0, 0},
    {"draft.resolveConflict", "WP-15", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.send", "WP-15", kUi|kMcp|kSystem, S::kSend, K::kCommand, kAccountCheck|kOutbound, "request_send", 1, 0, 0},
    {"draft.translate", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"draft.update", "WP-15", kUi|kMcp|kWorkflow|kSystem, S::kDraft, K::kCommand, kAccountCheck, "update_draft", 0, 0, 0},
    {"feedback.labelForEval", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"flow.create", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"flow.dryRun", "WP-17", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"flow.list", "WP-17", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"flow.run", "WP-17", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"flow.runGet", "WP-17", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"flow.runs", "WP-17", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"flow.templates", "WP-17", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"flow.update", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"gate.dossier", "WP-12", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"gate.history", "WP-12", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"gate.list", "WP-12", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"google.clientStatus", "WP-10", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"google.deleteClient", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"google.setClient", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"home.brief", "WP-14", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "get_home_brief", 0, 0, 0},
    {"home.meeting", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"imagePolicy.list", "WP-12", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"knowledge.addSource", "WP-17", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.candidates", "WP-17", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.delete", "WP-17", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.list", "WP-17", kUi|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.preview", "WP-17", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.rate", "WP-17", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.removeSource", "WP-17", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"knowledge.upsert", "WP-17", kUi|kWorkflow|kSystem, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"label.list", "WP-10", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"learning.accept", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"learning.decided", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"learning.propose", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"learning.status", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"llm.deleteKey", "WP-09", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"llm.keyStatus", "WP-09", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"llm.models", "WP-09", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"llm.orvelSignIn", "WP-09", kUi, S::kAdmin, K::kStream, kMainOnly, {}, 0, 0, 0},
    {"llm.orvelSignOut", "WP-09", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"llm.orvelStatus", "WP-09", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"llm.setKey", "WP-09", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"llm.usage", "WP-09", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"llm.verifyKey", "WP-09", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcp.calls", "WP-18", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"mcpClient.configSnippet", "WP-18", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"mcpClient.create", "WP-18", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpClient.list", "WP-18", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"mcpClient.revoke", "WP-18", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpClient.rotateToken", "WP-18", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpClient.update", "WP-18", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpClient.writeConfig", "WP-18", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpServer.add", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpServer.approveTools", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpServer.list", "WP-17", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"mcpServer.remove", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpServer.test", "WP-17", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"mcpServer.tools", "WP-17", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"meeting.current", "WP-19", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"meeting.dismiss", "WP-19", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"meeting.join", "WP-19", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"meeting.open", "WP-19", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"meeting.preview", "WP-19", kUi, S::kRead, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"menu.setAccelerators", "WP-20", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"menu.setEnabled", "WP-20", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"message.body", "WP-10", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "get_message", 0, 0, 0},
    {"message.copyAs", "WP-20", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"message.loadImages", "WP-10", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"message.openImage", "WP-19", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"message.prefetchBodies", "WP-10", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"message.raw", "WP-10", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"message.translate", "WP-16", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"nav.counts", "WP-13", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"neverAi.list", "WP-12", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"notice.dismiss", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"notice.list", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"otp.list", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"outbox.cancel", "WP-11", kUi, S::kSend, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"outbox.list", "WP-11", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"outbox.resend", "WP-11", kUi, S::kSend, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"outbox.resolveFailed", "WP-11", kUi, S::kSend, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"outbox.reviewExpired", "WP-11", kUi, S::kSend, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"outbox.sendNow", "WP-11", kUi, S::kSend, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"paper.get", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"paper.update", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"proof.feedback", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"proof.presend", "WP-16", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"proof.run", "WP-16", kUi, S::kDraft, K::kStream, kAccountCheck, {}, 0, 0, 0},
    {"research.get", "WP-16", kUi|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"research.run", "WP-16", kUi|kWorkflow|kSystem, S::kRead, K::kStream, kAccountCheck, {}, 0, 0, 0},
    {"review.acceptAlways", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"review.acceptMany", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"review.list", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"review.rejectMany", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"rule.addMany", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"rule.delete", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"rule.fromDecisions", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"rule.list", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"rule.preview", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"rule.upsert", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"savedSearch.delete", "WP-13", kUi, S::kOrganize, K::kCommand, 0, {}, 0, 0, 0},
    {"savedSearch.list", "WP-13", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"savedSearch.upsert", "WP-13", kUi, S::kOrganize, K::kCommand, 0, {}, 0, 0, 0},
    {"search.parse", "WP-13", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"search.query", "WP-13", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "search_mail", 0, 0, 0},
    {"search.remote", "WP-13", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, t(message)},
    {"search.suggest", "WP-13", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"settings.get", "WP-19", kUi|kSystem, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"settings.patch", "WP-19", kUi, S::kAdmin, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"shell.copyText", "WP-20", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"shell.exportImage", "WP-20", kUi, S::kRead, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"shell.openLink", "WP-20", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"shell.openUrl", "WP-20", kUi, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"shell.pickFolder", "WP-20", kUi, S::kRead, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"shell.systemFormats", "WP-20", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"signature.delete", "WP-15", kUi, S::kAdmin, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"signature.list", "WP-15", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"signature.upsert", "WP-15", kUi, S::kAdmin, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"snooze.presets.resolve", "WP-11", kUi|kMcp|kSystem, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"sort.decide", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"sort.queue", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"sort.undo", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"style.build", "WP-16", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"style.get", "WP-16", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"style.update", "WP-16", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"sync.nudge", "WP-10", kUi|kSystem, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"sync.scanOlderSent", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"sync.setActivityStopped", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"sync.setPaused", "WP-10", kUi, S::kAdmin, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"sync.status", "WP-10", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"thread.export", "WP-17", kUi|kWorkflow|kSystem, S::kAdmin, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"thread.get", "WP-13", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "get_thread", 0, 0, 0},
    {"thread.getMany", "WP-13", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"thread.list", "WP-13", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, kAccountCheck, "list_threads", 0, 0, 0},
    {"thread.listRemote", "WP-13", kUi, S::kRead, K::kStream, kAccountCheck, {}, 0, 0, 0},
    {"thread.loadHistory", "WP-13", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, t(thread), t(message)},
    {"thread.notarize", "WP-17", kUi|kWorkflow|kSystem, S::kAdmin, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"thread.print", "WP-20", kUi, S::kRead, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"todo.list", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"todo.update", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"todoLearning.propose", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"todoLearning.status", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"trackLearning.collect", "WP-14", kUi, S::kOrganize, K::kCommand, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"trackLearning.label", "WP-14", kUi, S::kOrganize, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"trackLearning.list", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"trackLearning.status", "WP-14", kUi, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"view.activate", "WP-13", kUi, S::kOrganize, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"view.counts", "WP-13", kUi|kSystem, S::kRead, K::kQuery, kAccountCheck, {}, 0, 0, 0},
    {"view.delete", "WP-13", kUi, S::kOrganize, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"view.list", "WP-13", kUi|kMcp|kWorkflow|kSystem, S::kRead, K::kQuery, 0, "list_views", 0, 0, 0},
    {"view.preview", "WP-14", kUi, S::kRead, K::kStream, kMainOnly|kAccountCheck, {}, 0, 0, 0},
    {"view.reorder", "WP-13", kUi, S::kOrganize, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"view.upsert", "WP-13", kUi, S::kOrganize, K::kCommand, kMainOnly, {}, 0, 0, 0},
    {"vip.list", "WP-12", kUi, S::kRead, K::kQuery, 0, {}, 0, 0, 0},
    {"window.closeCompose", "WP-20", kUi, S::kDraft, K::kCommand, 0, {}, 0, 0, 0},
    {"window.dockCompose", "WP-20", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
    {"window.focusMain", "WP-20", kUi|kSystem, S::kRead, K::kCommand, 0, {}, 0, 0, 0},
    {"window.openCompose", "WP-20", kUi, S::kDraft, K::kCommand, kAccountCheck, {}, 0, 0, 0},
});

// Unpacks a mask made with t into a list by testing each bit from the lowest up. The result is
// ordered by enumerator value and holds no topic twice, whatever order the row was written in. A
// mask of 10 has bits 1 and 3 set, so it gives the topics with values 1 and 3, in that order.
std::vector<Topic> topics_of(std::uint16_t bits) {
  // Stays empty when the mask is 0, so a row without declared topics ends up with an empty list
  // and not with a special marker.
  std::vector<Topic> out;
  // The bound is the width of the mask type, not the number of topics, so adding a topic below
  // value 16 needs no change here. If the mask is ever widened, this bound has to grow with it and
  // with the cast in t, otherwise the high bits are dropped silently.
  for (unsigned i = 0; i < 16; ++i) {
    // The cast does not check that an enumerator with this value exists. What keeps the list valid
    // is that the table builds its masks with t from real topics; a plain number written into a
    // row could produce a Topic value that has no name.
    if (bits & (1u << i)) out.push_back(static_cast<Topic>(i));
  }
  // Callers get enumerator order, not the order in the source. The writes of data.cleanResync are
  // written with suggestion before account, yet their places in the list depend only on their
  // values in Topic.
  return out;
}

}  // namespace

// Returns a view of the table itself, not a copy. The table has static storage, so the span and
// the pointers taken from it stay valid for the rest of the program. Iteration follows name order,
// and the length comes from the number of rows in the initializer, so no count has to be kept up
// to date.
std::span<const Row> rows() { return kRows; }

// Finds a row by its exact, case-sensitive name, or returns nullptr when there is none. The
// pointer leads into the static table, so the caller must not free it and may keep it for as long
// as it likes. Each step halves the range left to search, which works only while the rows are
// sorted by name.
const Row* find(std::string_view name) {
  // Gives the first row whose name is not less than the one asked for. The comparison goes
  // character by character by code, so new rows must follow that order and not a dictionary's:
  // calendar.eventCreate stands before calendar.events because 'C' sorts below 's', and mcp.calls
  // before mcpClient.configSnippet because '.' sorts below 'C'. The lambda compares a row with a
  // plain string, which spares building a dummy Row just to hold the key.
  auto it = std::lower_bound(kRows.begin(), kRows.end(), name,
                             [](const Row& row, std::string_view n) { return row.name < n; });
  // Both tests are needed, in this order. A name that sorts after the last row, such as "zoom",
  // gives end, which must not be dereferenced. A missing name in the middle lands on its next
  // neighbour: "account.get" stops at account.identities, and only the comparison turns that into
  // nullptr. Were a name listed twice, the first of the two rows would be returned and the second
  // never reached by lookup. &*it turns the iterator into a plain pointer, since an array iterator
  // need not be one.
  return it != kRows.end() && it->name == name ? &*it : nullptr;
}

// Combines a table row with the parts that the caller supplies. Owner, callers, scope, kind, flags
// and tool come from the row alone, so a caller cannot loosen them through the arguments. The
// description comes from the caller alone, and topics come from the caller if given, else from the
// row. An empty list means "use the row", so a caller has no way to ask for no topics where the
// row declares some: for approval.list, empty reads still yield the approval topic.
std::optional<OpSpec> spec(std::string_view name, std::string_view description,
                           std::vector<Topic> reads, std::vector<Topic> writes) {
  // One lookup serves the whole function. The row is only read and sits in static storage, so the
  // pointer stays good while the fields are copied.
  const Row* row = find(name);
  // An unlisted name stops here, before anything is built, so an operation needs a row in the
  // table before a spec can be made for it. A misspelt name ends the same way, and the caller has
  // to check for the empty result.
  if (!row) return std::nullopt;
  // Starts from the defaults of OpSpec, which matters for mcp: it is the one field below that is
  // assigned under a condition and otherwise keeps its default.
  OpSpec out;
  // The name is copied from the row rather than from the argument. The two are equal after a
  // successful find, and the copy gives the spec its own text, independent of how long the
  // caller's string lives.
  out.name = std::string(row->name);
  // The caller's list replaces the row's topics as a whole and is not merged with them. Passing
  // only the thread topic for approval.list gives just thread, without approval, so a caller that
  // wants to extend the row must repeat what it holds. The vector was taken by value, so it can be
  // moved from here.
  out.reads = reads.empty() ? topics_of(row->reads) : std::move(reads);
  // Decided separately from reads: a caller may override one list and still get the other from the
  // row. For data.cleanResync with reads given and writes empty, the five topics of the row's
  // write mask are used. Writes are also not tied to the kind, since search.remote and
  // thread.loadHistory are queries whose rows declare the message topic as written.
  out.writes = writes.empty() ? topics_of(row->writes) : std::move(writes);
  // Taken as given, because the table has no column for it. An empty description is passed on and
  // does not cause a failure.
  out.description = std::string(description);
  // Carried through as plain text. Nothing here parses it or checks it against a list, so a typing
  // error in that column would go unnoticed by this code.
  out.owner = std::string(row->owner);
  // The test is on the tool name, not on the kMcp caller bit, and the two can differ: label.list
  // and snooze.presets.resolve admit kMcp but name no tool, so mcp keeps its default for them. The
  // row's mcp_kind is used only together with a name, which is why the 0 in rows without a tool
  // has no effect. Within the table, draft.send is the one row with kind 1.
  if (!row->mcp_tool.empty()) out.mcp = McpTool{std::string(row->mcp_tool), row->mcp_kind};
  // Stays a bit mask, unlike the flags, so a reader must test single bits and not compare for
  // equality. kUi cannot be taken for granted either: attachment.get admits kMcp alone.
  out.callers = row->callers;
  // Scope is set per row and does not follow from the kind. attachment.save is a command with
  // scope kRead, and thread.export is a command with scope kAdmin, so neither column can be worked
  // out from the other.
  out.scope = row->scope;
  // Kept as the row has it, and read once more below to derive streaming.
  out.kind = row->kind;
  // The & leaves a non-zero value when the bit is set, wherever that bit sits in the mask. The
  // flag is independent of scope: shell.pickFolder is kMainOnly with scope kRead, while
  // signature.delete has scope kAdmin without it. A new kAdmin row therefore needs the flag
  // written out if it is wanted.
  out.main_only = row->flags & kMainOnly;
  // May be set with or without the flag above. approval.decide carries both, budget.allowToday
  // only kMainOnly, account.list only this one, and blocked.list has 0 and so neither.
  out.account_check = row->flags & kAccountCheck;
  // Only draft.send carries this flag in the table. It cannot be replaced by a test for scope
  // kSend, because outbox.sendNow, outbox.resend and approval.decide have that scope without the
  // flag.
  out.outbound = row->flags & kOutbound;
  // Derived from the kind instead of having a flag of its own, so the two cannot contradict each
  // other. account.connect is a kStream row and comes out true, account.list is a kQuery and comes
  // out false. To make an operation streaming, change its kind in the table.
  out.streaming = row->kind == OpKind::kStream;
  // Each call builds a new object with its own strings and lists, so a caller may alter the result
  // without touching the table or the specs handed out earlier.
  return out;
}

}  // namespace orvel::kernel::catalogue
