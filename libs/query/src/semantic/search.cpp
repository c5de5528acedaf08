// Semantic search: the space row, the availability read, nearest conversations per context
// group, operator filtering of the ranking and the offset-paged page read.
#include "orvel/query/semantic.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../db.h"
#include "orvel/base/expected.h"
#include "orvel/query/rows.h"
#include "orvel/query/vector_cache.h"
#include "orvel/store/api_error.h"
#include "orvel/store/rev.h"
#include "orvel/store/settings.h"
#include "orvel/store/vector_index.h"
#include "switches.h"

namespace orvel::query::semantic {

namespace {

using core::search::Atom;
using core::search::Node;
using db::StoreResult;

// Quoted text does not count as plain, so split_query leaves it among the operators, where it has
// to match as a condition instead of feeding the free text.
bool is_plain_word(const Node& node) {
  if (node.kind != Node::Kind::kAtom) return false;
  const auto* text = std::get_if<Atom::Text>(&node.atom.kind);
  return text != nullptr && !text->quoted;
}

// Call this only after is_plain_word has accepted the node: std::get throws on an atom of another
// kind. The reference points into the node, so it must not outlive the tree.
const std::string& word_of(const Node& node) { return std::get<Atom::Text>(node.atom.kind).text; }

// DISTINCT makes accounts that share a group cost one search, and the ascending order fixes the
// sequence in which nearest sees equal distances.
StoreResult<std::vector<std::int64_t>> groups_of(const store::Connection& conn,
                                                 const store::AccountFilter& filter) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT DISTINCT context_group_id FROM v_account WHERE " +
                                         filter.clause("id") + " ORDER BY 1"));
  return db::ints(st);
}

// One matching record, not one conversation: a conversation with several embedded messages can
// appear several times until nearest removes the repeats.
struct Hit {
  double distance = 0;
  std::int64_t conversation = 0;
};

// Gathers up to k records from each group, so 3 groups with k = 10 give at most 30 hits. They come
// out group by group, not in overall distance order; nearest sorts them.
StoreResult<std::vector<Hit>> hits_of(const store::Connection& conn,
                                      const store::AccountFilter& filter,
                                      std::span<const float> vector, std::uint32_t k,
                                      VectorCache* cache) {
  std::vector<Hit> hits;
  ORVEL_TRY(auto groups, groups_of(conn, filter));
  // Prepared once and reused for each neighbour. The join on the account's present group drops
  // records that were embedded under a group the account no longer has.
  ORVEL_TRY(auto owner,
            conn.prepare_cached(
                "SELECT m.conversation_id FROM embedding_record e JOIN v_message m ON m.id = "
                "e.message_id\nJOIN account a ON a.id = e.account_id\nWHERE e.id = ?1 AND "
                "m.deleted_at IS NULL AND e.context_group_id = a.context_group_id AND " +
                filter.clause("e.account_id")));
  for (std::int64_t group : groups) {
    // Stays empty without a cache or when the cache has no answer yet. A present but empty list is
    // a finished answer and does not fall through to the index.
    std::optional<std::vector<store::vec::Neighbour>> near;
    if (cache) {
      ORVEL_TRY(near, cache->nearest(conn, group, vector, k, filter));
    }
    // A group whose memory copy is still loading is searched in the index itself.
    if (!near) {
      ORVEL_TRY(near, store::vec::knn_scoped(conn, group, vector, k, filter));
    }
    for (const auto& [record, distance] : *near) {
      // SQLite refuses a bind on a statement that has been stepped and not reset, so the reset has
      // to come first.
      owner.reset();
      ORVEL_TRY_VOID(owner.bind(1, record));
      ORVEL_TRY(bool row, owner.step());
      // Deleted message, stale group, another account or no message: not a hit.
      if (row) hits.push_back({distance, owner.column_int64(0)});
    }
  }
  return hits;
}

}  // namespace

