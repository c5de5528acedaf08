// lazy::message_body: the reader's view of one message, served from the store after its raw
// body was made present; the stored JSON read leniently; and the background body prefetch.
#include <nlohmann/json.hpp>

#include <utility>

#include "ingest/prepared_bodies.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/extract/quote.h"
#include "orvel/kernel/task.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/on_demand.h"
#include "reader_views.h"

namespace orvel::sync::lazy {
namespace {

using nlohmann::ordered_json;

// Both html and text stay empty here, so the JSON shows them as null beside unavailable = true.
// message_body returns this as a successful answer, not as an error, when no raw body could be had
// or no body row is stored.
MessageBodyView unavailable_view(MessageId id) {
  MessageBodyView view;
  view.message_id = id;
  view.unavailable = true;
  return view;
}

// Whether the stored body is rendered again before it is served.
bool renders_again(const BodyRow& body, std::pair<std::uint32_t, std::uint32_t> current,
                   bool asked) {
  // The min keeps a processor that is itself below version 3 from rendering its own output again
  // on every opening. With a current version of 5, a body stored at 2 is below min(5, 3) = 3 and
  // very old, while one stored at 3 is not. With a current version of 2, a body at 2 is left
  // alone. A body without HTML is never very old, whatever its version.
  const bool very_old = body.sanitizer_version < std::min(current.first, kRerenderBelow) &&
                        body.html_sanitized.has_value();
  return very_old || asked;
}

// The name comes straight from the message row; the address needs a second read through the
// participant id. A failed read is swallowed and leaves the address empty, since it only feeds the
// forward note's signature test and must not cost the reader the whole body.
SenderContext sender_of(engine::SyncEngine& engine, const MessageRow& row) {
  SenderContext sender{.name = row.from_name, .address = std::nullopt};
  if (row.from_participant) {
    const ParticipantId participant = *row.from_participant;
    auto value =
        engine.access().read([&](SyncTx& tx) { return tx.participant_value(participant); });
    if (value) sender.address = std::move(*value);
  }
  return sender;
}

// The order of the steps matters: links are parsed before text_links, which matches against them,
// and the quotes and text links must be in the view before forward_view, which takes both to split
// them between note and message.
MessageBodyView view_of(engine::SyncEngine& engine, const MessageRow& row, const BodyRow& body) {
  MessageBodyView view;
  view.message_id = row.id;
  view.html = body.html_sanitized;
  view.text = body.text_plain;
  view.profile = profile_of(body.html_profile_json);
  view.links = links_of(body.links_json);
  view.hidden_text_removed = body.hidden_text_flag;
  view.sanitizer_version = body.sanitizer_version;
  view.lang = row.lang;
  // An HTML-only body leaves both range lists unset rather than empty, so their keys are later
  // missing from the JSON.
  if (body.text_plain) {
    view.text_quotes = text_quotes(*body.text_plain, body.quote_spans_json);
    view.text_links = text_links(*body.text_plain, body.html_sanitized.has_value(), view.links);
  }
  const bool forward_subject = extract::quote::is_forward_subject(row.subject.value_or(""));
  view.forward = forward_view(body.html_sanitized, body.text_plain, view.text_quotes,
                              view.text_links, forward_subject, sender_of(engine, row));
  return view;
}

// Starting from an explicit array makes an empty list print as [] and not as null. The same holds
// for text_links_json and the link list in to_json_text.
ordered_json spans_json(const std::vector<TextSpan>& spans) {
  ordered_json out = ordered_json::array();
  for (const auto& span : spans) out.push_back({{"start", span.start}, {"end", span.end}});
  return out;
}

ordered_json text_links_json(const std::vector<TextLink>& links) {
  ordered_json out = ordered_json::array();
  for (const auto& link : links) {
    out.push_back({{"start", link.start}, {"end", link.end}, {"idx", link.idx}});
  }
  return out;
}

// Absent text becomes null and keeps its key, while an empty string stays "", so the reader can
// tell the two apart.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// html and text are always written, if need be as null; the two range keys appear only when the
// ranges are known. A missing textQuotes thus differs from an empty one.
ordered_json part_json(const BodyPart& part) {
  ordered_json out = ordered_json::object();
  out["html"] = optional_text(part.html);
  out["text"] = optional_text(part.text);
  if (part.text_quotes) out["textQuotes"] = spans_json(*part.text_quotes);
  if (part.text_links) out["textLinks"] = text_links_json(*part.text_links);
  return out;
}

ordered_json forward_json(const ForwardView& forward) {
  const ForwardedMessage& m = forward.message;
  ordered_json message = ordered_json::object();
  message["fromName"] = optional_text(m.from_name);
  message["fromAddress"] = optional_text(m.from_address);
  message["date"] = optional_text(m.date);
  message["subject"] = optional_text(m.subject);
  message["to"] = optional_text(m.to);
  message["cc"] = optional_text(m.cc);
  message["attachmentNames"] = m.attachment_names;
  message["body"] = part_json(m.body);
  ordered_json out = ordered_json::object();
  out["note"] = part_json(forward.note);
  out["message"] = std::move(message);
  // Written only when true; a reader of this JSON has to take a missing key as false.
  if (forward.note_is_signature) out["noteIsSignature"] = true;
  return out;
}

// The count is the size of the group whose fetch failed, not the number of items left undone.
void log_prefetch_stopped(const SyncError& error, std::size_t count) {
  log::info(kLogTarget, "body prefetch stopped",
            {{"code", contract::error::wire_name(api_error_of(error).code)}, {"count", count}});
}

void log_prefetch_apply_failed(AccountId account, const SyncError& error) {
  log::info(kLogTarget, "body prefetch: apply failed",
            {{"account", account.value()},
             {"code", contract::error::wire_name(api_error_of(error).code)}});
}

// The leading items of the first item's account, at most kPrefetchGroup.
std::vector<std::string> next_group(const std::vector<engine::PrefetchItem>& items,
                                    std::size_t& next) {
  // Needs next < items.size(), and then takes at least one item, which is what ends the loop in
  // prefetch_task. Only neighbouring items are grouped: eight of account A followed by two of B
  // give groups of 6, 2 and 2, while the order A, B, A gives three groups of one.
  std::vector<std::string> ids;
  const AccountId account = items[next].account;
  while (next < items.size() && items[next].account == account && ids.size() < kPrefetchGroup) {
    ids.push_back(items[next++].remote_id);
  }
  return ids;
}

// A stored count or link number: an unsigned 32-bit integer, else the JSON does not read.
std::uint32_t u32_at(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  // The range is checked on the 64-bit value because a direct 32-bit get would wrap 4294967296 to
  // 0. Negative numbers and fractions fail the first test. The error thrown belongs to the same
  // family as the one at() throws for a missing key, so callers need a single catch.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " is no unsigned 32-bit",
                                             &value);
  }
  return value.get<std::uint32_t>();
}

}  // namespace

