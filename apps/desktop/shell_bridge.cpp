// The bridge between the pages and the runtime: front-end calls over the orvel-ipc scheme
// (one answer, or a stream of frames then its outcome) and the scripts, events and actions
// delivered to each page in order.
#include "shell_impl.h"

#include <libsoup/soup.h>

#include "desktop_ops.h"
#include "main_thread.h"
#include "orvel/base/log.h"
#include "routes.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kIpc = "orvel_desktop::ipc";

}  // namespace

void Shell::Impl::on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  Impl* owner = schemes_owner.load();
  if (!owner) {
    g_object_ref(request);
    schemes::finish(request, 503, {}, {}, {});
    return;
  }
  owner->ipc_request(request);
}

void Shell::Impl::ipc_request(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    schemes::finish(request, 405, {}, {}, cors);
    return;
  }
  // Only the main frame of an app page holds the window's token; the label is the view's.
  Window* window = find(webkit_uri_scheme_request_get_web_view(request));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* page = window ? webkit_web_view_get_uri(window->view) : nullptr;
  const bool from_app = page && routes::navigation_allowed(page, false) &&
                        std::string_view(page).starts_with(kAppOrigin);
  // The host, the command and the token, all from the one URI.
  const std::optional<std::string> named =
      window ? ipc::request_command(webkit_uri_scheme_request_get_uri(request), window->token)
             : std::nullopt;
  if (!window || !from_app || !origin || std::string_view(origin) != kAppOrigin || !named) {
    log::warn(kIpc, "bridge request refused", {{"window", window ? window->label : ""}});
    schemes::finish(request, 403, {}, {}, cors);
    return;
  }
  const std::string& command = *named;
  if (!routes::command_allowed(window->label, command)) {
    schemes::finish(request, 403, {}, {}, cors);
    return;
  }
  // Read on the main thread: a body no operation could take is refused unread.
  const std::optional<std::string> read = schemes::read_body(request, ops::kMaxCallBytes);
  if (!read) {
    log::warn(kIpc, "bridge request refused: body too large", {{"window", window->label}});
    schemes::finish(request, 413, {}, {}, cors);
    return;
  }
  const std::string& body = *read;
  auto reply = [request, cors](const kernel::OpResult& result) {
    std::string text = ipc::reply_text(result);
    post_main([request, cors, text = std::move(text)]() mutable {
      schemes::finish(request, 200, std::move(text), "application/json", cors);
    });
  };
  if (command == "op") {
    ipc::op(state, executor(), window->label, body, reply);
  } else if (command == "op_cancel") {
    ipc::op_cancel(state, executor(), window->label, body, reply);
  } else if (command == "op_stream") {
    // The outcome follows the frames on the page's own ordered path, then ends the request.
    const std::uint64_t number = ipc::channel_of(body);
    auto page = window->page;
    const std::uint64_t generation = page->load();
    auto outbox = window->outbox;
    auto settle = [this, request, cors, label = window->label, page, outbox, generation,
                   number](const kernel::OpResult& result) {
      std::string text = ipc::reply_text(result);
      enqueue(outbox, label, page, generation,
              "window.__orvelNative&&window.__orvelNative.settle(" + std::to_string(number) + "," +
                  text + ");");
      post_main([request, cors, text = std::move(text)]() mutable {
        schemes::finish(request, 200, std::move(text), "application/json", cors);
      });
    };
    ipc::op_stream(state, executor(), window->label, body, channel(*window, number), settle);
  } else {
    schemes::finish(request, 404, {}, {}, cors);
  }
}

// Frames for one page of one window; refused once the page is gone or reloaded.
ipc::Channel Shell::Impl::channel(Window& window, std::uint64_t number) {
  auto page = window.page;
  auto outbox = window.outbox;
  const std::uint64_t generation = page->load();
  return [this, label = window.label, page, outbox, generation,
          number](const nlohmann::json& envelope) -> bool {
    if (page->load() != generation) return false;
    std::string script =
        "window.__orvelNative&&window.__orvelNative.frame(" + std::to_string(number) + "," +
        envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
    enqueue(outbox, label, page, generation, std::move(script));
    return true;
  };
}

// Queues a script for the page of `generation`; it runs on the main thread after every
// script queued before it.
void Shell::Impl::enqueue(const std::shared_ptr<Outbox>& outbox, const std::string& label,
                          const std::shared_ptr<std::atomic<std::uint64_t>>& page,
                          std::uint64_t generation, std::string script) {
  bool schedule = false;
  {
    std::lock_guard lock(outbox->mutex);
    outbox->pending.emplace_back(generation, std::move(script));
    schedule = !std::exchange(outbox->scheduled, true);
  }
  if (!schedule) return;
  post([this, outbox, label, page] { flush(outbox, label, page); });
}

void Shell::Impl::flush(const std::shared_ptr<Outbox>& outbox, const std::string& label,
                        const std::shared_ptr<std::atomic<std::uint64_t>>& page) {
  std::vector<std::pair<std::uint64_t, std::string>> queued;
  {
    std::lock_guard lock(outbox->mutex);
    queued.swap(outbox->pending);
    outbox->scheduled = false;
  }
  Window* w = find(label);
  if (!w) return;
  const std::uint64_t current = page->load();
  std::string batch;
  for (auto& [meant, script] : queued) {
    if (meant == current) batch += script;
  }
  if (!batch.empty()) run_script(*w, batch);
}

// A script for the window's current page, in order with its frames and events.
void Shell::Impl::send(Window& window, std::string script) {
  enqueue(window.outbox, window.label, window.page, window.page->load(), std::move(script));
}

// "orvel://action" to the focused window (else the main window), or to every window when
// there is neither.
void Shell::Impl::send_action(const std::string& payload) {
  const std::string script =
      "window.__orvelNative&&window.__orvelNative.event(\"orvel://action\"," + payload + ");";
  if (Window* target = focused()) {
    send(*target, script);
    return;
  }
  for (auto& [label, window] : windows) send(*window, script);
}

void Shell::Impl::emit_action(const std::string& command) {
  send_action(events::ui_event(kernel::ActionEvent{command}).payload);
}

void Shell::Impl::Forwarding::emit_all(const std::string& name, const std::string& payload) {
  std::string script = "window.__orvelNative&&window.__orvelNative.event(" +
                       routes::js_string(name) + "," + payload + ");";
  impl_->post([impl = impl_, script = std::move(script)] {
    for (auto& [label, window] : impl->windows) impl->send(*window, script);
  });
}

void Shell::Impl::Forwarding::emit_action(const std::string& payload) {
  impl_->post([impl = impl_, payload] { impl->send_action(payload); });
}

void Shell::Impl::Forwarding::settings_changed() {
  impl_->compose_shortcut.refresh(impl_->executor());
  impl_->language_task();
}

}  // namespace orvel::desktop
