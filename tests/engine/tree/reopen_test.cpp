// Every stored file reads back byte-identical after the database is closed
// cleanly and opened again, and after a writer process is killed mid-work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "tests/support/ack_reader.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree::testing {
namespace {

// Deterministic content of (id, version); the first 8 bytes name both.
core::Bytes content_of(std::uint32_t id, std::uint32_t version) {
  // The generator's output is fixed by the standard, so parent and child process compute the same
  // bytes for a pair. Two pairs can share a seed, for example (1, 7920) and (2, 1), but the header
  // written below still tells them apart.
  std::mt19937 rng(id * 7919u + version);
  // Gives 8 to 4007 bytes, which leaves room for the header even in the smallest file.
  std::size_t size = 8 + rng() % 4000;
  if (id % 23 == 0) size = 262144 + rng() % 1000;  // two chunks
  core::Bytes v(size);
  core::store_u32le(v.data(), id);
  core::store_u32le(v.data() + 4, version);
  for (std::size_t i = 8; i < size; ++i) v[i] = std::uint8_t(rng());
  return v;
}

// Spreads the files over five directories, so id 7 becomes /crash/d2/f7. The listing count in the
// kill test loops over the same five.
std::string path_of(std::uint32_t id) { return "/crash/d" + std::to_string(id % 5) + "/f" + std::to_string(id); }

class ReopenTest : public TreeTest {
 protected:
  // Every (path, content) in `expected` reads back, and is listed in its parent.
  void expect_all(const std::map<std::string, core::Bytes>& expected) {
    // A failed assertion ends this helper at the first bad path, but the calling test carries on
    // after it.
    for (const auto& [path, content] : expected) {
      auto got = ops().read_file(path);
      ASSERT_TRUE(got.has_value()) << path << ": " << got.error().message();
      ASSERT_EQ(*got, content) << path;
      std::string parent = *parent_path(path);
      auto names = ls(parent);
      ASSERT_NE(std::find(names.begin(), names.end(), std::string(*file_name(path))), names.end()) << path;
    }
  }
};

TEST_F(ReopenTest, EveryFileReadsBackAfterACleanStop) {
  std::map<std::string, core::Bytes> expected;
  // The expectation is recorded once the store has succeeded, under the normalized path, so that
  // storing a path again replaces its earlier content.
  auto store = [&](const std::string& path, core::Bytes data) {
    must(ops().store_file(ctx_, path, data, std::nullopt));
    expected[normalize_path(path)] = std::move(data);
  };
  const std::size_t sizes[] = {0, 1, 4096, 262144, 262145, 700001};
  std::uint32_t id = 1;
  for (std::size_t size : sizes) {
    core::Bytes data = content_of(id, 1);
    // The generated content for these ids is at most 4007 bytes. Shorter sizes cut it off, and
    // longer ones are filled up with a constant byte. The list includes the empty file and both
    // sides of 262144.
    data.resize(size, 0x5c);
    store("/sizes/s" + std::to_string(size), std::move(data));
    ++id;
  }
  for (int depth = 1; depth <= 12; ++depth) {
    std::string p;
    // The paths share one chain: depth 2 gives /n0/n1/leaf. Each directory but the deepest thus
    // holds a leaf and the next directory.
    for (int i = 0; i < depth; ++i) p += "/n" + std::to_string(i);
    store(p + "/leaf", content_of(id++, 1));
  }
  for (int i = 0; i < 300; ++i) store("/wide/f" + std::to_string(i), content_of(id++, 1));
  store("/sizes/s1", content_of(999, 2));  // overwritten
  store("/.zarndb-system/users/u1", content_of(id++, 1));

  const core::Bytes head = engine().head_hash();
  const auto root = ls("/");
  reopen();
  EXPECT_EQ(engine().head_hash(), head);
  EXPECT_EQ(ls("/"), root);
  EXPECT_EQ(ls("/wide").size(), 300u);
  expect_all(expected);
  // The reopened database keeps working.
  store("/after/reopen", content_of(id++, 1));
  // The second round covers data written by a database that was itself opened from existing files.
  reopen();
  expect_all(expected);
}

// Sent through the pipe as raw bytes. That works because the reader is the process the writer was
// forked from, so both agree on the layout.
struct Ack {
  std::uint32_t id;
  std::uint32_t version;
};

// The child: stores files until it is killed, acknowledging each store once it returned.
[[noreturn]] void run_writer(const std::filesystem::path& db, int ack_fd, std::uint32_t first_id,
                             std::uint64_t seed) {
  auto opened = database::Database::open(db);
  // Each failure has its own exit code, which the parent prints. _exit ends the child without
  // running the exit handlers inherited from the test process.
  if (!opened) _exit(3);
  DirectoryOps ops((*opened)->tree());
  const auto ctx = events::RequestContext::system();
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> mine;
  std::map<std::uint32_t, std::uint32_t> versions;
  for (std::uint32_t next = first_id;; ++next) {
    Ack ack{next, 1};
    // About one store in four overwrites a file from this run with its next version. The loop
    // counter still advances, so the ids of new files have gaps.
    if (!mine.empty() && rng() % 4 == 0) {
      ack.id = mine[rng() % mine.size()];
      ack.version = ++versions[ack.id];
    } else {
      mine.push_back(next);
      versions[next] = 1;
    }
    // The order of store and acknowledgement is the point of the test: an acknowledgement sent
    // first could promise a file that the kill then prevented.
    if (!ops.store_file(ctx, path_of(ack.id), content_of(ack.id, ack.version), std::nullopt)) _exit(4);
    if (::write(ack_fd, &ack, sizeof ack) != ssize_t(sizeof ack)) _exit(5);
    if (next % 16 == 0) (*opened)->engine().timer_tick();
  }
}

constexpr std::size_t kAcksBeforeKill = 40;

TEST_F(ReopenTest, EveryAcknowledgedFileReadsBackAfterTheWriterIsKilled) {
  std::map<std::uint32_t, std::uint32_t> acked;  // id -> last acknowledged version
  std::mt19937_64 rng(20261222);
  std::uint32_t next_id = 1;
  std::size_t total_acks = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The parent lets go of the database before forking, because the child opens it by itself. The
    // operations go first, as they work on the database's tree.
    ops_.reset();
    db_.reset();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The seed is drawn from the child's copy of the generator, so the parent's does not advance
      // here. The call never returns, which keeps the child out of the checks below.
      run_writer(path_, fds[1], next_id, rng());
    }
    ::close(fds[1]);
    std::vector<Ack> acks;
    {
      zarndb::testing::AckReader<Ack> reader(fds[0]);
      acks = reader.kill_after(pid, kAcksBeforeKill, std::chrono::milliseconds(300), rng);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited on its own with status " << WEXITSTATUS(status);

    for (const Ack& a : acks) {
      // A new id starts at 0 in the map, so the first acknowledged version always replaces it.
      acked[a.id] = std::max(acked[a.id], a.version);
      next_id = std::max(next_id, a.id + 1);
    }
    total_acks += acks.size();
    next_id += 1000;  // ids the child may have used without acknowledging them

    adopt(database::Database::open(path_));
    must(ops().check_root_directory(ctx_));
    for (auto& [id, version] : acked) {
      auto got = ops().read_file(path_of(id));
      ASSERT_TRUE(got.has_value()) << "acknowledged file " << path_of(id) << ": " << got.error().message();
      ASSERT_GE(got->size(), 8u);
      // The header tells which version survived, and the whole content is then compared with what
      // that version should be.
      std::uint32_t found = core::load_u32le(got->data() + 4);
      ASSERT_EQ(core::load_u32le(got->data()), id);
      ASSERT_GE(found, version) << path_of(id) << " went back in time";
      ASSERT_EQ(*got, content_of(id, found)) << path_of(id);
      // The loop variable is a reference, so this raises the stored expectation, and later rounds
      // may not fall back behind the version seen now.
      version = found;  // an unacknowledged later store may have landed
    }
    std::size_t listed = 0;
    for (int d = 0; d < 5; ++d) {
      auto children = ops().list_directory("/crash/d" + std::to_string(d));
      if (children) listed += children->size();
    }
    // Files stored but not acknowledged may be listed as well, so the count can exceed the
    // acknowledged ones but not fall below them.
    EXPECT_GE(listed, acked.size()) << "a stored file is missing from its listing";
    // HEAD names the tree the path keys give.
    EXPECT_EQ(must(engine().get_entry(must(dir_path_key("/", 1))))->value, engine().head_hash());
  }
  EXPECT_GT(total_acks, 100u) << "the writer barely ran; the test proves little";
}

}  // namespace
}  // namespace zarndb::tree::testing
