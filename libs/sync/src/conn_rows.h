// The statement runner of the write functions other areas call on their own connection.
#pragma once

#include <expected>
#include <initializer_list>
#include <string_view>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/sql_value.h"

namespace orvel::sync::conn_rows {

using Done = std::expected<void, store::StoreError>;

// Prepares `sql` (from the statement cache), binds the values from ?1 and runs it to the end.
inline Done run(const store::Connection& conn, std::string_view sql,
                std::initializer_list<store::SqlValue> values) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  int i = 0;
  for (const auto& v : values) ORVEL_TRY_VOID(st.bind(++i, v));
  return st.run();
}

}  // namespace orvel::sync::conn_rows
