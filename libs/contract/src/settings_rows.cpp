// The catalogue rows. This is data: one row per key, in catalogue order.
#include "settings_rows.h"

namespace orvel::contract::settings::detail {
namespace {

// Allowed values of Choice rows (and the built-in values of shortcuts.preset).
constexpr std::string_view kOffWeeklyMonthly[] = {"off", "weekly", "monthly"};
// Allowed values of ai.provider, whose default "own_keys" is the first entry. The default in the
// row is JSON text with its own quotes, while the entries here are bare, so a renamed value has to
// be changed in both places.
constexpr std::string_view kOwnKeysOrvelOpenrouter[] = {"own_keys", "orvel", "openrouter"};
// Allowed values of ai.promptLog, default "dev". With three states it cannot be a Bool row like
// its neighbours: "on" and "off" are strings here, not true and false. The number of days is a
// separate row, ai.promptLogDays, with the range 1 to 90.
constexpr std::string_view kDevOnOff[] = {"dev", "on", "off"};
// Allowed values of notifications.badge, default "primary". "off" is one more string in the list,
// so the badge setting holds a string in every state and is independent of the Bool row
// notifications.enabled.
constexpr std::string_view kPrimaryUrgentOff[] = {"primary", "urgent", "off"};
// Used by shortcuts.preset, which is a String row although it carries a value list. The entries
// are therefore the built-in names and not a closed set as for a Choice row;
// shortcuts.customPresets is the record list that stands beside it. The default is the first
// entry.
constexpr std::string_view kOrvelGmailSuperhuman[] = {"orvel", "gmail", "superhuman"};
// Allowed values of layout.theme, default "system". The word "system" also opens the lists for
// font, language, date, time and week start, but each of those rows has an array of its own, so a
// value added here reaches the theme alone.
constexpr std::string_view kSystemLightDark[] = {"system", "light", "dark"};
// Allowed values of layout.density, ordered from tightest to loosest. The default is "regular",
// the middle entry, so the first position in an array must not be taken for the default: that is
// stated in the row.
constexpr std::string_view kCompactRegularComfortable[] = {"compact", "regular", "comfortable"};
// Allowed values of layout.aiPlacement, default "inline". Used by that one row, so a further
// placement can be added here without touching other settings.
constexpr std::string_view kInlineRight[] = {"inline", "right"};
// Allowed values of thread.order, default "newest_first". The row lists query beside UI, so a new
// order concerns both of them and not just the display. The values use underscores, and the
// spelling must match the default in the row exactly.
constexpr std::string_view kNewestFirstOldestFirst[] = {"newest_first", "oldest_first"};
// Allowed values of thread.expand. The default is "unread", the second entry, so reordering the
// array does not move the default, but removing "unread" would leave the row with a default
// outside its own list.
constexpr std::string_view kAllUnread[] = {"all", "unread"};
// Allowed values of reading.attachmentsPosition, default "top". Two values would fit a Bool, but a
// Choice row stores the word itself, so a third position can be added without changing the kind of
// the row.
constexpr std::string_view kTopBottom[] = {"top", "bottom"};
// Allowed values of reading.font, default "system". These are generic families and not font names,
// so a value such as the name of an installed font is not in the list. The text size is a separate
// Number row from 12 to 18.
constexpr std::string_view kSystemSerifMono[] = {"system", "serif", "mono"};
// Allowed values of reading.lineHeight, default "normal". The row keeps a word and not a factor,
// so whoever reads the setting has to turn the word into a measure; changing an entry here changes
// what that reader must recognise.
constexpr std::string_view kTightNormalRelaxed[] = {"tight", "normal", "relaxed"};
// Allowed values of reading.width, default "normal", the second of four. "normal" is also a value
// of reading.lineHeight, but the two lists are separate: "wide" is valid for the width and not for
// the line height.
constexpr std::string_view kNarrowNormalWideFull[] = {"narrow", "normal", "wide", "full"};
// Allowed values of compose.defaultMode, default "widget". The row lists only UI, and no other row
// takes its values from this array.
constexpr std::string_view kWidgetPaneWindow[] = {"widget", "pane", "window"};
// Allowed values of compose.replyFrom. The row's default is "received"; the entry "default" is an
// ordinary value that can be chosen and does not mean that the setting is at its built-in value.
constexpr std::string_view kReceivedDefault[] = {"received", "default"};
// Allowed values of home.layout, default "auto". "one" is a word and not the number 1: as JSON it
// is a quoted string, and a bare 1 would be a value of another type.
constexpr std::string_view kAutoOne[] = {"auto", "one"};
// Allowed values of home.trackingWindow, default "24h", the second entry. The list mixes hours,
// days and the open-ended "all", which is why the row is a Choice and not a Number with a range:
// code that reads it must handle each word, "all" included, and cannot parse one unit.
constexpr std::string_view k12h24h3dAll[] = {"12h", "24h", "3d", "all"};
// Shared by two rows, images.default and attachments.autoDownload, both with the default "never",
// the last entry. A value added or renamed here changes both settings at once, so the code behind
// both must know it; give one row its own array if they are to differ.
constexpr std::string_view kAlwaysPrimaryOnlyNever[] = {"always", "primary_only", "never"};
// Allowed values of sync.checkMode, default "instant". The list holds no free interval: "custom"
// is just a word, and the seconds are in the Number row sync.checkCustomSeconds, default 120,
// range 15 to 86400. Renaming "custom" therefore affects how the two rows fit together.
constexpr std::string_view kInstant1m5mCustom[] = {"instant", "1m", "5m", "custom"};
// Allowed values of actions.fanOut, default "scope". The row lists actions and not UI, so the
// words are read where actions are carried out, not just where they are displayed.
constexpr std::string_view kScopeThis[] = {"scope", "this"};
// Allowed values of actions.afterRemoval, default "list". Its neighbour actions.fanOut lists
// actions, while this row lists UI, so the two arrays serve different readers although the keys
// share a prefix.
constexpr std::string_view kListNext[] = {"list", "next"};
// Allowed values of ui.language, default "system". This list does not limit the other language
// settings: ai.myLanguages and translate.languages are string lists without allowed values, and
// the latter's default includes "de" and "sr", which are absent here.
constexpr std::string_view kSystemEnRu[] = {"system", "en", "ru"};
// Allowed values of format.date, default "system". The entries name conventions and are not format
// patterns, so a pattern such as one with day and month letters is not an allowed value.
constexpr std::string_view kSystemEuUsIso[] = {"system", "eu", "us", "iso"};
// Allowed values of format.time, default "system". "24h" and "12h" also occur in the list for
// home.trackingWindow, but there they stand beside "3d" and "all" as spans of time, while here
// they name clock styles. The arrays must not be merged.
constexpr std::string_view kSystem24h12h[] = {"system", "24h", "12h"};
// Allowed values of format.weekStart, default "system". Only two days are offered, as words. The
// rules in the default of snooze.presets give a weekday as a number instead ("weekday":1), so the
// two forms are not interchangeable.
constexpr std::string_view kSystemMondaySunday[] = {"system", "monday", "sunday"};
// Allowed values of calendar.defaultView, default "week", the middle entry. As with the density
// list, the default comes from the row and not from the position in the array.
constexpr std::string_view kDayWeekMonth[] = {"day", "week", "month"};
// Allowed values of calendar.eventStyle, default "solid". It sets a style and no colour; no other
// row uses this array.
constexpr std::string_view kSolidTinted[] = {"solid", "tinted"};
// Allowed values of calendar.video, default "none". The absence of a choice is the string "none"
// and not JSON null, unlike general.downloadsDir, whose default is null, so a reader compares
// against a word here.
constexpr std::string_view kNoneMeet[] = {"none", "meet"};
// Allowed values of calendar.ai.fromMail, default "off", so nothing is suggested or created until
// the user picks another value. "suggest" also occurs as a value inside the ai.autonomy map, but
// that map is a row without a value list and is not tied to this array.
constexpr std::string_view kOffSuggestCreate[] = {"off", "suggest", "create"};

using enum SettingKind;

}  // namespace

// clang-format off
constinit const std::array<SettingDef, kRowCount> kRows{{
    {"account.color", R"("")", kString, {}, {}, {}, true, true, false, "UI, sync", 11, 0},
    {"account.extraAddresses", R"([])", kStringList, {}, {}, {}, true, true, false, "UI, triage, assist, people", 11, 0},
    {"account.purpose", R"("")", kString, {}, {}, {}, true, true, false, "UI, assist", 11, 0},
    {"views.trackedVisible", R"(true)", kBool, {}, {}, {}, true, false, false, "UI", 0, 1},
    {"views.defaultInbox", R"("primary")", kString, {}, {}, {}, true, false, false, "UI", 11, 1},
    {"views.sidebarOrder", R"([])", kStringList, {}, {}, {}, true, false, false, "UI", 11, 11},
    {"views.sidebarHidden", R"([])", kStringList, {}, {}, {}, true, false, false, "UI", 11, 11},
    {"ai.userDetails", R"("")", kString, {}, {}, {}, true, true, false, "triage, assist", 2, 2},
    {"ai.primaryDefinition", R"("")", kString, {}, {}, {}, true, true, false, "triage", 2, 2},
    {"ai.generalInstruction", R"("")", kString, {}, {}, {}, true, true, false, "triage, assist", 2, 2},
    {"ai.categoryNotes", R"({})", kMap, {}, {}, {}, true, true, false, "triage", 7, 2},
    {"ai.viewsLearning", R"("off")", kChoice, kOffWeeklyMonthly, {}, {}, true, false, false, "triage", 5, 2},
    {"ai.todoDefinition", R"("")", kString, {}, {}, {}, true, true, false, "triage", 2, 2},
    {"ai.todosLearning", R"("off")", kChoice, kOffWeeklyMonthly, {}, {}, true, false, false, "triage, llm", 5, 2},
    {"ai.trackNotes", R"("")", kString, {}, {}, {}, true, false, false, "triage", 2, 2},
    {"ai.trackRules", R"("")", kString, {}, {}, {}, true, true, false, "triage", 2, 2},
    {"ai.enabled", R"(true)", kBool, {}, {}, {}, true, true, false, "triage, assist", 0, 3},
    {"ai.categorize", R"(false)", kBool, {}, {}, {}, true, false, false, "triage, llm", 0, 3},
    {"ai.todos", R"(false)", kBool, {}, {}, {}, true, false, false, "triage, llm", 0, 3},
    {"ai.suggestionKinds", R"({"archive":false,"snooze":false,"spam":false,"trash":false,"block":false,"unsubscribe":false,"rsvp":false})", kMap, {}, {}, {}, true, false, false, "triage, llm", 7, 3},
    {"ai.replyOnDemand", R"(false)", kBool, {}, {}, {}, true, false, false, "assist, UI, llm", 0, 3},
    {"ai.proofread", R"(false)", kBool, {}, {}, {}, true, false, false, "assist, UI, llm", 0, 3},
    {"ai.selectionActions", R"({"fixGrammar":true,"format":true,"proof":true})", kMap, {}, {}, {}, true, false, false, "assist, UI", 7, 3},
    {"ai.customSelectionActions", R"([])", kRecordList, {}, {}, {}, true, false, false, "UI", 6, 3},
    {"ai.translate", R"(false)", kBool, {}, {}, {}, true, false, false, "assist, UI, llm", 0, 3},
    {"ai.contactEnrich", R"(false)", kBool, {}, {}, {}, true, false, false, "people, llm", 0, 3},
    {"ai.knowledge", R"(false)", kBool, {}, {}, {}, true, false, false, "flows, llm", 0, 3},
    {"ai.knowledgeAuto", R"(true)", kBool, {}, {}, {}, true, false, false, "flows", 0, 3},
    {"ai.research", R"(false)", kBool, {}, {}, {}, true, false, false, "assist, UI, llm", 0, 3},
    {"ai.workflows", R"(false)", kBool, {}, {}, {}, true, false, false, "flows, llm", 0, 3},
    {"ai.styleProfile", R"(false)", kBool, {}, {}, {}, true, false, false, "assist, UI, llm", 0, 3},
    {"ai.prepareDrafts", R"(false)", kBool, {}, {}, {}, true, true, false, "triage, assist", 0, 3},
    {"ai.oneLiners", R"(false)", kBool, {}, {}, {}, true, false, false, "triage", 0, 3},
    {"proof.checks", R"({"grammar":true,"reasonableness":true,"right_mailbox":true,"missing_attachment":true,"recipients":true,"sensitive_data":true,"old_thread":true,"unresolved_commitments":true,"availability":true,"sender_mailbox":true})", kMap, {}, {}, {}, true, false, false, "assist", 7, 3},
    {"proof.oldThreadDays", R"(90)", kNumber, {}, 1.0, 3650.0, true, false, false, "assist", 3, 3},
    {"ai.autonomy", R"({"category":"silent","archive":"suggest","snooze":"suggest","spam":"suggest","trash":"suggest","block":"suggest","unsubscribe":"suggest","reply":"suggest","rsvp":"suggest","archiveDelivered":"suggest","track":"suggest"})", kMap, {}, {}, {}, true, true, false, "triage", 7, 3},
    {"ai.quoteFallback", R"(false)", kBool, {}, {}, {}, true, false, false, "triage, assist", 0, 3},
    {"ai.windowDays", R"(14)", kNumber, {}, 1.0, 365.0, true, false, false, "sync, triage", 3, 3},
    {"ai.rulesAreFinal", R"(true)", kBool, {}, {}, {}, true, false, false, "triage", 0, 3},
    {"ai.thresholds", R"({"primary":0.0,"other":0.7,"notifications":0.7,"deliveries":0.7,"paper_trail":0.7,"bullshit":0.7,"spam":0.85})", kMap, {}, {}, {}, true, false, false, "core, triage", 7, 3},
    {"ai.myLanguages", R"(["en","ru"])", kStringList, {}, {}, {}, true, false, false, "assist, UI", 6, 2},
    {"translate.languages", R"(["en","ru","de","sr"])", kStringList, {}, {}, {}, true, false, false, "assist, UI", 6, 3},
    {"translate.target", R"("auto")", kString, {}, {}, {}, true, false, false, "UI", 4, 3},
    {"ai.semanticSearch", R"(false)", kBool, {}, {}, {}, true, false, false, "query, llm", 0, 3},
    {"ai.syncAiDrafts", R"(false)", kBool, {}, {}, {}, true, false, false, "compose", 0, 3},
    {"ai.draftHistory", R"(true)", kBool, {}, {}, {}, true, false, false, "assist", 0, 3},
    {"ai.draftHistoryCount", R"(10)", kNumber, {}, 1.0, 50.0, true, false, false, "assist", 3, 3},
    {"ai.provider", R"("own_keys")", kChoice, kOwnKeysOrvelOpenrouter, {}, {}, true, false, false, "llm, UI", 5, 4},
    {"orvel.baseUrl", R"("https://api.orvel.app")", kString, {}, {}, {}, true, false, false, "llm, runtime", 1, 4},
    {"ai.models", R"({})", kMap, {}, {}, {}, true, true, false, "llm", 7, 4},
    {"ai.budget.dailyUsd", R"(2.0)", kNumber, {}, 0.0, 1000.0, true, true, false, "llm", 3, 4},
    {"ai.budget.composeShare", R"(0.5)", kNumber, {}, 0.0, 1.0, true, false, false, "llm", 3, 4},
    {"ai.allowSecondaryFallback", R"(false)", kBool, {}, {}, {}, true, false, false, "llm", 0, 4},
    {"ai.local", R"({"enabled":false,"endpoint":null,"model":null})", kRecord, {}, {}, {}, true, false, false, "llm", 11, 4},
    {"ai.promptLog", R"("dev")", kChoice, kDevOnOff, {}, {}, true, false, false, "llm", 5, 4},
    {"ai.promptLogDays", R"(14)", kNumber, {}, 1.0, 90.0, true, false, false, "llm", 3, 4},
    {"mcp.enabled", R"(false)", kBool, {}, {}, {}, true, false, false, "mcp, flows", 0, 6},
    {"contacts.sync", R"(true)", kBool, {}, {}, {}, true, true, false, "sync", 0, 6},
    {"notarize.tsaUrl", R"("https://freetsa.org/tsr")", kString, {}, {}, {}, true, false, false, "flows", 1, 6},
    {"oauth.googleClientId", R"("")", kString, {}, {}, {}, true, false, false, "runtime, net", 1, 6},
    {"oauth.googleClientSecret", R"("")", kString, {}, {}, {}, true, false, false, "runtime, net", 1, 6},
    {"notifications.kinds", R"({"urgent":true,"vip":false,"otp":true,"track_reply":true,"track_no_reply":true,"snooze_return":true,"send_failed":true,"send_unknown":true,"reauth":true,"sync_error":true,"approval_requested":true,"todo_reminder":true})", kMap, {}, {}, {}, true, true, false, "runtime", 7, 8},
    {"notifications.badge", R"("primary")", kChoice, kPrimaryUrgentOff, {}, {}, true, false, false, "runtime", 5, 8},
    {"notifications.respectFocus", R"(true)", kBool, {}, {}, {}, true, false, false, "runtime", 0, 8},
    {"notifications.enabled", R"(true)", kBool, {}, {}, {}, true, true, false, "runtime", 0, 8},
    {"snooze.presets", R"([{"id":"later","labelKey":"snooze.later","rule":{"type":"afterMinutes","minutes":240}},{"id":"evening","labelKey":"snooze.evening","rule":{"type":"todayAt","minuteOfDay":1080}},{"id":"tomorrow","labelKey":"snooze.tomorrow","rule":{"type":"tomorrowAt","minuteOfDay":480}},{"id":"this_week","labelKey":"snooze.thisWeek","rule":{"type":"thisWeek"}},{"id":"next_week","labelKey":"snooze.nextWeek","rule":{"type":"nextWeekday","weekday":1,"minuteOfDay":480}},{"id":"next_month","labelKey":"snooze.nextMonth","rule":{"type":"nextMonthDay","day":1,"minuteOfDay":480}}])", kRecordList, {}, {}, {}, true, false, false, "core, actions", 6, 1},
    {"snooze.wakeOnReply", R"(true)", kBool, {}, {}, {}, true, false, false, "actions", 0, 1},
    {"track.presets", R"([1,3,7])", kNumberList, {}, {}, {}, true, false, false, "compose, UI", 6, 1},
    {"track.defaultDays", R"(3)", kNumber, {}, 1.0, 365.0, true, false, false, "compose, UI", 3, 1},
    {"otp.autoArchiveMinutes", R"(10)", kNumber, {}, 0.0, 1440.0, true, false, false, "triage, actions", 3, 1},
    {"shortcuts.preset", R"("orvel")", kString, kOrvelGmailSuperhuman, {}, {}, true, false, false, "UI, desktop", 4, 10},
    {"shortcuts.overrides", R"({})", kMap, {}, {}, {}, true, false, false, "UI", 7, 10},
    {"shortcuts.customPresets", R"([])", kRecordList, {}, {}, {}, true, false, false, "UI", 6, 10},
    {"shortcuts.globalCompose", R"("Ctrl+Alt+Space")", kString, {}, {}, {}, true, false, false, "desktop", 9, 10},
    {"layout.theme", R"("system")", kChoice, kSystemLightDark, {}, {}, true, false, false, "UI", 5, 11},
    {"layout.avatars", R"(true)", kBool, {}, {}, {}, true, false, false, "UI", 0, 11},
    {"layout.previewLines", R"(1)", kNumber, {}, 0.0, 4.0, true, false, false, "UI", 3, 11},
    {"layout.density", R"("regular")", kChoice, kCompactRegularComfortable, {}, {}, true, false, false, "UI", 5, 11},
    {"layout.railExpanded", R"(false)", kBool, {}, {}, {}, true, false, false, "UI", 0, 11},
    {"layout.threadNav", R"(false)", kBool, {}, {}, {}, true, false, false, "UI", 0, 11},
    {"layout.aiPlacement", R"("inline")", kChoice, kInlineRight, {}, {}, true, false, false, "UI", 5, 13},
    {"thread.order", R"("newest_first")", kChoice, kNewestFirstOldestFirst, {}, {}, true, false, false, "UI, query", 5, 13},
    {"thread.expand", R"("unread")", kChoice, kAllUnread, {}, {}, true, false, false, "UI", 5, 13},
    {"thread.adaptColors", R"(true)", kBool, {}, {}, {}, true, false, false, "UI", 0, 13},
    {"reading.attachmentsPosition", R"("top")", kChoice, kTopBottom, {}, {}, true, false, false, "UI", 5, 13},
    {"reading.showSignatures", R"(false)", kBool, {}, {}, {}, true, false, false, "UI", 0, 13},
    {"reading.noticesAsIcons", R"([])", kStringList, {}, {}, {}, true, false, false, "UI", 11, 13},
    {"reading.tidy", R"(true)", kBool, {}, {}, {}, true, false, false, "UI", 0, 11},
    {"reading.font", R"("system")", kChoice, kSystemSerifMono, {}, {}, true, false, false, "UI", 5, 11},
    {"reading.textSize", R"(14)", kNumber, {}, 12.0, 18.0, true, false, false, "UI", 3, 11},
    {"reading.lineHeight", R"("normal")", kChoice, kTightNormalRelaxed, {}, {}, true, false, false, "UI", 5, 11},
    {"reading.width", R"("normal")", kChoice, kNarrowNormalWideFull, {}, {}, true, false, false, "UI", 5, 11},
    {"toolbar.thread", R"({"key":["thread.archive","thread.replyAll","thread.reply","thread.aiReply","thread.snoozeMenu","thread.unsnooze","thread.pin","thread.aside","thread.recategorize","thread.addToKnowledge","thread.trash"],"secondary":["sender.vip","thread.spam","thread.notSpam","sender.block"],"overflow":["thread.translate","thread.print","thread.notarize","thread.export","thread.markUnread","thread.unsubscribe","thread.move","thread.label","thread.forward","thread.trackMenu","thread.untrack","thread.moveToInbox","thread.untrash"]})", kRecord, {}, {}, {}, true, false, false, "UI", 10, 11},
    {"toolbar.compose", R"({"key":["compose.send","compose.attach","compose.proof","compose.track","compose.discard"],"secondary":[],"overflow":["compose.translate"]})", kRecord, {}, {}, {}, true, false, false, "UI", 10, 11},
    {"toolbar.bulk", R"({"key":["thread.archive","thread.recategorize"],"secondary":["thread.snoozeMenu","thread.pin","thread.aside","thread.markUnread","thread.markRead"],"overflow":["thread.label","thread.unsubscribe","thread.spam","thread.trash","sender.block","sender.spamBlock"]})", kRecord, {}, {}, {}, true, false, false, "UI", 10, 11},
    {"compose.showCcBcc", R"(false)", kBool, {}, {}, {}, true, false, false, "UI", 0, 13},
    {"compose.checkSenderMailbox", R"(true)", kBool, {}, {}, {}, true, false, false, "assist, UI", 0, 13},
    {"compose.defaultMode", R"("widget")", kChoice, kWidgetPaneWindow, {}, {}, true, false, false, "UI", 5, 13},
    {"compose.pasteMarkdown", R"(true)", kBool, {}, {}, {}, true, false, false, "UI", 0, 13},
    {"compose.sendAndArchive", R"(false)", kBool, {}, {}, {}, true, false, false, "UI", 0, 13},
    {"compose.syncDrafts", R"(false)", kBool, {}, {}, {}, true, false, false, "compose", 0, 13},
    {"compose.draftSaveSeconds", R"(30)", kNumber, {}, 5.0, 300.0, true, false, false, "UI", 3, 13},
    {"compose.replyFrom", R"("received")", kChoice, kReceivedDefault, {}, {}, true, false, false, "compose", 5, 13},
    {"home.layout", R"("auto")", kChoice, kAutoOne, {}, {}, true, false, false, "UI", 5, 15},
    {"home.headline", R"(false)", kBool, {}, {}, {}, true, false, false, "UI", 0, 15},
    {"home.blocks", R"([{"id":"urgent","visible":true},{"id":"codes","visible":true},{"id":"meetings","visible":true},{"id":"tracking","visible":true},{"id":"todo","visible":true},{"id":"aiReview","visible":true},{"id":"backToday","visible":true}])", kRecordList, {}, {}, {}, true, false, false, "UI", 11, 15},
    {"home.emptyHeadline", R"("Suspiciously quiet")", kString, {}, {}, {}, true, false, false, "triage, UI", 1, 15},
    {"home.importantSources", R"(["primary","vip"])", kStringList, {}, {}, {}, true, false, false, "triage, UI", 11, 15},
    {"home.trackingWindow", R"("24h")", kChoice, k12h24h3dAll, {}, {}, true, false, false, "triage", 4, 15},
    {"compose.undoSendSeconds", R"(10)", kNumber, {}, 1.0, 60.0, true, false, false, "actions", 3, 13},
    {"images.default", R"("never")", kChoice, kAlwaysPrimaryOnlyNever, {}, {}, true, true, false, "runtime", 5, 12},
    {"attachments.autoDownload", R"("never")", kChoice, kAlwaysPrimaryOnlyNever, {}, {}, true, false, false, "sync", 5, 12},
    {"sync.checkMode", R"("instant")", kChoice, kInstant1m5mCustom, {}, {}, true, true, false, "sync", 4, 12},
    {"sync.checkCustomSeconds", R"(120)", kNumber, {}, 15.0, 86400.0, true, true, false, "sync", 3, 12},
    {"general.downloadsDir", R"(null)", kString, {}, {}, {}, true, false, false, "runtime", 8, 12},
    {"list.swipe.right", R"("thread.archive")", kString, {}, {}, {}, true, false, false, "UI", 4, 1},
    {"list.swipe.left", R"("thread.snoozeMenu")", kString, {}, {}, {}, true, false, false, "UI", 4, 1},
    {"actions.fanOut", R"("scope")", kChoice, kScopeThis, {}, {}, true, false, false, "actions", 5, 1},
    {"actions.afterRemoval", R"("list")", kChoice, kListNext, {}, {}, true, false, false, "UI", 5, 1},
    {"undo.recentMinutes", R"(2)", kNumber, {}, 1.0, 30.0, true, false, false, "UI", 3, 1},
    {"sync.rawPrefetchDays", R"(30)", kNumber, {}, 0.0, 3650.0, true, false, false, "sync", 3, 12},
    {"sync.sentScanMonths", R"(24)", kNumber, {}, 0.0, 600.0, true, false, false, "sync", 3, 12},
    {"updates.autoCheck", R"(true)", kBool, {}, {}, {}, true, false, false, "runtime", 0, 12},
    {"ui.language", R"("system")", kChoice, kSystemEnRu, {}, {}, true, false, false, "UI, shell", 4, 12},
    {"format.date", R"("system")", kChoice, kSystemEuUsIso, {}, {}, true, false, false, "UI", 4, 12},
    {"format.time", R"("system")", kChoice, kSystem24h12h, {}, {}, true, false, false, "UI, compose", 5, 12},
    {"format.weekStart", R"("system")", kChoice, kSystemMondaySunday, {}, {}, true, false, false, "UI", 5, 12},
    {"block.gmailFilter", R"(true)", kBool, {}, {}, {}, true, true, false, "actions", 0, 1},
    {"calendar.defaultView", R"("week")", kChoice, kDayWeekMonth, {}, {}, true, false, false, "UI", 5, 14},
    {"calendar.eventStyle", R"("solid")", kChoice, kSolidTinted, {}, {}, true, false, false, "UI", 5, 14},
    {"calendar.timeZones", R"([])", kStringList, {}, {}, {}, true, false, false, "UI", 11, 14},
    {"calendar.reminders", R"({"timed":[10],"allDay":[]})", kRecord, {}, {}, {}, true, false, false, "UI", 11, 14},
    {"calendar.video", R"("none")", kChoice, kNoneMeet, {}, {}, true, false, false, "UI", 5, 14},
    {"calendar.notifyGuests", R"(true)", kBool, {}, {}, {}, true, false, false, "UI", 0, 14},
    {"calendar.meetingReminder", R"(true)", kBool, {}, {}, {}, true, false, false, "runtime", 0, 14},
    {"calendar.hiddenCalendars", R"([])", kStringList, {}, {}, {}, true, false, false, "UI", 11, 14},
    {"calendar.defaultCalendar", R"("")", kString, {}, {}, {}, true, false, false, "sync, assist, UI", 11, 14},
    {"calendar.syncMonthsBack", R"(6)", kNumber, {}, 0.0, 60.0, true, false, false, "sync", 3, 14},
    {"calendar.syncMonthsAhead", R"(12)", kNumber, {}, 1.0, 60.0, true, false, false, "sync", 3, 14},
    {"calendar.ai.quickAdd", R"(true)", kBool, {}, {}, {}, true, false, false, "assist, llm", 0, 14},
    {"calendar.ai.fromMail", R"("off")", kChoice, kOffSuggestCreate, {}, {}, true, false, false, "triage, llm, UI", 5, 14},
}};
// clang-format on

}  // namespace orvel::contract::settings::detail
