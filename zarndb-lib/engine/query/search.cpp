#include "zarndb-lib/engine/query/search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/record_reads.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::query {

namespace {

constexpr std::string_view kFuzzyKinds[] = {"trigram", "soundex", "dmetaphone", "dmetaphone_alt"};

bool is_not_found(const core::EngineError& e) { return e.kind() == core::EngineError::Kind::NotFound; }

// A stem of the field itself ("title") or of one of its kinds ("title.u64").
bool indexes_field(const std::vector<std::string>& stems, std::string_view field) {
  return std::any_of(stems.begin(), stems.end(), [&](const std::string& stem) {
    return stem == field || (stem.size() > field.size() && stem.starts_with(field) && stem[field.size()] == '.');
  });
}

// A NaN never outranks anything, so merging and sorting agree.
bool scores_above(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Every match of one field condition in one directory; nullopt when the
// directory cannot answer it (no index for the field).
core::Result<std::optional<std::vector<QueryResultItem>>> run_in(const QueryEngine& engine, const std::string& dir,
                                                                 FieldQuery condition, const VisibilityTest& visible) {
  Query q;
  q.path = dir;
  q.where = QueryNode::leaf(std::move(condition));
  q.limit = std::numeric_limits<std::uint64_t>::max();
  q.visible = visible;
  q.paths_only = true;  // whole records are read for the page alone
  auto items = timed_query(engine, q);
  if (!items) {
    if (is_not_found(items.error())) return std::optional<std::vector<QueryResultItem>>();
    return core::fail(items.error());
  }
  return std::optional<std::vector<QueryResultItem>>(*std::move(items));
}

// Indexed directories by tree content: HEAD names the whole tree, so an
// equal HEAD gives an equal answer, and any write (an index folder appearing
// or going among them) makes the next search look afresh.
class DiscoveryCache {
 public:
  core::Result<std::vector<std::string>> find(tree::TreeHandle tree, std::string_view base) {
    const core::Bytes head = tree.engine().head_hash();
    const std::string key = key_of(tree, head, base);
    {
      core::MutexLock lock(mu_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    bool complete = false;
    std::vector<std::string> dirs = ZARN_TRY(indexing::IndexStore(tree).discover_indexed_directories(base, &complete));
    // Kept only when the scan saw one unchanged tree whole.
    if (complete && std::ranges::any_of(head, [](std::uint8_t b) { return b != 0; }) && tree.engine().head_hash() == head) {
      core::MutexLock lock(mu_);
      if (map_.size() >= kEntries) map_.clear();
      map_.emplace(key, dirs);
    }
    return dirs;
  }

 private:
  static constexpr std::size_t kEntries = 256;
  static std::string key_of(tree::TreeHandle tree, const core::Bytes& head, std::string_view base) {
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&tree.engine())) + ":";
    key.append(core::as_chars(head)).push_back(':');
    key.append(base);
    return key;
  }
  core::Mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> map_ GUARDED_BY(mu_);
};

DiscoveryCache& discovery_cache() {
  static DiscoveryCache* instance = new DiscoveryCache();  // lives for the whole process
  return *instance;
}

// A hit with its file key, by which the page's records are read.
struct Keyed {
  SearchHit hit;
  core::Bytes key;
};

// One hit per path, in the order produced: a later hit replaces the kept one
// only with a strictly better score.
class HitMerge {
 public:
  HitMerge() = default;
  HitMerge(const HitMerge&) = delete;
  HitMerge& operator=(const HitMerge&) = delete;

  void add(QueryResultItem item, std::string_view dir, std::string_view field) {
    core::Bytes key = std::move(item.hash);
    hits_.push_back(Keyed{make_search_hit(std::move(item), dir, field), std::move(key)});
    const std::size_t at = place_of(hits_.size() - 1);
    if (at == hits_.size() - 1) return;
    if (scores_above(hits_.back().hit.score, hits_[at].hit.score)) hits_[at] = std::move(hits_.back());
    hits_.pop_back();
  }
  // Room for `more` hits: no moves of the kept hits, nor rehashes of their paths, while they come.
  // Growth stays geometric over many directories.
  void reserve(std::size_t more) {
    const std::size_t need = hits_.size() + more;
    if (need <= hits_.capacity()) return;
    hits_.reserve(std::max(need, 2 * hits_.capacity()));
  }
  std::vector<Keyed> take() && { return std::move(hits_); }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }
  // The place of the kept hit with hits_[i]'s path, which is i when none is
  // kept yet (and i is then kept). Open addressing over places, at most
  // half full: no allocation per hit.
  std::size_t place_of(std::size_t i) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::string_view path = hits_[i].hit.path;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash_of(path) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kEmpty) {
        slots_[at] = std::uint32_t(i);
        ++used_;
        return i;
      }
      if (hits_[slots_[at]].hit.path == path) return slots_[at];
    }
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t place : old) {
      if (place == kEmpty) continue;
      std::size_t at = hash_of(hits_[place].hit.path) & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = place;
    }
  }
  std::vector<Keyed> hits_;
  std::vector<std::uint32_t> slots_;  // places into hits_, or kEmpty
  std::size_t used_ = 0;
};

}  // namespace

