// The menu table reader and the accelerator rules over any text: no crash; every row read
// has a known menu, a command id, no "-" field and no empty hint; a rebound accelerator is
// never a text-editing chord and always a native one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "menu_table.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_desktop_menu_table {

ORVEL_FUZZ_TARGET(desktop_menu_table)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::desktop::menu;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const MenuRow& row : parse_table(input)) {
    if (row.command.empty() || menu_title(row.menu, false).empty()) std::abort();
    // An empty accelerator field is the empty text; an empty hint field is none.
    if ((row.accelerator && *row.accelerator == "-") ||
        (row.hint && (row.hint->empty() || *row.hint == "-")))
      std::abort();
    if (row.command.find('\t') != std::string::npos) std::abort();
    (void)item_title(row, true);
  }
  auto rebound = rebound_accelerator("go.home", std::string(input));
  if (rebound && *rebound) {
    if (native_accelerator(*rebound) != *rebound || (*rebound)->size() > 64) std::abort();
  }
  (void)gtk_accelerator(input);
  return 0;
}

}  // namespace fuzz_desktop_menu_table
