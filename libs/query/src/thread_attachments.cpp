/*
 * Decides whether an attachment may be opened or only saved, from its stored rating, its file name
 * and its declared MIME type. judge() accepts a stored openable or in-app rating as it stands;
 * otherwise it lower-cases the extension and type and checks them against fixed lists, whose
 * entries must therefore stay lower-case. Extension and type have to fit the same group.
 */
#include "thread_attachments.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"

namespace orvel::query::attachments {

namespace {

using Words = std::initializer_list<std::string_view>;

bool one_of(std::string_view word, Words words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An empty type passes every test; a generic download type passes them too.
bool mime_in(std::string_view mime, Words words) {
  static constexpr std::string_view kGeneric[] = {
      "application/binary",        "binary/octet-stream",    "application/unknown",
      "application/download",      "application/x-download", "application/octet-stream",
      "application/force-download"};
  return mime.empty() ||
         std::find(std::begin(kGeneric), std::end(kGeneric), mime) != std::end(kGeneric) ||
         one_of(mime, words);
}

// "Report.tar.JSON" gives "json", as only the part after the last dot counts. A name without a
// dot, or with nothing after it, gives an empty extension, which is in none of the lists.
std::string extension_of(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ascii_lower(filename.substr(dot + 1));
}

// Drops the parameters: "Text/Plain; charset=utf-8" becomes "text/plain". Without a ";" find gives
// npos and substr keeps the whole text.
std::string mime_of(std::string_view mime) {
  return base::ascii_lower(base::trim_unicode_space(mime.substr(0, mime.find(';'))));
}

// A notes.json sent as text/html fails, although its extension is listed; with no type at all it
// passes.
bool plain_data(std::string_view ext, std::string_view mime) {
  return one_of(ext, {"yml", "ini", "cfg", "yaml", "json", "toml", "conf"}) &&
         mime_in(mime, {"text/json", "text/yaml", "text/plain", "text/x-json", "text/x-yaml",
                        "text/x-toml", "application/json", "application/yaml", "application/toml",
                        "application/x-yaml"});
}

bool media(std::string_view ext, std::string_view mime) {
  return one_of(ext, {"mp4", "m4v", "mov", "mp3", "m4a", "wav", "aif", "aac", "aiff", "flac"}) &&
         mime_in(mime, {"video/mp4", "audio/mp3", "audio/mp4", "audio/m4a", "audio/wav",
                        "audio/aac", "audio/mpeg", "audio/wave", "audio/aiff", "audio/flac",
                        "video/x-m4v", "audio/x-m4a", "audio/x-wav", "audio/x-aac", "audio/x-aiff",
                        "audio/x-flac", "audio/vnd.wave", "video/quicktime"});
}

// The two groups pair older and newer extensions with their own types, so a docx declared as
// application/msword belongs to neither.
bool office(std::string_view ext, std::string_view mime) {
  const bool legacy =
      one_of(ext, {"doc", "dot", "rtf", "xls", "xlt", "ppt", "pps"}) &&
      mime_in(mime, {"text/rtf", "text/richtext", "application/rtf", "application/x-rtf",
                     "application/msword", "application/excel", "application/x-excel",
                     "application/x-msexcel", "application/vnd.ms-excel", "application/powerpoint",
                     "application/mspowerpoint", "application/x-mspowerpoint",
                     "application/vnd.ms-powerpoint"});
  // The shared prefixes cover whole families of types that mime_in, an exact match, would need
  // listed one by one.
  const bool package_type = mime_in(mime, {"application/zip", "application/x-iwork-pages-sffpages",
                                           "application/x-iwork-keynote-sffkey",
                                           "application/x-iwork-numbers-sffnumbers"}) ||
                            mime.starts_with("application/vnd.apple.") ||
                            mime.starts_with("application/vnd.openxmlformats-officedocument.") ||
                            mime.starts_with("application/vnd.oasis.opendocument.");
  const bool package = one_of(ext, {"odt", "ods", "odp", "odg", "key", "docx", "xlsx", "pptx",
                                    "dotx", "xltx", "potx", "ppsx", "pages", "numbers"}) &&
                       package_type;
  return legacy || package;
}

}  // namespace

Verdict judge(std::string_view stored_danger, std::string_view filename, std::string_view mime) {
  if (stored_danger == "openable") return {AttachmentDanger::kOpenable, std::nullopt};
  if (stored_danger == "in_app") return {AttachmentDanger::kInApp, std::nullopt};
  const std::string ext = extension_of(filename);
  const std::string type = mime_of(mime);
  Verdict out;
  // A stored "save_only" does not bind: notes.yaml with text/plain becomes kOpenable here.
  out.danger = plain_data(ext, type) || media(ext, type) ? AttachmentDanger::kOpenable
                                                         : AttachmentDanger::kSaveOnly;
  // Office extensions are in neither the data nor the media list, so danger is kSaveOnly whenever
  // this flag is set. Another stored value, such as an empty one, leaves the flag alone.
  if (stored_danger == "save_only" && office(ext, type)) out.needs_inspection = true;
  return out;
}

}  // namespace orvel::query::attachments
