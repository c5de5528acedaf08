/*
 * Holds the lookup data used to classify attachments and to pick an extension for a MIME type, as
 * compile-time arrays that nothing modifies. The small lists of names come first; rows then pair
 * them with a kind or a type, and each row keeps only a span onto its list. The public functions
 * at the end return spans over these arrays, apart from extensions_for_type, which searches the
 * registered rows. Because the data is constexpr and has static storage, the spans stay valid for
 * the whole run, and there is no set-up call and no locking to think about.
 */
#include "attachment_tables.h"

#include <algorithm>

namespace orvel::mail::attachment_tables {
namespace {

using namespace std::string_view_literals;

// The array's element type and length are both deduced from its initialisers, so each entry needs
// the sv suffix; mixing in a plain literal stops the deduction. Extensions are written in lower
// case and without the dot, the form split_extension leaves after cutting at ".", though that
// function does not change the case.
constexpr std::array kPdfExt{"pdf"sv};
// Spelling variants are separate entries because nothing here folds them together: "jpg", "jpeg"
// and "jpe" all have to be present, as do "tif" and "tiff". "svg" is absent on purpose of kind: it
// sits in kDangerousExt, so adding it here would give it two kinds.
constexpr std::array kImageExt{"png"sv,  "jpg"sv,  "jpe"sv,  "gif"sv,  "bmp"sv,  "tif"sv,
                               "jpeg"sv, "webp"sv, "heic"sv, "heif"sv, "tiff"sv, "avif"sv};
constexpr std::array kTextExt{"txt"sv, "csv"sv, "log"sv, "md"sv, "text"sv, "markdown"sv};
// Used twice: as the kMedia row of kExtensionKinds and as the result of media_extensions(). An
// extension added here therefore changes both.
constexpr std::array kMediaExt{"aif"sv, "aiff"sv, "wav"sv, "mp3"sv, "m4a"sv,
                               "aac"sv, "flac"sv, "mp4"sv, "m4v"sv, "mov"sv};
// Kept apart from kTextExt although both carry FileKind::kText in kExtensionKinds, because
// text_config_extensions() hands out this list alone. Moving "json" into kTextExt would leave its
// kind the same but drop it from that function's result.
constexpr std::array kTextConfigExt{"yml"sv, "yaml"sv, "toml"sv, "json"sv,
                                    "ini"sv, "cfg"sv,  "conf"sv};
// Holds the macro-free Office formats; the macro-enabled counterparts are in kDangerousExt. So
// "docx" is a kDocument while "docm" is kDangerous, and "xlsx" and "xlsm" part in the same way.
constexpr std::array kDocumentExt{"odt"sv,  "ods"sv,  "odp"sv,   "odg"sv,    "key"sv,
                                  "docx"sv, "xlsx"sv, "pptx"sv,  "dotx"sv,   "xltx"sv,
                                  "potx"sv, "ppsx"sv, "pages"sv, "numbers"sv};
constexpr std::array kCalendarExt{"ics"sv, "ifb"sv, "vcs"sv, "ical"sv};
constexpr std::array kMessageExt{"eml"sv};
// The older Office formats and RTF have a kind of their own, so "doc" gives kLegacyDocument where
// "docx" gives kDocument.
constexpr std::array kLegacyExt{"doc"sv, "dot"sv, "rtf"sv, "xls"sv,
                                "xlt"sv, "ppt"sv, "pps"sv, "pot"sv};
// Covers more than programs: archives, disk images, macro-enabled documents, shortcuts and markup
// are here too. Being listed does not stop an extension from being used in a generated name. For
// the type "text/html", fallback_name builds "attachment.html", and "html" is kDangerous in this
// table.
constexpr std::array kDangerousExt{"app"sv,         "pkg"sv,
                                   "mpkg"sv,        "dmg"sv,
                                   "iso"sv,         "img"sv,
                                   "command"sv,     "tool"sv,
                                   "sh"sv,          "bash"sv,
                                   "zsh"sv,         "csh"sv,
                                   "ksh"sv,         "py"sv,
                                   "pyc"sv,         "pl"sv,
                                   "rb"sv,          "php"sv,
                                   "js"sv,          "jse"sv,
                                   "mjs"sv,         "cjs"sv,
                                   "vbs"sv,         "vbe"sv,
                                   "vb"sv,          "wsf"sv,
                                   "wsh"sv,         "ws"sv,
                                   "ps1"sv,         "psm1"sv,
                                   "psd1"sv,        "exe"sv,
                                   "scr"sv,         "bat"sv,
                                   "cmd"sv,         "com"sv,
                                   "cpl"sv,         "msi"sv,
                                   "msp"sv,         "mst"sv,
                                   "dll"sv,         "sys"sv,
                                   "drv"sv,         "ocx"sv,
                                   "jar"sv,         "class"sv,
                                   "jnlp"sv,        "terminal"sv,
                                   "webloc"sv,      "inetloc"sv,
                                   "fileloc"sv,     "workflow"sv,
                                   "action"sv,      "scpt"sv,
                                   "scptd"sv,       "applescript"sv,
                                   "osax"sv,        "docm"sv,
                                   "dotm"sv,        "xlsm"sv,
                                   "xltm"sv,        "xlam"sv,
                                   "pptm"sv,        "potm"sv,
                                   "ppam"sv,        "ppsm"sv,
                                   "sldm"sv,        "html"sv,
                                   "htm"sv,         "shtml"sv,
                                   "xhtml"sv,       "xht"sv,
                                   "mht"sv,         "mhtml"sv,
                                   "svg"sv,         "svgz"sv,
                                   "xml"sv,         "xsl"sv,
                                   "hta"sv,         "lnk"sv,
                                   "url"sv,         "scf"sv,
                                   "reg"sv,         "inf"sv,
                                   "chm"sv,         "hlp"sv,
                                   "zip"sv,         "rar"sv,
                                   "7z"sv,          "tar"sv,
                                   "gz"sv,          "tgz"sv,
                                   "bz2"sv,         "xz"sv,
                                   "zst"sv,         "cab"sv,
                                   "arj"sv,         "lzh"sv,
                                   "ace"sv,         "cpio"sv,
                                   "xar"sv,         "deb"sv,
                                   "rpm"sv,         "apk"sv,
                                   "ipa"sv,         "appimage"sv,
                                   "kext"sv,        "plugin"sv,
                                   "prefpane"sv,    "mobileconfig"sv,
                                   "dylib"sv,       "so"sv,
                                   "bin"sv,         "run"sv,
                                   "elf"sv,         "macho"sv,
                                   "swf"sv,         "xbap"sv,
                                   "application"sv, "gadget"sv,
                                   "library-ms"sv,  "settingcontent-ms"sv,
                                   "iqy"sv,         "slk"sv,
                                   "one"sv,         "onepkg"sv,
                                   "xll"sv,         "wiz"sv,
                                   "desktop"sv};
// The array's length is deduced, so an entry lost or doubled in an edit would otherwise compile
// unnoticed. Change this number together with the list; it checks the count only, not the spelling
// or whether an entry occurs twice.
static_assert(kDangerousExt.size() == 129);

// A narrower list whose 28 entries all occur in kDangerousExt as well. The assertion below checks
// its length but not that relation, so an extension added here has to be added there by hand to
// keep it. Archives, markup and macro documents such as "zip", "html" and "docm" are left out.
constexpr std::array kExecutableExt{
    "exe"sv, "scr"sv, "bat"sv, "cmd"sv,  "com"sv,         "cpl"sv,   "msi"sv,
    "dll"sv, "js"sv,  "jse"sv, "vbs"sv,  "vbe"sv,         "wsf"sv,   "wsh"sv,
    "ps1"sv, "jar"sv, "app"sv, "sh"sv,   "command"sv,     "py"sv,    "pl"sv,
    "rb"sv,  "hta"sv, "lnk"sv, "scpt"sv, "applescript"sv, "dylib"sv, "so"sv};
static_assert(kExecutableExt.size() == 28);

// FileKind::kText has two rows, so code that wants every text extension cannot stop at the first
// row of that kind. No extension is in more than one of these lists at present, which means row
// order decides nothing yet; it starts to matter as soon as a name is added to a second list, when
// the earlier row would hide the later one.
constexpr std::array kExtensionKinds{KindList{FileKind::kPdf, kPdfExt},
                                     KindList{FileKind::kImage, kImageExt},
                                     KindList{FileKind::kText, kTextExt},
                                     KindList{FileKind::kMedia, kMediaExt},
                                     KindList{FileKind::kText, kTextConfigExt},
                                     KindList{FileKind::kDocument, kDocumentExt},
                                     KindList{FileKind::kCalendar, kCalendarExt},
                                     KindList{FileKind::kMessage, kMessageExt},
                                     KindList{FileKind::kLegacyDocument, kLegacyExt},
                                     KindList{FileKind::kDangerous, kDangerousExt}};

constexpr std::array kPdfTypes{"application/pdf"sv, "application/x-pdf"sv};
// Includes aliases beside the standard names, such as "image/jpg" and "image/pjpeg" for
// "image/jpeg". "image/svg+xml" has no entry; kDangerousWords holds "svg" and "xml", both of which
// occur in it.
constexpr std::array kImageTypes{"image/png"sv,  "image/jpg"sv,   "image/gif"sv,
                                 "image/bmp"sv,  "image/jpeg"sv,  "image/webp"sv,
                                 "image/heic"sv, "image/heif"sv,  "image/tiff"sv,
                                 "image/avif"sv, "image/pjpeg"sv, "image/x-ms-bmp"sv};
// JSON, YAML and TOML appear under both "text/" and "application/" names, since exact matching
// does not look at the subtype alone. "text/html" and "text/xml" are not in the list; their
// subtypes are entries of kDangerousWords.
constexpr std::array kTextTypes{
    "text/plain"sv,       "text/csv"sv,          "text/comma-separated-values"sv,
    "text/json"sv,        "text/yaml"sv,         "text/x-json"sv,
    "text/x-yaml"sv,      "text/x-toml"sv,       "text/markdown"sv,
    "text/x-markdown"sv,  "application/json"sv,  "application/yaml"sv,
    "application/toml"sv, "application/x-yaml"sv};
constexpr std::array kMediaTypes{
    "video/mp4"sv,      "video/x-m4v"sv, "video/quicktime"sv, "audio/mp3"sv,  "audio/mp4"sv,
    "audio/m4a"sv,      "audio/x-m4a"sv, "audio/wav"sv,       "audio/wave"sv, "audio/x-wav"sv,
    "audio/vnd.wave"sv, "audio/aac"sv,   "audio/x-aac"sv,     "audio/mpeg"sv, "audio/aiff"sv,
    "audio/x-aiff"sv,   "audio/flac"sv,  "audio/x-flac"sv};
// Three of these contain an entry of kDangerousWords: "application/msword" has "msword",
// "application/vnd.ms-excel" has "ms-excel" and "application/vnd.ms-powerpoint" has
// "ms-powerpoint". Code that uses both tables gets a different answer for them depending on which
// it asks first.
constexpr std::array kLegacyTypes{"text/rtf"sv,
                                  "text/richtext"sv,
                                  "application/rtf"sv,
                                  "application/x-rtf"sv,
                                  "application/msword"sv,
                                  "application/excel"sv,
                                  "application/x-excel"sv,
                                  "application/x-msexcel"sv,
                                  "application/vnd.ms-excel"sv,
                                  "application/powerpoint"sv,
                                  "application/mspowerpoint"sv,
                                  "application/x-mspowerpoint"sv,
                                  "application/vnd.ms-powerpoint"sv};
constexpr std::array kCalendarTypes{"text/calendar"sv, "text/x-vcalendar"sv, "application/ics"sv};
constexpr std::array kMessageTypes{"message/rfc822"sv, "message/global"sv};
// Unlike kExtensionKinds, this table has no kDocument or kDangerous row, so a declared type that
// matches nothing here is not thereby harmless or generic. The lists do not overlap, and the row
// order has no effect on an exact match.
constexpr std::array kDeclaredKinds{KindList{FileKind::kPdf, kPdfTypes},
                                    KindList{FileKind::kImage, kImageTypes},
                                    KindList{FileKind::kText, kTextTypes},
                                    KindList{FileKind::kMedia, kMediaTypes},
                                    KindList{FileKind::kLegacyDocument, kLegacyTypes},
                                    KindList{FileKind::kCalendar, kCalendarTypes},
                                    KindList{FileKind::kMessage, kMessageTypes}};
constexpr std::array kGenericTypes{"application/octet-stream"sv,  "binary/octet-stream"sv,
                                   "application/binary"sv,        "application/unknown"sv,
                                   "application/download"sv,      "application/x-download"sv,
                                   "application/force-download"sv};
// These are fragments of type names, not whole types. Looked for as substrings they reach further
// than they seem to: "x-sh" occurs in "application/x-sh" and also in
// "application/x-shockwave-flash", and "xml" occurs in each type that contains "openxmlformats".
// Check a new short fragment against the types in the other tables before adding it.
constexpr std::array kDangerousWords{
    "macroenabled"sv, "ms-word"sv,    "ms-excel"sv,   "ms-powerpoint"sv,
    "msword"sv,       "javascript"sv, "ecmascript"sv, "x-sh"sv,
    "executable"sv,   "msdownload"sv, "x-msi"sv,      "x-apple-diskimage"sv,
    "java-archive"sv, "html"sv,       "svg"sv,        "xml"sv,
    "zip"sv,          "compressed"sv, "x-tar"sv,      "x-rar"sv,
    "x-7z"sv,         "gzip"sv};

// Leading-byte signatures, the more specific first.
constexpr std::array kSignatures{
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Signature{0, "RIFF????WEBP"sv, "image/webp"sv, true},
    Signature{0, "RIFF????WAVE"sv, "audio/x-wav"sv, true},
    Signature{0, "RIFF????AVI "sv, "video/x-msvideo"sv, true},
    Signature{0, "II*\0"sv, "image/tiff"sv},
    Signature{0, "MM\0*"sv, "image/tiff"sv},
    Signature{4, "ftypavif"sv, "image/avif"sv},
    Signature{4, "ftypheic"sv, "image/heif"sv},
    Signature{4, "ftypmif1"sv, "image/heif"sv},
    Signature{4, "ftypqt  "sv, "video/quicktime"sv},
    Signature{4, "ftypM4V"sv, "video/x-m4v"sv},
    Signature{4, "ftypM4A"sv, "audio/m4a"sv},
    Signature{4, "ftyp"sv, "video/mp4"sv},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "\xff\xfb"sv, "audio/mpeg"sv},
    Signature{0, "\xff\xf1"sv, "audio/aac"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "FORM????AIFF"sv, "audio/x-aiff"sv, true},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "PK\x05\x06"sv, "application/zip"sv},
    Signature{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"sv},
    Signature{0, "{\\rtf"sv, "application/rtf"sv},
    Signature{0, "MZ"sv, "application/x-msdownload"sv},
    Signature{0,
              "\x7f"
              "ELF"sv,
              "application/x-elf"sv},
    Signature{0, "\xcf\xfa\xed\xfe"sv, "application/x-mach-binary"sv},
    Signature{0, "\xca\xfe\xba\xbe"sv, "application/x-mach-binary"sv},
    Signature{0, "Rar!\x1a\x07"sv, "application/x-rar-compressed"sv},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
    Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
    Signature{0, "BZh"sv, "application/x-bzip2"sv},
    Signature{0,
              "\xfd"
              "7zXZ\0"sv,
              "application/x-xz"sv},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"sv},
    Signature{257, "ustar"sv, "application/x-tar"sv},
    Signature{0, "MSCF"sv, "application/vnd.ms-cab-compressed"sv},
    Signature{0, "xar!"sv, "application/x-xar"sv},
    Signature{0, "!<arch>"sv, "application/x-archive"sv},
    Signature{0, "koly"sv, "application/x-apple-diskimage"sv},
    Signature{32769, "CD001"sv, "application/x-iso9660-image"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\0\x01\0\0"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "<?xml"sv, "application/xml"sv},
    Signature{0, "<!DOCTYPE html"sv, "text/html"sv},
    Signature{0, "<!doctype html"sv, "text/html"sv},
    Signature{0, "<html"sv, "text/html"sv},
    Signature{0, "<HTML"sv, "text/html"sv},
    Signature{0, "<svg"sv, "image/svg+xml"sv},
    Signature{0, "BEGIN:VCALENDAR"sv, "text/calendar"sv},
    Signature{0, "CWS"sv, "application/x-shockwave-flash"sv},
    Signature{0, "FWS"sv, "application/x-shockwave-flash"sv},
};

// One row of kRegistered. The span does not own its list, so it must point at an array with static
// storage, such as the ones that follow.
struct TypeExtensions {
  std::string_view type;
  std::span<const std::string_view> extensions;
};
// The order within this and the following lists is meaningful: fallback_name takes the first entry
// when none of its preferred extensions is in the list. "jpg" is preferred there, so "image/jpeg"
// yields "attachment.jpg" in either case.
constexpr std::array kJpegExt{"jpg"sv, "jpeg"sv, "jpe"sv};
constexpr std::array kPngExt{"png"sv};
// "gif" is not among fallback_name's preferred extensions, so "image/gif" gets "attachment.gif"
// through the first-entry rule.
constexpr std::array kGifExt{"gif"sv};
constexpr std::array kTxtExt{"txt"sv, "text"sv, "log"sv};
constexpr std::array kIcsExt{"ics"sv, "ifb"sv};
// "mime" is registered for the type but has no row in kExtensionKinds, which knows only "eml" as a
// message. fallback_name picks "eml", so a generated name keeps an extension that has a kind.
constexpr std::array kEmlExt{"eml"sv, "mime"sv};
constexpr std::array kHtmlExt{"html"sv, "htm"sv};
constexpr std::array kDocxExt{"docx"sv};
constexpr std::array kXlsxExt{"xlsx"sv};
constexpr std::array kPptxExt{"pptx"sv};
constexpr std::array kCsvExt{"csv"sv};
constexpr std::array kZipExt{"zip"sv};
constexpr std::array kJsonExt{"json"sv};
// None of the legacy Office extensions is preferred by fallback_name, so the first entry decides:
// "application/msword" gives "attachment.doc". With "dot" in front, the same attachment would be
// named as a template.
constexpr std::array kDocExt{"doc"sv, "dot"sv};
constexpr std::array kXlsExt{"xls"sv, "xlt"sv};
constexpr std::array kPptExt{"ppt"sv, "pps"sv, "pot"sv};
constexpr std::array kRtfExt{"rtf"sv};
constexpr std::array kMp3Ext{"mp3"sv};
constexpr std::array kMp4Ext{"mp4"sv, "m4v"sv};
// Types are written in lower case, without parameters, and each occurs once. A type that is
// missing, such as "image/webp", leaves fallback_name with the bare name "attachment", even though
// "webp" is a known image extension above.
constexpr std::array kRegistered{
    TypeExtensions{"application/pdf", kPdfExt},
    TypeExtensions{"image/jpeg", kJpegExt},
    TypeExtensions{"image/png", kPngExt},
    TypeExtensions{"image/gif", kGifExt},
    TypeExtensions{"text/plain", kTxtExt},
    TypeExtensions{"text/calendar", kIcsExt},
    TypeExtensions{"message/rfc822", kEmlExt},
    TypeExtensions{"text/html", kHtmlExt},
    TypeExtensions{"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                   kDocxExt},
    TypeExtensions{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", kXlsxExt},
    TypeExtensions{"application/vnd.openxmlformats-officedocument.presentationml.presentation",
                   kPptxExt},
    TypeExtensions{"text/csv", kCsvExt},
    TypeExtensions{"application/zip", kZipExt},
    TypeExtensions{"application/json", kJsonExt},
    TypeExtensions{"application/msword", kDocExt},
    TypeExtensions{"application/vnd.ms-excel", kXlsExt},
    TypeExtensions{"application/vnd.ms-powerpoint", kPptExt},
    TypeExtensions{"application/rtf", kRtfExt},
    TypeExtensions{"audio/mpeg", kMp3Ext},
    TypeExtensions{"video/mp4", kMp4Ext},
};

}  // namespace

std::span<const KindList> extension_kinds() { return kExtensionKinds; }
std::span<const std::string_view> media_extensions() { return kMediaExt; }
std::span<const std::string_view> text_config_extensions() { return kTextConfigExt; }
std::span<const std::string_view> executable_extensions() { return kExecutableExt; }
std::span<const KindList> declared_type_kinds() { return kDeclaredKinds; }
std::span<const std::string_view> generic_types() { return kGenericTypes; }
std::span<const std::string_view> dangerous_type_words() { return kDangerousWords; }
// Meant to be tried in order: "ftyp" at offset 4 would match any of the longer "ftyp" rows, so it
// comes after them. The sv suffix keeps embedded zero bytes, which makes "II*\0" four bytes long.
// Splitting "\x7f" from "ELF" stops the hex escape from swallowing the E. Offsets reach far into
// the content: matching "CD001" at 32769 takes 32774 bytes.
std::span<const Signature> signatures() { return kSignatures; }

// Compares the whole string exactly, so the caller has to normalise first. fallback_name cuts at
// ";", trims and lowers the case: "Text/Plain; charset=utf-8" becomes "text/plain" and finds
// {"txt", "text", "log"}, while the raw value would find nothing.
std::span<const std::string_view> extensions_for_type(std::string_view mime_type) {
  const auto it = std::find_if(kRegistered.begin(), kRegistered.end(),
                               [&](const TypeExtensions& row) { return row.type == mime_type; });
  // An unknown type gives an empty span and not an error. Test for that before calling front(), as
  // fallback_name does.
  if (it == kRegistered.end()) return {};
  return it->extensions;
}

}  // namespace orvel::mail::attachment_tables
