// Power loss under the file tree: files are stored, overwritten, renamed and
// deleted and directories made through a file that loses power at a random
// write. An operation that returned is acknowledged (its HEAD move synced the
// log first). After each of twenty crashes the database opens and passes the
// start-up root check; read by path and through the listings, every path
// holds what the acknowledged operations left, except the paths of the one
// operation in flight, which hold their state before or after it; every file
// shown reads back whole, and a file renamed in flight is still somewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/support/noise.h"
#include "tests/support/power_loss.h"
#include "zarndb-lib/core/clock.h"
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
  return zarndb::testing::noise_bytes(size, serial * 0x9E3779B97F4A7C15ull + 1);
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


// --- One operation, cut at every step ---------------------------------------
//
// A small tree is made and closed; then one operation runs on a copy of it
// through a file that stops at step k (every write, sync and truncation is a
// step), for every k up to the operation's own end. The stop is a kill (what
// was written stays) or a power loss (what was not synced may be lost, torn
// at sector boundaries). After the restart every path is wholly as before or
// wholly as after, a rename leaves its file at exactly one place, every
// listed file reads back with the size its listing gives, and the listings
// and the reads by path agree. An operation that returned must be there.

constexpr std::size_t kOldSize = kChunkSize + 44'000;  // two chunks

std::string pattern(std::size_t size, std::uint64_t seed) {
  return zarndb::testing::noise_bytes(size, seed * 0x9E3779B97F4A7C15ull + 7);
}

const State& base_state() {
  static const State s = {
      {"/a", "dir"}, {"/a/x", pattern(kOldSize, 1)}, {"/a/y", pattern(3000, 2)}, {"/b", "dir"},
      {"/b/z", pattern(700, 3)}, {"/e", "dir"},
  };
  return s;
}

struct TreeOp {
  std::string name;
  std::function<core::Status(DirectoryOps&)> run;
  State after;
  std::optional<std::pair<std::string, std::string>> moved;  // a rename: from, to
};

State with(State s, std::initializer_list<std::pair<const std::string, std::string>> set,
           std::initializer_list<std::string> erase = {}) {
  for (const auto& p : erase) s.erase(p);
  for (const auto& [k, v] : set) s[k] = v;
  return s;
}

std::vector<TreeOp> tree_ops() {
  const auto ctx = events::RequestContext::system();
  const State& b = base_state();
  const std::string bigger = pattern(3 * kChunkSize + 5, 9);
  const std::string fresh = pattern(1234, 10);
  auto status = [](auto r) -> core::Status {
    if (!r) return core::fail(std::move(r).error());
    return {};
  };
  return {
      {"overwrite", [=](DirectoryOps& o) { return status(o.store_file(ctx, "/a/x", bytes_of(bigger), std::nullopt)); },
       with(b, {{"/a/x", bigger}}), std::nullopt},
      {"put", [=](DirectoryOps& o) { return status(o.store_file(ctx, "/b/n/new", bytes_of(fresh), std::nullopt)); },
       with(b, {{"/b/n", "dir"}, {"/b/n/new", fresh}}), std::nullopt},
      {"mkdir", [=](DirectoryOps& o) { return o.create_directory(ctx, "/a/sub"); }, with(b, {{"/a/sub", "dir"}}), std::nullopt},
      {"rename", [=](DirectoryOps& o) { return status(o.rename_file(ctx, "/a/x", "/b/w")); },
       with(b, {{"/b/w", b.at("/a/x")}}, {"/a/x"}), std::pair<std::string, std::string>{"/a/x", "/b/w"}},
      {"copy", [=](DirectoryOps& o) { return status(o.copy_path(ctx, "/a", "/c")); },
       with(b, {{"/c", "dir"}, {"/c/x", b.at("/a/x")}, {"/c/y", b.at("/a/y")}}), std::nullopt},
      {"delete file", [=](DirectoryOps& o) { return o.delete_file(ctx, "/a/x"); }, with(b, {}, {"/a/x"}), std::nullopt},
      {"delete directory", [=](DirectoryOps& o) { return o.delete_directory(ctx, "/e"); },
       with(b, {}, {"/e"}), std::nullopt},
  };
}

