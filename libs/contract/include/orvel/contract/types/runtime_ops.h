// The input and output records of the runtime's own operations: settings, the application's
// status, jobs and information, the diagnostics archive, data export and import, account
// removal, attachments, message images, links and meeting reminders. The shell's records
// are in shell.h. Inputs are strict (AttachmentSaveAllInput alone passes over unknown
// names); outputs are written with every member present.
//
//   auto in = contract::decode_input<types::runtime::SettingsGetInput>(op_input);
//   auto out = contract::encode_output(types::runtime::AppStatusOutput{issues});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/shell.h"
#include "orvel/contract/types/sync.h"

namespace orvel::contract::types::runtime {

// ---- inputs ---------------------------------------------------------------------------------

struct OpenUrlInput {
  std::string url;
  // This has three states: absent, false and true. Used alone as a condition, the optional tests
  // presence, so a present false would pass; check that the value is there and that it is true.
  std::optional<bool> confirmed;
  // Compares member by member in declared order, so a member added later takes part without an
  // edit here. If the type of a new member has no ==, this operator becomes deleted, and the error
  // appears where two records are compared, not on this line.
  friend bool operator==(const OpenUrlInput&, const OpenUrlInput&) = default;
};
ORVEL_CONTRACT_TYPE(OpenUrlInput);

// Names a link by its message and its index, so the caller sends no address text, unlike
// OpenUrlInput. The answer is one of the alternatives of OpenLinkOutput.
struct OpenLinkInput {
  ids::MessageId message_id;
  std::uint32_t idx = 0;
  std::optional<bool> confirmed;
  friend bool operator==(const OpenLinkInput&, const OpenLinkInput&) = default;
};
ORVEL_CONTRACT_TYPE(OpenLinkInput);

// "text", "markdown".
enum class CopyFormat : std::uint8_t { kText, kMarkdown };
ORVEL_CONTRACT_TYPE(CopyFormat);

struct MessageCopyAsInput {
  ids::MessageId message_id;
  CopyFormat format = CopyFormat::kText;
  bool show_quoted = false;
  bool show_signature = false;
  friend bool operator==(const MessageCopyAsInput&, const MessageCopyAsInput&) = default;
};
ORVEL_CONTRACT_TYPE(MessageCopyAsInput);

struct SettingsGetInput {
  std::optional<ids::AccountId> account_id;
  friend bool operator==(const SettingsGetInput&, const SettingsGetInput&) = default;
};
ORVEL_CONTRACT_TYPE(SettingsGetInput);

struct AccountRemoveInput {
  ids::AccountId account_id;
  // A record built in C++ starts unconfirmed, so code that forgets to set this does not ask for a
  // removal by accident.
  bool confirm = false;
  friend bool operator==(const AccountRemoveInput&, const AccountRemoveInput&) = default;
};
ORVEL_CONTRACT_TYPE(AccountRemoveInput);

struct DataCleanResyncInput {
  bool confirm = false;
  friend bool operator==(const DataCleanResyncInput&, const DataCleanResyncInput&) = default;
};
ORVEL_CONTRACT_TYPE(DataCleanResyncInput);

struct DataBackupInput {
  std::string path;
  // A plain string, where the import records hold an optional one: a backup is a passphrase copy,
  // while an import may also read an export file.
  std::string passphrase;
  friend bool operator==(const DataBackupInput&, const DataBackupInput&) = default;
};
ORVEL_CONTRACT_TYPE(DataBackupInput);

struct DataExportImportantInput {
  std::string path;
  // Absent is kept apart from false, so the receiver can tell a caller that said nothing from one
  // that declined.
  std::optional<bool> include_ai;
  friend bool operator==(const DataExportImportantInput&,
                         const DataExportImportantInput&) = default;
};
ORVEL_CONTRACT_TYPE(DataExportImportantInput);

struct DataImportPreviewInput {
  // Optional here but required in DataImportInput. ImportPreview carries a path of its own, so a
  // caller that sent none can take the path for the import from the preview.
  std::optional<std::string> path;
  std::optional<std::string> passphrase;
  friend bool operator==(const DataImportPreviewInput&, const DataImportPreviewInput&) = default;
};
ORVEL_CONTRACT_TYPE(DataImportPreviewInput);

// The sections of an export, in declared order.
enum class ImportSection : std::uint8_t {
  // The enumerators run from 0 (kSettings) to 14 (kAiTranslations). Their order is the order of
  // the sections, so inserting or moving one changes that order and renumbers those after it.
  kSettings,
  kThreadStates,
  kSenders,
  kDomains,
  kViews,
  kSavedSearches,
  kRules,
  kKnowledge,
  kStyleProfiles,
  kContacts,
  kClassifications,
  kAiClassifications,
  kAiTodos,
  kAiEvents,
  kAiTranslations,
};
ORVEL_CONTRACT_TYPE(ImportSection);

struct DataImportInput {
  std::string path;
  std::optional<std::string> passphrase;
  // Not an optional: an empty list and a list left unset are the same value in this record, so it
  // cannot express "not said" apart from "no sections".
  std::vector<ImportSection> sections;
  friend bool operator==(const DataImportInput&, const DataImportInput&) = default;
};
ORVEL_CONTRACT_TYPE(DataImportInput);

struct DiagnosticsExportInput {
  std::string path;
  friend bool operator==(const DiagnosticsExportInput&, const DiagnosticsExportInput&) = default;
};
ORVEL_CONTRACT_TYPE(DiagnosticsExportInput);

struct AttachmentIdInput {
  ids::AttachmentId attachment_id;
  friend bool operator==(const AttachmentIdInput&, const AttachmentIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentIdInput);

// "downloads", "choose".
enum class AttachmentDest : std::uint8_t { kDownloads, kChoose };
ORVEL_CONTRACT_TYPE(AttachmentDest);

struct AttachmentSaveInput {
  ids::AttachmentId attachment_id;
  AttachmentDest dest = AttachmentDest::kDownloads;
  friend bool operator==(const AttachmentSaveInput&, const AttachmentSaveInput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentSaveInput);

// Passes over names outside its table.
struct AttachmentSaveAllInput {
  // The vector keeps the order given and any repeats: an identifier listed twice stays as two
  // entries, and two requests with the same files in a different order compare unequal.
  std::vector<ids::AttachmentId> attachment_ids;
  AttachmentDest dest = AttachmentDest::kDownloads;
  friend bool operator==(const AttachmentSaveAllInput&, const AttachmentSaveAllInput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentSaveAllInput);

// `attachment_id` names a file among the draft's attachments (text, not a row id).
struct DraftAttachmentInput {
  ids::DraftId draft_id;
  std::string attachment_id;
  friend bool operator==(const DraftAttachmentInput&, const DraftAttachmentInput&) = default;
};
ORVEL_CONTRACT_TYPE(DraftAttachmentInput);

struct MessageImageInput {
  ids::MessageId message_id;
  std::string token;
  friend bool operator==(const MessageImageInput&, const MessageImageInput&) = default;
};
ORVEL_CONTRACT_TYPE(MessageImageInput);

struct MeetingKeyInput {
  // Matches MeetingReminder::key, which is text and not an event identifier because a preview has
  // the key "preview" and may have no event.
  std::string key;
  friend bool operator==(const MeetingKeyInput&, const MeetingKeyInput&) = default;
};
ORVEL_CONTRACT_TYPE(MeetingKeyInput);

// ---- outputs --------------------------------------------------------------------------------

// Why a link needs confirmation or is refused, in declared order.
enum class LinkWarning : std::uint8_t {
  kMismatch,
  kLookalike,
  kIpHost,
  kPunycode,
  kUnsupportedScheme,
  kUntrusted,
};
ORVEL_CONTRACT_TYPE(LinkWarning);

namespace link_outcome {
struct Opened {
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct NeedsConfirmation {
  std::string host;
  // Several warnings can apply to one link, hence a list here and a single reason in Refused.
  // Equality depends on order: {kMismatch, kPunycode} differs from {kPunycode, kMismatch}, so fill
  // it in declared order.
  std::vector<LinkWarning> reasons;
  friend bool operator==(const NeedsConfirmation&, const NeedsConfirmation&) = default;
};
struct Compose {
  ids::DraftId draft_id;
  friend bool operator==(const Compose&, const Compose&) = default;
};
struct Refused {
  // The initializer is just a starting value: a Refused built without a reason reports kMismatch,
  // so set the real reason wherever one is made.
  LinkWarning reason = LinkWarning::kMismatch;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace link_outcome

// Tagged by "type": "opened", "needsConfirmation", "compose", "refused".
using OpenLinkOutput = std::variant<link_outcome::Opened, link_outcome::NeedsConfirmation,
                                    link_outcome::Compose, link_outcome::Refused>;
namespace link_outcome {
// OpenLinkOutput is an alias of std::variant, so argument-dependent lookup searches std and the
// namespace of the alternatives, not the runtime namespace around the alias. Declared outside
// link_outcome, this would not be found that way. A default-constructed variant holds its first
// alternative, Opened, so keep that in mind before reordering the list or returning an unset
// result.
ORVEL_CONTRACT_TYPE(OpenLinkOutput);
}  // namespace link_outcome

using SettingValues = std::map<std::string, AnyValue>;

struct AccountSettings {
  ids::AccountId account_id;
  // Holds this account's overrides, not a full set of values. If global has a key at 1 and this
  // map has it at 2, the account's value is 2; if the key is missing here, the global 1 applies.
  // As a std::map it has each key at most once and iterates in key order, whatever the order of
  // insertion.
  SettingValues values;
  friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
};
ORVEL_CONTRACT_TYPE(AccountSettings);

struct ContactSettings {
  ids::ContactId contact_id;
  SettingValues values;
  friend bool operator==(const ContactSettings&, const ContactSettings&) = default;
};
ORVEL_CONTRACT_TYPE(ContactSettings);

// The effective global values, the overrides of accounts and contacts, the catalogue version.
struct SettingsSnapshot {
  SettingValues global;
  // A list, not a map by account, so finding one account means walking it, and two snapshots with
  // the same accounts in a different order compare unequal.
  std::vector<AccountSettings> accounts;
  std::vector<ContactSettings> contacts;
  std::uint32_t catalogue_version = 0;
  friend bool operator==(const SettingsSnapshot&, const SettingsSnapshot&) = default;
};
ORVEL_CONTRACT_TYPE(SettingsSnapshot);

// Pairs the result of the journaled action with a whole snapshot, so a caller can replace its copy
// of the settings instead of applying the changes itself.
struct SettingsPatchOutput {
  actions::ActionResult action;
  SettingsSnapshot snapshot;
  friend bool operator==(const SettingsPatchOutput&, const SettingsPatchOutput&) = default;
};
ORVEL_CONTRACT_TYPE(SettingsPatchOutput);

enum class StatusIssueKind : std::uint8_t {
  kOffline,
  kReauth,
  kSyncError,
  kRateLimited,
  kBudgetExceeded,
  kDiskLow,
  kCreditsExhausted,
  kDatabaseDamaged,  // the database file is damaged: read-only until a copy is restored
  kMessageSetAside,  // a message that ended the last run is kept from the step it ended
};
ORVEL_CONTRACT_TYPE(StatusIssueKind);

// Errors sort before warnings.
enum class StatusSeverity : std::uint8_t { kError, kWarning };
// kError is 0 and kWarning is 1, so an ascending sort by enumerator puts errors first. A new
// severity belongs at the position where it should sort.
ORVEL_CONTRACT_TYPE(StatusSeverity);

enum class StatusAction : std::uint8_t {
  kReconnect,
  kRetry,
  kOpenBudget,
  kOpenAccounts,
  kOpenStorage,
  kNone,
  kTopUp,
  kRestoreCopy,  // quit and start again with the newest copy put back
  kCleanResync,  // no copy: quit and start again with the mail synced into a new database
};
ORVEL_CONTRACT_TYPE(StatusAction);

// One problem of the title bar's status item.
struct StatusIssue {
  std::string key;
  StatusIssueKind kind = StatusIssueKind::kOffline;
  StatusSeverity severity = StatusSeverity::kError;
  // Optional because some kinds, such as kDiskLow and kDatabaseDamaged, concern the whole
  // application and not one account.
  std::optional<ids::AccountId> account_id;
  std::optional<error::ErrorCode> code;
  std::optional<std::int64_t> since;
  // The initializer matters: kNone is not the first enumerator, so a value-initialized
  // StatusAction would be kReconnect and would offer a step nobody chose.
  StatusAction action = StatusAction::kNone;
  friend bool operator==(const StatusIssue&, const StatusIssue&) = default;
};
ORVEL_CONTRACT_TYPE(StatusIssue);

struct AppStatusOutput {
  std::vector<StatusIssue> issues;
  friend bool operator==(const AppStatusOutput&, const AppStatusOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AppStatusOutput);

enum class BuildChannel : std::uint8_t { kDev, kRelease };
ORVEL_CONTRACT_TYPE(BuildChannel);

struct AppInfo {
  std::string version;
  // Starts as kDev, so a record whose channel was not filled in does not pass for a release build.
  BuildChannel channel = BuildChannel::kDev;
  std::string contract_hash;
  std::optional<std::string> build;
  bool mcp_socket_ready = false;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};
ORVEL_CONTRACT_TYPE(AppInfo);

// The same names and order as the kind of a progress event.
enum class BackgroundJobKind : std::uint8_t {
  kSync,
  kBackfill,
  kBodies,
  kSentScan,
  kReconcile,
  kAiQueue,
  kExport,
  kNotarize,
  kStyleBuild,
};
ORVEL_CONTRACT_TYPE(BackgroundJobKind);

enum class BackgroundJobState : std::uint8_t { kQueued, kRunning, kDone, kFailed, kCancelled };
ORVEL_CONTRACT_TYPE(BackgroundJobState);

struct BackgroundJob {
  std::string job_key;
  BackgroundJobKind kind = BackgroundJobKind::kSync;
  std::optional<ids::AccountId> account_id;
  // Starts as kRunning although kQueued is the enumerator with value 0, so a job that is still
  // waiting has to be set to kQueued explicitly.
  BackgroundJobState state = BackgroundJobState::kRunning;
  std::string phase;
  std::uint64_t done = 0;
  // Starts at 0, so a reader must check it before dividing: done 30 of total 120 gives 25 percent,
  // while a total of 0 gives no ratio. Both counts are unsigned, and total - done wraps round if
  // done is ever the larger.
  std::uint64_t total = 0;
  std::optional<error::ErrorCode> error;
  std::int64_t updated_at = 0;
  friend bool operator==(const BackgroundJob&, const BackgroundJob&) = default;
};
ORVEL_CONTRACT_TYPE(BackgroundJob);

struct AppJobsOutput {
  std::vector<BackgroundJob> jobs;
  friend bool operator==(const AppJobsOutput&, const AppJobsOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AppJobsOutput);

// The one file an export wrote and its size.
struct ExportFileOutput {
  std::string path;
  std::uint64_t bytes = 0;
  friend bool operator==(const ExportFileOutput&, const ExportFileOutput&) = default;
};
ORVEL_CONTRACT_TYPE(ExportFileOutput);

// What importing one section would change (preview) or changed (import).
struct ImportSectionCounts {
  ImportSection section = ImportSection::kSettings;
  // Stored beside the other counts, not computed from them. Five members of the same type follow
  // each other, so in positional initialization {section, 10, 4} means total 10 and added 4;
  // reordering them would still compile and silently swap the numbers.
  std::uint32_t total = 0;
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t unresolved = 0;
  friend bool operator==(const ImportSectionCounts&, const ImportSectionCounts&) = default;
};
ORVEL_CONTRACT_TYPE(ImportSectionCounts);

// "important" (an export file), "backup" (a passphrase copy of a database).
enum class ImportSource : std::uint8_t { kImportant, kBackup };
ORVEL_CONTRACT_TYPE(ImportSource);

struct KindCount {
  // Text and not an enum, so a kind for which this build has no enumerator can still be counted
  // and shown.
  std::string kind;
  std::uint32_t count = 0;
  friend bool operator==(const KindCount&, const KindCount&) = default;
};
ORVEL_CONTRACT_TYPE(KindCount);

struct ImportJournal {
  std::uint32_t actions = 0;
  // Both moments are optional because a journal with no actions has neither a first nor a last
  // one; a 0 would read as a real time.
  std::optional<std::int64_t> first_at;
  std::optional<std::int64_t> last_at;
  std::vector<KindCount> by_kind;
  friend bool operator==(const ImportJournal&, const ImportJournal&) = default;
};
ORVEL_CONTRACT_TYPE(ImportJournal);

struct ImportPreview {
  std::string path;
  ImportSource source = ImportSource::kImportant;
  bool needs_passphrase = false;
  std::uint32_t format_version = 0;
  std::optional<std::int64_t> exported_at;
  std::optional<std::string> app_version;
  std::vector<std::string> accounts;
  // Text and not ids::AccountId, since an account named by the imported file may have no row in
  // this database.
  std::vector<std::string> missing_accounts;
  std::vector<ImportSectionCounts> sections;
  // An absent journal differs from a present one with actions 0: the first says there is no
  // journal information, the second that it was counted and is empty.
  std::optional<ImportJournal> journal;
  friend bool operator==(const ImportPreview&, const ImportPreview&) = default;
};
ORVEL_CONTRACT_TYPE(ImportPreview);

struct ImportReport {
  std::vector<ImportSectionCounts> sections;
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};
ORVEL_CONTRACT_TYPE(ImportReport);

// The counts and the flag are independent, so a reply can report the pending work while started is
// still false. Test started, not the counts, to learn whether the removal began.
struct AccountRemoveOutput {
  std::uint32_t pending_intents = 0;
  std::uint32_t outbox_items = 0;
  bool started = false;
  friend bool operator==(const AccountRemoveOutput&, const AccountRemoveOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AccountRemoveOutput);

struct CleanResyncOutput {
  // As in AccountRemoveOutput, the counts below can be filled while this is false, so they do not
  // show by themselves that a resync is under way.
  bool started = false;
  std::uint64_t messages = 0;
  std::uint64_t threads = 0;
  std::uint64_t suggestions = 0;
  std::uint64_t thread_states = 0;
  std::uint64_t drafts = 0;
  std::uint32_t pending_sends = 0;
  std::uint32_t pending_changes = 0;
  std::optional<std::string> backup_path;
  friend bool operator==(const CleanResyncOutput&, const CleanResyncOutput&) = default;
};
ORVEL_CONTRACT_TYPE(CleanResyncOutput);

struct AttachmentSaveOutput {
  std::optional<std::string> path;
  // Read this flag to learn the result instead of inferring it from path, because the type allows
  // any combination of the two.
  bool saved = false;
  friend bool operator==(const AttachmentSaveOutput&, const AttachmentSaveOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentSaveOutput);

struct AttachmentSaveAllOutput {
  std::optional<std::string> dir;
  // A number of files here, whereas AttachmentSaveOutput::saved is a bool. With saved 3 and failed
  // 1 the call was a partial success, so a nonzero value alone does not mean that everything was
  // written.
  std::uint32_t saved = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const AttachmentSaveAllOutput&, const AttachmentSaveAllOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentSaveAllOutput);

// The meeting reminder on screen; key "preview" and preview true for a preview.
struct MeetingReminder {
  std::string key;
  // Absent values let a preview be described by the same record without inventing an event or an
  // account.
  std::optional<ids::EventId> event_id;
  std::optional<ids::AccountId> account_id;
  std::string title;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  std::optional<std::string> location;
  std::optional<sync::VideoKind> video;
  std::vector<std::string> guests;  // the first three
  // Counts all guests, not the entries of guests: with 5 guests the list holds 3 names and this is
  // 5, which leaves 2 to show as "more". Taking the size of the list instead would hide them.
  std::uint32_t guest_count = 0;
  bool preview = false;
  friend bool operator==(const MeetingReminder&, const MeetingReminder&) = default;
};
ORVEL_CONTRACT_TYPE(MeetingReminder);

struct MeetingCurrent {
  std::optional<MeetingReminder> reminder;
  // The sender's clock, sent along so that the time left can be worked out against starts_at from
  // one source. The values are signed: starts_at 1000 and now 1300 give -300, a meeting that has
  // already begun.
  std::int64_t now = 0;
  friend bool operator==(const MeetingCurrent&, const MeetingCurrent&) = default;
};
ORVEL_CONTRACT_TYPE(MeetingCurrent);

enum class UpdatePhase : std::uint8_t {
  kDisabled,
  kIdle,
  kChecking,
  kUpToDate,
  kAvailable,
  kDownloading,
  kReady,
  kError,
};
ORVEL_CONTRACT_TYPE(UpdatePhase);

struct UpdateStatus {
  std::string current_version;
  BuildChannel channel = BuildChannel::kDev;
  // Agrees with the initial phase kDisabled below; change the two initializers together, or a
  // fresh record contradicts itself.
  bool enabled = false;
  UpdatePhase phase = UpdatePhase::kDisabled;
  std::optional<std::int64_t> last_check_at;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  // Optional because the size of a download may not be known, so progress can be shown as a
  // fraction when this is present and not 0, and otherwise as the downloaded count alone.
  std::optional<std::uint64_t> total;
  // Separate from phase, and the type does not tie the two together: code that sets kError fills
  // this as well, and code that leaves kError should reset it so that an old code does not linger.
  std::optional<error::ErrorCode> error;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
ORVEL_CONTRACT_TYPE(UpdateStatus);

}  // namespace orvel::contract::types::runtime
