// Global search benchmark against SQLite FTS5 (tokenize='trigram') MATCH over
// the same texts, in one run:
//   A. ZARNDB_BENCH_SEARCH_DOCS (10,000) documents of ZARNDB_BENCH_SEARCH_BYTES
//      (4 KiB) in 10 indexed directories (text: trigram; title: string,
//      trigram, soundex), one search from "/" for a word in 1 % of them,
//      in-process; then p50/p99 of ZARNDB_BENCH_SEARCH_POSTS (200) POST
//      /files/search to a server on 127.0.0.1 over the same database. Also
//      a match condition on the short title field alone (what a search costs
//      without re-testing long texts) against FTS5 on that column.
//   B. ZARNDB_BENCH_SEARCH_BIG_DOCS (1,000) documents of
//      ZARNDB_BENCH_SEARCH_BIG_BYTES (1 MiB) in 10 directories (text: trigram),
//      one search from /b in-process.
// The index files are built directly (the pipeline would write the same);
// each in-process figure is the mean of ZARNDB_BENCH_SEARCH_RUNS (5) runs
// after one warm-up that fills the parsed-index cache (emptied first), and
// comes with the most parsed-index memory alive against the cache's bound.
// A count of 0 leaves a case out.

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/indexing/field_index.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/query/index_cache.h"
#include "zarndb-lib/engine/query/search.h"
#include "zarndb-lib/engine/storage/path_keys.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/server/build_app.h"

using namespace zarndb;

namespace {

using bench::check;
using bench::env_u64;

constexpr const char* kRare = "zqxjkv";
constexpr std::size_t kDirs = 10;
std::size_t g_sink = 0;  // keeps the read paths from being optimised away

void sql(sqlite3* db, const std::string& statement) {
  char* error = nullptr;
  if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error);
    std::exit(1);
  }
}

struct Doc {
  std::string path, title, text;
};

std::vector<std::string> vocabulary(std::mt19937_64& rng) {
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int j = 0, len = 4 + int(rng() % 6); j < len; ++j) w += char('a' + rng() % 26);
    if (w.find("zq") == std::string::npos) words.push_back(std::move(w));
  }
  return words;
}

