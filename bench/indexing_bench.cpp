// Indexing benchmark: a whole-directory run over 250, 1,000 and 4,000 JSON
// documents of 2 KiB (fields title as string and trigram, text as trigram,
// @size as u64) against an SQLite FTS5 table with the trigram tokenizer filled
// in one transaction, with the database growth per document; then 1,000
// deletes cleaned from the indexes against deleting the same rows from FTS5.
// Sizes: ZARNDB_BENCH_INDEX_DOCS ("250,1000,4000"), ZARNDB_BENCH_INDEX_DELETES (1000).

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/indexing/cleanup.h"
#include "zarndb-lib/engine/indexing/pipeline.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

using namespace zarndb;

namespace {

// Times the indexing of the same synthetic documents by index_directory and by an FTS5 table. For
// each size, main builds the documents in memory once and hands them to zarndb_run and then
// sqlite_run, which each create their own file in a temp directory and return seconds and growth
// per document. A non-null pointer passed to either of them also asks for the delete part and
// receives its time. The configuration below is stored in the documents' directory before the
// documents are.
constexpr const char* kConfig = R"({"indexes": [{"name": "title", "type": ["string", "trigram"]},
  {"name": "text", "type": "trigram"}, {"name": "@size", "type": "u64"}]})";

// An unset or empty variable gives the default list. Items are split at commas, and strtoull stops
// at the first character that is not a digit, so "1000k" counts as 1000.
std::vector<std::size_t> env_sizes() {
  const char* v = std::getenv("ZARNDB_BENCH_INDEX_DOCS");
  std::string text = v && *v ? v : "250,1000,4000";
  std::vector<std::size_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

// Unwraps a result or ends the process, so callers go on only with a success. For a result whose
// value type is void the return statement is discarded at compile time and the function returns
// void, which lets one helper serve both kinds.
template <class R>
auto must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// For statements without parameters or rows to read; an error ends the process, so there is
// nothing for callers to check.
void sql(sqlite3* db, const char* statement) {
  char* error = nullptr;
  if (sqlite3_exec(db, statement, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error);
    std::exit(1);
  }
}

struct Doc {
  std::string path, title, text, json;
};

// Words from a fixed vocabulary of made-up words: text with realistic
// trigram reuse across documents.
std::vector<Doc> make_docs(std::size_t n) {
  // The fixed seed and plain modulo draws give the same documents on every run. The vocabulary is
  // drawn first and the documents in order, so a set of 250 equals the first 250 of a set of
  // 1,000.
  std::mt19937_64 rng(42);
  std::vector<std::string> vocabulary;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    // Lengths run from 3 to 10, so even the shortest word holds one whole trigram.
    const int len = 3 + int(rng() % 8);
    for (int j = 0; j < len; ++j) w += letters[rng() % letters.size()];
    vocabulary.push_back(w);
  }
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < n; ++i) {
    Doc d;
    d.path = fmt::format("/docs/d{:05}.json", i);
    for (int w = 0; w < 5; ++w) d.title += (w ? " " : "") + vocabulary[rng() % vocabulary.size()];
    while (d.text.size() < 1980) d.text += vocabulary[rng() % vocabulary.size()] + " ";
    // Titles and texts hold only lower-case letters and spaces, so they need no JSON escaping. A
    // word and its space add at most 11 bytes, so the loop above ends with a text of 1,980 to
    // 1,990 bytes.
    d.json = fmt::format(R"({{"title":"{}","text":"{}"}})", d.title, d.text);
    docs.push_back(std::move(d));
  }
  return docs;
}

struct Figures {
  double seconds = 0;
  double growth_per_doc = 0;
};

// Stores the documents first and times index_directory alone. In the delete part the files are
// also deleted before the second clock starts, so that figure covers only the cleaning of the
// indexes.
Figures zarndb_run(const std::vector<Doc>& docs, const std::filesystem::path& dir, double* cleanup_seconds,
                   std::size_t deletes) {
  const auto file = dir / "index.zarndb";
  auto db = must(database::Database::create(file), "create");
  tree::DirectoryOps ops(db->tree());
  const auto ctx = events::RequestContext::system();
  must(ops.store_file(ctx, "/docs/.zarndb-config/indexes.json", core::as_bytes(kConfig), std::string("application/json")),
       "config");
  for (const Doc& d : docs) must(ops.store_file(ctx, d.path, core::as_bytes(d.json), std::string("application/json")), "store");
  // Measured after the documents are stored, so the growth counts what the index run adds and not
  // the documents themselves.
  const auto before = std::filesystem::file_size(file);
  const indexing::IndexingContext context{db->system(), std::make_shared<indexing::IndexLocks>()};
  const auto t0 = std::chrono::steady_clock::now();
  auto run = indexing::index_directory(context, "/docs");
  Figures f;
  f.seconds = bench::seconds_since(t0);
  if (!run) {
    std::fprintf(stderr, "run failed: %s\n", run.error().c_str());
    std::exit(1);
  }
  f.growth_per_doc = double(std::filesystem::file_size(file) - before) / double(docs.size());
  if (cleanup_seconds != nullptr) {
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < deletes && i < docs.size(); ++i) {
      must(ops.delete_file(ctx, docs[i].path), "delete");
      gone.push_back(docs[i].path);
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Passes the paths on in slices no longer than the limit, with min() trimming the last one: a
    // limit of 400 would split 1,000 paths into 400, 400 and 200.
    for (std::size_t i = 0; i < gone.size(); i += indexing::kCleanupBatchLimit) {
      const std::vector<std::string> batch(gone.begin() + std::ptrdiff_t(i),
                                           gone.begin() + std::ptrdiff_t(std::min(gone.size(), i + indexing::kCleanupBatchLimit)));
      indexing::cleanup_indexes_for_paths(db->system(), *context.locks, batch);
    }
    *cleanup_seconds = bench::seconds_since(t1);
  }
  return f;
}