// The engine and scope are held by reference in the coroutine, so the caller must keep both alive
// until the answer is there. The scope check comes first: a message outside the caller's reach
// causes no fetch.
asio::awaitable<Result<BodyAnswer>> message_body(engine::SyncEngine& engine, MessageId id,
                                                 const engine::AccountScope& scope,
                                                 bool render_again) {
  auto row = engine.message_checked(id, scope);
  if (!row) co_return std::unexpected(std::move(row).error());
  auto available = co_await ensure_raw(engine, *row);
  if (!available) co_return std::unexpected(std::move(available).error());
  // Called only after ensure_raw, since that step may be what puts the body into the store; it is
  // called a second time after a new rendering.
  const auto read_body = [&] {
    return engine.access().read([&](SyncTx& tx) { return tx.body(id); });
  };
  auto first_read = read_body();
  if (!first_read) co_return std::unexpected(std::move(first_read).error());
  auto body = std::move(*first_read);
  const auto current = engine.body_processor().versions();
  // A failed store read was already returned as an error above, so this covers only a body that is
  // not there.
  if (!*available || !body) co_return BodyAnswer{unavailable_view(id), false};

  bool stale = false;
  const auto stored = std::pair{body->sanitizer_version, body->extractor_version};
  // Any difference counts, in either version and in either direction, so a body made by a newer
  // processor is also treated as outdated.
  if (stored != current) {
    if (renders_again(*body, current, render_again)) {
      auto changed = rerender_prepared(engine.access(), id, engine.body_processor());
      if (!changed) co_return std::unexpected(std::move(changed).error());
      if (*changed) {
        // The body in hand is a copy from before the rendering, so the new one has to be read
        // back. The row may be gone by then, which gives the unavailable view.
        auto again = read_body();
        if (!again) co_return std::unexpected(std::move(again).error());
        body = std::move(*again);
        if (!body) co_return BodyAnswer{unavailable_view(id), false};
      }
    } else {
      stale = true;
    }
  }
  co_return BodyAnswer{view_of(engine, *row, *body), stale};
}

HtmlProfile profile_of(const std::optional<std::string>& json) {
  HtmlProfile profile;
  if (!json) return profile;
  const auto parsed = contract::parse_json(*json);
  if (!parsed || !parsed->is_object()) return profile;
  const auto& value = *parsed;
  try {
    // Read into a second object so that a failure halfway leaves no mixture: if simple reads as
    // false but remoteImages is missing, the caller still gets the untouched default with simple =
    // true.
    HtmlProfile read;
    read.explicit_bg = value.at("explicitBg").get<bool>();
    read.has_dark_css = value.at("hasDarkCss").get<bool>();
    read.simple = value.at("simple").get<bool>();
    read.remote_images = u32_at(value, "remoteImages");
    read.trackers_removed = u32_at(value, "trackersRemoved");
    return read;
  } catch (const nlohmann::json::exception&) {
    return profile;
  }
}

