// The adders of the runtime operations whose bodies are built, one per operation; the table
// of ops.cpp names them.
#pragma once

#include "orvel/kernel/op_spec.h"
#include "orvel/kernel/registry.h"

namespace orvel::runtime::ops::bodies {

using Adder = void(kernel::Registry&, kernel::OpSpec);

// Settings and the own Google client.
Adder settings_get, settings_patch, google_client_status, google_set_client, google_delete_client;
// The application.
Adder app_info, app_default_mail_status, app_set_default_mail, app_jobs, app_status,
    app_export_diagnostics;
// Account removal.
Adder account_remove;
// The shell's fallbacks.
Adder thread_print, shell_copy_text, shell_pick_folder, window_open_compose, window_dock_compose,
    window_focus_main, window_close_compose, menu_set_accelerators, menu_set_enabled,
    shell_export_image, shell_system_formats;
// Attachments, message images, links and copies.
Adder attachment_open, attachment_quick_look, attachment_quick_look_draft, attachment_save,
    attachment_save_all, attachment_reveal, attachment_preview, message_open_image, shell_open_link,
    shell_open_url, message_copy_as;
// Backup, export and import, and the clean resync.
Adder data_backup, data_export_important, data_import_preview, data_import, data_clean_resync;
// Meeting reminders and updates.
Adder meeting_current, meeting_dismiss, meeting_join, meeting_open, meeting_preview,
    app_update_status, app_update_check, app_update_install, app_restart;

}  // namespace orvel::runtime::ops::bodies