// Only the top level is split. An all-of tree with the members red, "blue sky" (quoted) and boat
// gives the text "red boat" and the quoted phrase as operators. A query without a tree leaves both
// parts empty.
SplitQuery split_query(std::string_view query) {
  auto parsed = core::search::parse(query);
  SplitQuery out;
  if (!parsed.tree) return out;
  Node& tree = *parsed.tree;
  if (is_plain_word(tree)) {
    out.text = word_of(tree);
    return out;
  }
  // Any other root goes whole to the operators, even if it has plain words inside, and the text
  // stays empty.
  if (tree.kind != Node::Kind::kAllOf) {
    out.operators = std::move(tree);
    return out;
  }
  std::vector<std::string> words;
  std::vector<Node> operators;
  for (auto& member : tree.members) {
    if (is_plain_word(member)) {
      words.push_back(word_of(member));
    } else {
      operators.push_back(std::move(member));
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.text += ' ';
    out.text += words[i];
  }
  // A single operator is stored without a wrapper; two or more are joined under a new all-of node
  // so that each of them must still hold.
  if (operators.size() == 1) {
    out.operators = std::move(operators.front());
  } else if (!operators.empty()) {
    Node all;
    all.kind = Node::Kind::kAllOf;
    all.members = std::move(operators);
    out.operators = std::move(all);
  }
  return out;
}

// Cuts a longer vector and pads a shorter one with zeros; an empty one becomes all zeros. The
// cache refuses any other size than the index's, so nearest passes its query through here first.
std::vector<float> fit(std::span<const float> vector) {
  std::vector<float> out(vector.begin(),
                         vector.begin() + std::min<std::size_t>(vector.size(), kDims));
  out.resize(kDims, 0.0f);
  return out;
}

// Finds the row or inserts it, so repeated calls give the same id. The connection must be able to
// write when the row does not exist yet.
ApiResult<kernel::EmbeddingSpace> ensure_space(const store::Connection& conn) {
  auto found = [&]() -> StoreResult<std::int64_t> {
    ORVEL_TRY(auto select,
              conn.prepare_cached("SELECT id FROM embedding_space WHERE provider = 'openai' AND "
                                  "model = ?1 AND dims = ?2 AND prep_version = ?3"));
    ORVEL_TRY_VOID(select.bind(1, kModel));
    ORVEL_TRY_VOID(select.bind(2, static_cast<std::int64_t>(kDims)));
    ORVEL_TRY_VOID(select.bind(3, kPrepVersion));
    ORVEL_TRY(bool row, select.step());
    if (row) return select.column_int64(0);
    ORVEL_TRY(auto insert,
              conn.prepare_cached("INSERT INTO embedding_space(provider, model, dims, metric, "
                                  "prep_version) VALUES('openai', ?1, ?2, 'cosine', ?3)"));
    ORVEL_TRY_VOID(insert.bind(1, kModel));
    ORVEL_TRY_VOID(insert.bind(2, static_cast<std::int64_t>(kDims)));
    ORVEL_TRY_VOID(insert.bind(3, kPrepVersion));
    ORVEL_TRY_VOID(insert.run());
    // This is the last insert on this connection, so no other insert may come between run and this
    // read.
    return conn.last_insert_rowid();
  }();
  ORVEL_TRY(auto id, db::mapped(std::move(found)));
  return kernel::EmbeddingSpace{id, std::string(kModel), kDims,
                                contract::enums::LlmProvider::kOpenai};
}

ApiResult<bool> has_vectors(const store::Connection& conn, const store::AccountFilter& filter) {
  auto exists = [&]() -> StoreResult<bool> {
    ORVEL_TRY(auto st,
              conn.prepare_cached(
                  "SELECT EXISTS (SELECT 1 FROM embedding_record e JOIN v_account a ON a.id = "
                  "e.account_id\nJOIN embedding_space s ON s.id = e.space_id\nWHERE "
                  "e.context_group_id = a.context_group_id AND e.source_version = ?1 AND "
                  "s.provider = 'openai'\nAND s.model = ?2 AND s.dims = ?3 AND s.prep_version = "
                  "?1 AND " +
                  filter.clause("e.account_id") + ")"));
    ORVEL_TRY_VOID(st.bind(1, kSourceVersion));
    ORVEL_TRY_VOID(st.bind(2, kModel));
    ORVEL_TRY_VOID(st.bind(3, static_cast<std::int64_t>(kDims)));
    ORVEL_TRY(bool row, st.step());
    // EXISTS returns a row even when nothing matches, so the value decides, not the presence of
    // the row.
    return row && st.column_int64(0) != 0;
  }();
  return db::mapped(std::move(exists));
}

ApiResult<std::vector<std::int64_t>> groups(const store::Connection& conn,
                                            const store::AccountFilter& filter) {
  return db::mapped(groups_of(conn, filter));
}

// Here k limits records per group, not conversations: repeats can leave fewer than k results and
// several groups can give more. No distance is too far to be returned.
ApiResult<std::vector<std::int64_t>> nearest(const store::Connection& conn,
                                             const store::AccountFilter& filter,
                                             std::span<const float> vector, std::uint32_t k,
                                             VectorCache* cache) {
  const std::vector<float> query = fit(vector);
  // Zero is raised to 1 because the cache answers k = 0 with an empty list.
  const std::uint32_t want = k == 0 ? 1 : std::min(k, kMaxNeighbours);
  auto found = hits_of(conn, filter, query, want, cache);
  if (!found) {
    // The vector index's own refusals keep the store's meaning; SQL failures are ours.
    if (found.error().kind() == store::StoreErrorKind::kSqlite)
      return std::unexpected(sql::sql_err(found.error()));
    return std::unexpected(store::to_api_error(found.error()));
  }
  auto hits = std::move(*found);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
  std::vector<std::int64_t> out;
  // The hits are sorted, so the first sight of a conversation is its nearest record: (0.1, 7),
  // (0.2, 9), (0.3, 7) gives 7, 9.
  for (const Hit& hit : hits) {
    if (std::find(out.begin(), out.end(), hit.conversation) == out.end())
      out.push_back(hit.conversation);
  }
  return out;
}

// Looks up each conversation on its own so that the result keeps the ranking's order.
ApiResult<std::vector<std::int64_t>> filter_ranked(const store::Connection& conn,
                                                   std::span<const std::int64_t> ranked,
                                                   const core::view::CompiledSql& condition,
                                                   const store::AccountFilter& filter,
                                                   bool collapse) {
  auto kept = [&]() -> StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    if (ranked.empty()) return out;
    ORVEL_TRY(auto st,
              conn.prepare("SELECT ci.cluster_id FROM v_conv_index ci WHERE " + condition.sql +
                           " AND ci.conversation_id = ? AND " + filter.clause("ci.account_id")));
    // The condition's parameters come first in the SQL, so with 3 of them the conversation id is
    // number 4. Nothing is bound for the account clause after it.
    const int id_slot = static_cast<int>(condition.params.size()) + 1;
    std::vector<std::int64_t> clusters;
    for (std::int64_t id : ranked) {
      st.reset();
      ORVEL_TRY_VOID(db::bind_all(st, condition.params));
      ORVEL_TRY_VOID(st.bind(id_slot, id));
      ORVEL_TRY(bool row, st.step());
      if (!row) continue;
      // With 5 and 6 in one cluster, the ranking 5, 8, 6 becomes 5, 8. A conversation that failed
      // the condition has already been skipped, so it cannot hide a farther one of its cluster.
      if (collapse) {
        const std::int64_t cluster = st.column_int64(0);
        if (std::find(clusters.begin(), clusters.end(), cluster) != clusters.end()) continue;
        clusters.push_back(cluster);
      }
      out.push_back(id);
    }
    return out;
  }();
  return db::mapped(std::move(kept));
}

