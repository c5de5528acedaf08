// The pipeline body processor: MIME reading, the display render, the quote split and the
// analysis text, in the order the stored body needs them. Attachment rows, inline images and
// the JSON columns are made in pipeline_parts.cpp.
#include "orvel/sync/pipeline.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "orvel/base/crash_guard.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/lang.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/quote_text.h"
#include "orvel/extract/span.h"
#include "orvel/extract/stem.h"
#include "orvel/html/dom.h"
#include "orvel/html/linkify.h"
#include "orvel/html/links.h"
#include "orvel/html/prescan.h"
#include "orvel/html/text.h"
#include "orvel/mail/mime.h"
#include "pipeline_parts.h"
#include "text_util.h"

namespace orvel::sync {
namespace {

using pipeline::QuoteContext;
namespace guard = base::crash_guard;

// What a message is kept as while it is guarded: its row's id, never its words.
std::string guard_label(std::string_view scope) { return "message " + std::string(scope); }

// A test's stand-in for a message that ends the process while it is prepared: mail whose bytes
// hold the text of ORVEL_TEST_ABORT_PREPARING aborts here. Read once; unset in a person's run.
void test_abort_point(std::string_view raw) {
  static const std::string marker = [] {
    const char* value = std::getenv("ORVEL_TEST_ABORT_PREPARING");
    return std::string(value != nullptr ? value : "");
  }();
  if (!marker.empty() && raw.find(marker) != std::string_view::npos) std::abort();
}

QuoteContext quote_context(const mail::mime::ParsedHeaders& headers) {
  QuoteContext ctx;
  if (!headers.from.empty()) {
    const auto& first = headers.from.front();
    ctx.sender_name = first.name;
    if (!first.address.empty()) ctx.sender_address = first.address;
  }
  ctx.forward_subject = extract::quote::is_forward_subject(headers.subject.value_or(""));
  return ctx;
}

std::optional<std::string> joined(const std::vector<std::string>& parts, std::string_view sep) {
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += sep;
    out += parts[i];
  }
  return out;
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The display side of the record: rendered HTML, inline images and the HTML's JSON columns.
struct Display {
  std::optional<std::string> own_words;
  std::optional<std::string> derived_text;  // the rendered HTML as text
};

Display render_display(const PipelineSettings& settings,
                       const html::render::BoundedRenders& renders, std::string_view raw,
                       std::uint64_t key, const mail::mime::ParsedMessage& parsed,
                       const std::string& html, const std::optional<std::string>& text,
                       std::string_view scope, const QuoteContext& ctx, ProcessedBody& out) {
  pipeline::RenderJob job{.html = html,
                          .scope = std::string(scope),
                          .text = text,
                          .options = pipeline::render_options(settings),
                          .quotes = ctx};
  // The fallback reads the caller's strings; the render, which may outlive this call, its own.
  html::RenderInput input{.html = html, .key = scope, .text = std::nullopt};
  if (text) input.text = *text;
  // The render runs on a thread of its own, which holds the message for the guard meanwhile.
  const html::RenderedBody body =
      renders.render(input, [job = std::move(job), key, label = guard_label(scope)] {
        const guard::Scope hold(guard::Step::kRender, key, label);
        return pipeline::render_marked(job);
      });
  out.html_sanitized = body.html;
  out.hidden_text_flag = body.hidden.hidden_chars > 0 || !body.hidden.segments.empty();
  out.inline_images =
      pipeline::inline_images(raw, parsed.body, body.image_tokens, pipeline::kMimeLimits);
  out.html_profile_json = pipeline::profile_json(body);
  out.image_tokens_json = pipeline::image_tokens_json(body.image_tokens);
  out.links_json = pipeline::links_json(body.links);
  Display display;
  // The derived text and the own words read the one parse of the shown HTML.
  html::dom::SharedDocument tree;
  if (!text || body.html.find("data-signature") != std::string::npos) {
    tree = html::dom::fragment_of(body.html, body.shown_tree);
  }
  if (!text) display.derived_text = html::text::to_text_with(*tree, html::text::TextOptions{});
  if (tree) display.own_words = html::text::own_words_text(body.html, *tree);
  return display;
}

std::optional<std::string> snippet_of(const std::optional<std::string>& own_words,
                                      std::string_view text, const QuoteContext& ctx,
                                      const extract::quote::TextSplit& split) {
  if (auto own = pipeline::preview_snippet(own_words, ctx)) return own;
  if (auto preview = extract::quote::list_preview(text, pipeline::split_context(ctx), split)) {
    return html::text::snippet(*preview, pipeline::kSnippetChars);
  }
  return std::nullopt;
}

// The text side: quote split, reply text, snippet and the text's JSON columns. Gives the own
// text that language detection reads.
std::string split_text_fields(const std::string& text, const std::optional<std::string>& own_words,
                              bool has_html, const QuoteContext& ctx, ProcessedBody& out) {
  const extract::quote::TextSplit split =
      extract::quote::text::split_text(text, pipeline::split_context(ctx));
  std::string own = pipeline::own_text(text, own_words, extract::quote::body_text(split, text));
  out.snippet = snippet_of(own_words, text, ctx, split);
  out.reply_text = extract::quote::strip_spans(text, extract::quote::quoted_spans(split));
  out.quote_spans_json = pipeline::quote_spans_json(split.quotes);
  if (split.signature) out.signature_span_json = pipeline::span_json(split.signature->span);
  out.quote_confidence = static_cast<double>(split.confidence);
  out.text_plain = text;
  if (!has_html) {
    std::vector<html::links::FoundLink> found;
    for (const auto& hit : html::linkify::find(text)) {
      found.push_back({hit.href, text.substr(hit.start, hit.end - hit.start)});
    }
    out.links_json = pipeline::links_json(html::links::analyse_all(found, 0));
  }
  return own;
}

void analysis_fields(const std::optional<std::string>& text, const std::optional<std::string>& own,
                     ProcessedBody& out) {
  const std::string_view analysis = text ? pipeline::clip_for_analysis(*text) : std::string_view{};
  out.lang = text ? pipeline::body_language(own, analysis) : std::nullopt;
  if (out.lang) out.stems = extract::stem::stems_column(analysis, *out.lang);
  // The analysis text is the whole text unless the text is very long: one normalised form
  // then serves both the hash and the full-text row.
  std::string whole = text ? body::normalise_text(*text) : std::string();
  if (!whole.empty()) out.body_hash = body::body_hash(whole);
  out.fts_body =
      text && analysis.size() == text->size() ? std::move(whole) : body::normalise_text(analysis);
}

}  // namespace

namespace pipeline {

std::string own_text(std::string_view text, const std::optional<std::string>& own,
                     std::string_view split_body_text) {
  (void)text;
  if (own && has_letter(*own)) return *own;
  return std::string(split_body_text);
}

std::optional<std::string> body_language(const std::optional<std::string>& own,
                                         std::string_view fallback) {
  const std::string_view examined =
      clip_for_analysis(own && has_letter(*own) ? std::string_view(*own) : fallback);
  if (is_blank(examined)) return std::nullopt;
  std::string code = extract::lang::detect(examined);
  if (code == "unknown") return std::nullopt;
  return code;
}

std::optional<std::string> preview_snippet(const std::optional<std::string>& own,
                                           const QuoteContext& ctx) {
  if (!own || ctx.forward_subject) return std::nullopt;
  auto preview = extract::quote::list_preview(*own, pipeline::split_context(ctx));
  std::string cut = html::text::snippet(preview ? *preview : *own, kSnippetChars);
  if (is_blank(cut)) return std::nullopt;
  return cut;
}

std::string_view clip_for_analysis(std::string_view text) {
  return text.substr(0, base::utf8_prefix_length(text, kAnalysisChars));
}

bool has_letter(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, pos);
    if (u_isUAlphabetic(static_cast<UChar32>(ch.cp))) return true;
    pos += ch.length;
  }
  return false;
}

}  // namespace pipeline

