/*
 * Builds the lookup key for a stored model answer and turns answers into cache row text and back.
 * cache_key feeds the provider, the model and the parts of the request through KeyHash into one
 * SHA-256 digest, so a change in a hashed part gives another key. encode writes an answer as a
 * JSON object, and decode reads that object back, giving none for text it can't use. The two have
 * to agree on member names and value shapes.
 */
#include "orvel/llm/cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "orvel/contract/codec.h"
#include "orvel/llm/catalog.h"

namespace orvel::llm::cache {
namespace {

using nlohmann::json;

// Each field: its tag, the value's length as 8 little-endian bytes, the value.
class KeyHash {
 public:
  // The digest starts here and ends in finish, so one object makes one key and takes no field
  // after finish.
  KeyHash() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void field(std::string_view tag, std::string_view value) {
    EVP_DigestUpdate(ctx_.get(), tag.data(), tag.size());
    // The length keeps neighbouring values apart: without it, text could move from the end of one
    // field into the next and hash the same. A length of 258 is hashed as 02 01 and six zero bytes
    // on any host.
    std::uint8_t length[8];
    std::uint64_t n = value.size();
    for (auto& byte : length) {
      byte = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx_.get(), length, sizeof length);
    EVP_DigestUpdate(ctx_.get(), value.data(), value.size());
  }
  template <class T>
  void number(std::string_view tag, T value) {
    std::string bytes(sizeof(T), '\0');
    // Made unsigned so that the shifts bring in zero bits: an int64 of -2 becomes FE followed by
    // seven FF bytes.
    auto n = static_cast<std::make_unsigned_t<T>>(value);
    for (auto& byte : bytes) {
      byte = static_cast<char>(n & 0xFF);
      n = static_cast<decltype(n)>(n >> 8);
    }
    field(tag, bytes);
  }
  CacheKey finish() {
    CacheKey out{};
    unsigned int size = 0;
    // SHA-256 writes 32 bytes, so CacheKey must hold at least that many.
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &size);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string_view kind_byte(UntrustedKind kind) {
  switch (kind) {
    case UntrustedKind::kEmail:
      return "e";
    case UntrustedKind::kWebResult:
      return "w";
    case UntrustedKind::kDocument:
      break;
  }
  return "d";
}

}  // namespace

CacheKey cache_key(const LlmRequest& request, LlmProvider provider, std::string_view model_id) {
  KeyHash hash;
  // The order of the fields is part of the key, and a new text here changes every key, so rows
  // stored under the old one are no longer found.
  hash.field("v", "orvel-llm-cache-2");
  hash.field("task", catalog::task_name(request.task));
  hash.number<std::uint32_t>("pv", request.prompt_version);
  hash.number<std::uint32_t>("ev", 1);
  hash.field("prov", provider_name(provider));
  hash.field("model", model_id);
  hash.number<std::int64_t>("group", request.context_group);
  hash.field("sys", request.system);
  for (const auto& block : request.trusted) {
    hash.field("pl", block.label);
    hash.field("pt", block.text);
  }
  for (const auto& part : request.untrusted) {
    hash.field("uk", kind_byte(part.kind));
    hash.field("ui", part.id);
    hash.field("ut", part.text);
  }
  for (const auto& document : request.documents) {
    hash.field("di", document.id);
    hash.field("dm", document.media_type);
    // Each document is hashed on its own first, so the key takes in 32 bytes for it whatever its
    // size.
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(document.bytes.data()), document.bytes.size(),
           digest);
    hash.field("dh", std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }
  hash.field("ins", request.instruction);
  if (request.output) {
    hash.field("tool", request.output->tool);
    // Bytes that aren't UTF-8 are replaced instead of making dump throw. The json type keeps
    // object members sorted, so the order in which a schema was built doesn't change the key.
    const std::string schema =
        request.output->schema
            ? request.output->schema->dump(-1, ' ', false, json::error_handler_t::replace)
            : std::string("null");
    hash.field("schema", schema);
  } else {
    hash.field("out", "text");
  }
  hash.number<std::uint32_t>("max", request.max_output);
  return hash.finish();
}

std::string encode(const LlmResponse& answer) {
  json citations = json::array();
  for (const auto& c : answer.citations) citations.push_back(json::array({c.url, c.title}));
  json out = json::object();
  out["citations"] = std::move(citations);
  out["model"] = answer.model;
  out["provider"] = std::string(provider_name(answer.provider));
  out["text"] = answer.text ? json(*answer.text) : json(nullptr);
  out["tool"] = answer.tool ? *answer.tool : json(nullptr);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<LlmResponse> decode(std::string_view text) {
  // The shared reader: strict JSON with its nesting budget, so that a row nested deeper than
  // any reader of the answer walks safely is a miss, not a stored answer.
  auto read = contract::parse_json(text);
  if (!read || !read->is_object()) return std::nullopt;
  json value = std::move(*read);
  const auto provider = value.find("provider");
  const auto model = value.find("model");
  if (provider == value.end() || !provider->is_string()) return std::nullopt;
  if (model == value.end() || !model->is_string()) return std::nullopt;
  const auto parsed = parse_provider(provider->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  LlmResponse out;
  out.provider = *parsed;
  out.model = model->get<std::string>();
  // Set here because encode doesn't store it: whatever comes out of a row is a cached answer.
  out.cached = true;
  if (const auto c = value.find("citations"); c != value.end() && c->is_array()) {
    for (const auto& element : *c) {
      // A malformed citation is dropped without losing the answer, and elements after the second
      // are ignored.
      if (!element.is_array() || element.size() < 2 || !element[0].is_string() ||
          !element[1].is_string())
        continue;
      out.citations.push_back({element[0].get<std::string>(), element[1].get<std::string>()});
    }
  }
  if (const auto t = value.find("text"); t != value.end() && t->is_string()) {
    out.text = t->get<std::string>();
  }
  if (const auto t = value.find("tool"); t != value.end() && !t->is_null()) {
    out.tool = std::make_shared<const json>(std::move(*t));
  }
  return out;
}

}  // namespace orvel::llm::cache
