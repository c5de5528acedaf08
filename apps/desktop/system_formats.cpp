// System formats from the locale database and GSettings.
#include "system_formats.h"

#include <gio/gio.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/service.h"
#include "orvel/runtime/builder.h"

namespace orvel::desktop::system_formats {
namespace {

// The text with quoted literals removed; a quote toggles the literal state.
std::string unquoted(std::string_view pattern) {
  std::string out;
  bool literal = false;
  for (const char c : pattern) {
    if (c == '\'') {
      literal = !literal;
    } else if (!literal) {
      out.push_back(c);
    }
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> region_of(std::string_view id) {
  std::optional<std::string_view> two;
  const auto at = id.find('@');
  if (at != std::string_view::npos) {
    std::string_view keywords = id.substr(at + 1);
    while (!keywords.empty() && !two) {
      const auto semi = keywords.find(';');
      const std::string_view keyword = keywords.substr(0, semi);
      // Characters, not bytes: "rg=" and one two-byte letter names no region.
      const std::string_view value = keyword.substr(std::min<std::size_t>(3, keyword.size()));
      if (keyword.starts_with("rg=") && base::utf8_char_count(value) >= 2) {
        two = value.substr(0, base::utf8_prefix_length(value, 2));
      }
      if (semi == std::string_view::npos) break;
      keywords.remove_prefix(semi + 1);
    }
  }
  if (!two) {
    std::string_view base = id.substr(0, at);
    bool first = true;
    while (!two) {
      const auto cut = base.find_first_of("_-");
      const std::string_view part = base.substr(0, cut);
      if (!first && part.size() == 2) two = part;
      first = false;
      if (cut == std::string_view::npos) break;
      base.remove_prefix(cut + 1);
    }
  }
  if (!two || two->size() != 2 || !ascii_letter((*two)[0]) || !ascii_letter((*two)[1])) {
    return std::nullopt;
  }
  return base::ascii_upper(*two);
}

std::optional<std::string> env_locale(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

SystemFormats resolve(const Prefs& prefs) {
  SystemFormats out;
  if (prefs.force24) {
    out.hour24 = true;
  } else if (prefs.force12) {
    out.hour24 = false;
  } else if (prefs.time_pattern) {
    const std::string letters = unquoted(*prefs.time_pattern);
    if (letters.find_first_of("Hk") != std::string::npos) {
      out.hour24 = true;
    } else if (letters.find_first_of("hK") != std::string::npos) {
      out.hour24 = false;
    }
  }
  if (prefs.locale) out.region = region_of(*prefs.locale);
  if (prefs.date_pattern) {
    const std::string letters = unquoted(*prefs.date_pattern);
    const auto day = letters.find('d');
    const auto month = letters.find_first_of("ML");
    if (day != std::string::npos && month != std::string::npos) out.day_first = day < month;
  }
  return out;
}

std::string pattern_of(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      if (ascii_letter(c)) {
        out += '\'';
        out += c;
        out += '\'';
      } else {
        out += c;
      }
      continue;
    }
    char spec = format[++i];
    // Flags and widths (%-d, %02d, %Ey) change no letter.
    while ((spec == '-' || spec == '_' || spec == '0' || spec == '^' || spec == '#' ||
            spec == 'E' || spec == 'O' || (spec >= '1' && spec <= '9')) &&
           i + 1 < format.size()) {
      spec = format[++i];
    }
    switch (spec) {
      case 'H':
        out += "HH";
        break;
      case 'k':
        out += "H";
        break;
      case 'I':
        out += "hh";
        break;
      case 'l':
        out += "h";
        break;
      case 'M':
        out += "mm";
        break;
      case 'S':
        out += "ss";
        break;
      case 'p':
      case 'P':
        out += "a";
        break;
      case 'd':
        out += "dd";
        break;
      case 'e':
        out += "d";
        break;
      case 'm':
        out += "MM";
        break;
      case 'b':
      case 'h':
        out += "MMM";
        break;
      case 'B':
        out += "MMMM";
        break;
      case 'y':
        out += "yy";
        break;
      case 'Y':
      case 'C':
        out += "y";
        break;
      case 'R':
        out += "HH:mm";
        break;
      case 'T':
        out += "HH:mm:ss";
        break;
      case 'r':
        out += "hh:mm:ss a";
        break;
      case 'D':
        out += "MM/dd/yy";
        break;
      case 'F':
        out += "y-MM-dd";
        break;
      case '%':
        out += '%';
        break;
      default:
        break;
    }
  }
  return out;
}

std::optional<std::string> time_locale() {
  auto name = env_locale("LC_ALL");
  if (!name) name = env_locale("LC_TIME");
  if (!name) name = env_locale("LANG");
  if (!name || *name == "C" || *name == "POSIX" || name->starts_with("C.")) return std::nullopt;
  return name;
}

Prefs read() {
  Prefs prefs;
  prefs.locale = time_locale();
  if (prefs.locale) {
    // The locale's name without its codeset or modifier ("de_AT.UTF-8" -> "de_AT").
    std::string id = *prefs.locale;
    if (const auto cut = id.find_first_of(".@"); cut != std::string::npos) id.erase(cut);
    prefs.locale = id;
    locale_t loc = newlocale(LC_TIME_MASK, prefs.locale->c_str(), static_cast<locale_t>(nullptr));
    if (!loc) {
      const std::string full = *time_locale();
      loc = newlocale(LC_TIME_MASK, full.c_str(), static_cast<locale_t>(nullptr));
    }
    if (loc) {
      const char* time = nl_langinfo_l(T_FMT, loc);
      const char* date = nl_langinfo_l(D_FMT, loc);
      if (time && *time) prefs.time_pattern = pattern_of(time);
      if (date && *date) prefs.date_pattern = pattern_of(date);
      freelocale(loc);
    }
  }
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema =
            g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
      if (g_settings_schema_has_key(schema, "clock-format")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        // Only a clock the user chose forces anything; the schema's default says nothing.
        if (GVariant* chosen = g_settings_get_user_value(settings, "clock-format")) {
          const std::string_view value = g_variant_is_of_type(chosen, G_VARIANT_TYPE_STRING)
                                             ? g_variant_get_string(chosen, nullptr)
                                             : "";
          prefs.force24 = value == "24h";
          prefs.force12 = value == "12h";
          g_variant_unref(chosen);
        }
        g_object_unref(settings);
      }
      g_settings_schema_unref(schema);
    }
  }
  return prefs;
}

SystemFormats current() { return resolve(read()); }

void tell_compose(const runtime::Runtime& runtime, const Prefs& prefs) {
  auto compose = runtime.ctx().get<compose::Compose>();
  if (!compose) return;
  compose->set_clock_override(prefs.force24 ? 1 : prefs.force12 ? 2 : 0);
  Prefs locale_only = prefs;
  locale_only.force24 = false;
  locale_only.force12 = false;
  if (const auto hour24 = resolve(locale_only).hour24) compose->set_locale_24h(*hour24);
}

}  // namespace orvel::desktop::system_formats
