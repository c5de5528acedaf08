// A program the recovery tests run as a child, in a home of its own, so that the restore's
// real answers run: the relaunch replaces this process with a new run of it, and a quit
// ends it.
//
//   recovery-child seed good|bad   a database written by a newer build: the marker "kept"
//                                   is in its pre-migration copy ("bad": a copy that does
//                                   not open), "newer" only in the database itself
//   recovery-child open            start the runtime; when it is refused, show the offer
//                                   and press its first button (restore, else quit)
//
// A run whose runtime starts prints "opened markers=<the markers, sorted>" and exits 0.
#include <gtk/gtk.h>

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "orvel/runtime/builder.h"
#include "orvel/store/backup.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "recovery_offer.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;

std::expected<void, store::StoreError> put_marker(const runtime::Runtime& rt,
                                                  std::string_view marker) {
  return rt.db().raw([&](store::Writer& writer) {
    return store::writer_connection(writer).exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('recovery-child', '" +
        std::string(marker) + "', 'true', 0)");
  });
}

int seed(runtime::RuntimeBuilder builder, bool good_copy) {
  const runtime::Paths paths = builder.paths;
  auto keys = builder.key_store();
  asio::thread_pool pool(2);
  auto started = std::move(builder).build(pool.get_executor());
  if (!started || !keys) {
    std::fprintf(stderr, "seed: runtime not started\n");
    return 1;
  }
  auto generation = (*keys)->active();
  auto key = generation ? (*keys)->load(*generation) : std::nullopt;
  const fs::path copy = paths.backups_dir / "pre-migration-v12-v13-1000.db";
  fs::create_directories(paths.backups_dir);
  bool ok = key && *key && put_marker(*started, "kept").has_value();
  if (ok && good_copy) {
    ok = started->db()
             .raw([&](store::Writer& writer) {
               return store::backup::backup_connection(store::writer_connection(writer), copy,
                                                       **key);
             })
             .has_value();
  } else if (ok) {
    ok = static_cast<bool>(std::ofstream(copy) << "not a database");
  }
  ok = ok && put_marker(*started, "newer").has_value() &&
       started->db()
           .raw([](store::Writer& writer) {
             return store::writer_connection(writer).exec("PRAGMA user_version = 9999");
           })
           .has_value();
  (void)started->shutdown();
  pool.stop();
  pool.join();
  std::fprintf(stderr, ok ? "seeded\n" : "seed failed\n");
  return ok ? 0 : 1;
}

// Answers whichever recovery dialog is up with its first choice until the process is
// replaced or ends; gives up after a while so that a missing dialog fails the test.
int answer_dialogs() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
      g_object_unref(window);
      if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
      const bool restorable =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT) != nullptr;
      std::fprintf(stderr, "answering %s\n", restorable ? "restore" : "quit");
      gtk_dialog_response(GTK_DIALOG(window),
                          restorable ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CLOSE);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "no recovery dialog answered the start\n");
  return 3;
}

int open(runtime::RuntimeBuilder builder) {
  asio::thread_pool pool(2);
  auto started = std::move(builder).build(pool.get_executor());
  if (started) {
    auto markers = started->db().read([](const store::Connection& c) {
      return c.query_text(
          "SELECT group_concat(key, ',') FROM (SELECT key FROM setting WHERE scope = "
          "'recovery-child' ORDER BY key)");
    });
    std::printf("opened markers=%s\n", markers && *markers ? (*markers)->c_str() : "");
    std::fflush(stdout);
    (void)started->shutdown();
    pool.stop();
    pool.join();
    return 0;
  }
  std::fprintf(stderr, "start refused: %s\n", started.error().display().c_str());
  pool.stop();
  pool.join();
  if (!gtk_init_check()) return 4;
  if (!desktop::recovery::offer(nullptr, started.error(), false, {})) return 5;
  return answer_dialogs();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  auto builder = runtime::RuntimeBuilder::from_env();
  if (!builder) return 1;
  if (mode == "seed" && argc > 2)
    return seed(std::move(*builder), std::string_view(argv[2]) == "good");
  if (mode == "open") return open(std::move(*builder));
  return 2;
}
