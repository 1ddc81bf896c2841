// Query benchmark, in-process over 100,000 files whose index files the bench
// builds directly, against SQLite on the same data in the same run:
//   eq on a u64 field matching 20 files   vs  an indexed column
//   contains of a word in 1 % of the texts vs  FTS5 (tokenize='trigram') MATCH
//   count + sum grouped by a 100-value field vs GROUP BY
// Each figure is the mean of repeated runs after one warm-up (which fills the
// parsed-index cache, builds the indexes' document form and learns the
// matches' paths). The grouped aggregate is also timed with a file written
// before each run, so that every run checks existence against a new storage
// snapshot. Size: ZARNDB_BENCH_QUERY_FILES (100000).

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/where_parser.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

#include <nlohmann/json.hpp>

using namespace zarndb;

namespace {

// The contains checks expect exactly one text in a hundred to hold this word, so it must not turn
// up inside a random vocabulary word.
constexpr const char* kRare = "zqxjkv";

// For statements whose rows don't matter. The error text is never freed because the process exits
// right after printing it.
void sql(sqlite3* db, const std::string& statement) {
  char* error = nullptr;
  if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error);
    std::exit(1);
  }
}

// Most significant byte first, so comparing the bytes gives the same order as comparing the
// numbers: 258 becomes six zero bytes, then 1, 2.
core::Bytes be64(std::uint64_t v) {
  core::Bytes out(8);
  for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (56 - 8 * i));
  return out;
}

// One row of the data set given to both engines: `n` is the equality key, `g` the group and `v`
// the summed value.
struct File {
  std::string path, text;
  std::uint64_t n, g, v;
};

// The count must be a positive multiple of 100, because the checks in main expect exactly 20 files
// for each n, count / 100 texts with the rare word and 100 groups. The seed is fixed, so repeated
// runs of one build compare the same data.
std::vector<File> make_files(std::size_t count) {
  std::mt19937_64 rng(7);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int j = 0, len = 4 + int(rng() % 6); j < len; ++j) w += char('a' + rng() % 26);
    vocabulary.push_back(w);
  }
  std::vector<File> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    File f;
    // File 12345 becomes /q/s45/f012345, which spreads the files evenly over 100 directories.
    f.path = fmt::format("/q/s{:02}/f{:06}", i % 100, i);
    f.text = vocabulary[rng() % vocabulary.size()] + " " + vocabulary[rng() % vocabulary.size()];
    if (i % 100 == 0) f.text += std::string(" ") + kRare;  // 1 % of the texts
    // With 100,000 files n runs from 0 to 4999, so files 3, 5003, 10003 and so on share n = 3.
    f.n = i % (count / 20);                                 // each value on 20 files
    f.g = i % 100;
    f.v = rng() % 1000;
    files.push_back(std::move(f));
  }
  return files;
}

// Calls f once more than `runs`, and the extra first call isn't timed. `runs` must not be zero, as
// it divides the total.
template <class F>
double mean_ms(int runs, const F& f) {
  f();  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return bench::seconds_since(t0) * 1000.0 / runs;
}

// Every query is rooted at /q, the directory the indexes are saved under, so the files written to
// /w later don't change the expected counts.
query::Query query_of(const std::string& where) {
  query::Query q;
  q.path = "/q";
  q.where = query::parse_route_where_clause(nlohmann::json::parse(where), 0).value();
  return q;
}

}  // namespace

