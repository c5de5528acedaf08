/*
 * Looks through the parts of an Office Open XML or OpenDocument package and appends a PackageIssue
 * for each finding. The two entry points, scan_ooxml and scan_odf, fetch parts from the archive,
 * turn them into valid UTF-8 and hand them to a scanner for that kind of part. Reads share the
 * caller's byte budget, so what an early part uses is gone for later ones. Issues are appended
 * without removing repeats, and those found before a parse error stay in the list.
 */
#include "package_scan.h"

#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/template_path.h"
#include "package_zip.h"

namespace orvel::mail::package {
namespace {

// The limit is inclusive: 256 relationship parts are scanned, while 257 give kTooManyEntries and
// none of them is read.
constexpr std::size_t kMaxRelationshipParts = 256;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A self-closed element comes as kEmpty with no kStart before it, so a test for kStart alone would
// miss `<Relationship ... />`.
bool is_start(XmlReader::Event e) {
  return e == XmlReader::Event::kStart || e == XmlReader::Event::kEmpty;
}

// The named part as text; nothing when it is absent (issue added when `required`) or
// cannot be read (its issue added).
std::optional<std::string> read_part(const ZipArchive& archive, std::string_view name,
                                     std::uint64_t& budget, bool required,
                                     std::vector<PackageIssue>& issues) {
  // The result has two layers: an error carries an issue, while a success holding an empty
  // optional means that no entry has this name.
  EntryRead read = archive.read_entry(name, budget);
  if (!read) {
    issues.push_back(read.error());
    return std::nullopt;
  }
  const std::optional<std::string>& entry = *read;
  if (!entry) {
    if (required) issues.push_back(PackageIssue::kMalformed);
    return std::nullopt;
  }
  return base::lossy_utf8(*entry);
}

void scan_content_types(const std::string& text, std::vector<PackageIssue>& issues) {
  XmlReader reader(text);
  bool root_seen = false;
  // The loop has no end condition because the body tells the two endings apart: an error returns
  // at once, while kDone must still reach the root check below.
  for (auto e = reader.next();; e = reader.next()) {
    if (e == XmlReader::Event::kError) {
      issues.push_back(PackageIssue::kMalformed);
      return;
    }
    if (e == XmlReader::Event::kDone) break;
    if (!is_start(e)) continue;
    if (reader.local_name() == "Types") root_seen = true;
    // Attribute names are ignored and values compared in lowercase, so a type ending in
    // "document.macroEnabled.main+xml" matches "macroenabled" on whichever element it stands.
    for (const auto& [name, value] : reader.attributes()) {
      const std::string v = base::ascii_lower(value);
      if (contains(v, "macroenabled") || contains(v, "vbaproject") ||
          contains(v, "ms-office.vba")) {
        issues.push_back(PackageIssue::kMacros);
      }
      if (contains(v, "activex")) issues.push_back(PackageIssue::kActiveX);
      if (contains(v, "oleobject")) issues.push_back(PackageIssue::kEmbeddedObject);
    }
  }
  if (!root_seen) issues.push_back(PackageIssue::kMalformed);
}

// Attributes may come in any order, so all three are collected before anything is judged.
void judge_relationship(const XmlReader& reader, std::vector<PackageIssue>& issues) {
  bool external = false;
  std::string target;
  std::string type;
  for (const auto& [name, value] : reader.attributes()) {
    if (name == "TargetMode") external = base::ascii_iequals(value, "External");
    if (name == "Target") target = value;
    if (name == "Type") type = base::ascii_lower(value);
  }
  // Comparing just the lowercased ending accepts the type whatever namespace address precedes it.
  const bool template_type = type.ends_with("/attachedtemplate");
  if (external && template_type && !is_local_template_path(target)) {
    issues.push_back(PackageIssue::kExternalTemplate);
  }
  // Templates are left out because the test above has judged them: an external template on a local
  // path raises neither issue. Hyperlinks are ordinary external targets in a document.
  if (external && !template_type && !type.ends_with("/hyperlink")) {
    issues.push_back(PackageIssue::kExternalLink);
  }
  if (type.ends_with("/vbaproject")) issues.push_back(PackageIssue::kMacros);
  if (type.ends_with("/oleobject")) issues.push_back(PackageIssue::kEmbeddedObject);
  if (type.ends_with("/control") || contains(type, "activex"))
    issues.push_back(PackageIssue::kActiveX);
}

void scan_relationships(const std::string& text, std::vector<PackageIssue>& issues) {
  XmlReader reader(text);
  for (auto e = reader.next(); e != XmlReader::Event::kDone; e = reader.next()) {
    if (e == XmlReader::Event::kError) {
      issues.push_back(PackageIssue::kMalformed);
      return;
    }
    if (is_start(e) && reader.local_name() == "Relationship") judge_relationship(reader, issues);
  }
}

// An "href" that leaves the document: a network path or a URL scheme.
bool is_external_href(std::string_view value) {
  // For example, "HTTP:x" has its colon at 4 with letters before it and is external;
  // "Pictures/a:b" has a slash before the colon and is not; "#Table1" has no colon and is not.
  const std::string h = base::ascii_lower(base::trim_unicode_space(value));
  if (h.size() >= 2 && (h.starts_with("//") || h.starts_with("\\\\"))) return true;
  const std::size_t colon = h.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

void scan_odf_part(const std::string& text, std::vector<PackageIssue>& issues) {
  const std::string lower = base::ascii_lower(text);
  // The raw text is searched before parsing, so a script address is found in any attribute or
  // text, even when the XML is malformed. The return means that links in such a part are not
  // listed as well.
  if (contains(lower, "vnd.sun.star.script:") || contains(lower, "macro://") ||
      contains(lower, "vnd.sun.star.basic:")) {
    issues.push_back(PackageIssue::kScripts);
    return;
  }
  XmlReader reader(text);
  for (auto e = reader.next(); e != XmlReader::Event::kDone; e = reader.next()) {
    if (e == XmlReader::Event::kError) {
      issues.push_back(PackageIssue::kMalformed);
      return;
    }
    if (!is_start(e)) continue;
    const std::string_view name = reader.local_name();
    // Hyperlinks are expected to lead outside. Only the attributes of the link itself are skipped;
    // elements nested in it arrive as later events and are still examined.
    if (name == "a") continue;
    // The names must match in full, so a container called "scripts" does not count by itself.
    if (name == "script" || name == "event-listener") {
      issues.push_back(PackageIssue::kScripts);
      return;
    }
    for (const auto& [attribute, value] : reader.attributes()) {
      if (attribute == "href" && is_external_href(value))
        issues.push_back(PackageIssue::kExternalLink);
    }
  }
}

void scan_manifest(const std::string& text, std::vector<PackageIssue>& issues) {
  const std::string lower = base::ascii_lower(text);
  // The manifest is searched as lowercased text, not parsed, so these needles must be lowercase
  // too: `full-path="Basic/Standard/` matches path + "basic/".
  const std::string path = "full-path=\"";
  if (contains(lower, "encryption-data")) issues.push_back(PackageIssue::kEncrypted);
  if (contains(lower, path + "basic/") || contains(lower, path + "scripts/") ||
      contains(lower, "/script")) {
    issues.push_back(PackageIssue::kScripts);
  }
  // The space after "object" matches folders such as "Object 1/" and keeps "ObjectReplacements/"
  // from counting.
  if (contains(lower, path + "object ") || contains(lower, "oleobject")) {
    issues.push_back(PackageIssue::kEmbeddedObject);
  }
}

}  // namespace

void scan_ooxml(const ZipArchive& archive, const std::vector<std::string>& names,
                std::uint64_t& budget, std::vector<PackageIssue>& issues) {
  if (const auto types = read_part(archive, "[Content_Types].xml", budget, true, issues)) {
    scan_content_types(*types, issues);
  }
  // These pointers refer to strings in `names`, which must stay unchanged until the loop below
  // ends.
  std::vector<const std::string*> rels;
  for (const std::string& name : names) {
    if (base::ascii_lower(name).ends_with(".rels")) rels.push_back(&name);
  }
  if (rels.size() > kMaxRelationshipParts) {
    issues.push_back(PackageIssue::kTooManyEntries);
    return;
  }
  for (const std::string* name : rels) {
    EntryRead read = archive.read_entry(*name, budget);
    if (!read) {
      // A part that cannot be delivered ends the relationship scan, whereas a failed content types
      // part above does not prevent it.
      issues.push_back(read.error());
      return;
    }
    if (const std::optional<std::string>& entry = *read) {
      scan_relationships(base::lossy_utf8(*entry), issues);
    }
  }
}

void scan_odf(const ZipArchive& archive, const std::vector<std::string>& names,
              std::uint64_t& budget, std::vector<PackageIssue>& issues) {
  if (const auto manifest = read_part(archive, "META-INF/manifest.xml", budget, true, issues)) {
    scan_manifest(*manifest, issues);
  }
  for (const std::string_view part : {"content.xml", "styles.xml", "settings.xml", "meta.xml"}) {
    // These parts are optional, so an absent one is passed over without an issue. One that fails
    // to read adds its issue, and the loop goes on to the next.
    if (std::find(names.begin(), names.end(), part) == names.end()) continue;
    if (const auto text = read_part(archive, part, budget, false, issues))
      scan_odf_part(*text, issues);
  }
}

}  // namespace orvel::mail::package