// The paths the table makes (not the system's own).
bool ours(const std::string& p) {
  return p.size() >= 2 && std::string_view("abce").find(p[1]) != std::string_view::npos &&
         (p.size() == 2 || p[2] == '/');
}

// What the listings show below the root, with every listed file read back
// and its listed size checked against what it reads.
State listed_state(DirectoryOps& ops, std::vector<std::string>& problems) {
  State out;
  std::vector<std::string> stack{"/"};
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    auto children = ops.list_directory(dir);
    if (!children) {
      problems.push_back(dir + ": unlistable: " + children.error().message());
      continue;
    }
    for (const ChildEntry& c : *children) {
      const std::string path = child_path(dir, c.name);
      if (!ours(path)) continue;
      if (c.entry_type == kChildDirectory) {
        out[path] = "dir";
        stack.push_back(path);
        continue;
      }
      auto data = ops.read_file(path);
      if (!data) {
        problems.push_back(path + ": listed but unreadable: " + data.error().message());
        continue;
      }
      if (data->size() != c.total_size) {
        problems.push_back(path + ": listed with " + std::to_string(c.total_size) + " bytes, reads " +
                           std::to_string(data->size()));
      }
      out[path] = text_of(*data);
    }
  }
  return out;
}

std::string diff_of(const State& seen, const State& want) {
  std::string out;
  std::set<std::string> paths;
  for (const State* s : {&seen, &want})
    for (const auto& [p, v] : *s) paths.insert(p);
  for (const auto& p : paths) {
    if (state_of(seen, p) != state_of(want, p))
      out += "  " + p + ": " + describe(state_of(seen, p)) + ", want " + describe(state_of(want, p)) + "\n";
  }
  return out;
}

// Checks a database (open, or reopened after the stop) against the two
// states of `op`; `done` when the operation returned success.
void expect_old_or_new(DirectoryOps& ops, const TreeOp& op, bool done, const std::string& where) {
  std::set<std::string> paths;
  for (const State* s : {&base_state(), &op.after})
    for (const auto& [p, v] : *s) paths.insert(p);
  std::vector<std::string> problems;
  const State by_path = read_by_path(ops, paths, problems);
  const State listed = listed_state(ops, problems);
  for (const auto& p : problems) ADD_FAILURE() << where << ": " << p;
  EXPECT_TRUE(by_path == listed) << where << ": the reads by path and the listings disagree:\n"
                                 << diff_of(by_path, listed);
  if (done) {
    EXPECT_TRUE(listed == op.after) << where << ": an acknowledged " << op.name << " is not all there:\n"
                                    << diff_of(listed, op.after);
    return;
  }
  for (const auto& p : paths) {
    const auto now = state_of(listed, p);
    EXPECT_TRUE(now == state_of(base_state(), p) || now == state_of(op.after, p))
        << where << ": " << p << " is " << describe(now) << ", neither old nor new";
  }
  if (op.moved) {
    const bool at_from = listed.contains(op.moved->first), at_to = listed.contains(op.moved->second);
    EXPECT_NE(at_from, at_to) << where << ": the renamed file is at " << (at_from ? "both places" : "neither place");
  }
}

enum class StopMode { Kill, PowerLoss };

void make_base(const std::filesystem::path& db) {
  auto created = database::Database::create(db);
  ASSERT_TRUE(created) << created.error().message();
  DirectoryOps ops((*created)->tree());
  const auto ctx = events::RequestContext::system();
  ASSERT_TRUE(ops.check_root_directory(ctx));
  for (const auto& [p, v] : base_state()) {
    if (v == "dir") ASSERT_TRUE(ops.create_directory(ctx, p)) << p;
    else ASSERT_TRUE(ops.store_file(ctx, p, bytes_of(v), std::nullopt)) << p;
  }
}

