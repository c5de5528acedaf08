#include "orvel/kernel/oauth_client.h"

#include <nlohmann/json.hpp>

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

}  // namespace

std::optional<ByoGoogleClient> ByoGoogleClient::from_secret(std::string_view text) {
  // The secret store lies outside the process: a key given twice anywhere could name one of
  // two clients, so such a text is no client at all.
  auto read = contract::from_outside_text<contract::AnyValue>(text);
  if (!read || !read->json().is_object()) return std::nullopt;
  const nlohmann::json& doc = read->json();
  auto id = doc.find("client_id");
  auto secret = doc.find("client_secret");
  if (id == doc.end() || secret == doc.end() || !id->is_string() || !secret->is_string()) {
    return std::nullopt;
  }
  ByoGoogleClient client{id->get<std::string>(), secret->get<std::string>()};
  if (client.client_id.empty() || client.client_secret.empty()) return std::nullopt;
  return client;
}

std::string ByoGoogleClient::to_secret() const {
  // Written by hand so that the member order stays fixed whatever the JSON library does.
  auto text = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "{\"client_id\":" + text(client_id) + ",\"client_secret\":" + text(client_secret) + "}";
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