int main() {
  const std::size_t count = bench::env_u64("ZARNDB_BENCH_QUERY_FILES", 100000);
  const std::vector<File> files = make_files(count);
  const auto dir = bench::temp_dir("query");

  auto opened = database::Database::open_or_create(dir / "data.zarndb");
  bench::check(opened, "open");
  std::shared_ptr<database::Database> db = *opened;
  tree::DirectoryOps ops(db->tree());
  // The printed store time covers the chunk and the commits, but not the building of the indexes
  // or the SQLite load.
  const auto t_store = std::chrono::steady_clock::now();
  // One shared chunk, and the files committed in batches (as an upload commits them).
  auto chunk = ops.store_chunk(core::as_bytes(std::string_view("x")));
  bench::check(chunk, "store chunk");
  const std::string chunk_hex = core::to_hex(*chunk);
  for (std::size_t from = 0; from < files.size(); from += 10000) {
    std::vector<tree::CommitFile> batch;
    for (std::size_t i = from; i < std::min(files.size(), from + 10000); ++i) {
      batch.push_back(tree::CommitFile{files[i].path, std::string("text/plain"), {chunk_hex}});
    }
    bench::check(tree::commit_files(db->tree(), events::RequestContext::system(), batch), "commit");
  }
  const double store_s = bench::seconds_since(t_store);

  // The upper argument of each numeric converter is one past the greatest value that make_files
  // produces: n stays below count / 20, g below 100 and v below 1000.
  indexing::FieldIndex n("n", kv::ValueConverter::u64(0, count / 20));
  indexing::FieldIndex g("g", kv::ValueConverter::u64(0, 100));
  indexing::FieldIndex v("v", kv::ValueConverter::u64(0, 1000));
  indexing::FieldIndex text("text", kv::ValueConverter::trigram());
  for (const File& f : files) {
    // The same key goes into all four indexes, so entries of different fields can be matched up as
    // belonging to one file.
    const core::Bytes key = *storage::file_path_key(f.path, 1);
    n.insert(be64(f.n), key);
    g.insert(be64(f.g), key);
    v.insert(be64(f.v), key);
    text.insert(core::as_bytes(f.text), key);
  }
  const indexing::IndexStore store(db->tree());
  for (indexing::FieldIndex* index : {&n, &g, &v, &text}) {
    // The buckets are rebuilt once per index, after the last insert and before the save.
    index->rebuild_buckets();
    bench::check(store.save_index("/q", *index), "save index");
  }

  sqlite3* lite = nullptr;
  if (sqlite3_open((dir / "anchor.sqlite").c_str(), &lite) != SQLITE_OK) return 1;
  sql(lite, "PRAGMA journal_mode=WAL");
  sql(lite, "CREATE TABLE docs(id INTEGER PRIMARY KEY, path TEXT, n INTEGER, g INTEGER, v INTEGER)");
  // Only n gets an ordinary index. Nothing covers g, so SQLite's GROUP BY has to go through the
  // whole table.
  sql(lite, "CREATE INDEX docs_n ON docs(n)");
  sql(lite, "CREATE VIRTUAL TABLE fts USING fts5(text, tokenize='trigram')");
  // One transaction spans all the inserts; without it SQLite would commit after every single row
  // and loading would take far longer.
  sql(lite, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* ins_fts = nullptr;
  sqlite3_prepare_v2(lite, "INSERT INTO docs VALUES(?, ?, ?, ?, ?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(lite, "INSERT INTO fts(rowid, text) VALUES(?, ?)", -1, &ins_fts, nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    sqlite3_bind_int64(ins, 1, sqlite3_int64(i));
    // SQLITE_STATIC makes SQLite keep the pointer without copying the text. That holds here
    // because `files` isn't changed and outlives both statements.
    sqlite3_bind_text(ins, 2, f.path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, sqlite3_int64(f.n));
    sqlite3_bind_int64(ins, 4, sqlite3_int64(f.g));
    sqlite3_bind_int64(ins, 5, sqlite3_int64(f.v));
    sqlite3_step(ins);
    // A stepped statement must be reset before it can take new bindings for the next row.
    sqlite3_reset(ins);
    // The row id in fts equals the id in docs, so both tables number a file alike.
    sqlite3_bind_int64(ins_fts, 1, sqlite3_int64(i));
    sqlite3_bind_text(ins_fts, 2, f.text.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins_fts);
    sqlite3_reset(ins_fts);
  }
  sql(lite, "COMMIT");
  sqlite3_finalize(ins);
  sqlite3_finalize(ins_fts);

  const query::QueryEngine engine(db->tree());
  std::size_t sink = 0;
  // Prepares, binds, steps through to the last row and finalizes on each call, so SQLite's time
  // includes parsing the statement, just as the other side's includes parsing its JSON clause.
  // Returns the number of rows; adding up column 0 makes each row's value used.
  auto rows = [&](const char* statement, std::function<void(sqlite3_stmt*)> bind) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(lite, statement, -1, &s, nullptr);
    bind(s);
    std::size_t got = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++got;
      sink += std::size_t(sqlite3_column_int64(s, 0));
    }
    sqlite3_finalize(s);
    return got;
  };

  // The multiplier scatters the looked-up values: with 5,000 distinct ones the probes are 0, 2919,
  // 838 and so on. It shares no factor with 5,000, so the 201 calls all ask for different values.
  std::uint64_t probe = 0;
  const double eq_ours = mean_ms(200, [&] {
    query::Query q = query_of(fmt::format(R"({{"field": "n", "op": "eq", "value": {}}})", (probe++ * 7919) % (count / 20)));
    auto r = engine.execute(q);
    bench::check(r, "eq query");
    // Each check in main exits with its own status, from 2 to 7, so the status tells which query
    // returned the wrong number of results.
    if (r->items.size() != 20) std::exit(2);
  });
  // Starting again from zero gives SQLite the same sequence of values, warm-up included.
  probe = 0;
  const double eq_lite = mean_ms(200, [&] {
    const std::uint64_t value = (probe++ * 7919) % (count / 20);
    if (rows("SELECT id, path FROM docs WHERE n = ?", [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, sqlite3_int64(value)); }) != 20)
      std::exit(3);
  });

  const double contains_ours = mean_ms(20, [&] {
    query::Query q = query_of(fmt::format(R"({{"field": "text", "op": "contains", "value": "{}"}})", kRare));
    // The check compares the total, 1,000 at the default size, so it doesn't depend on how many
    // items are returned.
    q.include_total = true;
    auto r = engine.execute(q);
    bench::check(r, "contains query");
    if (r->total != count / 100) std::exit(4);
  });
  const double contains_lite = mean_ms(20, [&] {
    if (rows("SELECT rowid, text FROM fts WHERE fts MATCH ?", [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, kRare, -1, SQLITE_STATIC); }) !=
        count / 100)
      std::exit(5);
  });

  auto grouped = [&] {
    // Since n is below count / 20, this condition holds for every file and the aggregate covers
    // the whole set, like the SQLite query without a WHERE.
    query::Query q = query_of(fmt::format(R"({{"field": "n", "op": "lt", "value": {}}})", count));
    q.aggregate = query::AggregateRequestData{true, {"v"}, {}, {}, {}, {"g"}};
    // Leaves room for all 100 groups, which the check below requires.
    q.limit = 100;
    auto r = engine.aggregate(q);
    bench::check(r, "aggregate");
    if (r->groups->size() != 100) std::exit(6);
  };
  // This is the first query to use g and v, so it is timed alone before mean_ms runs its own
  // warm-up.
  const auto t_first = std::chrono::steady_clock::now();
  grouped();
  const double group_first = bench::seconds_since(t_first) * 1000.0;
  const double group_ours = mean_ms(5, grouped);
  double group_written = 0;
  for (int i = 0; i < 5; ++i) {
    bench::check(ops.store_file(events::RequestContext::system(), fmt::format("/w/f{}", i),
                                core::as_bytes(std::string_view("w")), std::string("text/plain")),
                 "write");
    // The clock starts after the write, so only the query counts. Each round adds a fifth of its
    // time, which leaves the mean of the five in group_written.
    const auto t0 = std::chrono::steady_clock::now();
    grouped();
    group_written += bench::seconds_since(t0) * 1000.0 / 5;
  }
  const double group_lite = mean_ms(5, [&] {
    if (rows("SELECT g, count(*), sum(v) FROM docs GROUP BY g", [](sqlite3_stmt*) {}) != 100) std::exit(7);
  });

  std::printf("%zu files (stored in %.1f s); machine shared with other builds: read ratios, not times\n", count, store_s);
  std::printf("%-52s %10s %10s %8s %8s\n", "query", "ZarnDB ms", "SQLite ms", "ratio", "bound");
  // The ratio is ZarnDB time over SQLite time, so a value above 1 means ZarnDB was slower. The
  // bounds are printed for comparison and not enforced.
  std::printf("%-52s %10.3f %10.3f %8.2f %8s\n", "eq on u64, 20 matches (vs indexed column)", eq_ours, eq_lite,
              eq_ours / eq_lite, "3");
  std::printf("%-52s %10.3f %10.3f %8.2f %8s\n", "contains, word in 1 % of texts (vs FTS5 trigram)", contains_ours,
              contains_lite, contains_ours / contains_lite, "5");
  std::printf("%-52s %10.3f %10.3f %8.2f %8s\n", "count + sum by a 100-value field (vs GROUP BY)", group_ours,
              group_lite, group_ours / group_lite, "3");
  std::printf("%-52s %10.3f %10.3f %8.2f %8s\n", "  the same, a file written before each run", group_written,
              group_lite, group_written / group_lite, "");
  std::printf("%-52s %10.3f %10.3f %8.2f %8s\n", "  the same, its first run (layout built, paths read)", group_first,
              group_lite, group_first / group_lite, "");
  // The SQLite connection is closed and this reference to the database dropped before the
  // directory holding both files is removed.
  sqlite3_close(lite);
  db.reset();
  bench::remove_temp_dirs();
  // Letting the exit status depend on the sum keeps the column reads from being optimized away.
  return sink == 42 ? 1 : 0;
}