bool ranks_before(const SearchHit& a, const SearchHit& b) {
  if (scores_above(a.score, b.score)) return true;
  if (scores_above(b.score, a.score)) return false;
  return a.path < b.path;  // char_traits<char> compares as unsigned bytes
}

std::vector<std::string> fuzzy_capable_fields(const std::vector<std::string>& stems) {
  std::vector<std::string> fields;
  for (const std::string& stem : stems) {
    for (std::size_t dot = stem.find('.'); dot != std::string::npos; dot = stem.find('.', dot + 1)) {
      const std::string_view rest = std::string_view(stem).substr(dot + 1);
      if (std::find(std::begin(kFuzzyKinds), std::end(kFuzzyKinds), rest) == std::end(kFuzzyKinds)) continue;
      std::string field = stem.substr(0, dot);
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(std::move(field));
      break;
    }
  }
  return fields;
}

core::Result<std::vector<QueryResultItem>> timed_query(const QueryEngine& engine, const Query& query) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<QueryResultItem> items = ZARN_TRY(engine.evaluate_where(query));
  const std::uint64_t limit = query.limit.value_or(kDefaultLimit);
  if (items.size() > limit) items.resize(std::size_t(limit));
  metrics::histogram(kQueryDurationHistogram)
      .record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return items;
}

SearchHit make_search_hit(QueryResultItem item, std::string_view directory, std::string_view field) {
  tree::FileRecord& r = item.record;
  SearchHit hit{std::move(r.path),   item.score,   std::move(item.matched_by), std::string(directory),
                r.total_size,        std::move(r.content_type), r.created_at,  r.updated_at};
  if (hit.matched_by.empty()) hit.matched_by.emplace_back(field);
  return hit;
}

core::Result<GlobalSearchResult> global_search(tree::TreeHandle tree, const GlobalSearch& search) {
  const std::vector<std::string> dirs = ZARN_TRY(discovery_cache().find(tree, search.path));
  GlobalSearchResult result;
  if (dirs.empty() || (!search.query && !search.where)) return result;

  const QueryEngine engine(tree);
  HitMerge merge;
  for (const std::string& dir : dirs) {
    const std::vector<std::string> stems = ZARN_TRY(list_index_stems(tree, dir));
    // With a text too, the condition limits the text's hits in this directory.
    std::optional<CandidateSet> allowed;
    if (search.where) {
      if (!indexes_field(stems, search.where->field)) continue;
      std::optional<std::vector<QueryResultItem>> items = ZARN_TRY(run_in(engine, dir, *search.where, search.visible));
      if (!items) continue;
      if (!search.query) {
        merge.reserve(items->size());
        for (QueryResultItem& item : *items) merge.add(std::move(item), dir, search.where->field);
        continue;
      }
      allowed.emplace();
      for (QueryResultItem& item : *items) allowed->insert(std::move(item.hash));
      if (allowed->empty()) continue;
    }
    for (const std::string& field : fuzzy_capable_fields(stems)) {
      std::optional<std::vector<QueryResultItem>> items =
          ZARN_TRY(run_in(engine, dir, FieldQuery{field, op::Match{*search.query}}, search.visible));
      if (!items) continue;
      merge.reserve(items->size());
      for (QueryResultItem& item : *items) {
        if (allowed && !allowed->contains(item.hash)) continue;
        merge.add(std::move(item), dir, field);
      }
    }
  }

  std::vector<Keyed> hits = std::move(merge).take();
  const std::size_t n = hits.size();
  const std::size_t first = std::size_t(std::min<std::uint64_t>(search.offset.value_or(0), n));
  const std::size_t last = first + std::size_t(std::min<std::uint64_t>(search.limit.value_or(kDefaultLimit), n - first));
  // Places are ordered, not the hits themselves, and only as far as the
  // page ends: the order is total (paths are distinct), so the page is the
  // same as after a whole sort.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = std::uint32_t(i);
  std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(last), order.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return ranks_before(hits[a].hit, hits[b].hit); });
  result.total_count = n;
  result.has_more = last < n;
  result.results.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    Keyed& keyed = hits[order[i]];
    SearchHit& hit = keyed.hit;
    // A file gone since its query keeps what the query saw: its path.
    std::optional<tree::FileRecord> record = ZARN_TRY(record_by_key(tree, keyed.key));
    if (record) {
      hit.size = record->total_size;
      hit.content_type = std::move(record->content_type);
      hit.created_at = record->created_at;
      hit.updated_at = record->updated_at;
    }
    result.results.push_back(std::move(hit));
  }
  return result;
}

}  // namespace zarndb::query