PipelineBodyProcessor::PipelineBodyProcessor(PipelineSettings settings)
    : settings_(std::move(settings)),
      renders_(std::make_unique<html::render::BoundedRenders>(settings_.render_budget)) {}

PipelineBodyProcessor::~PipelineBodyProcessor() = default;

ProcessedBody PipelineBodyProcessor::process(std::string_view raw) const {
  return process_scoped(raw, "m");
}

namespace {

// The text parts alone, read by the small walker: for bytes the MIME reader refuses, and for a
// message that ended a run while it was prepared. Marked as made by this processor, so that no
// repair pass hands the message to the full pipeline again.
ProcessedBody plain_body(std::string_view raw) {
  ProcessedBody plain = PlainBodyProcessor().process(raw);
  plain.sanitizer_version = pipeline::kSanitizerVersion;
  plain.extractor_version = pipeline::kExtractorVersion;
  // Bytes the parser refuses carry no calendar part for anyone else either.
  plain.calendar_parts.emplace();
  return plain;
}

}  // namespace

ProcessedBody PipelineBodyProcessor::process_scoped(std::string_view raw,
                                                    std::string_view scope) const {
  // A message that ended an earlier run in one of these steps is not handed to it again; it
  // keeps its headers and raw bytes, and its text as far as the steps it passed can read it.
  const std::uint64_t key = guard::key_of(raw);
  if (guard::barred(guard::Step::kPrepare, key)) return plain_body(raw);
  const guard::Scope hold(guard::Step::kPrepare, key, guard_label(scope));
  test_abort_point(raw);
  // The body needs only the sender and subject of the header block, for quote attribution:
  // the message's header record is ingest's, read from the header map once.
  auto parsed =
      mail::mime::parse(raw, pipeline::kMimeLimits, mail::mime::TopHeaders::kSenderAndSubject);
  if (!parsed) return plain_body(raw);
  const QuoteContext ctx = quote_context(parsed->headers);
  std::optional<std::string> text = joined(parsed->body.texts, "\n\n");
  const std::optional<std::string> html = joined(parsed->body.htmls, "\n");

  ProcessedBody out;
  std::optional<std::string> own_words;
  if (html && guard::barred(guard::Step::kRender, key)) {
    // Shown as text: the words of the HTML read without the parser.
    if (!text) text = html::prescan::strip_tags(*html);
  } else if (html) {
    Display display =
        render_display(settings_, *renders_, raw, key, *parsed, *html, text, scope, ctx, out);
    if (!text) text = std::move(display.derived_text);
    own_words = std::move(display.own_words);
  }
  std::optional<std::string> own;
  if (text) own = split_text_fields(*text, own_words, html.has_value(), ctx, out);
  out.attachments = pipeline::attachment_rows(parsed->body);
  out.calendar_parts.emplace();
  for (auto& part : parsed->body.calendars) out.calendar_parts->push_back(std::move(part.text));
  // A message barred from indexing is found by its subject and snippet only.
  if (!guard::barred(guard::Step::kIndex, key)) {
    const guard::Scope indexing(guard::Step::kIndex, key, guard_label(scope));
    analysis_fields(text, own, out);
  }
  out.sanitizer_version = pipeline::kSanitizerVersion;
  out.extractor_version = pipeline::kExtractorVersion;
  return out;
}

}  // namespace orvel::sync
