#include "orvel/kernel/oauth_client.h"

#include <nlohmann/json.hpp>

#include "orvel/base/json_string.h"
#include "orvel/base/secret.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"

namespace orvel::kernel {
namespace {

// Google appends this to every OAuth client id.
constexpr std::string_view kGoogleClientSuffix = ".apps.googleusercontent.com";

// Byte length of the first `count` UTF-8 characters of `text`.
std::size_t utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// `s` as a JSON string, escaped as the JSON writer escapes it; bytes that are no UTF-8 (no
// caller gives them: both texts come from read JSON) replaced as the writer replaces them.
void append_text(std::string& out, const std::string& s) {
  if (base::is_valid_utf8(s)) {
    base::append_json_string(out, s, base::JsonShortEscapes::kAll);
    return;
  }
  std::string replaced =
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.append(replaced);
  base::wipe(replaced);
}

}  // namespace

std::optional<ByoGoogleClient> ByoGoogleClient::from_secret(std::string_view text) {
  // The secret store lies outside the process: a key given twice anywhere could name one of
  // two clients, so such a text is no client at all.
  auto read = contract::from_outside_text<contract::AnyValue>(text);
  if (!read || !read->json().is_object()) return std::nullopt;
  nlohmann::json& doc = read->json();
  auto id = doc.find("client_id");
  auto secret = doc.find("client_secret");
  if (id == doc.end() || secret == doc.end() || !id->is_string() || !secret->is_string()) {
    return std::nullopt;
  }
  // Taken over, not copied: the read text is freed without a wipe.
  ByoGoogleClient client{id->get<std::string>(), std::move(secret->get_ref<std::string&>())};
  if (client.client_id.empty() || client.client_secret.empty()) {
    base::wipe(client.client_secret);
    return std::nullopt;
  }
  return client;
}

std::string ByoGoogleClient::to_secret() const {
  // Written by hand so that the member order stays fixed whatever the JSON library does, and
  // once into a buffer of its final size: a concatenation frees copies of the secret unwiped.
  // Room for the worst: an escape takes 6 bytes for one, a replacement 3.
  std::string out;
  out.reserve(36 + 6 * (client_id.size() + client_secret.size()));
  out.append("{\"client_id\":");
  append_text(out, client_id);
  out.append(",\"client_secret\":");
  append_text(out, client_secret);
  out.push_back('}');
  return out;
}

std::string ByoGoogleClient::masked_id() const {
  std::string_view id = client_id;
  std::string out(id.substr(0, utf8_prefix(id, 4)));
  out += "\u2026";
  if (id.ends_with(kGoogleClientSuffix)) out += kGoogleClientSuffix;
  return out;
}

std::optional<OAuthClientRef> OAuthClientRef::from_record(
    std::optional<std::string_view> kind, std::optional<std::string_view> client_id) {
  if (!kind || *kind == "embedded") return OAuthClientRef{Embedded{}};
  if (*kind == "orvel") return OAuthClientRef{Orvel{}};
  if (*kind == "byo" && client_id && !client_id->empty()) {
    return OAuthClientRef{Byo{std::string(*client_id)}};
  }
  return std::nullopt;
}

}  // namespace orvel::kernel
