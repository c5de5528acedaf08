// The reader's lazy body view: opening a message fetches its raw body when only its headers
// are stored, renders a very old body again, and serves the stored display body with what the
// reader needs to draw it: profile, links, the ranges of quotes and links in the plain text
// (in UTF-16 code units, as the front end counts) and a forwarded message split out. Also the
// background body prefetch for messages the reader is about to show.
//
//   ORVEL_CO_TRY(auto answer, co_await lazy::message_body(engine, id, caller.accounts, false));
//   std::string json = lazy::to_json_text(answer.view);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/sync/engine.h"

namespace orvel::sync::lazy {

inline constexpr std::string_view kLogTarget = "orvel_sync::lazy";
// Messages one prefetch call asks the provider for.
inline constexpr std::size_t kPrefetchGroup = 6;
// Bodies stored below this sanitizer version are rendered again before they are shown.
inline constexpr std::uint32_t kRerenderBelow = 3;

struct TextSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct TextLink {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t idx = 0;
  friend bool operator==(const TextLink&, const TextLink&) = default;
};

struct HtmlProfile {
  bool explicit_bg = false;
  bool has_dark_css = false;
  bool simple = true;
  std::uint32_t remote_images = 0;
  std::uint32_t trackers_removed = 0;
  friend bool operator==(const HtmlProfile&, const HtmlProfile&) = default;
};

struct LinkInfo {
  std::uint32_t idx = 0;
  std::string host;
  std::string display_url;
  bool mismatch = false;
  bool suspicious = false;
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

struct BodyPart {
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::vector<TextSpan>> text_quotes;
  std::optional<std::vector<TextLink>> text_links;
  friend bool operator==(const BodyPart&, const BodyPart&) = default;
};

struct ForwardedMessage {
  std::optional<std::string> from_name;
  std::optional<std::string> from_address;
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::optional<std::string> to;
  std::optional<std::string> cc;
  std::vector<std::string> attachment_names;
  BodyPart body;
  friend bool operator==(const ForwardedMessage&, const ForwardedMessage&) = default;
};

struct ForwardView {
  BodyPart note;
  ForwardedMessage message;
  bool note_is_signature = false;
  friend bool operator==(const ForwardView&, const ForwardView&) = default;
};

struct MessageBodyView {
  MessageId message_id;
  std::optional<std::string> html;
  std::optional<std::string> text;
  HtmlProfile profile;
  std::vector<LinkInfo> links;
  bool hidden_text_removed = false;
  bool images_allowed = false;
  std::uint32_t sanitizer_version = 0;
  std::optional<std::string> lang;
  bool unavailable = false;
  std::optional<std::vector<TextSpan>> text_quotes;
  std::optional<std::vector<TextLink>> text_links;
  std::optional<ForwardView> forward;
  friend bool operator==(const MessageBodyView&, const MessageBodyView&) = default;
};

// The view and whether it was made by older processor versions and served as stored.
struct BodyAnswer {
  MessageBodyView view;
  bool stale = false;
};

// The message's sender, for the forward note's signature test.
struct SenderContext {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

// The reader's body of one message within the caller's reach. `render_again` renders an
// outdated body before serving it.
asio::awaitable<Result<BodyAnswer>> message_body(engine::SyncEngine& engine, MessageId id,
                                                 const engine::AccountScope& scope,
                                                 bool render_again);

// The quoted (not inline) spans of the stored split, in UTF-16 offsets; none without readable
// spans. A span whose ends are not character boundaries is dropped.
[[nodiscard]] std::optional<std::vector<TextSpan>> text_quotes(
    std::string_view text, const std::optional<std::string>& spans_json);
// The links of a plain-text body in UTF-16 offsets, when they match the stored links one for
// one; none for a body with HTML, without stored links or on any difference.
[[nodiscard]] std::optional<std::vector<TextLink>> text_links(std::string_view text, bool has_html,
                                                              const std::vector<LinkInfo>& links);
// The forwarded message of a body with its note; none when there is none.
[[nodiscard]] std::optional<ForwardView> forward_view(
    const std::optional<std::string>& html, const std::optional<std::string>& text,
    const std::optional<std::vector<TextSpan>>& quotes,
    const std::optional<std::vector<TextLink>>& links, bool forward_subject,
    const SenderContext& sender);
// The bytes [from, to) of the text as a body part, with the quotes and links inside it
// shifted to the part; none for an empty or misplaced range.
[[nodiscard]] std::optional<BodyPart> part_of_range(
    std::string_view text, const std::optional<std::vector<TextSpan>>& quotes,
    const std::optional<std::vector<TextLink>>& links, std::size_t from, std::size_t to);

// The UTF-16 offset of a byte offset; none off a character boundary or past 32 bits.
[[nodiscard]] std::optional<std::uint32_t> utf16_offset(std::string_view text, std::size_t byte);

// Stored JSON read leniently: the default profile, an empty link list.
[[nodiscard]] HtmlProfile profile_of(const std::optional<std::string>& json);
[[nodiscard]] std::vector<LinkInfo> links_of(const std::optional<std::string>& json);

// The view's JSON text, keys in the reader's order.
[[nodiscard]] std::string to_json_text(const MessageBodyView& view);

// Fetches and stores the raw bodies of the items, six at a time per account, on the
// background lane; stops at the first error.
asio::awaitable<void> prefetch_task(std::shared_ptr<engine::SyncEngine> engine,
                                    std::vector<engine::PrefetchItem> items);
// What the engine's reader prefetch starts: prefetch_task spawned on `executor`.
[[nodiscard]] engine::PrefetchStart prefetch_start(std::shared_ptr<engine::SyncEngine> engine,
                                                   asio::any_io_executor executor);

}  // namespace orvel::sync::lazy
