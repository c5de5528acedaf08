// The URI schemes of the shell's pages: the embedded front end (orvel-app), message images
// (orvel-img) and the registration of these and of the bridge's (orvel-ipc); and the
// answers every scheme request ends with.
#include "shell_impl.h"

#include <libsoup/soup.h>

#include "assets.h"
#include "main_thread.h"
#include "protocols.h"

namespace orvel::desktop {
namespace {

// Answers WebKit's requests for the shell's own URI schemes. Both handlers here take a reference
// on the request and end in schemes::finish, which sends the response and drops that reference. An
// embedded asset is answered within the handler, while an image is checked first, served through
// the protocols code and answered by a task posted to the main thread. Registration happens once
// per process, so the image handler looks up the current shell in schemes_owner on each request.
GInputStream* stream_of(std::string bytes) {
  // g_bytes_new copies the text, so the stream stays valid after the string is gone.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  return stream;
}

const char* reason_of(guint status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

namespace schemes {

// Consumes one reference on the request, which the caller must have taken, so each request may
// come here only once. With an empty content type none is set here, and a type may still come in
// through the headers, as on the image path.
void finish(WebKitURISchemeRequest* request, guint status, std::string body,
            const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // Taken before the body is moved away on the next line.
  const auto size = static_cast<gint64>(body.size());
  GInputStream* stream = stream_of(std::move(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, reason_of(status));
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  }
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the response's own, its type among them: without it a script
  // or style sheet served with nosniff is refused.
  if (!content_type.empty())
    soup_message_headers_append(list, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(list, name.c_str(), value.c_str());
  }
  // The response takes ownership of the list, so it is not released below.
  webkit_uri_scheme_response_set_http_headers(response, list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

// Returns nullopt only for a body over the limit; a request without a body gives an empty string.
// A declared length that is too large is refused before anything is read, and the bytes are
// counted as well because a chunked body declares none.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > limit) {
    return std::nullopt;
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return std::string();
  std::string out;
  char buffer[65536];
  bool within = true;
  for (;;) {
    gsize got = 0;
    if (!g_input_stream_read_all(body, buffer, sizeof(buffer), &got, nullptr, nullptr)) break;
    // Checked before appending, so the result never outgrows the limit. With a limit of 100000, a
    // second read of 34464 bytes after the first 65536 still passes, and one of 34465 is refused.
    if (out.size() + got > limit) {
      within = false;
      break;
    }
    out.append(buffer, got);
    // A short count from read_all means the stream has ended. A body of exactly 65536 bytes takes
    // one more round, which reads 0.
    if (got < sizeof(buffer)) break;
  }
  g_object_unref(body);
  if (!within) return std::nullopt;
  return out;
}

}  // namespace schemes

void Shell::Impl::on_app_request(WebKitURISchemeRequest* request, gpointer) {
  // Balanced by the release in finish, on both paths.
  g_object_ref(request);
  auto asset = assets::find(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    schemes::finish(request, 404, {}, {}, {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"}};
  if (asset->path.ends_with(".html")) {
    headers.emplace_back("Content-Security-Policy", assets::content_security_policy());
  }
  schemes::finish(request, 200, std::move(asset->bytes), asset->content_type, headers);
}

void Shell::Impl::on_img_request(WebKitURISchemeRequest* request, gpointer) {
  img_request(schemes_owner.load(), request);
}

// A request that fails the check gets its own status even when no shell is left, because that test
// comes before the one on the owner.
void Shell::Impl::img_request(Impl* owner, WebKitURISchemeRequest* request) {
  g_object_ref(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto checked =
      protocols::image_token(method ? method : "GET", webkit_uri_scheme_request_get_path(request));
  // Captures the request but not the shell, so the posted task can still answer after the shell is
  // gone.
  auto answer = [request](ImageResponse response) {
    post_main([request, response = std::move(response)]() mutable {
      // Built while the response is whole, since the next line moves its body out.
      const auto headers = protocols::headers(response);
      schemes::finish(request, response.status, std::move(response.body), {}, headers);
    });
  };
  if (const auto* status = std::get_if<std::uint16_t>(&checked)) {
    answer(ImageResponse::bare(*status));
    return;
  }
  // The shell is gone: no state to serve from.
  if (!owner) {
    answer(ImageResponse::bare(503));
    return;
  }
  // A web view that belongs to no known window is served under an empty label.
  Window* window = owner->find(webkit_uri_scheme_request_get_web_view(request));
  protocols::serve_image(owner->state, owner->executor(), window ? window->label : std::string(),
                         std::get<std::string>(checked), answer);
}

void Shell::Impl::register_schemes() {
  // Stored ahead of the early return, so a later shell becomes the owner although the handlers are
  // already in place.
  schemes_owner.store(this);
  // The default web context lives as long as the process and accepts a scheme only once.
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"orvel-app", "orvel-ipc", "orvel-img"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "orvel-app", on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "orvel-ipc", on_ipc_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "orvel-img", on_img_request, nullptr, nullptr);
}

}  // namespace orvel::desktop
