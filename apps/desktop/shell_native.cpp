// The shell's native services: the window hooks of the shell host, the chrome language,
// the menu's items, the tray's hooks, plain paste and the global compose shortcut.
#include "shell_impl.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "language.h"
#include "main_thread.h"
#include "menu_table.h"
#include "orvel/base/log.h"
#include "routes.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kLanguage = "orvel_desktop::language";
constexpr std::string_view kShortcut = "orvel_desktop::shortcut";

}  // namespace

deep_link::WindowHooks Shell::Impl::link_hooks() {
  deep_link::WindowHooks hooks;
  hooks.focus_main = [this](std::optional<std::string> route) { return focus_main(route); };
  hooks.open_compose = [this](std::string draft) { return open_compose(draft); };
  hooks.post = [this](std::function<void()> work) { post(std::move(work)); };
  return hooks;
}

bool Shell::Impl::current_russian() {
  std::lock_guard lock(state.language_mutex);
  return state.russian.value_or(false);
}

WindowHooks Shell::Impl::window_hooks() {
  WindowHooks hooks;
  hooks.focus_main = [this](std::optional<std::string> route) { return focus_main(route); };
  hooks.open_compose = [this](std::string draft) { return open_compose(draft); };
  // The draft's map entry stays until its window is destroyed, as for close_compose below.
  hooks.dock_compose = [this](std::string draft, kernel::ComposeMode mode) {
    Window* main = main_window();
    if (!main) return false;
    run_in_page(*main, routes::dock_script(draft, static_cast<ComposeMode>(mode)));
    if (auto label = state.compose_label(draft)) {
      if (Window* compose = find(*label)) gtk_window_close(compose->window);
    }
    focus(*main);
    return true;
  };
  hooks.print = [this] { return print_main(); };
  hooks.has_main = [this] { return find("main") != nullptr; };
  // The mapped window, else the draft's own; with neither there is nothing to close. The map
  // entry stays until the window is destroyed: a closing window that no entry named could be
  // taken for another draft and destroyed under it.
  hooks.close_compose = [this](std::string draft) {
    const std::string label = state.compose_label(draft).value_or("compose-" + draft);
    if (Window* compose = find(label)) gtk_window_close(compose->window);
    return true;
  };
  hooks.set_enabled = [this](const std::map<std::string, bool>& enabled) {
    return native_menu.set_enabled(enabled);
  };
  hooks.set_accelerators = [this](const std::map<std::string, std::optional<std::string>>& set) {
    return native_menu.set_accelerators(set);
  };
  hooks.paste_plain = [this] {
    Window* focused = focused_window();
    if (focused) paste_plain(*focused);
    return focused != nullptr;
  };
  return hooks;
}

// Applies a language decision (main thread); an unchanged one does nothing.
void Shell::Impl::apply_language(bool russian) {
  {
    std::lock_guard lock(state.language_mutex);
    if (!state.russian || *state.russian == russian) return;
    state.russian = russian;
  }
  // The count logged is the menu's; the windows' titles follow without being counted.
  const auto titles = static_cast<std::int64_t>(native_menu.retitle(russian));
  for (auto& [label, window] : windows) gtk_window_set_title(window->window, window_title(russian));
  if (const runtime::Runtime* rt = state.runtime()) {
    rt->set_notification_language(russian ? 1 : 0);
  }
  tray::retitle(russian);
  log::info(kLanguage, "native chrome language changed", {{"ru", russian}, {"titles", titles}});
}

// Reads "ui.language" through the dispatcher and applies the decision on the main thread.
void Shell::Impl::language_task() {
  const runtime::Runtime* rt = state.runtime();
  if (!rt) {
    const bool ru = language::decide(std::nullopt);
    post([this, ru] { apply_language(ru); });
    return;
  }
  asio::co_spawn(
      executor(),
      [this, rt]() -> asio::awaitable<void> {
        auto calling = rt->dispatcher().call("settings.get", kernel::Caller::system(),
                                             nlohmann::json::object());
        auto answer = co_await std::move(calling);
        std::optional<std::string> setting;
        if (answer && answer->is_object()) {
          const auto global = answer->find("global");
          if (global != answer->end() && global->is_object()) {
            const auto value = global->find("ui.language");
            if (value != global->end() && value->is_string()) setting = value->get<std::string>();
          }
        }
        const bool ru = language::decide(setting);
        post([this, ru] { apply_language(ru); });
      },
      asio::detached);
}

