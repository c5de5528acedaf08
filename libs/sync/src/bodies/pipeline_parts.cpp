// The marked display render, inline images, attachment rows and JSON columns of the pipeline's
// record.
#include "pipeline_parts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/extract/quote_html.h"
#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "orvel/html/quote_wrap.h"
#include "orvel/mail/attachment.h"
#include "text_util.h"

namespace orvel::sync::pipeline {
namespace {

using nlohmann::ordered_json;

// Image parts this small always count as inline; larger ones only under a generic name.
constexpr std::uint64_t kSmallInlineImage = 16'384;
constexpr std::uint64_t kGenericInlineImage = 65'536;

// "image" + three ASCII digits + ".png", ".jpg", ".gif" or ".jpeg" (lower-cased name).
bool is_generic_image_name(std::string_view name) {
  // Five letters, three digits and the extension make 5 + 3 + 4 = 12 characters for "image001.png"
  // and 13 for "image001.jpeg". Checking the length first also keeps the reads of name[5] to
  // name[7] in range.
  if (name.size() != 12 && name.size() != 13) return false;
  if (!name.starts_with("image") || !base::ascii_is_digit(name[5]) ||
      !base::ascii_is_digit(name[6]) || !base::ascii_is_digit(name[7])) {
    return false;
  }
  const std::string_view ext = name.substr(8);
  return ext == ".png" || ext == ".jpg" || ext == ".gif" || ext == ".jpeg";
}

// The row's size is signed while the parser counts unsigned, so a size beyond the signed maximum
// becomes absent instead of wrapping to a negative number.
std::optional<std::int64_t> signed_size(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(size);
}

// The strict handler throws on a string that is not valid UTF-8. Catching it here costs the record
// this one column and not the whole message. An indent of -1 writes the JSON on one line.
std::optional<std::string> dump(const ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The declared type and part number of the part carrying a content id: inline parts first,
// then attachments with a content id.
struct CidPart {
  // A view into the message body's own string, so a CidPart must not outlive the body it was found
  // in.
  std::string_view mime;
  std::uint32_t part = 0;
};

// The caller passes cid with its angle brackets already stripped; only the parts' ids are stripped
// here. The comparison is exact, case included, and the first match wins when several parts share
// an id.
std::optional<CidPart> find_cid(const mail::mime::MessageBody& body, std::string_view cid) {
  for (const auto& part : body.inline_images) {
    if (base::strip_angle_brackets(part.content_id) == cid)
      return CidPart{part.content_type, part.part};
  }
  for (const auto& attachment : body.attachments) {
    if (attachment.content_id && base::strip_angle_brackets(*attachment.content_id) == cid) {
      return CidPart{attachment.content_type, attachment.part};
    }
  }
  return std::nullopt;
}

std::optional<InlineImage> cid_image(std::string_view raw, const mail::mime::MessageBody& body,
                                     const std::string& token, std::string_view content_id,
                                     const mail::mime::MimeLimits& limits) {
  const auto found = find_cid(body, base::strip_angle_brackets(content_id));
  // The type checks come before part_bytes, so a part that is not declared as an image is never
  // read out of the raw message. The part is fetched by number, which means raw must be the
  // message that body was parsed from.
  if (!found || found->mime.empty()) return std::nullopt;
  std::string mime = base::ascii_lower(found->mime);
  if (!mime.starts_with("image/")) return std::nullopt;
  auto bytes = mail::mime::part_bytes(raw, found->part, limits);
  if (!bytes || bytes->empty()) return std::nullopt;
  return InlineImage{token, std::move(mime),
                     std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

ordered_json source_json(const html::ImageSource& source) {
  ordered_json out = ordered_json::object();
  if (const auto* remote = std::get_if<html::RemoteImage>(&source)) {
    out["kind"] = "remote";
    out["url"] = remote->url;
  } else if (const auto* cid = std::get_if<html::CidImage>(&source)) {
    out["kind"] = "cid";
    out["contentId"] = cid->content_id;
  } else {
    // Remote and cid sources are handled above, so std::get expects a data image and would throw
    // on any further kind added to the variant. The column records the length, not the image
    // bytes.
    const auto& data = std::get<html::DataImage>(source);
    out["kind"] = "data";
    out["mime"] = data.mime;
    out["len"] = data.len;
  }
  return out;
}

}  // namespace

html::RenderOptions render_options(const PipelineSettings& s) {
  return {.image_base = s.image_base,
          .inline_byte_limit = s.inline_byte_limit,
          .inline_depth_limit = s.inline_depth_limit,
          .depth_limit = s.depth_limit,
          .byte_limit = s.byte_limit,
          .element_limit = s.element_limit,
          .data_image_limit = s.data_image_limit,
          .upgrade_protocol_relative = s.upgrade_protocol_relative,
          .own_markup = s.own_markup};
}

extract::SplitContext split_context(const QuoteContext& ctx) {
  extract::SplitContext out;
  if (ctx.sender_name) out.sender_name = *ctx.sender_name;
  if (ctx.sender_address) out.sender_address = *ctx.sender_address;
  out.is_forward = ctx.forward_subject;
  return out;
}

// Renders the HTML, finds quotes and signatures in the result, wraps them in marks and puts the
// body together again. The input borrows the job's strings, so the job must live until the render
// returns.
html::RenderedBody render_marked(const RenderJob& job) {
  html::RenderInput input{.html = job.html, .key = job.scope, .text = std::nullopt};
  if (job.text) input.text = *job.text;
  html::RenderedBody body = html::render::render_on_current_thread(input, job.options);
  // A fallback body is returned as it came, without quote marks.
  if (body.mode.kind == html::RenderMode::Kind::kFallback) return body;
  // The block is set aside so that the size limit, the split and the marking see the rest of the
  // HTML alone; it goes back in front at the end.
  auto [block, rest] = html::media::split_own(body.html);
  // One parse of the body serves the split, the marking and, when nothing is marked, the
  // readers of the finished body.
  html::dom::SharedDocument tree;
  extract::quote::html::HtmlSplit split;
  // Above the limit both the split and the tree stay empty: nothing is marked, and a later reader
  // gets no ready parse.
  if (rest.size() <= extract::quote::html::kHtmlInputLimit) {
    tree = html::dom::fragment_of(rest);
    split = extract::quote::html::split_html(rest, *tree, split_context(job.quotes));
  }
  if (!split.marks.empty()) {
    std::vector<html::quote_wrap::Mark> marks;
    marks.reserve(split.marks.size());
    for (const auto& mark : split.marks) marks.push_back({mark.element, mark.signature, mark.wrap});
    // The marks name elements of this very parse, so the rewrite is handed the same tree along
    // with the text.
    html::quote_wrap::Apply apply(marks);
    rest = html::dom::rewrite_doc(*html::dom::fragment_of(rest, tree), apply);
    // The tree describes the HTML from before the marks were added. Keeping it would give later
    // readers a document that no longer matches the body.
    tree = nullptr;
  }
  body.shown_tree = std::move(tree);
  if (block) {
    body.html = std::string(html::media::kBlockStart) + *block + "</style>" + rest;
  } else {
    body.html = std::move(rest);
  }
  return body;
}

// The result follows the order of the tokens but can be shorter: remote images add nothing, and a
// cid without a usable image part is skipped. Match an entry by its token, never by its position.
std::vector<InlineImage> inline_images(std::string_view raw, const mail::mime::MessageBody& body,
                                       const std::vector<html::ImageToken>& tokens,
                                       const mail::mime::MimeLimits& limits) {
  std::vector<InlineImage> out;
  for (const auto& token : tokens) {
    if (const auto* cid = std::get_if<html::CidImage>(&token.source)) {
      if (auto image = cid_image(raw, body, token.token, cid->content_id, limits)) {
        out.push_back(std::move(*image));
      }
    } else if (const auto* data = std::get_if<html::DataImage>(&token.source)) {
      out.push_back({token.token, data->mime,
                     std::vector<std::uint8_t>(data->bytes.begin(), data->bytes.end())});
    }
  }
  return out;
}

// Decides whether a part declared inline is kept as inline. An image of 20,000 bytes is over the
// small limit, so it stays inline as "image001.png" but not as "photo.png"; at 70,000 bytes
// neither does. Parts that are not images keep their declared state.
bool shown_inline(const mail::mime::Attachment& attachment) {
  if (!attachment.is_inline) return false;
  const std::string mime = base::ascii_lower(attachment.content_type);
  if (mime.empty() || !mime.starts_with("image/")) return true;
  if (attachment.size <= kSmallInlineImage) return true;
  // Refusing a missing filename here is also what makes the dereference below valid.
  if (attachment.size > kGenericInlineImage || !attachment.filename) return false;
  return is_generic_image_name(base::ascii_lower(*attachment.filename));
}

// Attachments come first, then inline image parts, each in the parser's order.
std::vector<AttachmentRow> attachment_rows(const mail::mime::MessageBody& body) {
  std::vector<AttachmentRow> rows;
  for (const auto& attachment : body.attachments) {
    AttachmentRow row;
    row.part_id = std::to_string(attachment.part);
    row.filename_raw = attachment.filename;
    row.filename_safe = mail::attachment::sanitize_filename(attachment.filename.value_or(""),
                                                            attachment.content_type);
    // The class is judged from the cleaned name, so filename_safe has to be filled before this.
    row.danger =
        mail::attachment::classify_danger(row.filename_safe, attachment.content_type, std::nullopt)
            .danger_class;
    row.mime_declared = base::ascii_lower(attachment.content_type);
    row.content_id = attachment.content_id;
    row.size = signed_size(attachment.size);
    row.is_inline = shown_inline(attachment);
    rows.push_back(std::move(row));
  }
  for (const auto& part : body.inline_images) {
    AttachmentRow row;
    row.part_id = std::to_string(part.part);
    // Inline parts are named from their content type alone, and filename_raw stays unset for them.
    row.filename_safe = mail::attachment::sanitize_filename("", part.content_type);
    row.mime_declared = base::ascii_lower(part.content_type);
    row.content_id = part.content_id;
    row.size = signed_size(part.size);
    row.is_inline = true;
    row.danger = DangerClass::kInApp;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The object keeps its keys in the order they are set, so equal values give equal text.
std::optional<std::string> profile_json(const html::RenderedBody& body) {
  ordered_json out = ordered_json::object();
  out["explicitBg"] = body.explicit_bg;
  out["hasDarkCss"] = body.has_dark_css;
  out["simple"] = body.simple;
  out["remoteImages"] = body.remote_images;
  out["trackersRemoved"] = body.trackers_removed;
  return dump(out);
}

// No tokens gives an empty array, not an absent value; the value is absent only when dump fails.
std::optional<std::string> image_tokens_json(const std::vector<html::ImageToken>& tokens) {
  ordered_json out = ordered_json::array();
  for (const auto& token : tokens) {
    ordered_json entry = ordered_json::object();
    entry["token"] = token.token;
    entry["source"] = source_json(token.source);
    out.push_back(std::move(entry));
  }
  return dump(out);
}

// Serves the links of rendered HTML and, for a message without HTML, those found in its plain
// text. The array is dumped as a whole, so one string that is not valid UTF-8 leaves the entire
// column absent.
std::optional<std::string> links_json(const std::vector<html::links::LinkEntry>& links) {
  ordered_json out = ordered_json::array();
  for (const auto& link : links) {
    ordered_json entry = ordered_json::object();
    entry["idx"] = link.idx;
    entry["host"] = link.host;
    entry["displayUrl"] = link.display_url;
    entry["mismatch"] = link.mismatch;
    entry["suspicious"] = link.suspicious;
    out.push_back(std::move(entry));
  }
  return dump(out);
}

// Spans are written by the contract codec instead of by hand as above; if it fails, the column is
// left absent and the rest of the record still stands.
std::optional<std::string> quote_spans_json(const std::vector<extract::quote::QuoteSpan>& spans) {
  auto text = contract::to_text(spans);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> span_json(const extract::span::Span& span) {
  auto text = contract::to_text(span);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace orvel::sync::pipeline