ApiResult<bool> available(const store::Connection& conn, const store::AccountFilter& filter,
                          bool vector_ready, VectorCache* cache) {
  if (!vector_ready) return false;
  if (!detail::semantic_on(conn)) return false;
  ORVEL_TRY(bool stored, has_vectors(conn, filter));
  if (!stored || cache == nullptr) return stored;
  ORVEL_TRY(auto held, groups(conn, filter));
  // This also has an effect: a cache that loads in the background asks its loader for the groups
  // it lacks and answers false until they are held.
  return cache->serves(held);
}

// The ranking is computed anew for each page, and the offset counts conversations left after
// filtering and collapsing.
ApiResult<PageResult> search(const store::Connection& conn, const PageRequest& request) {
  std::uint32_t offset = 0;
  if (request.cursor) {
    ORVEL_TRY(offset, sql::decode_offset(*request.cursor, request.binding));
  }
  const std::uint32_t limit = std::clamp<std::uint32_t>(request.limit, 1, kMaxNeighbours);
  core::view::Pred pred = core::search::to_predicate(request.operators, {request.tz, request.now});
  if (request.expand) pred = request.expand(std::move(pred));
  ORVEL_TRY(auto visible, sql::visible_accounts(conn, request.filter));
  const bool collapse = visible.size() > 1;
  // Asks for the maximum instead of the page's limit, since filtering, collapsing and the offset
  // all take from this list afterwards.
  ORVEL_TRY(auto ranked,
            nearest(conn, request.filter, request.vector, kMaxNeighbours, request.vectors));
  // The alias must match the one filter_ranked gives v_conv_index.
  const auto condition = core::view::compile(pred, "ci", core::view::LabelReads::kPerMessage);
  ORVEL_TRY(auto kept, filter_ranked(conn, ranked, condition, request.filter, collapse));

  const std::size_t n = kept.size();
  // Both ends are held to the list: with 45 kept, offset 40 and limit 20 give the last 5, and
  // offset 60 gives an empty page.
  const std::size_t from = std::min<std::size_t>(n, offset);
  const std::size_t to = std::min<std::size_t>(n, from + limit);
  std::span<const std::int64_t> ids(kept.data() + from, to - from);
  PageResult out;
  out.first = offset == 0;
  ORVEL_TRY(out.page.items,
            rows::rows_for(conn, ids, request.filter, collapse, request.tz, request.now));
  // With 45 kept and a limit of 20, offset 20 yields a cursor for 40, while offset 40 yields none.
  // The sum is widened before the comparison.
  if (static_cast<std::size_t>(offset) + limit < n) {
    out.page.next_cursor = sql::encode_offset(offset + limit, request.binding);
  }
  ORVEL_TRY_MAP(out.page.rev, store::rev::current(conn), store::to_api_error);
  return out;
}

}  // namespace orvel::query::semantic