// A clock that, at its n-th reading since armed, runs `at` once. The tree
// reads the clock between the writes of an operation, which is where the
// engine's timer flush (a header write while an operation is half done) can
// come in a running server.
class CueClock final : public core::Clock {
 public:
  std::uint64_t now_ms() const override {
    if (cue_ != 0 && ++calls_ == cue_ && at_) at_();
    return core::system_clock().now_ms();
  }
  void arm(std::uint64_t n, std::function<void()> at) {
    at_ = std::move(at);
    calls_ = 0;
    cue_ = n;
  }
  std::uint64_t calls() const { return calls_; }

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
  std::uint64_t cue_ = 0;
  std::function<void()> at_;
};

struct StepCase {
  std::string op;
  StopMode mode;
  friend void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.op << (c.mode == StopMode::Kill ? ", killed" : ", power lost");
  }
};

class StopAtEveryStep : public ::testing::TestWithParam<StepCase> {
 protected:
  TreeOp op_of_param() {
    for (auto& o : tree_ops())
      if (o.name == GetParam().op) return o;
    ADD_FAILURE() << "no operation " << GetParam().op;
    return {};
  }
  std::shared_ptr<core::FaultPlan> fresh_plan(std::uint64_t seed) {
    std::filesystem::copy_file(base_, db_, std::filesystem::copy_options::overwrite_existing);
    auto plan = std::make_shared<core::FaultPlan>();
    if (GetParam().mode == StopMode::PowerLoss) plan->enable_power_loss(seed * 7919 + 13);
    return plan;
  }
  void SetUp() override { make_base(base_); }
  // Reopens the stopped copy and checks it.
  void check_restart(const TreeOp& op, bool done, const std::string& where) {
    auto reopened = database::Database::open(db_);
    ASSERT_TRUE(reopened) << where << ": " << reopened.error().message();
    DirectoryOps ops((*reopened)->tree());
    ASSERT_TRUE(ops.check_root_directory(events::RequestContext::system())) << where;
    expect_old_or_new(ops, op, done, where);
  }

  TempDir dir_;
  std::filesystem::path base_ = dir_.file("base.zarndb");
  std::filesystem::path db_ = dir_.file("cut.zarndb");
};

TEST_P(StopAtEveryStep, EveryPathIsWhollyOldOrWhollyNew) {
  const TreeOp op = op_of_param();
  if (HasFatalFailure() || !op.run) return;
  bool finished = false;
  for (std::uint64_t step = 1; !finished && step < 400; ++step) {
    const std::string where = op.name + ", stopped at step " + std::to_string(step);
    auto plan = fresh_plan(step);
    plan->crash_at_step = step;
    bool done = false;
    {
      auto opened = database::Database::open(db_, database::OpenOptions{.opener = core::fault_file_opener(plan)});
      if (opened) {
        DirectoryOps ops((*opened)->tree());
        done = bool(op.run(ops));
        // The step was never reached: the whole operation ran.
        finished = !plan->crashed();
        EXPECT_TRUE(done || plan->crashed()) << where << ": failed before the stop";
      }
      plan->crash();
    }
    check_restart(op, done, where);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished) << op.name << " never ran to its end";
}

// As above, with the stop coming right after a timer flush made the log
// written so far durable, at each point where the operation reads the clock.
TEST_P(StopAtEveryStep, StoppedRightAfterAFlushMidway) {
  const TreeOp op = op_of_param();
  if (HasFatalFailure() || !op.run) return;
  bool finished = false;
  for (std::uint64_t cue = 1; !finished && cue < 400; ++cue) {
    const std::string where = op.name + ", flushed and stopped at clock reading " + std::to_string(cue);
    auto plan = fresh_plan(cue);
    CueClock clock;
    bool done = false;
    {
      auto opened = database::Database::open(
          db_, database::OpenOptions{.opener = core::fault_file_opener(plan), .clock = &clock});
      if (opened) {
        storage::StorageEngine& engine = (*opened)->tree().engine();
        // On a thread of its own, as the server's ticker: it skips its turn
        // when the operation holds the engine's locks.
        clock.arm(cue, [&] {
          std::thread([&] { engine.timer_tick(); }).join();
          plan->crash();
        });
        DirectoryOps ops((*opened)->tree());
        done = bool(op.run(ops));
        finished = !plan->crashed();
        EXPECT_TRUE(done || plan->crashed()) << where << ": failed before the stop";
      }
      clock.arm(0, {});
      plan->crash();
    }
    check_restart(op, done, where);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished) << op.name << " never ran to its end";
}

