// The one table of the runtime's operations and their registration.
#include "orvel/runtime/ops.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "ops_bodies.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/google_client.h"

namespace orvel::runtime::ops {
namespace {

using kernel::Topic;
using kernel::frame::Call;
namespace rt = contract::types::runtime;
using contract::wire::Empty;

// Short names for the topics, so that the table rows below stay readable; each is only an alias of
// the enumerator with the same name. A topic may stand in either list of a row: kSetting is in the
// first list of settings.get, which reads settings, and in the second list of settings.patch,
// which changes them.
constexpr Topic kAccount = Topic::kAccount;
constexpr Topic kContact = Topic::kContact;
constexpr Topic kDraft = Topic::kDraft;
constexpr Topic kFlow = Topic::kFlow;
constexpr Topic kKnowledge = Topic::kKnowledge;
constexpr Topic kLlm = Topic::kLlm;
constexpr Topic kMessage = Topic::kMessage;
constexpr Topic kOutbox = Topic::kOutbox;
constexpr Topic kSetting = Topic::kSetting;
constexpr Topic kSuggestion = Topic::kSuggestion;
// Stands on both sides of the table: in the first list of app.jobs, app.status and
// app.exportDiagnostics, and in the second list of data.cleanResync, which starts a full resync.
constexpr Topic kSync = Topic::kSync;
constexpr Topic kThread = Topic::kThread;
constexpr Topic kView = Topic::kView;

// The three groups differ only in how register_operations treats a name that is already in the
// registry. A shell row is skipped then, and it can also be registered on its own through
// shell_ops::register_operations. The group follows this tag and not the prefix of the name:
// thread.print is a shell row, while message.openImage is not.
constexpr Group kShell = Group::kShell;
// Rows that give way to an earlier registration of the same name: the three google.* operations
// and message.copyAs. The test looks only at what the registry holds at that moment, so any other
// registration of these names has to run before this table's.
constexpr Group kIfAbsent = Group::kIfAbsent;
// Rows added without a look at the registry. Their names must still be free, since a second
// registration of a name stops the process.
constexpr Group kRuntime = Group::kRuntime;

namespace b = bodies;

// Each row holds the name, a topic list with its length, a second topic list with its length, the
// description, the group, a flag and the body. The lengths are written by hand, so adding or
// removing a topic means changing the number behind that list too: data.cleanResync has 3 after
// {kThread, kMessage, kOutbox} and 5 after its second list. The number of rows needs no such care,
// because to_array counts them. The table is constexpr, so a row can only use constants, which
// includes the google_client descriptions, and it is ready before any code runs.
constexpr auto kRows = std::to_array<OpRow>({
    // Settings, the application, accounts and the own Google client.
    {{"settings.get",
      {kSetting},
      1,
      {},
      0,
      "Effective settings: global values with the account and contact overrides."},
     kRuntime,
     true,
     &b::settings_get},
    {{"settings.patch",
      {},
      0,
      {kSetting},
      1,
      "Patches settings, checked against the settings catalogue and journaled as the "
      "settings-patch action."},
     kRuntime,
     true,
     &b::settings_patch},
    {{"app.info", {}, 0, {}, 0, "Version, channel and contract hash."},
     kRuntime,
     true,
     &b::app_info},
    {{"app.defaultMailStatus",
      {},
      0,
      {},
      0,
      "Whether this application is the default mail client."},
     kRuntime,
     true,
     &b::app_default_mail_status},
    {{"app.setDefaultMail",
      {},
      0,
      {},
      0,
      "Makes this application the default mail client (the handler of mailto links)."},
     kRuntime,
     true,
     &b::app_set_default_mail},
    {{"app.jobs",
      {kSync, kLlm, kFlow},
      3,
      {},
      0,
      "Background jobs (sync phases, AI queue, style build, export, notarisation): the query "
      "paired with the progress event, so that a missed event never leaves a stale progress "
      "bar."},
     kRuntime,
     true,
     &b::app_jobs},
    {{"app.status",
      {kSync, kAccount, kLlm},
      3,
      {},
      0,
      "Errors and important warnings for the title bar's status item (sync, accounts, AI "
      "budget, disk), most severe first."},
     kRuntime,
     true,
     &b::app_status},
    {{"app.exportDiagnostics",
      {kSync},
      1,
      {},
      0,
      "A zip of the diagnostics log, application, version and system information and "
      "anonymised status counters, written into a folder; no database, no mail, no "
      "addresses."},
     kRuntime,
     true,
     &b::app_export_diagnostics},
    {{"account.remove",
      {},
      0,
      {kAccount, kThread, kMessage, kOutbox, kDraft},
      5,
      "Stops the account's synchronisation, then runs the erase coordinator; main window "
      "only."},
     kRuntime,
     true,
     &b::account_remove},
    // The own-client operations only where nothing registered them before: a second
    // registration of a name stops the process.
    {{"google.clientStatus", {kAccount}, 1, {}, 0, google_client::kClientStatusDescription},
     kIfAbsent,
     true,
     &b::google_client_status},
    {{"google.setClient", {}, 0, {kAccount}, 1, google_client::kSetClientDescription},
     kIfAbsent,
     true,
     &b::google_set_client},
    {{"google.deleteClient", {}, 0, {kAccount}, 1, google_client::kDeleteClientDescription},
     kIfAbsent,
     true,
     &b::google_delete_client},
    // Attachments and message images.
    {{"attachment.save",
      {kMessage},
      1,
      {},
      0,
      "Saves an attachment to Downloads (collision-safe name, quarantine flag) or to a place "
      "chosen in the save dialog."},
     kRuntime,
     true,
     &b::attachment_save},
    {{"attachment.saveAll",
      {kMessage},
      1,
      {},
      0,
      "Saves several attachments (at most 100 per call) to Downloads or to one chosen "
      "folder."},
     kRuntime,
     true,
     &b::attachment_save_all},
    {{"attachment.open",
      {kMessage},
      1,
      {},
      0,
      "Opens an openable attachment from a temporary copy with the quarantine flag; "
      "save-only types are refused."},
     kRuntime,
     true,
     &b::attachment_open},
    {{"attachment.quickLook",
      {kMessage},
      1,
      {},
      0,
      "Shows a private temporary copy in the system preview panel under the rules of "
      "attachment.open; a second call while it shows closes it."},
     kRuntime,
     true,
     &b::attachment_quick_look},
    {{"attachment.quickLookDraft",
      {kDraft, kMessage},
      2,
      {},
      0,
      "The same for a file attached to a draft: the draft's own copy, or the attachment of "
      "the message a forwarded file comes from."},
     kRuntime,
     true,
     &b::attachment_quick_look_draft},
    {{"attachment.reveal", {kMessage}, 1, {}, 0, "Shows a saved attachment in the file manager."},
     kRuntime,
     true,
     &b::attachment_reveal},
    {{"attachment.preview",
      {kMessage},
      1,
      {},
      0,
      "In-app preview of calendar (.ics) and message (.eml) attachments."},
     kRuntime,
     true,
     &b::attachment_preview},
    {{"message.openImage",
      {kMessage},
      1,
      {},
      0,
      "Opens an image of a message body in the default application from a temporary copy "
      "with the quarantine flag; remote images only when the message's image policy lets it "
      "load them."},
     kRuntime,
     true,
     &b::message_open_image},
    // The shell, windows and menus.
    {{"shell.openLink",
      {kMessage},
      1,
      {},
      0,
      " Open a link from a message (http/https; mailto \u2192 compose; risky hosts need "
      "confirmation)."},
     kShell,
     true,
     &b::shell_open_link},
    {{"shell.openUrl",
      {},
      0,
      {},
      0,
      "Opens an http(s) address made by the application in the system browser."},
     kShell,
     true,
     &b::shell_open_url},
    {{"shell.copyText", {}, 0, {}, 0, "Copies text on an explicit user action."},
     kShell,
     true,
     &b::shell_copy_text},
    {{"shell.pickFolder", {}, 0, {}, 0, "The folder dialog."}, kShell, true, &b::shell_pick_folder},
    {{"thread.print", {kThread}, 1, {}, 0, "Prints a thread through a hidden print window."},
     kShell,
     true,
     &b::thread_print},
    {{"window.openCompose", {}, 0, {}, 0, "Opens a draft in its own compose window."},
     kShell,
     true,
     &b::window_open_compose},
    {{"window.dockCompose", {}, 0, {}, 0, "Docks a compose window back into the main window."},
     kShell,
     true,
     &b::window_dock_compose},
    {{"window.focusMain", {}, 0, {}, 0, "Brings the main window forward, optionally at a route."},
     kShell,
     true,
     &b::window_focus_main},
    {{"window.closeCompose",
      {},
      0,
      {},
      0,
      "Closes the draft's own compose window; does nothing when no window shows the draft."},
     kShell,
     true,
     &b::window_close_compose},
    {{"menu.setAccelerators",
      {},
      0,
      {},
      0,
      "Applies the native menu's accelerators again after a keymap change (command id to "
      "accelerator, null for none)."},
     kShell,
     true,
     &b::menu_set_accelerators},
    {{"menu.setEnabled",
      {},
      0,
      {},
      0,
      "Enables and disables native menu items by the focused window's command availability."},
     kShell,
     true,
     &b::menu_set_enabled},
    {{"shell.exportImage",
      {},
      0,
      {},
      0,
      "Copies, saves or shares a PNG image that the front end drew; served by the desktop "
      "shell and refused by other shells."},
     kShell,
     true,
     &b::shell_export_image},
    {{"shell.systemFormats",
      {},
      0,
      {},
      0,
      "The system clock (24- or 12-hour) and region behind the automatic time and date "
      "formats; answered by the desktop shell; other shells answer without values."},
     kShell,
     true,
     &b::shell_system_formats},
    // Meeting reminders.
    {{"meeting.current",
      {kAccount},
      1,
      {},
      0,
      "The meeting reminder to show, or none, with the core's clock; the join link is never "
      "handed out."},
     kRuntime,
     true,
     &b::meeting_current},
    {{"meeting.dismiss",
      {},
      0,
      {},
      0,
      "Hides the reminder of this occurrence; it does not come back for that start time."},
     kRuntime,
     true,
     &b::meeting_dismiss},
    {{"meeting.join",
      {kAccount},
      1,
      {},
      0,
      "Opens the event's join link with the system opener, the link read again from the "
      "store and never taken from the caller; then dismisses the reminder."},
     kRuntime,
     true,
     &b::meeting_join},
    {{"meeting.open",
      {kAccount},
      1,
      {},
      0,
      "Brings the main window forward at the event in the calendar, then dismisses the "
      "reminder."},
     kRuntime,
     true,
     &b::meeting_open},
    {{"meeting.preview",
      {kAccount},
      1,
      {},
      0,
      "Shows the reminder now for the next meeting of the coming week, counting down from "
      "60 s, or a sample without a link when there is none."},
     kRuntime,
     true,
     &b::meeting_preview},
    {{"message.copyAs",
      {kMessage},
      1,
      {},
      0,
      " R9-01: copy a message body as plain text or Markdown (as the reader shows it) to the "
      "clipboard; the text never comes back to the UI. `NOT_FOUND` when the body is not "
      "cached."},
     kIfAbsent,
     true,
     &b::message_copy_as},
    // Data.
    {{"data.cleanResync",
      {kThread, kMessage, kOutbox},
      3,
      {kThread, kMessage, kSuggestion, kAccount, kSync},
      5,
      "Clean and resync: counts first; when confirmed writes a same-key backup, deletes the "
      "downloaded mail and starts a full resync; never writes to the provider."},
     kRuntime,
     true,
     &b::data_clean_resync},
    {{"data.exportImportant",
      {kSetting, kThread, kContact, kView, kKnowledge},
      5,
      {},
      0,
      "Exports the local state that synchronisation cannot restore as versioned JSON into a "
      "folder."},
     kRuntime,
     true,
     &b::data_export_important},
    {{"data.backup",
      {kSetting, kThread, kMessage, kContact},
      4,
      {},
      0,
      "Passphrase-encrypted copy of the whole database; secrets are never in it."},
     kRuntime,
     true,
     &b::data_backup},
    {{"data.importPreview",
      {kSetting, kThread, kContact, kView, kKnowledge},
      5,
      {},
      0,
      "Reads an export or backup (file dialog when no path is given) and counts what "
      "importing it would change."},
     kRuntime,
     true,
     &b::data_import_preview},
    {{"data.import",
      {},
      0,
      {kSetting, kThread, kContact, kView, kKnowledge},
      5,
      "Merges the chosen sections of an export or backup into this profile."},
     kRuntime,
     true,
     &b::data_import},
    // Updates.
    {{"app.updateStatus",
      {},
      0,
      {},
      0,
      " Updater state: version, channel, last check, phase, download progress."},
     kRuntime,
     true,
     &b::app_update_status},
    {{"app.updateCheck",
      {},
      0,
      {},
      0,
      " Check the update endpoint now (signature-verified manifest; dev builds: disabled)."},
     kRuntime,
     true,
     &b::app_update_check},
    {{"app.updateInstall",
      {},
      0,
      {},
      0,
      " Download the available update, verify its signature and install it (applies on "
      "restart)."},
     kRuntime,
     true,
     &b::app_update_install},
    {{"app.restart",
      {},
      0,
      {},
      0,
      " \"Restart to update\": relaunch the app after an installed update."},
     kRuntime,
     true,
     &b::app_restart},
});

// Builds the spec from the row and hands it to the row's own add together with the registry. There
// is no test for a taken name here, so the caller decides: register_operations calls this directly
// for runtime rows and only after a contains test for if-absent rows.
void add_row(kernel::Registry& registry, const OpRow& row) { row.add(registry, spec_of(row)); }

}  // namespace

// A view and not a copy. It stays valid for the whole run because kRows has static storage, and it
// shows the rows in registration order with all groups mixed, so a caller that wants one group
// filters by it, as shell_ops::register_operations does.
std::span<const OpRow> table() { return kRows; }

// Looks a row up by its exact, case-sensitive name with a linear scan of the table. It answers
// from the table alone: a row is found even if it was never registered, or if an if-absent row
// gave way to another registration.
const OpRow* find_row(std::string_view name) {
  for (const auto& row : kRows) {
    // The loop variable is a reference, so this is the address of the table's own element and
    // outlives the call. With a by-value loop variable the pointer would dangle.
    if (row.name == name) return &row;
  }
  // An unknown or empty name ends here, so callers must test for null before they use the row.
  return nullptr;
}

// Walks the table once from top to bottom and registers each row by the rule of its group. It is
// meant to run once per registry: on a second run the first row, settings.get, would already be
// taken and the process would stop. A registry that already holds the shell rows is fine, because
// those are skipped.
void register_operations(kernel::Registry& registry) {
  // Set at the first shell row, shell.openLink, whose turn registers all shell rows in one go.
  bool shell_done = false;
  for (const auto& row : kRows) {
    // There is no default case, so a new group needs its own case here; without one its rows would
    // pass through the loop unregistered.
    switch (row.group) {
      case Group::kRuntime:
        add_row(registry, row);
        break;
      case Group::kShell:
        // The call makes its own pass over the whole table, so the other shell rows have nothing
        // left to do when the outer loop reaches them. For example, shell.systemFormats is
        // registered during the turn of shell.openLink, and therefore before meeting.current.
        // Repeating the call would add nothing, as the names are then taken; the flag saves a
        // further scan for each remaining shell row.
        if (!shell_done) shell_ops::register_operations(registry);
        shell_done = true;
        break;
      case Group::kIfAbsent:
        // The test has to come directly before the add: without it, a google.setClient registered
        // earlier elsewhere would make this a second registration and stop the process. When the
        // name is taken, the earlier registration stays and this row is dropped without a message.
        if (!registry.contains(row.name)) add_row(registry, row);
        break;
    }
  }
}

}  // namespace orvel::runtime::ops

namespace orvel::runtime::shell_ops {

// Registers the shell rows alone, for use by itself or from ops::register_operations. It can run
// before that function or several times on the same registry, since names already present are left
// as they are. The reverse order works too.
void register_operations(kernel::Registry& registry) {
  for (const auto& row : ops::table()) {
    // Skips rows of other groups and shell names that are already registered. The group is tested
    // first, so the registry is asked only about shell rows.
    if (row.group != ops::Group::kShell || registry.contains(row.name)) continue;
    row.add(registry, ops::spec_of(row));
  }
}

}  // namespace orvel::runtime::shell_ops
