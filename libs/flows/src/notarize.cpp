/*
 * Names the files of an export package without clashes and writes the package into a new folder.
 * write_set passes each entry's path through safe_relative just before writing it, so that check
 * decides which paths reach the disk.
 */
#include "orvel/flows/notarize.h"

#include <cstdint>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/mail/attachment.h"

namespace orvel::flows::notarize {
namespace {

// ASCII case is ignored: a.eml counts as taken once A.EML is in the set, since both may be one
// file on a case-insensitive disk.
bool used(const FileSet& set, std::string_view path) {
  for (const auto& entry : set) {
    if (base::ascii_iequals(entry.path, path)) return true;
  }
  return false;
}

}  // namespace

bool safe_relative(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For the last segment slash is npos, and substr clamps the huge count to the end. In a//b the
    // second segment is empty, so the path is refused, as are /a and a/.
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path> write_set(const std::filesystem::path& parent, std::string_view name,
                                        const FileSet& set) {
  ORVEL_TRY(auto folder, files::create_new_dir(parent, name));
  for (const auto& entry : set) {
    if (!safe_relative(entry.path)) {
      return std::unexpected(ApiError{ErrorCode::kInternal, "unsafe export path"});
    }
    ORVEL_TRY_VOID(files::write_file(folder / entry.path, entry.bytes));
  }
  return folder;
}

std::string unique_in(const FileSet& set, std::string_view candidate) {
  if (!used(set, candidate)) return std::string(candidate);
  const std::size_t slash = candidate.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : candidate.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? candidate : candidate.substr(slash + 1);
  for (std::uint32_t n = 1; n <= 9999; ++n) {
    std::string path = mail::attachment::numbered(name, n);
    if (slash != std::string_view::npos) path = std::string(folder) + "/" + path;
    if (!used(set, path)) return path;
  }
  return std::string(candidate) + ".dup";
}

}  // namespace orvel::flows::notarize