// The first application window holding the keyboard focus; never the meeting island. A
// window being hidden may still report the focus until the focus-out arrives: it does not
// count.
Window* Shell::Impl::focused_window() {
  for (auto& [label, window] : windows) {
    if (label != "meeting" && gtk_widget_get_visible(GTK_WIDGET(window->window)) &&
        gtk_window_is_active(window->window)) {
      return window.get();
    }
  }
  return nullptr;
}

// The window a menu action goes to: the focused one, else the main window, else none.
Window* Shell::Impl::focused() {
  if (Window* window = focused_window()) return window;
  return find("main");
}

// A click on a menu item (main thread).
void Shell::Impl::on_menu_event(const std::string& id) {
  if (id == menu::kQuitCommand) {
    quit();
    return;
  }
  if (id.starts_with(menu::kStandardPrefix)) {
    standard_item(id);
    return;
  }
  if (!menu::find_row(id)) return;
  emit_action(id);
  if (id == "compose.pastePlain" || id == "compose.pasteMarkdown") {
    if (Window* target = focused()) paste_later(target->label);
  }
}

// The standard items work on the focused window's page and windows.
void Shell::Impl::standard_item(std::string_view id) {
  Window* focused = focused_window();
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"std.undo", WEBKIT_EDITING_COMMAND_UNDO},
      {"std.redo", WEBKIT_EDITING_COMMAND_REDO},
      {"std.cut", WEBKIT_EDITING_COMMAND_CUT},
      {"std.copy", WEBKIT_EDITING_COMMAND_COPY},
      {"std.paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"std.selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto& [name, command] : kEditing) {
    if (id == name) {
      if (focused) webkit_web_view_execute_editing_command(focused->view, command);
      return;
    }
  }
  if (id == "std.about") {
    gtk_show_about_dialog(focused ? focused->window : nullptr, "program-name", "orvel", nullptr);
  } else if (id == "std.front") {
    for (auto& [label, window] : windows) {
      if (label != "meeting" && gtk_widget_get_visible(GTK_WIDGET(window->window))) {
        gtk_window_present(window->window);
      }
    }
  } else if (!focused) {
    return;
  } else if (id == "std.close") {
    gtk_window_close(focused->window);
  } else if (id == "std.minimize") {
    gtk_window_minimize(focused->window);
  } else if (id == "std.zoom") {
    if (gtk_window_is_maximized(focused->window)) {
      gtk_window_unmaximize(focused->window);
    } else {
      gtk_window_maximize(focused->window);
    }
  } else if (id == "std.fullscreen") {
    gtk_window_fullscreen(focused->window);
  }
}

// Pastes the clipboard into the page as plain text (WebKit's own editing command).
void Shell::Impl::paste_plain(Window& window) {
  webkit_web_view_execute_editing_command(window.view, WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
}

// The page handles the menu's key first; the paste follows once it has.
void Shell::Impl::paste_later(const std::string& label) {
  constexpr guint kPasteDelayMs = 60;
  // The shell keeps the timer's id: a shell gone before the paste is due takes it along.
  keep_source(g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPasteDelayMs,
      [](gpointer d) -> gboolean {
        auto* pair = static_cast<std::pair<Impl*, std::string>*>(d);
        pair->first->source_ran();
        if (Window* window = pair->first->find(pair->second)) paste_plain(*window);
        return G_SOURCE_REMOVE;
      },
      new std::pair<Impl*, std::string>(this, label),
      [](gpointer d) { delete static_cast<std::pair<Impl*, std::string>*>(d); }));
}

// The global shortcut was pressed.
void Shell::Impl::quick_compose() {
  if (!focus_main(std::nullopt)) {
    log::warn(kShortcut, "quick compose: main window not shown", {{"code", "INTERNAL"}});
  }
  emit_action("compose.new");
}

tray::Hooks Shell::Impl::tray_hooks() {
  tray::Hooks hooks;
  hooks.focus_main = [this]() -> std::expected<void, kernel::ApiError> {
    if (focus_main(std::nullopt)) return {};
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "main window not shown"));
  };
  hooks.emit_action = [this](const std::string& command) {
    Forwarding(this).emit_action(events::ui_event(kernel::ActionEvent{command}).payload);
  };
  hooks.quit = [this] { quit(); };
  return hooks;
}

}  // namespace orvel::desktop