std::vector<StepCase> step_cases() {
  std::vector<StepCase> out;
  for (const auto& o : tree_ops())
    for (StopMode m : {StopMode::Kill, StopMode::PowerLoss}) out.push_back({o.name, m});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Operations, StopAtEveryStep, ::testing::ValuesIn(step_cases()),
                         [](const auto& info) {
                           std::string n = info.param.op + (info.param.mode == StopMode::Kill ? "_Kill" : "_PowerLoss");
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

// --- A full disk -------------------------------------------------------------
//
// The operation runs with the space a full disk still has (bytes it can
// allocate: appends take them, overwrites in place do not) from nothing up to
// what it needs. A refused operation leaves the tree as it was, read in the
// same process and after a restart; one that returned is all there.

class DiskFull : public ::testing::TestWithParam<std::string> {};

TEST_P(DiskFull, ARefusedWriteLeavesTheTreeUnchanged) {
  TreeOp op;
  for (auto& o : tree_ops())
    if (o.name == GetParam()) op = o;
  ASSERT_TRUE(op.run) << GetParam();
  TempDir dir;
  const auto base = dir.file("base.zarndb");
  const auto db = dir.file("full.zarndb");
  make_base(base);
  if (HasFatalFailure()) return;

  // What the operation writes when the disk has room.
  constexpr std::int64_t kRoom = std::int64_t{1} << 40;
  std::int64_t needed = 0;
  {
    std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
    auto plan = std::make_shared<core::FaultPlan>();
    auto opened = database::Database::open(db, database::OpenOptions{.opener = core::fault_file_opener(plan)});
    ASSERT_TRUE(opened) << opened.error().message();
    DirectoryOps ops((*opened)->tree());
    plan->space_left = kRoom;
    ASSERT_TRUE(op.run(ops)) << op.name;
    needed = kRoom - plan->space_left.load();
  }
  ASSERT_GT(needed, 0);

  std::set<std::int64_t> budgets{0, 1, needed - 1};
  for (int i = 1; i < 32; ++i) budgets.insert(needed * i / 32);
  for (const std::int64_t budget : budgets) {
    std::string where = op.name + " with " + std::to_string(budget) + " of " + std::to_string(needed) + " bytes";
    std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
    auto plan = std::make_shared<core::FaultPlan>();
    bool done = false;
    {
      auto opened = database::Database::open(db, database::OpenOptions{.opener = core::fault_file_opener(plan)});
      ASSERT_TRUE(opened) << where << ": " << opened.error().message();
      DirectoryOps ops((*opened)->tree());
      plan->space_left = budget;
      const core::Status ran = op.run(ops);
      done = bool(ran);
      if (!done) where += " (refused: " + ran.error().message() + ")";
      TreeOp unchanged{op.name, op.run, base_state(), std::nullopt};
      expect_old_or_new(ops, done ? op : unchanged, true, where + ", same process");
    }
    auto reopened = database::Database::open(db);
    ASSERT_TRUE(reopened) << where << ": " << reopened.error().message();
    DirectoryOps ops((*reopened)->tree());
    TreeOp unchanged{op.name, op.run, base_state(), std::nullopt};
    expect_old_or_new(ops, done ? op : unchanged, true, where + ", after a restart");
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, DiskFull, ::testing::Values("overwrite", "put", "mkdir", "rename", "copy",
                                                                  "delete file", "delete directory"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zarndb::tree