// Texts of about `bytes` words from a vocabulary; 1 % of them hold kRare.
std::vector<Doc> make_docs(const std::string& root, std::size_t count, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = vocabulary(rng);
  std::vector<Doc> docs;
  docs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Doc d;
    d.path = fmt::format("{}/d{}/f{:06}.txt", root, i % kDirs, i);
    d.title = words[rng() % words.size()] + " " + words[rng() % words.size()];
    d.text.reserve(bytes + 16);
    const bool rare = i % 100 == 0;
    const std::size_t at = bytes / 2;
    while (d.text.size() < bytes) {
      if (rare && d.text.size() >= at && d.text.find(kRare) == std::string::npos) {
        d.text += kRare;
      } else {
        d.text += words[rng() % words.size()];
      }
      d.text += ' ';
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The files (one shared chunk: a search reads records and indexes only) and
// one index file per directory, field and kind.
void fill(std::shared_ptr<database::Database> db, const std::vector<Doc>& docs, bool title) {
  tree::DirectoryOps ops(db->tree());
  auto chunk = ops.store_chunk(core::as_bytes(std::string_view("x")));
  check(chunk, "store chunk");
  const std::string chunk_hex = core::to_hex(*chunk);
  std::vector<tree::CommitFile> batch;
  for (const Doc& d : docs) batch.push_back(tree::CommitFile{d.path, std::string("text/plain"), {chunk_hex}});
  check(tree::commit_files(db->tree(), events::RequestContext::system(), batch), "commit");

  const indexing::IndexStore store(db->tree());
  for (std::size_t dir = 0; dir < kDirs; ++dir) {
    indexing::FieldIndex text("text", kv::ValueConverter::trigram());
    indexing::FieldIndex title_string("title", kv::ValueConverter::string(0));
    indexing::FieldIndex title_trigram("title", kv::ValueConverter::trigram());
    indexing::FieldIndex title_soundex("title", kv::ValueConverter::phonetic(kv::PhoneticAlgorithm::Soundex));
    std::string where;
    for (std::size_t i = dir; i < docs.size(); i += kDirs) {
      const Doc& d = docs[i];
      where = dir_of(d.path);
      const core::Bytes key = *storage::file_path_key(d.path, 1);
      text.insert(core::as_bytes(d.text), key);
      if (title) {
        title_string.insert(core::as_bytes(d.title), key);
        title_trigram.insert(core::as_bytes(d.title), key);
        title_soundex.insert(core::as_bytes(d.title), key);
      }
    }
    std::vector<indexing::FieldIndex*> indexes = {&text};
    if (title) indexes.insert(indexes.end(), {&title_string, &title_trigram, &title_soundex});
    for (indexing::FieldIndex* index : indexes) {
      index->rebuild_buckets();
      check(store.save_index(where, *index), "save index");
    }
  }
}

sqlite3* fts_of(const std::filesystem::path& file, const std::vector<Doc>& docs) {
  sqlite3* lite = nullptr;
  if (sqlite3_open(file.c_str(), &lite) != SQLITE_OK) std::exit(1);
  // A bulk load of a table read only afterwards: no journal (a WAL would hold the whole load twice on disk).
  sql(lite, "PRAGMA journal_mode=OFF");
  sql(lite, "PRAGMA synchronous=OFF");
  sql(lite, "CREATE VIRTUAL TABLE fts USING fts5(path UNINDEXED, title, text, tokenize='trigram')");
  sql(lite, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(lite, "INSERT INTO fts(rowid, path, title, text) VALUES(?, ?, ?, ?)", -1, &ins, nullptr);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    sqlite3_bind_int64(ins, 1, sqlite3_int64(i));
    sqlite3_bind_text(ins, 2, docs[i].path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, docs[i].title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, docs[i].text.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sql(lite, "COMMIT");
  sqlite3_finalize(ins);
  return lite;
}

// Rows of a MATCH (on the whole table or one column), with their paths read
// (as a search answers with records).
std::size_t fts_search(sqlite3* lite, const char* target, const std::string& term) {
  sqlite3_stmt* s = nullptr;
  const std::string statement = fmt::format("SELECT rowid, path FROM fts WHERE {} MATCH ? ORDER BY rank", target);
  sqlite3_prepare_v2(lite, statement.c_str(), -1, &s, nullptr);
  sqlite3_bind_text(s, 1, term.c_str(), -1, SQLITE_STATIC);
  std::size_t rows = 0, bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    bytes += std::size_t(sqlite3_column_bytes(s, 1));
  }
  sqlite3_finalize(s);
  g_sink += bytes;
  return rows;
}

template <class F>
double mean_ms(std::uint64_t runs, const F& f) {
  f();  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < runs; ++i) f();
  return bench::seconds_since(t0) * 1000.0 / double(runs);
}

struct Figures {
  double ours_ms = 0, fts_ms = 0;
  std::uint64_t ours_hits = 0;
  std::size_t fts_rows = 0;
  query::IndexCacheUse cache;  // after the runs: what the parsed indexes held at most
};

double max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// One text over every fuzzy-capable field, or (with `title_word`) a match
// condition on the short title field alone against FTS5 on that column.
Figures compare(tree::TreeHandle tree, sqlite3* lite, std::uint64_t runs, const std::string& base,
                const std::optional<std::string>& title_word = std::nullopt) {
  Figures f;
  query::GlobalSearch search;
  search.path = base;
  if (title_word) {
    search.where = query::FieldQuery{"title", query::op::Match{*title_word}};
  } else {
    search.query = kRare;
  }
  query::reset_index_cache();
  f.ours_ms = mean_ms(runs, [&] {
    auto r = query::global_search(tree, search);
    check(r, "search");
    f.ours_hits = r->total_count;
  });
  f.cache = query::index_cache_use();
  f.fts_ms = mean_ms(runs, [&] {
    f.fts_rows = title_word ? fts_search(lite, "title", *title_word) : fts_search(lite, "fts", kRare);
  });
  return f;
}

void print(const char* name, const Figures& f, const char* bound) {
  std::printf("%-44s %10.3f %10.3f %8.1f %6s   hits %llu / FTS5 rows %zu; parsed indexes %.0f MiB kept, "
              "at most %.0f MiB alive (bound %.0f MiB)\n",
              name, f.ours_ms, f.fts_ms, f.ours_ms / f.fts_ms, bound, static_cast<unsigned long long>(f.ours_hits),
              f.fts_rows, double(f.cache.cached) / 1048576.0, double(f.cache.peak_alive) / 1048576.0,
              double(f.cache.bound) / 1048576.0);
}

}  // namespace

int main() {
  const std::uint64_t docs_a = env_u64("ZARNDB_BENCH_SEARCH_DOCS", 10000);
  const std::uint64_t bytes_a = env_u64("ZARNDB_BENCH_SEARCH_BYTES", 4096);
  const std::uint64_t docs_b = env_u64("ZARNDB_BENCH_SEARCH_BIG_DOCS", 1000);
  const std::uint64_t bytes_b = env_u64("ZARNDB_BENCH_SEARCH_BIG_BYTES", 1 << 20);
  const std::uint64_t posts = env_u64("ZARNDB_BENCH_SEARCH_POSTS", 200);
  const std::uint64_t runs = env_u64("ZARNDB_BENCH_SEARCH_RUNS", 5);
  const auto dir = bench::temp_dir("search");

  boost::asio::io_context io(4);
  server::AppOptions options;
  options.database_path = dir / "data.zarndb";
  options.shutdown = std::make_shared<server::ShutdownSignal>();
  auto built = server::build_app(io.get_executor(), options);
  if (!built) {
    std::fprintf(stderr, "build_app: %s\n", built.error().c_str());
    return 1;
  }
  std::optional<server::BuiltApp> app(*std::move(built));
  std::shared_ptr<database::Database> db = app->database;

  auto t0 = std::chrono::steady_clock::now();
  Figures a, a_title, b;
  std::vector<double> latencies;
  if (docs_a > 0) {
    const std::vector<Doc> docs = make_docs("/a", docs_a, bytes_a, 7);
    fill(db, docs, true);
    sqlite3* lite = fts_of(dir / "a.sqlite", docs);
    std::printf("A: %llu x %llu B filled in %.1f s\n", static_cast<unsigned long long>(docs_a),
                static_cast<unsigned long long>(bytes_a), bench::seconds_since(t0));
    a = compare(db->tree(), lite, runs, "/");  // only A is stored yet
    a_title = compare(db->tree(), lite, runs, "/", docs[0].title.substr(0, docs[0].title.find(' ')));
    sqlite3_close(lite);
    std::filesystem::remove(dir / "a.sqlite");
  }
  if (docs_a > 0 && posts > 0) {
    http::ServerOptions so;
    so.host = "127.0.0.1";
    so.port = 0;
    auto server = http::Server::create(io, so, app->router.handler);
    if (!server) {
      std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
      return 1;
    }
    (*server)->start();
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    const std::string url = fmt::format("http://127.0.0.1:{}/files/search", (*server)->port());
    const std::string body = fmt::format(R"({{"query": "{}", "path": "/a", "limit": 20}})", kRare);
    for (std::uint64_t i = 0; i < posts; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = http::send_json("POST", url, body, std::chrono::milliseconds(120000));
      if (!r || r->status != 200) {
        std::fprintf(stderr, "POST failed: %s\n", r ? r->body.c_str() : r.error().c_str());
        return 1;
      }
      latencies.push_back(bench::seconds_since(start) * 1000.0);
    }
    options.shutdown->trigger();
    io.stop();
    for (auto& t : pool) t.join();
    server->reset();
  }
  if (docs_b > 0) {
    t0 = std::chrono::steady_clock::now();
    const std::vector<Doc> docs = make_docs("/b", docs_b, bytes_b, 11);
    fill(db, docs, false);
    sqlite3* lite = fts_of(dir / "b.sqlite", docs);
    std::printf("B: %llu x %llu B filled in %.1f s\n", static_cast<unsigned long long>(docs_b),
                static_cast<unsigned long long>(bytes_b), bench::seconds_since(t0));
    b = compare(db->tree(), lite, runs, "/b");
    sqlite3_close(lite);
    std::filesystem::remove(dir / "b.sqlite");
  }

  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) latencies.push_back(0);
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, std::size_t(p * double(latencies.size())))]; };
  std::printf("machine shared with other builds: read ratios, not times\n");
  std::printf("%-44s %10s %10s %8s %6s\n", "one search", "ZarnDB ms", "FTS5 ms", "ratio", "bound");
  if (docs_a > 0) {
    print("A: word in 1 % of 4 KiB docs, 10 dirs", a, "10");
    print("A: title word, match on title only", a_title, "-");
  }
  if (docs_b > 0) print("B: word in 1 % of 1 MiB docs, 10 dirs", b, "20");
  if (docs_a > 0 && posts > 0) {
    std::printf("A over HTTP: %llu POSTs p50 %.3f ms p99 %.3f ms\n", static_cast<unsigned long long>(posts),
                pct(0.50), pct(0.99));
  }
  std::printf("process peak RSS %.0f MiB\n", max_rss_mb());
  db.reset();
  app.reset();
  bench::remove_temp_dirs();
  return g_sink == 1 ? 1 : 0;
}
