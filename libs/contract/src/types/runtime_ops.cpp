// Declarations of the runtime operation records.
// The full JSON header first: the codec templates need the complete type.
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/runtime_ops.h"
#include "type_registration.h"

namespace orvel::contract::types::runtime {
namespace {

// Names for CopyFormat. This table and the ones below give text without the enumerator it stands
// for, so a name must be moved, added or removed together with its enumerator in the header. The
// stated size catches only half of the slips: a name too many does not compile, while a name too
// few leaves an empty string_view at the end.
constexpr std::array<std::string_view, 2> kCopyFormats = {"text", "markdown"};
// Sections an import can cover. DataImportInput lists the wanted ones and ImportSectionCounts
// reports on one at a time. "classifications" and "ai_classifications" are separate entries, so
// choosing one does not choose the other.
constexpr std::array<std::string_view, 15> kImportSections = {
    "settings",       "thread_states",  "senders",         "domains",
    "views",          "saved_searches", "rules",           "knowledge",
    "style_profiles", "contacts",       "classifications", "ai_classifications",
    "ai_todos",       "ai_events",      "ai_translations"};
// The two sorts of file an import can read. They differ in how they are made: DataBackupInput
// requires a passphrase, and DataExportImportantInput has no field for one.
constexpr std::array<std::string_view, 2> kImportSources = {"important", "backup"};
// A request picks one of these two by name and cannot pass a path of its own; where the file went
// comes back in the save output.
constexpr std::array<std::string_view, 2> kAttachmentDests = {"downloads", "choose"};
constexpr std::array<std::string_view, 6> kLinkWarnings = {
    "mismatch", "lookalike", "ip_host", "punycode", "unsupported_scheme", "untrusted"};
// A kind does not fix how grave an issue is or what can be done about it. StatusIssue carries
// severity and action as fields of their own, so the code that fills an issue chooses all three.
constexpr std::array<std::string_view, 9> kStatusIssueKinds = {
    "offline",           "reauth",           "sync_error",
    "rate_limited",      "budget_exceeded",  "disk_low",
    "credits_exhausted", "database_damaged", "message_set_aside"};
constexpr std::array<std::string_view, 2> kStatusSeverities = {"error", "warning"};
// "none" is needed because action is a required field of StatusIssue: an issue with nothing to
// offer says so and does not leave the field out.
constexpr std::array<std::string_view, 9> kStatusActions = {
    "reconnect", "retry",  "open_budget",  "open_accounts", "open_storage",
    "none",      "top_up", "restore_copy", "clean_resync"};
constexpr std::array<std::string_view, 2> kBuildChannels = {"dev", "release"};
// "error" is a phase of its own; the text that goes with it travels in the optional error field of
// UpdateStatus.
constexpr std::array<std::string_view, 8> kUpdatePhases = {
    "disabled", "idle", "checking", "up_to_date", "available", "downloading", "ready", "error"};
constexpr std::array<std::string_view, 9> kBackgroundJobKinds = {
    "sync",     "backfill", "bodies",   "sent_scan",  "reconcile",
    "ai_queue", "export",   "notarize", "style_build"};
// "queued" and "running" are the unfinished states, and the other three end a job. The state
// "done" is not the done field of BackgroundJob, which measures progress next to total.
constexpr std::array<std::string_view, 5> kBackgroundJobStates = {"queued", "running", "done",
                                                                  "failed", "cancelled"};

}  // namespace

ORVEL_CONTRACT_TYPE(CopyFormat) {
  // A static local is built on the first call and shared by later ones, and the language makes
  // that first build happen once even when threads race for it. The descriptions below all rely on
  // this, so none of them depends on the start-up order of source files.
  static const TypeInfo info = EnumBuilder<CopyFormat>("CopyFormat").values(kCopyFormats).build();
  return info;
}

ORVEL_CONTRACT_TYPE(ImportSection) {
  static const TypeInfo info =
      EnumBuilder<ImportSection>("ImportSection").values(kImportSections).build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachmentDest) {
  static const TypeInfo info =
      EnumBuilder<AttachmentDest>("AttachmentDest").values(kAttachmentDests).build();
  return info;
}

ORVEL_CONTRACT_TYPE(LinkWarning) {
  static const TypeInfo info =
      EnumBuilder<LinkWarning>("LinkWarning").values(kLinkWarnings).build();
  return info;
}

ORVEL_CONTRACT_TYPE(StatusIssueKind) {
  static const TypeInfo info =
      EnumBuilder<StatusIssueKind>("StatusIssueKind").values(kStatusIssueKinds).build();
  return info;
}

ORVEL_CONTRACT_TYPE(StatusSeverity) {
  static const TypeInfo info =
      EnumBuilder<StatusSeverity>("StatusSeverity").values(kStatusSeverities).build();
  return info;
}

ORVEL_CONTRACT_TYPE(StatusAction) {
  static const TypeInfo info =
      EnumBuilder<StatusAction>("StatusAction").values(kStatusActions).build();
  return info;
}

ORVEL_CONTRACT_TYPE(BuildChannel) {
  static const TypeInfo info =
      EnumBuilder<BuildChannel>("BuildChannel").values(kBuildChannels).build();
  return info;
}

ORVEL_CONTRACT_TYPE(BackgroundJobKind) {
  static const TypeInfo info =
      EnumBuilder<BackgroundJobKind>("BackgroundJobKind").values(kBackgroundJobKinds).build();
  return info;
}

ORVEL_CONTRACT_TYPE(BackgroundJobState) {
  static const TypeInfo info =
      EnumBuilder<BackgroundJobState>("BackgroundJobState").values(kBackgroundJobStates).build();
  return info;
}

namespace link_outcome {
// The answer to a request to open a link, as one of four tagged cases. opened has no fields, so
// its tag says everything. needsConfirmation goes with the optional confirmed field of
// OpenLinkInput: the caller can show the host and the reasons and then ask again. compose leads to
// a draft and hands back its id. The description sits inside link_outcome so that the case types
// can be named without a prefix.
ORVEL_CONTRACT_TYPE(OpenLinkOutput) {
  // The first string of a variant is its tag and the second its type name. Field calls attach to
  // the variant opened last: host and reasons go to NeedsConfirmation, reason to Refused. A new
  // variant must therefore not be put between another one and its fields.
  static const TypeInfo info =
      UnionBuilder<OpenLinkOutput>("OpenLinkOutput")
          .variant<Opened>("opened", "Opened")
          .variant<NeedsConfirmation>("needsConfirmation", "NeedsConfirmation")
          .field("host", &NeedsConfirmation::host)
          .field("reasons", &NeedsConfirmation::reasons)
          .variant<Compose>("compose", "Compose")
          .field("draftId", &Compose::draft_id)
          .variant<Refused>("refused", "Refused")
          .field("reason", &Refused::reason)
          .build();
  return info;
}
}  // namespace link_outcome

// Takes the address itself, unlike OpenLinkInput, which takes only a position within a message.
// That makes it the request for addresses the application built and not for links found in mail.
ORVEL_CONTRACT_TYPE(OpenUrlInput) {
  using R = OpenUrlInput;
  static const TypeInfo info =
      RecordBuilder<R>("OpenUrlInput", Strictness::kStrict)
          .field("url", &R::url)
          .field("confirmed", &R::confirmed, Presence::kOptional)
          .describe("An address the application made, to open in the browser.")
          .build();
  return info;
}

// No address passes through this request. It has to be looked up from messageId and idx, so the
// caller can choose among the links a message has but cannot bring one of its own. idx means
// nothing without its message.
ORVEL_CONTRACT_TYPE(OpenLinkInput) {
  using R = OpenLinkInput;
  static const TypeInfo info =
      RecordBuilder<R>("OpenLinkInput", Strictness::kStrict)
          .field("messageId", &R::message_id)
          .field("idx", &R::idx)
          .field("confirmed", &R::confirmed, Presence::kOptional)
          .describe("A link of a message, by its index in the message's links.")
          .build();
  return info;
}

// Both show flags are required, since the copy has to follow what the reader has on screen at that
// moment; a silent default could copy quoted text or a signature that is hidden there.
ORVEL_CONTRACT_TYPE(MessageCopyAsInput) {
  using R = MessageCopyAsInput;
  static const TypeInfo info = RecordBuilder<R>("MessageCopyAsInput", Strictness::kStrict)
                                   .field("messageId", &R::message_id)
                                   .field("format", &R::format)
                                   .field("showQuoted", &R::show_quoted)
                                   .field("showSignature", &R::show_signature)
                                   .describe("A message body to copy as the reader shows it.")
                                   .build();
  return info;
}

// An empty object is a valid request, and the wide one: leaving accountId out asks about all
// visible accounts and is not an error.
ORVEL_CONTRACT_TYPE(SettingsGetInput) {
  using R = SettingsGetInput;
  static const TypeInfo info =
      RecordBuilder<R>("SettingsGetInput", Strictness::kStrict)
          .field("accountId", &R::account_id, Presence::kOptional)
          .describe("An account to ask about; without it every visible account.")
          .build();
  return info;
}

// confirm is required, so a removal cannot come from a forgotten field. A caller can send false
// first, show pendingIntents and outboxItems from AccountRemoveOutput, and send true once the user
// agrees. The started field of that output tells the two answers apart.
ORVEL_CONTRACT_TYPE(AccountRemoveInput) {
  using R = AccountRemoveInput;
  static const TypeInfo info = RecordBuilder<R>("AccountRemoveInput", Strictness::kStrict)
                                   .field("accountId", &R::account_id)
                                   .field("confirm", &R::confirm)
                                   .describe("The account to remove; false only counts.")
                                   .build();
  return info;
}

// Follows the same two steps as AccountRemoveInput, with CleanResyncOutput holding the counts.
// There is no account field, so a request cannot be narrowed to one account.
ORVEL_CONTRACT_TYPE(DataCleanResyncInput) {
  using R = DataCleanResyncInput;
  static const TypeInfo info = RecordBuilder<R>("DataCleanResyncInput", Strictness::kStrict)
                                   .field("confirm", &R::confirm)
                                   .describe("False only counts; true clears and resynchronises.")
                                   .build();
  return info;
}

// Both fields are required, but the description only asks for their presence. It sets no rule for
// an empty path or passphrase, so such a check belongs to the code that makes the backup.
ORVEL_CONTRACT_TYPE(DataBackupInput) {
  using R = DataBackupInput;
  static const TypeInfo info = RecordBuilder<R>("DataBackupInput", Strictness::kStrict)
                                   .field("path", &R::path)
                                   .field("passphrase", &R::passphrase)
                                   .describe("The folder of the backup and its passphrase.")
                                   .build();
  return info;
}

// includeAi may be absent, and no default is set in this chain; the code that runs the export has
// to settle what absence means.
ORVEL_CONTRACT_TYPE(DataExportImportantInput) {
  using R = DataExportImportantInput;
  static const TypeInfo info =
      RecordBuilder<R>("DataExportImportantInput", Strictness::kStrict)
          .field("path", &R::path)
          .field("includeAi", &R::include_ai, Presence::kOptional)
          .describe("The folder of the export and whether AI results go with it.")
          .build();
  return info;
}

// Both fields may be absent on the first try. If the answer says needsPassphrase, the caller can
// ask again with the passphrase, using the path from ImportPreview so that the user need not
// choose the file twice.
ORVEL_CONTRACT_TYPE(DataImportPreviewInput) {
  using R = DataImportPreviewInput;
  static const TypeInfo info =
      RecordBuilder<R>("DataImportPreviewInput", Strictness::kStrict)
          .field("path", &R::path, Presence::kOptional)
          .field("passphrase", &R::passphrase, Presence::kOptional)
          .describe("The file to read (chosen in a dialog when absent) and a backup's passphrase.")
          .build();
  return info;
}

// The step after a preview. path is required here, as no dialog is offered at this point, and
// ImportPreview returns the value to use. sections is required too, so the caller always says what
// to merge. The passphrase stays optional because only one of the two sorts of file is made with
// one.
ORVEL_CONTRACT_TYPE(DataImportInput) {
  using R = DataImportInput;
  static const TypeInfo info =
      RecordBuilder<R>("DataImportInput", Strictness::kStrict)
          .field("path", &R::path)
          .field("passphrase", &R::passphrase, Presence::kOptional)
          .field("sections", &R::sections)
          .describe("The file to import, a backup's passphrase and the sections to merge.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DiagnosticsExportInput) {
  using R = DiagnosticsExportInput;
  static const TypeInfo info = RecordBuilder<R>("DiagnosticsExportInput", Strictness::kStrict)
                                   .field("path", &R::path)
                                   .describe("The folder that receives the diagnostics archive.")
                                   .build();
  return info;
}

// Has the same single field as the MCP type AttachmentGetInput, yet is a type of its own, so a
// field added to one does not appear in the other.
ORVEL_CONTRACT_TYPE(AttachmentIdInput) {
  using R = AttachmentIdInput;
  static const TypeInfo info = RecordBuilder<R>("AttachmentIdInput", Strictness::kStrict)
                                   .field("attachmentId", &R::attachment_id)
                                   .describe("One attachment.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachmentSaveInput) {
  using R = AttachmentSaveInput;
  static const TypeInfo info = RecordBuilder<R>("AttachmentSaveInput", Strictness::kStrict)
                                   .field("attachmentId", &R::attachment_id)
                                   .field("dest", &R::dest)
                                   .describe("The attachment to save and where.")
                                   .build();
  return info;
}

// The only request here that is lenient, so an unknown field name does not make it fail. One dest
// applies to the whole list; files that should go to different places need separate requests. The
// answer counts successes and failures.
ORVEL_CONTRACT_TYPE(AttachmentSaveAllInput) {
  using R = AttachmentSaveAllInput;
  static const TypeInfo info =
      RecordBuilder<R>("AttachmentSaveAllInput", Strictness::kLenient)
          .field("attachmentIds", &R::attachment_ids)
          .field("dest", &R::dest)
          .describe("The attachments to save and where; other names are passed over.")
          .build();
  return info;
}

// Both ids are needed: the draft says whose attachments to look in, and the attachment id says
// which of them is meant.
ORVEL_CONTRACT_TYPE(DraftAttachmentInput) {
  using R = DraftAttachmentInput;
  static const TypeInfo info = RecordBuilder<R>("DraftAttachmentInput", Strictness::kStrict)
                                   .field("draftId", &R::draft_id)
                                   .field("attachmentId", &R::attachment_id)
                                   .describe("A file among a draft's attachments.")
                                   .build();
  return info;
}

// The image is named by message and token, never by an address, so the request cannot point at an
// arbitrary location.
ORVEL_CONTRACT_TYPE(MessageImageInput) {
  using R = MessageImageInput;
  static const TypeInfo info = RecordBuilder<R>("MessageImageInput", Strictness::kStrict)
                                   .field("messageId", &R::message_id)
                                   .field("token", &R::token)
                                   .describe("An image of a message body, by its token.")
                                   .build();
  return info;
}

// key is the value found in the key field of MeetingReminder, which is required there. The event
// id would not serve for this, as a reminder may come without one.
ORVEL_CONTRACT_TYPE(MeetingKeyInput) {
  using R = MeetingKeyInput;
  static const TypeInfo info = RecordBuilder<R>("MeetingKeyInput", Strictness::kStrict)
                                   .field("key", &R::key)
                                   .describe("The key of a meeting reminder.")
                                   .build();
  return info;
}

// Holds only what the account sets differently. To learn the value that applies to an account,
// look here first and fall back to global in SettingsSnapshot; a setting absent from values is not
// a setting that is off.
ORVEL_CONTRACT_TYPE(AccountSettings) {
  using R = AccountSettings;
  static const TypeInfo info = RecordBuilder<R>("AccountSettings", Strictness::kLenient)
                                   .field("accountId", &R::account_id)
                                   .field("values", &R::values)
                                   .describe("The overrides of one account.")
                                   .build();
  return info;
}

// The same shape as AccountSettings with a contact as the owner. They are separate types, so code
// cannot pass the overrides of one for those of the other by mistake.
ORVEL_CONTRACT_TYPE(ContactSettings) {
  using R = ContactSettings;
  static const TypeInfo info = RecordBuilder<R>("ContactSettings", Strictness::kLenient)
                                   .field("contactId", &R::contact_id)
                                   .field("values", &R::values)
                                   .describe("The overrides of one contact.")
                                   .build();
  return info;
}

// The parts are not of one sort: global is the effective set, while accounts and contacts bring
// overrides alone. With no overrides both lists are simply empty, as neither field is optional.
ORVEL_CONTRACT_TYPE(SettingsSnapshot) {
  using R = SettingsSnapshot;
  static const TypeInfo info =
      RecordBuilder<R>("SettingsSnapshot", Strictness::kLenient)
          .field("global", &R::global)
          .field("accounts", &R::accounts)
          .field("contacts", &R::contacts)
          .field("catalogueVersion", &R::catalogue_version)
          .describe("The effective global settings with the account and contact overrides.")
          .build();
  return info;
}

// Returns the whole snapshot and not just the changed keys, so a caller can replace its copy
// without a second read. action is the journal's record of the change.
ORVEL_CONTRACT_TYPE(SettingsPatchOutput) {
  using R = SettingsPatchOutput;
  static const TypeInfo info = RecordBuilder<R>("SettingsPatchOutput", Strictness::kLenient)
                                   .field("action", &R::action)
                                   .field("snapshot", &R::snapshot)
                                   .describe("The journaled patch and the settings after it.")
                                   .build();
  return info;
}

// kind says what sort of problem it is, while key identifies the single issue, so two accounts
// that both need "reauth" can be told apart. accountId is optional because a problem such as
// "disk_low" belongs to no account. code and since are extras that a reader must be ready to miss.
ORVEL_CONTRACT_TYPE(StatusIssue) {
  using R = StatusIssue;
  static const TypeInfo info = RecordBuilder<R>("StatusIssue", Strictness::kLenient)
                                   .field("key", &R::key)
                                   .field("kind", &R::kind)
                                   .field("severity", &R::severity)
                                   .field("accountId", &R::account_id, Presence::kOptional)
                                   .field("code", &R::code, Presence::kOptional)
                                   .field("since", &R::since, Presence::kOptional)
                                   .field("action", &R::action)
                                   .describe("One problem of the title bar's status item.")
                                   .build();
  return info;
}

// The order of the list carries meaning, but the description does not sort it. The code that fills
// issues must put the most severe first, and a reader that wants only the worst one can take the
// first element. An empty list means there is nothing to show, so check for it before taking that
// element.
ORVEL_CONTRACT_TYPE(AppStatusOutput) {
  using R = AppStatusOutput;
  static const TypeInfo info = RecordBuilder<R>("AppStatusOutput", Strictness::kLenient)
                                   .field("issues", &R::issues)
                                   .describe("The problems of the status item, most severe first.")
                                   .build();
  return info;
}

// build is the one field that may be missing. mcpSocketReady is a required flag, so "not ready" is
// stated as false and never has to be guessed from a gap.
ORVEL_CONTRACT_TYPE(AppInfo) {
  using R = AppInfo;
  static const TypeInfo info =
      RecordBuilder<R>("AppInfo", Strictness::kLenient)
          .field("version", &R::version)
          .field("channel", &R::channel)
          .field("contractHash", &R::contract_hash)
          .field("build", &R::build, Presence::kOptional)
          .field("mcpSocketReady", &R::mcp_socket_ready)
          .describe(
              "The application's version, channel, contract hash, build and MCP socket state.")
          .build();
  return info;
}

// jobKey identifies the job, and kind alone does not: several accounts can each have a "sync" job.
// accountId is optional for work that belongs to no account. done and total are both required,
// unlike in UpdateStatus, so an unknown total has to be given as a value. Guard against a total of
// zero before dividing.
ORVEL_CONTRACT_TYPE(BackgroundJob) {
  using R = BackgroundJob;
  static const TypeInfo info =
      RecordBuilder<R>("BackgroundJob", Strictness::kLenient)
          .field("jobKey", &R::job_key)
          .field("kind", &R::kind)
          .field("accountId", &R::account_id, Presence::kOptional)
          .field("state", &R::state)
          .field("phase", &R::phase)
          .field("done", &R::done)
          .field("total", &R::total)
          .field("error", &R::error, Presence::kOptional)
          .field("updatedAt", &R::updated_at)
          .describe("One background job whose progress the runtime tracks.")
          .build();
  return info;
}

// Sorting by key keeps a job in the same place from one answer to the next while its state and
// progress change. It says nothing of age or urgency; updatedAt is there for that. The description
// does not sort, so the code that fills jobs has to.
ORVEL_CONTRACT_TYPE(AppJobsOutput) {
  using R = AppJobsOutput;
  static const TypeInfo info = RecordBuilder<R>("AppJobsOutput", Strictness::kLenient)
                                   .field("jobs", &R::jobs)
                                   .describe("The background jobs in job-key order.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ExportFileOutput) {
  using R = ExportFileOutput;
  static const TypeInfo info = RecordBuilder<R>("ExportFileOutput", Strictness::kLenient)
                                   .field("path", &R::path)
                                   .field("bytes", &R::bytes)
                                   .describe("The file written and its size.")
                                   .build();
  return info;
}

// Counts for one section only; a whole import is a list of these. No field says whether the rows
// have been written yet, so that has to be read from the record around it: a preview looks ahead
// and a report looks back. unresolved is kept apart from unchanged because such rows were not
// matched, whereas unchanged ones need no work.
ORVEL_CONTRACT_TYPE(ImportSectionCounts) {
  using R = ImportSectionCounts;
  static const TypeInfo info = RecordBuilder<R>("ImportSectionCounts", Strictness::kLenient)
                                   .field("section", &R::section)
                                   .field("total", &R::total)
                                   .field("added", &R::added)
                                   .field("updated", &R::updated)
                                   .field("unchanged", &R::unchanged)
                                   .field("unresolved", &R::unresolved)
                                   .describe("Rows of one section by what importing does to them.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ImportSource) {
  static const TypeInfo info =
      EnumBuilder<ImportSource>("ImportSource").values(kImportSources).build();
  return info;
}

// kind here is the kind of a journaled action, not that of a background job or a status issue,
// which have enums of their own above.
ORVEL_CONTRACT_TYPE(KindCount) {
  using R = KindCount;
  static const TypeInfo info = RecordBuilder<R>("KindCount", Strictness::kLenient)
                                   .field("kind", &R::kind)
                                   .field("count", &R::count)
                                   .describe("Journaled actions of one kind.")
                                   .build();
  return info;
}

// Sums up the journal without carrying the actions themselves. firstAt and lastAt are optional
// because a journal with no actions has neither; read actions first, and use the two times only if
// they are there. byKind splits the count by kind of action.
ORVEL_CONTRACT_TYPE(ImportJournal) {
  using R = ImportJournal;
  static const TypeInfo info = RecordBuilder<R>("ImportJournal", Strictness::kLenient)
                                   .field("actions", &R::actions)
                                   .field("firstAt", &R::first_at, Presence::kOptional)
                                   .field("lastAt", &R::last_at, Presence::kOptional)
                                   .field("byKind", &R::by_kind)
                                   .describe("The action journal of the file, counted.")
                                   .build();
  return info;
}

// Describes a file before anything is merged, and gives DataImportInput what it needs: the path,
// whether a passphrase is wanted, and the sections on offer. Look at needsPassphrase before
// trusting the lists to be complete. exportedAt, appVersion and journal are optional, so a file
// that lacks them can still be previewed. missingAccounts stands apart from accounts, so the user
// can be warned about rows with nowhere to go.
ORVEL_CONTRACT_TYPE(ImportPreview) {
  using R = ImportPreview;
  static const TypeInfo info =
      RecordBuilder<R>("ImportPreview", Strictness::kLenient)
          .field("path", &R::path)
          .field("source", &R::source)
          .field("needsPassphrase", &R::needs_passphrase)
          .field("formatVersion", &R::format_version)
          .field("exportedAt", &R::exported_at, Presence::kOptional)
          .field("appVersion", &R::app_version, Presence::kOptional)
          .field("accounts", &R::accounts)
          .field("missingAccounts", &R::missing_accounts)
          .field("sections", &R::sections)
          .field("journal", &R::journal, Presence::kOptional)
          .describe("What importing the file would change, section by section.")
          .build();
  return info;
}

// Covers the chosen sections only, so a section missing from the list was not asked for. One that
// was chosen but changed nothing can still be listed, with its rows counted as unchanged.
ORVEL_CONTRACT_TYPE(ImportReport) {
  using R = ImportReport;
  static const TypeInfo info = RecordBuilder<R>("ImportReport", Strictness::kLenient)
                                   .field("sections", &R::sections)
                                   .describe("What the import changed, per chosen section.")
                                   .build();
  return info;
}

// The same record answers both steps of a removal. After confirm false, started is false and the
// two counts are the warning to show; they are required, so they also come with an answer that
// says the removal began.
ORVEL_CONTRACT_TYPE(AccountRemoveOutput) {
  using R = AccountRemoveOutput;
  static const TypeInfo info =
      RecordBuilder<R>("AccountRemoveOutput", Strictness::kLenient)
          .field("pendingIntents", &R::pending_intents)
          .field("outboxItems", &R::outbox_items)
          .field("started", &R::started)
          .describe("The account's unfinished provider work, and whether removal started.")
          .build();
  return info;
}

// One shape serves both the count and the real run, and started is what separates them: the same
// numbers are a forecast while it is false. Discarded and kept data are counted in fields side by
// side, so a display must label each one and not add them up. backupPath is optional, so test for
// it before offering to open a copy.
ORVEL_CONTRACT_TYPE(CleanResyncOutput) {
  using R = CleanResyncOutput;
  static const TypeInfo info =
      RecordBuilder<R>("CleanResyncOutput", Strictness::kLenient)
          .field("started", &R::started)
          .field("messages", &R::messages)
          .field("threads", &R::threads)
          .field("suggestions", &R::suggestions)
          .field("threadStates", &R::thread_states)
          .field("drafts", &R::drafts)
          .field("pendingSends", &R::pending_sends)
          .field("pendingChanges", &R::pending_changes)
          .field("backupPath", &R::backup_path, Presence::kOptional)
          .describe("What a clean resync discards and keeps, and whether it started.")
          .build();
  return info;
}

// Test saved and not the path. With "choose" the user may back out of the dialog, and such an
// answer can say saved false with no path and still be no error.
ORVEL_CONTRACT_TYPE(AttachmentSaveOutput) {
  using R = AttachmentSaveOutput;
  static const TypeInfo info = RecordBuilder<R>("AttachmentSaveOutput", Strictness::kLenient)
                                   .field("path", &R::path, Presence::kOptional)
                                   .field("saved", &R::saved)
                                   .describe("Where the attachment was saved, if it was.")
                                   .build();
  return info;
}

// saved and failed can both be above zero: of five attachments, three may be saved and two fail.
// Only counts come back, so the caller cannot tell from this record which files failed. dir is
// optional and may be absent when nothing was written.
ORVEL_CONTRACT_TYPE(AttachmentSaveAllOutput) {
  using R = AttachmentSaveAllOutput;
  static const TypeInfo info = RecordBuilder<R>("AttachmentSaveAllOutput", Strictness::kLenient)
                                   .field("dir", &R::dir, Presence::kOptional)
                                   .field("saved", &R::saved)
                                   .field("failed", &R::failed)
                                   .describe("The folder of the saved attachments and the counts.")
                                   .build();
  return info;
}

// key and title are required, but eventId and accountId are not, so code must not assume that a
// calendar event can be looked up. guests and guestCount are separate fields: take the number from
// guestCount, as the list need not hold everyone. preview is required, so a trial display is
// always marked and can be kept from acting like a real reminder.
ORVEL_CONTRACT_TYPE(MeetingReminder) {
  using R = MeetingReminder;
  static const TypeInfo info = RecordBuilder<R>("MeetingReminder", Strictness::kLenient)
                                   .field("key", &R::key)
                                   .field("eventId", &R::event_id, Presence::kOptional)
                                   .field("accountId", &R::account_id, Presence::kOptional)
                                   .field("title", &R::title)
                                   .field("startsAt", &R::starts_at)
                                   .field("endsAt", &R::ends_at, Presence::kOptional)
                                   .field("location", &R::location, Presence::kOptional)
                                   .field("video", &R::video, Presence::kOptional)
                                   .field("guests", &R::guests)
                                   .field("guestCount", &R::guest_count)
                                   .field("preview", &R::preview)
                                   .describe("The meeting reminder on screen, or a preview of it.")
                                   .build();
  return info;
}

// An absent reminder means there is nothing to show, and is a normal answer. now comes with it
// either way, so the time left can be worked out from the core's clock and not the display's own:
// with startsAt 10:00 and now 09:55, five minutes remain even if the other clock is wrong.
ORVEL_CONTRACT_TYPE(MeetingCurrent) {
  using R = MeetingCurrent;
  static const TypeInfo info = RecordBuilder<R>("MeetingCurrent", Strictness::kLenient)
                                   .field("reminder", &R::reminder, Presence::kOptional)
                                   .field("now", &R::now)
                                   .describe("The reminder to show, with the core's clock.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(UpdatePhase) {
  static const TypeInfo info =
      EnumBuilder<UpdatePhase>("UpdatePhase").values(kUpdatePhases).build();
  return info;
}

// downloaded is required but total is not, so progress has two forms. With downloaded 30 and total
// 120 a display can show 25 percent; without total it can show only the amount so far.
// availableVersion and notes may be missing, as before an update is found, and lastCheckAt is
// missing if no check has been made. enabled is a separate flag beside phase, so read both.
ORVEL_CONTRACT_TYPE(UpdateStatus) {
  using R = UpdateStatus;
  static const TypeInfo info =
      RecordBuilder<R>("UpdateStatus", Strictness::kLenient)
          .field("currentVersion", &R::current_version)
          .field("channel", &R::channel)
          .field("enabled", &R::enabled)
          .field("phase", &R::phase)
          .field("lastCheckAt", &R::last_check_at, Presence::kOptional)
          .field("availableVersion", &R::available_version, Presence::kOptional)
          .field("notes", &R::notes, Presence::kOptional)
          .field("downloaded", &R::downloaded)
          .field("total", &R::total, Presence::kOptional)
          .field("error", &R::error, Presence::kOptional)
          .describe("The updater's state: version, channel, phase, last check and progress.")
          .build();
  return info;
}

}  // namespace orvel::contract::types::runtime

namespace orvel::contract {

// Adds the types to the catalogue it is given. Parts come before the records that hold them:
// StatusIssue before AppStatusOutput, BackgroundJob before AppJobsOutput, KindCount before
// ImportJournal and that before ImportPreview. Keep to this when adding a type, which needs a line
// here besides its description.
void register_runtime_op_types(Catalogue& catalogue) {
  namespace runtime = types::runtime;
  catalogue.add<runtime::CopyFormat>();
  catalogue.add<runtime::ImportSection>();
  catalogue.add<runtime::AttachmentDest>();
  catalogue.add<runtime::LinkWarning>();
  catalogue.add<runtime::StatusIssueKind>();
  catalogue.add<runtime::StatusSeverity>();
  catalogue.add<runtime::StatusAction>();
  catalogue.add<runtime::BuildChannel>();
  catalogue.add<runtime::BackgroundJobKind>();
  catalogue.add<runtime::BackgroundJobState>();
  // Described in the nested namespace link_outcome but named here directly under runtime, so the
  // header has to make the name visible there. Moving or renaming the nested namespace affects
  // this line too.
  catalogue.add<runtime::OpenLinkOutput>();
  catalogue.add<runtime::OpenUrlInput>();
  catalogue.add<runtime::OpenLinkInput>();
  catalogue.add<runtime::MessageCopyAsInput>();
  catalogue.add<runtime::SettingsGetInput>();
  catalogue.add<runtime::AccountRemoveInput>();
  catalogue.add<runtime::DataCleanResyncInput>();
  catalogue.add<runtime::DataBackupInput>();
  catalogue.add<runtime::DataExportImportantInput>();
  catalogue.add<runtime::DataImportPreviewInput>();
  catalogue.add<runtime::DataImportInput>();
  catalogue.add<runtime::DiagnosticsExportInput>();
  catalogue.add<runtime::AttachmentIdInput>();
  catalogue.add<runtime::AttachmentSaveInput>();
  catalogue.add<runtime::AttachmentSaveAllInput>();
  catalogue.add<runtime::DraftAttachmentInput>();
  catalogue.add<runtime::MessageImageInput>();
  catalogue.add<runtime::MeetingKeyInput>();
  catalogue.add<runtime::AccountSettings>();
  catalogue.add<runtime::ContactSettings>();
  catalogue.add<runtime::SettingsSnapshot>();
  catalogue.add<runtime::SettingsPatchOutput>();
  catalogue.add<runtime::StatusIssue>();
  catalogue.add<runtime::AppStatusOutput>();
  catalogue.add<runtime::AppInfo>();
  catalogue.add<runtime::BackgroundJob>();
  catalogue.add<runtime::AppJobsOutput>();
  catalogue.add<runtime::ExportFileOutput>();
  catalogue.add<runtime::ImportSource>();
  catalogue.add<runtime::ImportSectionCounts>();
  catalogue.add<runtime::KindCount>();
  catalogue.add<runtime::ImportJournal>();
  catalogue.add<runtime::ImportPreview>();
  catalogue.add<runtime::ImportReport>();
  catalogue.add<runtime::AccountRemoveOutput>();
  catalogue.add<runtime::CleanResyncOutput>();
  catalogue.add<runtime::AttachmentSaveOutput>();
  catalogue.add<runtime::AttachmentSaveAllOutput>();
  catalogue.add<runtime::UpdatePhase>();
  catalogue.add<runtime::MeetingReminder>();
  catalogue.add<runtime::MeetingCurrent>();
  catalogue.add<runtime::UpdateStatus>();
}

}  // namespace orvel::contract
