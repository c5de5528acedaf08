// The recovery dialogs, on the main thread; the restore itself on a thread of its own. GTK 4.8
// has no alert dialog: a message dialog.
#include "recovery_offer.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main_thread.h"
#include "orvel/base/log.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/recovery.h"

namespace orvel::desktop::recovery {
namespace {

namespace rr = runtime::recovery;
constexpr std::string_view kRecoveryLog = "orvel_desktop::recovery";

// Rebuilds the argument list from /proc/self/cmdline, where a NUL ends each argument, so "a\0-b\0"
// gives "a" and "-b" and an empty argument survives. A successful execv does not return, so what
// follows it runs only on failure.
void relaunch_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::string current;
  for (const char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until execv; the closing
  // null marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  log::error(kRecoveryLog, "relaunch failed");
  // Called off the main thread: the exit runs where the loop runs, not beside it.
  post_main([] { std::exit(0); });
}

// Wall-clock milliseconds since the Unix epoch; a clock set before 1970 gives 0.
std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Everything the answer to the dialog needs. The signal connection owns one and deletes it with
// its closure; the restore thread works on a copy of its own.
struct Pending {
  runtime::Paths paths;
  std::optional<std::filesystem::path> candidate;
  std::string start_error;  // why the start failed, as the failed restore's log line says it
  bool russian = false;
  Actions actions;
  GtkApplication* app = nullptr;
};

GtkWidget* message_dialog(GtkApplication* app, GtkMessageType kind, const std::string& title,
                          const std::string& message) {
  // Title and message go in as arguments of "%s", so a percent sign in a translated text is not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // A window attached to the application keeps the application running for as long as the window
  // exists.
  if (app) gtk_window_set_application(GTK_WINDOW(dialog), app);
  return dialog;
}

void restore_failed(Pending& pending) {
  const auto text = rr::restore_failed_text(pending.russian);
  GtkWidget* dialog = message_dialog(pending.app, GTK_MESSAGE_ERROR, text.title, text.message);
  gtk_dialog_add_button(GTK_DIALOG(dialog), pending.russian ? "Выйти" : "Quit", GTK_RESPONSE_CLOSE);
  // The dialog outlives this call, so the handler gets its own heap copy, which the destroy
  // callback deletes.
  auto* held = new Actions(pending.actions);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto* actions = static_cast<Actions*>(data);
        gtk_window_destroy(GTK_WINDOW(d));
        // The actions are still alive after the window is destroyed: the running closure is kept
        // referenced until the handler returns, and only its end frees them.
        actions->exit ? actions->exit(0) : std::exit(0);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<Actions*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Without a candidate no response restores. Closing the window sends a response that is not in
  // this list, so it counts as quitting.
  const bool restore =
      pending->candidate && (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_YES ||
                             response == GTK_RESPONSE_OK);
  // Hidden and not destroyed: the dialog stays a window of the application, which therefore does
  // not end for lack of windows while the restore runs.
  gtk_widget_set_visible(GTK_WIDGET(dialog), FALSE);
  if (!restore) {
    pending->actions.exit ? pending->actions.exit(0) : std::exit(0);
    return;
  }
  // Verifying and copying a whole database can take long: the main loop goes on turning
  // meanwhile, or the desktop takes the program for hung and offers to kill it mid-restore.
  auto work = std::make_shared<Pending>(*pending);
  // The detached thread shares ownership of the copy, so it does not depend on the dialog or on
  // pending.
  std::thread([work] {
    auto restored = rr::restore(work->paths, *work->candidate, now_ms());
    if (restored) {
      // A relaunch action given by the caller runs on this worker thread, not on the main one.
      // With the default, the process is replaced here and the return is reached only if execv
      // failed.
      work->actions.relaunch ? work->actions.relaunch() : relaunch_self();
      return;
    }
    log::error(kRecoveryLog, "restore from the pre-migration copy failed",
               {{"error", work->start_error}});
    // GTK may be used only from the main thread, so the failure dialog is posted there; the lambda
    // keeps the copy alive until then.
    post_main([work] { restore_failed(*work); });
  }).detach();
}

}  // namespace

bool offer(GtkApplication* app, const runtime::StartError& error, bool russian,
           const Actions& actions) {
  auto builder = runtime::RuntimeBuilder::from_env();
  if (!builder) return false;
  // Start errors that are not about the database's version give no info, and the caller is left to
  // deal with them.
  auto info = rr::newer_database(error, builder->paths);
  if (!info) return false;
  log::warn(kRecoveryLog, "database is newer than the app",
            {{"db", info->db_version},
             {"app", info->app_version},
             {"restorable", info->candidate.has_value()}});
  const auto text = rr::dialog_text(*info, russian);
  GtkWidget* dialog = message_dialog(app, GTK_MESSAGE_WARNING, text.title, text.message);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text.quit_label.c_str(), GTK_RESPONSE_CLOSE);
  // The restore button exists only when the runtime supplies a label for it; it is then also the
  // default, so Enter chooses it.
  if (text.restore_label) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text.restore_label->c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  }
  // The candidate's path is copied because info ends with this function, while the answer comes
  // later from the main loop.
  auto* pending = new Pending{
      builder->paths,  info->candidate ? std::optional(info->candidate->path) : std::nullopt,
      error.display(), russian,
      actions,         app};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(answered), pending,
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return true;
}

}  // namespace orvel::desktop::recovery
