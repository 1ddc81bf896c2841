// Power loss under the file tree: files are stored, overwritten, renamed and
// deleted and directories made through a file that loses power at a random
// write. An operation that returned is acknowledged (its HEAD move synced the
// log first). After each of twenty crashes the database opens and passes the
// start-up root check; read by path and through the listings, every path
// holds what the acknowledged operations left, except the paths of the one
// operation in flight, which hold their state before or after it; every file
// shown reads back whole, and a file renamed in flight is still somewhere.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/support/power_loss.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {
namespace {

using testing::bytes_of;
using testing::text_of;
using zarndb::testing::PowerLossRound;
using zarndb::testing::TempDir;

constexpr int kRounds = 20;
constexpr int kOpsPerRound = 60;
constexpr int kDirs = 3;
constexpr int kNames = 8;

// The state of the tree the tests compare: path -> "dir" or the file's content.
using State = std::map<std::string, std::string>;

std::optional<std::string> state_of(const State& s, const std::string& path) {
  auto it = s.find(path);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

std::string describe(const std::optional<std::string>& s) {
  if (!s) return "absent";
  if (*s == "dir") return "dir";
  const core::Hash h = core::blake3(core::as_bytes(*s));
  return std::to_string(s->size()) + " bytes #" + core::to_hex(core::ByteView(h.data(), 4));
}

std::string dir_path(int d) { return "/d" + std::to_string(d); }
std::string file_path(int d, int n) { return dir_path(d) + "/f" + std::to_string(n); }

// Mostly small, sometimes over a chunk, never the same twice.
std::string content_of(std::mt19937_64& rng, std::uint64_t serial) {
  const std::size_t size = rng() % 8 == 0 ? kChunkSize + rng() % kChunkSize : 1 + rng() % 3000;
  std::string s(size, '\0');
  std::uint64_t x = serial * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return s;
}

// One operation with the state it leads to.
struct Op {
  std::string what;
  State after;
  std::optional<std::pair<std::string, std::string>> rename;  // from, to
};

class Workload {
 public:
  Workload(DirectoryOps& ops, State& state, PowerLossRound& round, std::uint64_t& serial)
      : ops_(ops), state_(state), round_(round), serial_(serial) {}

  // Runs until an operation fails; that one is returned (with the state it
  // would have led to).
  std::optional<Op> run() {
    for (int i = 0; i < kOpsPerRound; ++i) {
      Op op = next();
      const core::Status done = apply(op);
      if (!done) {
        EXPECT_TRUE(round_.crashed()) << op.what << " failed before any crash: " << done.error().message();
        return op;
      }
      state_ = std::move(op.after);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& [p, s] : state_)
      if (s != "dir") out.push_back(p);
    return out;
  }

  Op next() {
    auto& rng = round_.rng();
    const auto existing = files();
    const unsigned pick = unsigned(rng() % 100);
    Op op;
    op.after = state_;
    if (pick < 55 || existing.size() < 3) {
      const int d = int(rng() % kDirs);
      const std::string p = file_path(d, int(rng() % kNames));
      op.what = "store " + p;
      op.after[dir_path(d)] = "dir";
      op.after[p] = content_of(rng, ++serial_);
    } else if (pick < 65) {
      const std::string p = dir_path(int(rng() % kDirs)) + "/s" + std::to_string(rng() % 3);
      if (state_.contains(p) && state_.at(p) != "dir") return next();
      op.what = "mkdir " + p;
      op.after[parent_of(p)] = "dir";
      op.after[p] = "dir";
    } else if (pick < 82) {
      const std::string from = existing[rng() % existing.size()];
      const int d = int(rng() % kDirs);
      const std::string to = file_path(d, int(rng() % kNames));
      if (state_.contains(to)) return next();
      op.what = "rename " + from + " -> " + to;
      op.after[dir_path(d)] = "dir";
      op.after[to] = op.after[from];
      op.after.erase(from);
      op.rename = std::pair{from, to};
    } else {
      const std::string p = existing[rng() % existing.size()];
      op.what = "delete " + p;
      op.after.erase(p);
    }
    return op;
  }

  core::Status apply(const Op& op) {
    const auto ctx = events::RequestContext::system();
    const std::string verb = op.what.substr(0, op.what.find(' '));
    const std::string path = op.what.substr(op.what.find(' ') + 1);
    if (verb == "store") {
      ZARN_TRY(ops_.store_file(ctx, path, bytes_of(op.after.at(path)), std::nullopt));
      return {};
    }
    if (verb == "mkdir") return ops_.create_directory(ctx, path);
    if (verb == "rename") {
      ZARN_TRY(ops_.rename_file(ctx, op.rename->first, op.rename->second));
      return {};
    }
    return ops_.delete_file(ctx, path);
  }

  static std::string parent_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

  DirectoryOps& ops_;
  State& state_;
  PowerLossRound& round_;
  std::uint64_t& serial_;
};

// What the database shows, read by path for every path of either state.
State read_by_path(DirectoryOps& ops, const std::set<std::string>& paths, std::vector<std::string>& problems) {
  State out;
  for (const std::string& p : paths) {
    auto record = ops.get_file_record(p);
    if (!record) {
      problems.push_back(p + ": record unreadable: " + record.error().message());
      continue;
    }
    if (*record) {
      auto data = ops.read_file(p);
      if (!data) problems.push_back(p + ": file unreadable: " + data.error().message());
      else out[p] = text_of(*data);
    } else if (ops.list_directory(p)) {
      out[p] = "dir";
    }
  }
  return out;
}

// What the listings from the root show.
State read_by_listing(DirectoryOps& ops, std::vector<std::string>& problems) {
  State out;
  for (const auto& [p, v] : testing::live_view(ops)) {
    if (v == "dir" || v == "empty dir") {
      out[p] = "dir";
    } else if (v.starts_with("file:")) {
      // "file:" content ":" content type
      out[p] = v.substr(5, v.rfind(':') - 5);
    } else {
      problems.push_back(p + ": " + v);
    }
  }
  return out;
}

// Every path holds its state before or after the operation in flight (the
// same state for paths it does not touch); a file renamed in flight is at
// one of its two places.
void expect_before_or_after(const State& seen, const State& before, const std::optional<Op>& in_flight,
                            const std::string& how, const std::string& trace) {
  const State& after = in_flight ? in_flight->after : before;
  std::set<std::string> paths;
  for (const State* s : {&seen, &before, &after})
    for (const auto& [p, v] : *s) paths.insert(p);
  for (const std::string& p : paths) {
    const auto now = state_of(seen, p), was = state_of(before, p), will = state_of(after, p);
    EXPECT_TRUE(now == was || now == will)
        << how << ": " << p << " is " << describe(now) << ", expected " << describe(was)
        << (was == will ? "" : " or " + describe(will)) << (in_flight ? " (in flight: " + in_flight->what + ")" : "")
        << "\n" << trace;
  }
  if (in_flight && in_flight->rename) {
    const auto& [from, to] = *in_flight->rename;
    EXPECT_TRUE(state_of(seen, from) == state_of(before, from) || state_of(seen, to) == state_of(after, to))
        << how << ": the file renamed in flight (" << in_flight->what << ") is at neither place\n" << trace;
  }
}

TEST(PowerLoss, FileTreeKeepsEveryAcknowledgedOperation) {
  TempDir dir;
  const auto db = dir.file("tree.zarndb");
  {
    auto created = database::Database::create(db);
    ASSERT_TRUE(created) << created.error().message();
    DirectoryOps ops((*created)->tree());
    ASSERT_TRUE(ops.check_root_directory(events::RequestContext::system()));
  }
  State state;
  std::uint64_t serial = 0;
  int crashed_inside = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    PowerLossRound round(20270202, r, 600);
    std::optional<Op> in_flight;
    {
      auto opened = database::Database::open(db, database::OpenOptions{.opener = round.opener()});
      ASSERT_TRUE(opened) << opened.error().message();
      DirectoryOps ops((*opened)->tree());
      in_flight = Workload(ops, state, round, serial).run();
      crashed_inside += round.crashed() ? 1 : 0;
      round.crash();
    }
    const std::string trace = round.trace();
    auto opened = database::Database::open(db);
    ASSERT_TRUE(opened) << opened.error().message() << "\n" << trace;
    DirectoryOps ops((*opened)->tree());
    ASSERT_TRUE(ops.check_root_directory(events::RequestContext::system())) << trace;

    std::set<std::string> paths;
    for (const State* s : {&state, in_flight ? &in_flight->after : &state})
      for (const auto& [p, v] : *s) paths.insert(p);
    std::vector<std::string> problems;
    const State by_path = read_by_path(ops, paths, problems);
    const State listed = read_by_listing(ops, problems);
    for (const auto& p : problems) ADD_FAILURE() << p << "\n" << trace;
    expect_before_or_after(by_path, state, in_flight, "by path", trace);
    expect_before_or_after(listed, state, in_flight, "listed", trace);
    if (HasFailure()) return;
    // From here on the database owes what it shows. A store cut short can
    // leave its path readable but not yet listed (the record is written
    // before the listings above it); such a path is stored again, so that
    // the next rounds know what to expect of it.
    state = listed;
    for (const auto& [p, v] : by_path) {
      if (state_of(listed, p) == v || v == "dir") continue;
      const std::string fresh = content_of(round.rng(), ++serial);
      ASSERT_TRUE(ops.store_file(events::RequestContext::system(), p, bytes_of(fresh), std::nullopt)) << p;
      state[p] = fresh;
    }
    for (const auto& [p, v] : listed) {
      if (!by_path.contains(p) && v != "dir") ADD_FAILURE() << p << " is listed but cannot be read by path\n" << trace;
    }
  }
  EXPECT_GE(crashed_inside, kRounds / 2) << "most crashes should land inside the workload";
}

}  // namespace
}  // namespace zarndb::tree
