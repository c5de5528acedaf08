// The frame every source of the AI audit shares: the query a page asks, the rows kept for
// completing later, the model call of an entry, and the clauses (kinds, accounts, cursor)
// each source statement applies inside itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/actions/audit_cursor.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::actions::audit::reading {

using contract::actions::AuditEntry;
using contract::actions::AuditKind;
using contract::actions::AuditSource;

inline constexpr std::array<std::string_view, 8> kKindText = {
    "classification", "gating", "draft", "knowledge", "autonomy", "mcp", "unsubscribe", "call"};

std::string_view text_of(AuditKind k);
// Any text outside the eight reads as autonomy.
AuditKind kind_of(std::string_view text);
std::optional<std::string> audit_not_blank(std::optional<std::string> text);
ApiError not_found();

// The runtime tables of the model service and the reply drafter exist once their owners
// opened the store; without them their sources read as empty.
struct Tables {
  std::string ref = "llm_call_ref";
  std::string log = "llm_call_log";
  bool attempts = true;
};

Result<Tables> tables_of(const store::Connection& conn);

// The id a source reader is restricted to (audit::get).
using RowId = std::variant<std::monostate, std::int64_t, std::string>;

struct Query {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<Cursor> cursor;
  RowId id;
  store::AccountFilter caller = store::AccountFilter::all();
  std::optional<store::AccountFilter> request;
  std::set<AuditKind> kinds;
  std::int64_t now = 0;
  std::uint32_t fetch = 0;
  Tables tables;
};

// One row of a source statement, kept so that only the rows a page shows are read further.
class Row {
 public:
  explicit Row(const store::Statement& st) {
    const int n = st.column_count();
    cells_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Cell c;
      c.null = st.is_null(i);
      if (!c.null) {
        c.i = st.column_int64(i);
        c.d = st.column_double(i);
        c.text = st.column_text(i);
      }
      cells_.push_back(std::move(c));
    }
  }
  bool is_null(int col) const { return at(col).null; }
  std::int64_t column_int64(int col) const { return at(col).i; }
  double column_double(int col) const { return at(col).d; }
  std::string column_text(int col) const { return at(col).text; }
  std::optional<std::int64_t> opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int64(col);
  }
  std::optional<std::string> opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
  }

 private:
  struct Cell {
    bool null = true;
    std::int64_t i = 0;
    double d = 0;
    std::string text;
  };
  const Cell& at(int col) const { return cells_.at(static_cast<std::size_t>(col)); }
  std::vector<Cell> cells_;
};

struct Item;
// Completes an entry from its row; false drops the row.
using Fill = std::function<Result<bool>(const Row&, Item&)>;

struct Item {
  std::optional<Row> row;
  std::shared_ptr<const Fill> fill;
  AuditEntry entry;
  std::optional<std::int64_t> call_id;
  std::optional<double> confidence;
  std::int64_t ts = 0;
  std::int64_t key = 0;
  std::uint8_t rank = 0;
};

struct Call {
  std::int64_t id = 0;
  std::optional<std::string> model;
  std::uint64_t cost = 0;
  bool has_log = false;
};

std::string readable_log(std::string_view now_param);
Call call_of(const store::Statement& st);
// The newest call of the task that read the message, made at or before `bound` when given.
Result<std::optional<Call>> model_call(const store::Connection& conn, const Query& q,
                                       std::optional<std::int64_t> message, std::string_view task,
                                       std::optional<std::int64_t> bound);
void take_call(Item& item, const std::optional<Call>& call);
Result<contract::actions::AuditTarget> summary(const store::Connection& conn,
                                               std::optional<std::int64_t> conversation,
                                               std::uint32_t more);
Result<std::optional<std::int64_t>> conversation_of_message(const store::Connection& conn,
                                                            std::int64_t message);
std::uint32_t minus_one(std::size_t n);

// One column of a source row: 'i' integer, 't' text, 'r' real (an integer reads too); an
// upper-case letter also takes a null.
struct Column {
  std::string_view name;
  char type;
};

struct Source {
  AuditSource source;
  char prefix;
  std::uint8_t rank;
  std::vector<AuditKind> kinds;
  // The row's columns in order, ts and key first.
  std::vector<Column> columns;
};

const Source& source(AuditSource s);
// "k IN (...)" of the kinds the source can give and the page asks for; none: no statement.
std::optional<std::string> kind_clause(const Source& s, const Query& q);
// Only integers parsed from the cursor reach the statement text.
std::string cursor_clause(const Source& s, const Query& q);
std::string one_column_accounts(const Query& q, std::string_view column);
// A list that is not JSON reads as no mailbox: json_each would fail the whole page on it.
std::string list_accounts(const Query& q, std::string_view column);
// Runs the source's statement; each row keeps `read` to complete it once the merge keeps it.
Result<std::vector<Item>> run_source(const store::Connection& conn, const Source& s, const Query& q,
                                     const std::string& inner, Fill read);
// Completes the candidates in their order until `want` are kept.
Result<std::vector<Item>> fill_first(std::vector<Item> candidates, std::size_t want);

}  // namespace orvel::actions::audit::reading