// Times the inserts and the commit, but not creating the table or preparing the statement. Unlike
// in zarndb_run, the document text itself is written inside the timed part and counts towards the
// growth, since the table keeps its column values.
Figures sqlite_run(const std::vector<Doc>& docs, const std::filesystem::path& dir, double* delete_seconds,
                   std::size_t deletes) {
  const auto file = dir / "fts.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::exit(1);
  sql(db, "CREATE VIRTUAL TABLE docs USING fts5(path UNINDEXED, title, text, size UNINDEXED, tokenize='trigram')");
  const auto before = std::filesystem::file_size(file);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(path, title, text, size) VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  sql(db, "BEGIN");
  for (const Doc& d : docs) {
    // SQLITE_STATIC makes SQLite use the strings in place without copying them; they must stay
    // unchanged while bound, which holds because docs outlives the statement.
    sqlite3_bind_text(insert, 1, d.path.c_str(), int(d.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, d.title.c_str(), int(d.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, d.text.c_str(), int(d.text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, sqlite3_int64(d.json.size()));
    if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sql(db, "COMMIT");
  Figures f;
  f.seconds = bench::seconds_since(t0);
  sqlite3_finalize(insert);
  f.growth_per_doc = double(std::filesystem::file_size(file) - before) / double(docs.size());
  if (delete_seconds != nullptr) {
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM docs WHERE rowid = ?", -1, &remove, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    sql(db, "BEGIN");
    for (std::size_t i = 0; i < deletes && i < docs.size(); ++i) {
      // Rows inserted into an empty table are numbered from 1 in order, so document i is row i + 1
      // and both sides delete the same documents.
      sqlite3_bind_int64(remove, 1, sqlite3_int64(i + 1));
      if (sqlite3_step(remove) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(remove);
    }
    sql(db, "COMMIT");
    *delete_seconds = bench::seconds_since(t1);
    sqlite3_finalize(remove);
  }
  sqlite3_close(db);
  return f;
}

}  // namespace

int main() {
  const char* d = std::getenv("ZARNDB_BENCH_INDEX_DELETES");
  const std::size_t deletes = d && *d ? std::strtoull(d, nullptr, 10) : 1000;
  std::printf("%-44s %10s %10s %8s %14s %14s\n", "documents of 2 KiB", "ZarnDB s", "FTS5 s", "ratio",
              "ZarnDB B/doc", "FTS5 B/doc");
  for (std::size_t n : env_sizes()) {
    const std::vector<Doc> docs = make_docs(n);
    const auto dir = bench::temp_dir("indexing-" + std::to_string(n));
    // Deletes run at size 1,000, and also at the first size in the list if it has at least that
    // many documents. With the defaults, 250 is too small, so only 1,000 qualifies; with
    // "5000,20000" it is 5,000.
    const bool with_deletes = n == 1000 || (n >= deletes && n == env_sizes().front());
    double cleanup = 0, fts_delete = 0;
    const Figures z = zarndb_run(docs, dir, with_deletes ? &cleanup : nullptr, deletes);
    const Figures s = sqlite_run(docs, dir, with_deletes ? &fts_delete : nullptr, deletes);
    // The ratio is ZarnDB's time over FTS5's, so lower is better for ZarnDB: 3 s against 1.5 s
    // prints 2.00.
    std::printf("%-44s %10.3f %10.3f %8.2f %14.0f %14.0f\n", fmt::format("whole run, {} documents", n).c_str(),
                z.seconds, s.seconds, z.seconds / s.seconds, z.growth_per_doc, s.growth_per_doc);
    if (with_deletes) {
      std::printf("%-44s %10.3f %10.3f %8.2f\n", fmt::format("cleanup of {} deletes (of {})", deletes, n).c_str(),
                  cleanup, fts_delete, cleanup / fts_delete);
    }
    std::filesystem::remove_all(dir);
  }
  bench::remove_temp_dirs();
  return 0;
}