std::vector<LinkInfo> links_of(const std::optional<std::string>& json) {
  if (!json) return {};
  const auto parsed = contract::parse_json(*json);
  if (!parsed || !parsed->is_array()) return {};
  const auto& value = *parsed;
  std::vector<LinkInfo> links;
  try {
    for (const auto& entry : value) {
      // A link number that is no unsigned 32-bit integer spoils the list, as a missing key does.
      links.push_back({.idx = u32_at(entry, "idx"),
                       .host = entry.at("host").get<std::string>(),
                       .display_url = entry.at("displayUrl").get<std::string>(),
                       .mismatch = entry.at("mismatch").get<bool>(),
                       .suspicious = entry.at("suspicious").get<bool>()});
    }
  } catch (const nlohmann::json::exception&) {
    // One bad entry drops the entries already read too, so a shortened list never passes for the
    // full one.
    return {};
  }
  return links;
}

std::string to_json_text(const MessageBodyView& view) {
  // Keys print in the order they are inserted, so moving these statements changes the JSON text.
  ordered_json out = ordered_json::object();
  out["messageId"] = view.message_id.value();
  out["html"] = optional_text(view.html);
  out["text"] = optional_text(view.text);
  out["profile"] = {{"explicitBg", view.profile.explicit_bg},
                    {"hasDarkCss", view.profile.has_dark_css},
                    {"simple", view.profile.simple},
                    {"remoteImages", view.profile.remote_images},
                    {"trackersRemoved", view.profile.trackers_removed}};
  ordered_json links = ordered_json::array();
  for (const auto& link : view.links) {
    links.push_back({{"idx", link.idx},
                     {"host", link.host},
                     {"displayUrl", link.display_url},
                     {"mismatch", link.mismatch},
                     {"suspicious", link.suspicious}});
  }
  out["links"] = std::move(links);
  out["hiddenTextRemoved"] = view.hidden_text_removed;
  out["imagesAllowed"] = view.images_allowed;
  out["sanitizerVersion"] = view.sanitizer_version;
  out["lang"] = optional_text(view.lang);
  out["unavailable"] = view.unavailable;
  if (view.text_quotes) out["textQuotes"] = spans_json(*view.text_quotes);
  if (view.text_links) out["textLinks"] = text_links_json(*view.text_links);
  if (view.forward) out["forward"] = forward_json(*view.forward);
  // Compact output with non-ASCII characters left unescaped. Mail text may hold broken UTF-8, on
  // which dump would throw by default; the replace handler writes U+FFFD instead.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The engine pointer and the items are taken by value so that the coroutine's frame owns them:
// steps refers to the engine across each suspension, and the starter has long returned.
asio::awaitable<void> prefetch_task(std::shared_ptr<engine::SyncEngine> engine,
                                    std::vector<engine::PrefetchItem> items) {
  phases::EngineSteps steps(*engine);
  std::size_t next = 0;
  while (next < items.size()) {
    // Account and count are saved early because next_group moves next past the group and the fetch
    // call empties ids.
    const AccountId account = items[next].account;
    std::vector<std::string> ids = next_group(items, next);
    const std::size_t count = ids.size();
    auto fetched = co_await phases::fetch_messages(steps, account, std::move(ids),
                                                   kernel::provider::Priority::kBackground,
                                                   kernel::provider::MessageFormat::kRaw);
    if (!fetched) {
      log_prefetch_stopped(fetched.error(), count);
      co_return;
    }
    // Each group is stored before the next is fetched, so a later error keeps the bodies already
    // applied.
    auto applied = engine->apply_fetched(account, fetched->items, fetched->generation,
                                         fetched->format, "bodies");
    if (!applied) {
      log_prefetch_apply_failed(account, applied.error());
      co_return;
    }
  }
}

engine::PrefetchStart prefetch_start(std::shared_ptr<engine::SyncEngine> engine,
                                     asio::any_io_executor executor) {
  return [engine = std::move(engine),
          executor = std::move(executor)](std::vector<engine::PrefetchItem> items) {
    // The engine pointer is copied, not moved, because the returned function can be called many
    // times. Each task holds its own share and does not depend on this closure.
    return kernel::spawn_task(executor, "reader-prefetch", prefetch_task(engine, std::move(items)));
  };
}

}  // namespace orvel::sync::lazy
