/*
 * Checks a cache that runs one loader per key however many callers miss at once, and the five
 * caches built on it for permissions, index configs, grants, user groups and API keys. The first
 * half drives the template with counting loaders, using gates and the count of registered callers
 * to fix the order of threads without sleeping. It covers failed and throwing loads, invalidation
 * in the middle of a load, and eviction at capacity. The second half writes records to a real
 * database and checks which entries each invalidation function drops and which it must leave
 * alone.
 */
#include "zarndb-lib/engine/system/single_flight_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/system/records_fixture.h"
#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/user.h"

namespace zarndb::system {
namespace {

using namespace std::chrono_literals;

// Several loaders below wait until this many callers are registered for their key, so each thread
// started by run_threads has to ask for that key.
constexpr int kThreads = 16;
constexpr auto kPatience = 10s;  // upper bound of every wait below

// A one-shot signal with a bounded wait.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot miss the signal between testing the flag
  // and going to sleep. It is not reset, and a wait that comes after the opening returns at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False means the time ran out. The predicate also keeps a spurious wake-up from counting as the
  // signal.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (bounded) until `done()` holds.
template <class Done>
bool wait_until(Done done) {
  // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait. The
  // condition is polled and must bear being evaluated many times.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}
bool wait_for_count(const std::atomic<int>& counter, int target) {
  return wait_until([&] { return counter.load() >= target; });
}
// Until `n` callers are registered for the load of `key` (the running one
// included): each of them then waits for that load.
template <class Cache>
bool wait_for_callers(const Cache& cache, const std::string& key, std::size_t n) {
  // With n at kThreads this becomes true once one caller is loading and the other fifteen have
  // joined it. It may be called from inside the loader, which is itself the running load.
  return wait_until([&] { return cache.callers_of_load(key) >= n; });
}

using IntCache = SingleFlightCache<std::string, int, StringKeyHash, std::equal_to<>>;

class SingleFlightCacheTest : public tree::testing::TreeTest {
 protected:
  // Runs `body(i)` on kThreads threads that start together.
  template <class Body>
  void run_threads(Body body) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    Gate start;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // A thread reports in before it waits at the gate. The gate opens once all sixteen have
        // done so, which makes their calls overlap instead of running one after another as threads
        // are created.
        ++ready;
        start.wait();
        body(i);
      });
    }
    ASSERT_TRUE(wait_for_count(ready, kThreads));
    start.open();
    // The threads use body, ready and start by reference, so they have to be finished before this
    // function returns.
    for (auto& t : threads) t.join();
  }
};

// The loader gives the length of the key, 3 for "abc". The second lookup passes a string_view and
// must find the entry stored under a std::string, for which the hash and the transparent
// std::equal_to<> are there.
TEST_F(SingleFlightCacheTest, HitServesTheCachedCopy) {
  std::atomic<int> calls{0};
  IntCache cache([&](tree::TreeHandle, const std::string& key) -> core::Result<int> {
    ++calls;
    return static_cast<int>(key.size());
  });
  EXPECT_EQ(*cache.get_or_load(std::string("abc"), tree()), 3);
  EXPECT_EQ(*cache.get_or_load(std::string_view("abc"), tree()), 3);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
}

// An empty optional is a successful result that says "there is none". The arrow looks through the
// Result at that optional, so both lines expect a load that worked and found nothing, and only the
// first of them to call the loader.
TEST_F(SingleFlightCacheTest, AbsenceIsCachedLikeAValue) {
  std::atomic<int> calls{0};
  SingleFlightCache<std::string, std::optional<int>> cache(
      [&](tree::TreeHandle, const std::string&) -> core::Result<std::optional<int>> {
        ++calls;
        return std::optional<int>{};
      });
  EXPECT_FALSE(cache.get_or_load(std::string("k"), tree())->has_value());
  EXPECT_FALSE(cache.get_or_load(std::string("k"), tree())->has_value());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SingleFlightCacheTest, SimultaneousMissesLoadOnce) {
  std::atomic<int> calls{0};
  IntCache cache([&](tree::TreeHandle, const std::string&) -> core::Result<int> {
    ++calls;
    // Keep the load open until every thread has asked, so that they wait on it.
    EXPECT_TRUE(wait_for_callers(cache, "key", kThreads));
    return 42;
  });
  std::atomic<int> got{0};
  run_threads([&](int) {
    auto r = cache.get_or_load(std::string("key"), tree());
    if (r && *r == 42) ++got;
  });
  // One call served sixteen askers. As the loader held back until all were registered, none of
  // them can have been answered from the finished table.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got.load(), kThreads);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  // Served from the table afterwards.
  EXPECT_EQ(*cache.get_or_load(std::string("key"), tree()), 42);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SingleFlightCacheTest, FailedLoadIsNotCachedAndNextCallerLoadsAgain) {
  std::atomic<int> calls{0};
  IntCache cache([&](tree::TreeHandle, const std::string&) -> core::Result<int> {
    // The counter is raised and compared in one step, so exactly one call fails, even when loaders
    // run on several threads. The next tests use the same form.
    if (calls++ == 0) return core::fail(core::EngineError::not_found("first"));
    return 7;
  });
  auto first = cache.get_or_load(std::string("k"), tree());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Not found: first");
  // The failure leaves neither a value nor a record of a running load behind, and either one would
  // keep the next caller from starting a fresh load.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(*cache.get_or_load(std::string("k"), tree()), 7);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(SingleFlightCacheTest, FailureWhileOthersWaitLetsEachWaiterLoad) {
  std::atomic<int> calls{0};
  IntCache cache([&](tree::TreeHandle, const std::string&) -> core::Result<int> {
    if (calls++ == 0) {
      // Without this wait a slow thread might arrive after the failure and start its own load, and
      // the test would no longer show what happens to callers that were already waiting.
      EXPECT_TRUE(wait_for_callers(cache, "k", kThreads));
      return core::fail(core::EngineError::io("disk on fire"));
    }
    return 9;
  });
  std::atomic<int> errors{0}, values{0};
  run_threads([&](int) {
    auto r = cache.get_or_load(std::string("k"), tree());
    if (!r) {
      EXPECT_EQ(r.error().message(), "IO error: disk on fire");
      ++errors;
    } else if (*r == 9) {
      ++values;
    }
  });
  // Only the caller that ran the failed load sees its error.
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(values.load(), kThreads - 1);
  // At least one more load has to follow the failed one. Waiters that retry together can share a
  // load, so the total may be as low as 2; if none share, it is one failure plus fifteen retries,
  // which is 16.
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), kThreads);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(9));
}

// An exception from the loader comes back to the caller as an IoError that quotes its text, and
// the key's entry for the running load is removed. Were it left in place, later callers would wait
// for a load that nobody finishes.
TEST_F(SingleFlightCacheTest, ThrowingLoaderNeverWedgesItsKey) {
  std::atomic<int> calls{0};
  IntCache cache([&](tree::TreeHandle, const std::string&) -> core::Result<int> {
    if (calls++ == 0) throw std::runtime_error("boom");
    return 5;
  });
  auto first = cache.get_or_load(std::string("k"), tree());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), core::EngineError::Kind::IoError);
  EXPECT_EQ(first.error().message(), "IO error: Cache loader failed: boom");
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(*cache.get_or_load(std::string("k"), tree()), 5);
}

TEST_F(SingleFlightCacheTest, ThrowWhileOthersWaitLetsEachWaiterLoad) {
  std::atomic<int> calls{0};
  IntCache cache([&](tree::TreeHandle, const std::string&) -> core::Result<int> {
    if (calls++ == 0) {
      EXPECT_TRUE(wait_for_callers(cache, "k", kThreads));
      // An int is not caught by a handler for std::exception, so the cache needs a catch-all to
      // release the waiters.
      throw 17;  // not even an exception type
    }
    return 3;
  });
  std::atomic<int> errors{0}, values{0};
  run_threads([&](int) {
    auto r = cache.get_or_load(std::string("k"), tree());
    if (!r)
      ++errors;
    else if (*r == 3)
      ++values;
  });
  // The fifteen waiters retry and get 3, just as they do after a returned error; the thrown value
  // is reported only to the caller whose load it ended.
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(values.load(), kThreads - 1);
  EXPECT_EQ(cache.loads_in_flight(), 0u);
}

// A loader that reads a shared "record" and can be held between the read and
// its return, to place invalidations inside a load.
struct HeldLoader {
  std::atomic<int> record{1};
  std::atomic<int> calls{0};
  std::atomic<bool> hold_first{true};
  Gate read_done;
  Gate release;

  core::Result<int> operator()(tree::TreeHandle, const std::string&) {
    // The value is taken before the gate. Whatever a test stores in record while the load is held
    // is therefore missing from this result, which makes it stale on purpose.
    const int value = record.load();
    // Only the first call stops here. Later loads read record and return at once, so a retry is
    // not blocked on the gate.
    if (calls++ == 0 && hold_first) {
      read_done.open();
      EXPECT_TRUE(release.wait());
    }
    return value;
  }
};

TEST_F(SingleFlightCacheTest, InvalidationDuringALoadDiscardsTheStaleResult) {
  HeldLoader loader;
  // The loader holds atomics and a mutex and cannot be copied, so the cache gets a lambda that
  // refers to it. It is declared before the cache and thus outlives it.
  IntCache cache([&](tree::TreeHandle e, const std::string& k) { return loader(e, k); });
  std::optional<core::Result<int>> first;
  std::thread t([&] { first = cache.get_or_load(std::string("k"), tree()); });
  ASSERT_TRUE(loader.read_done.wait());
  loader.record = 2;  // the writer stores the new record, then invalidates
  cache.invalidate(std::string_view("k"));
  loader.release.open();
  // The optional is written by the other thread without a lock; it may be read only after the
  // join.
  t.join();
  // The caller gets what its load read, but the table does not keep it.
  ASSERT_TRUE(first && first->has_value());
  // The load had read 1 before the record became 2. Its caller keeps that 1, but storing it would
  // have hidden the 2 from everyone who asks after the invalidation.
  EXPECT_EQ(**first, 1);
  EXPECT_FALSE(cache.peek(std::string("k")).has_value());
  EXPECT_EQ(*cache.get_or_load(std::string("k"), tree()), 2);
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(2));
}

TEST_F(SingleFlightCacheTest, ClearDuringALoadDiscardsTheStaleResult) {
  HeldLoader loader;
  IntCache cache([&](tree::TreeHandle e, const std::string& k) { return loader(e, k); });
  std::thread t([&] { (void)cache.get_or_load(std::string("k"), tree()); });
  ASSERT_TRUE(loader.read_done.wait());
  loader.record = 2;
  // The table is still empty at this point, so the call has nothing to remove; what counts is that
  // it also marks the load in progress as outdated.
  cache.clear();
  loader.release.open();
  t.join();
  EXPECT_FALSE(cache.peek(std::string("k")).has_value());
  EXPECT_EQ(*cache.get_or_load(std::string("k"), tree()), 2);
}

TEST_F(SingleFlightCacheTest, InvalidationOfAnotherKeyKeepsTheLoad) {
  HeldLoader loader;
  IntCache cache([&](tree::TreeHandle e, const std::string& k) { return loader(e, k); });
  std::thread t([&] { (void)cache.get_or_load(std::string("k"), tree()); });
  ASSERT_TRUE(loader.read_done.wait());
  // Invalidation works by key. If it spoiled every load in progress, a steady stream of unrelated
  // writes could keep results from ever being stored.
  cache.invalidate(std::string("other"));
  loader.release.open();
  t.join();
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(1));
}

TEST_F(SingleFlightCacheTest, WaiterOfAStaleLoadReadsAfresh) {
  HeldLoader loader;
  IntCache cache([&](tree::TreeHandle e, const std::string& k) { return loader(e, k); });
  std::optional<core::Result<int>> leader, waiter;
  std::thread a([&] { leader = cache.get_or_load(std::string("k"), tree()); });
  ASSERT_TRUE(loader.read_done.wait());
  std::thread b([&] { waiter = cache.get_or_load(std::string("k"), tree()); });
  // The second caller waits on the first load.
  EXPECT_TRUE(wait_for_callers(cache, "k", 2));
  // Changed only after the second caller has joined the running load. Arriving later, it would
  // start a load of its own and read 2 without having been a waiter.
  loader.record = 2;
  cache.invalidate(std::string("k"));
  loader.release.open();
  a.join();
  b.join();
  EXPECT_EQ(**leader, 1);
  // The waiter asked before the invalidation but is answered after it, so it does not accept the
  // outdated 1. It loads again, which makes two calls, and its 2 is what the table keeps.
  EXPECT_EQ(**waiter, 2);
  EXPECT_EQ(loader.calls.load(), 2);
  EXPECT_EQ(cache.peek(std::string("k")), std::optional<int>(2));
}

TEST_F(SingleFlightCacheTest, LoadsOfDifferentKeysRunInParallel) {
  Gate b_loaded;
  IntCache cache([&](tree::TreeHandle, const std::string& key) -> core::Result<int> {
    // The load of "a" can end only if the one for "b" runs in the meantime. A cache that held a
    // common lock while loading would keep "b" out, and "a" would fail when its wait runs out.
    if (key == "a") {
      // Finishes only once b has been loaded meanwhile.
      if (!b_loaded.wait()) return core::fail(core::EngineError::io("b never loaded"));
      return 1;
    }
    b_loaded.open();
    return 2;
  });
  std::optional<core::Result<int>> a;
  std::thread t([&] { a = cache.get_or_load(std::string("a"), tree()); });
  // a's load runs (and waits for b's) before b is asked for.
  EXPECT_TRUE(wait_for_callers(cache, "a", 1));
  EXPECT_EQ(*cache.get_or_load(std::string("b"), tree()), 2);
  t.join();
  ASSERT_TRUE(a->has_value()) << a->error().message();
  EXPECT_EQ(**a, 1);
}

TEST_F(SingleFlightCacheTest, InvalidateAndClearOfNothingDoNothing) {
  IntCache cache([](tree::TreeHandle, const std::string&) -> core::Result<int> { return 1; });
  cache.invalidate(std::string("missing"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*cache.get_or_load(std::string("x"), tree()), 1);
  // Now the table holds "x", and dropping a key that is not there must leave that entry in place.
  cache.invalidate(std::string("missing"));
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(SingleFlightCacheTest, InvalidateIfDropsMatchingKeys) {
  IntCache cache([](tree::TreeHandle, const std::string& k) -> core::Result<int> {
    return static_cast<int>(k.size());
  });
  for (const char* k : {"/a", "/a/b", "/ab", "/c"}) (void)cache.get_or_load(std::string(k), tree());
  // The slash in "/a/" draws the line between a directory's descendants and its namesakes: "/a/b"
  // goes, "/ab" stays.
  cache.invalidate_if([](const std::string& k) { return k == "/a" || k.starts_with("/a/"); });
  EXPECT_FALSE(cache.peek(std::string("/a")));
  EXPECT_FALSE(cache.peek(std::string("/a/b")));
  EXPECT_TRUE(cache.peek(std::string("/ab")));
  EXPECT_TRUE(cache.peek(std::string("/c")));
}

// The thousand keys are all different, so each one costs a load. The size is checked after every
// insertion, because a table that overshot and shrank later would pass a single check at the end.
TEST_F(SingleFlightCacheTest, CapacityBoundsTheTable) {
  std::atomic<int> calls{0};
  IntCache cache(
      [&](tree::TreeHandle, const std::string& k) -> core::Result<int> {
        ++calls;
        return static_cast<int>(k.size());
      },
      8);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(cache.get_or_load("/dir" + std::to_string(i), tree()).has_value());
    ASSERT_LE(cache.size(), 8u);
  }
  EXPECT_EQ(calls.load(), 1000);
}

// With room for eight entries, the ninth key forces a sweep and so does the tenth. An entry used
// between the two is marked and passes the second sweep, while those left unread since the first
// are dropped.
TEST_F(SingleFlightCacheTest, EntryReadSinceTheLastSweepSurvivesTheNext) {
  IntCache cache([](tree::TreeHandle, const std::string&) -> core::Result<int> { return 1; }, 8);
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < 8; ++i) (void)cache.get_or_load(key(i), tree());
  (void)cache.get_or_load(std::string("first-sweep"), tree());  // every mark cleared, one entry dropped
  // Read one of the older survivors; the others stay unread.
  std::string survivor;
  // Which entry the first sweep removed is not fixed, so the test looks for one that is still
  // there instead of naming a key.
  for (int i = 0; i < 8 && survivor.empty(); ++i)
    if (cache.peek(key(i))) survivor = key(i);
  ASSERT_FALSE(survivor.empty());
  (void)cache.get_or_load(survivor, tree());
  // The repeated read was a hit: the table is as full as before, and the next new key must trigger
  // a sweep.
  ASSERT_EQ(cache.size(), 8u);
  (void)cache.get_or_load(std::string("second-sweep"), tree());
  EXPECT_TRUE(cache.peek(survivor).has_value());
  EXPECT_TRUE(cache.peek(std::string("second-sweep")).has_value());
  // Covers the key lost in the first sweep as well as the six that stayed unread.
  for (int i = 0; i < 8; ++i) {
    if (key(i) == survivor) continue;
    EXPECT_FALSE(cache.peek(key(i)).has_value()) << key(i);
  }
}

// --- the instances ---

using testing::must;
using testing::text_of;

// All spellings of a directory have to share one key, or an invalidation under one spelling would
// leave a stale entry under another. Empty and "." pieces vanish, ".." removes the piece before it
// and stops at the root, so "/a/../b" becomes "/b" and "/.." becomes "/".
TEST(CacheDirKey, Table) {
  struct Case {
    const char* dir;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/"},           {"", "/"},         {"/a", "/a"},       {"/a/", "/a"},      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},    {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/..", "/"},       {"//", "/"},
      // White space that ends a directory's segment is part of its files' paths.
      {"/a ", "/a "},       {" /a", "/a"},     {"/a /", "/a "},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_dir_key(c.dir), c.key) << "[" << c.dir << "]";
}

TEST(UserGroups, ContainsIsExact) {
  const UserGroups g({"b", "a", "user:x", "A"});
  EXPECT_EQ(g.names(), (std::vector<std::string>{"b", "a", "user:x", "A"}));  // listing order kept
  for (const char* n : {"a", "b", "A", "user:x"}) EXPECT_TRUE(g.contains(n)) << n;
  // Only whole names count: "user:" is the beginning of "user:x" and still no member, and the
  // empty string is not found either.
  for (const char* n : {"", "B", "user:", "a "}) EXPECT_FALSE(g.contains(n)) << n;
  EXPECT_FALSE(UserGroups().contains(""));
}

class CacheInstancesTest : public testing::RecordsTest {
 protected:
  SystemCaches& caches() { return sys().caches(); }
  // Writes the file with put, past the caches, so the tests below decide themselves when an
  // invalidation takes place.
  void write_permissions(const std::string& dir, const std::string& group) {
    put(permissions_file_path(dir), text_of(must(PathPermissions{{PermissionLink{
                                                                     group, "-r------", "--------", {}, {}, {}}}}
                                                                     .to_json_bytes())));
  }
  // Reads through the cache and so also fills it, including with the fact that a file is missing,
  // which shows up as "". A file that exists must have at least one link, as at(0) throws
  // otherwise.
  std::string group_at(const std::string& dir) {
    auto p = must(caches().path_permissions->get_path_permissions(dir, tree()));
    return p ? p->record().links.at(0).group : "";
  }
  ApiKeyRecord key_record(Uuid id) {
    ApiKeyRecord r;
    r.key_id = id;
    r.key_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    r.user_id = Uuid::new_v4();
    r.created_at = utc_now();
    r.expires_at = 4102444800000;
    return r;
  }
};

TEST_F(CacheInstancesTest, SystemCachesLiveWithTheirDatabase) {
  SystemCaches* first = &caches();
  EXPECT_EQ(first, &sys().caches());
  EXPECT_GT(first->path_permissions->capacity(), 0u);  // request paths cannot grow it without bound
  EXPECT_GT(first->index_configs->capacity(), 0u);
  write_permissions("/a", "g");
  EXPECT_EQ(group_at("/a"), "g");
  EXPECT_EQ(first->path_permissions->size(), 1u);
  // The caches go with the database they belong to, so `first` is not used beyond this point and
  // the lines below ask for them again.
  reopen();
  // A database opened again starts with empty caches.
  EXPECT_EQ(caches().path_permissions->size(), 0u);
  EXPECT_EQ(group_at("/a"), "g");
}

TEST_F(CacheInstancesTest, MissingPermissionFileIsRememberedUntilInvalidated) {
  EXPECT_EQ(group_at("/docs"), "");
  write_permissions("/docs", "g");
  EXPECT_EQ(group_at("/docs"), "");  // absence is cached
  invalidate_after_file_change(sys(), nullptr, nullptr, "/docs/.zarndb-permissions");
  EXPECT_EQ(group_at("/docs"), "g");
  EXPECT_EQ(group_at("/docs/"), "g");  // one key for both spellings
}

// Each row of the table names a changed file and the entries that must survive the change.
// Dropping too little would leave stale answers, and dropping too much would cost needless loads.
TEST_F(CacheInstancesTest, FileRouteRulesEachActAlone) {
  // Stub loaders stand in for the group and key records, so the caches can be filled without any
  // such record in the database.
  GroupsOfUserCache groups([](tree::TreeHandle, const Uuid&) -> core::Result<GroupNames> {
    return std::make_shared<const UserGroups>(std::vector<std::string>{"x"});
  }, 16);
  ApiKeyCache keys([](tree::TreeHandle, const std::string&) -> core::Result<std::optional<ApiKeyRecord>> {
    return std::optional<ApiKeyRecord>{};
  }, 16);
  const Uuid user = Uuid::new_v4();
  const Uuid key = Uuid::new_v4();
  struct Probe {
    bool perms_root, perms_a, index_a, grants, groups, key;
  };
  auto fill = [&] {
    (void)group_at("/");
    (void)group_at("/a");
    (void)caches().index_configs->get_index_config<std::string>(
        "/a", tree(), [](core::ByteView b) -> core::Result<std::string> { return std::string(core::as_chars(b)); });
    (void)caches().grants_index->get_grants_index(tree());
    (void)groups.get_groups_of_user(user, tree());
    (void)keys.get_api_key(key.to_string(), tree());
  };
  // Uses peek, which does not load; get_or_load would put back the very entries whose absence is
  // to be seen.
  auto probe = [&] {
    return Probe{caches().path_permissions->peek(std::string("/")).has_value(),
                 caches().path_permissions->peek(std::string("/a")).has_value(),
                 caches().index_configs->peek(std::string("/a")).has_value(),
                 caches().grants_index->peek(std::monostate{}).has_value(),
                 groups.peek(user).has_value(),
                 keys.peek(key.to_string()).has_value()};
  };
  struct Case {
    std::string path;
    Probe after;
  };
  // A permission file affects its own directory and the grants index, an index config just its
  // directory. A key record is found under both spellings of its id, and a user or group record
  // affects the cached groups. The last two rows differ from a special file in name and change
  // nothing, so the name has to match in full.
  const Case cases[] = {
      {"/a/.zarndb-permissions", {true, false, true, false, true, true}},
      {"/.zarndb-permissions", {false, true, true, false, true, true}},
      {"/a/../a/.zarndb-permissions", {true, false, true, false, true, true}},
      {"/a/.zarndb-config/indexes.json", {true, true, false, true, true, true}},
      {"/.zarndb-system/api-keys/" + key.to_string(), {true, true, true, true, true, false}},
      {"/.zarndb-system/api-keys/" + key.simple(), {true, true, true, true, true, false}},
      {"/.zarndb-system/users/" + user.to_string(), {true, true, true, true, false, true}},
      {"/.zarndb-system/groups/staff", {true, true, true, true, false, true}},
      {"/a/other.txt", {true, true, true, true, true, true}},
      {"/a/.zarndb-permissions.bak", {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    fill();
    const Probe before = probe();
    // Confirms that all six entries are present, including those the previous row dropped;
    // otherwise an absent one could pass for an invalidation that worked.
    ASSERT_TRUE(before.perms_root && before.perms_a && before.index_a && before.grants && before.groups &&
                before.key);
    invalidate_after_file_change(sys(), &groups, &keys, c.path);
    const Probe p = probe();
    EXPECT_EQ(p.perms_root, c.after.perms_root) << c.path;
    EXPECT_EQ(p.perms_a, c.after.perms_a) << c.path;
    EXPECT_EQ(p.index_a, c.after.index_a) << c.path;
    EXPECT_EQ(p.grants, c.after.grants) << c.path;
    EXPECT_EQ(p.groups, c.after.groups) << c.path;
    EXPECT_EQ(p.key, c.after.key) << c.path;
  }
}

// The path is given with a trailing slash and still covers "/a" itself. The root above it and
// "/ab" beside it keep their entries, while the grants index goes as a whole because it spans all
// directories.
TEST_F(CacheInstancesTest, TreeChangeDropsTheWholeSubtree) {
  for (const char* d : {"/", "/a", "/a/b", "/a/b/c", "/ab"}) (void)group_at(d);
  (void)caches().grants_index->get_grants_index(tree());
  invalidate_after_tree_change(sys(), nullptr, nullptr, "/a/");
  EXPECT_TRUE(caches().path_permissions->peek(std::string("/")).has_value());
  EXPECT_FALSE(caches().path_permissions->peek(std::string("/a")).has_value());
  EXPECT_FALSE(caches().path_permissions->peek(std::string("/a/b")).has_value());
  EXPECT_FALSE(caches().path_permissions->peek(std::string("/a/b/c")).has_value());
  EXPECT_TRUE(caches().path_permissions->peek(std::string("/ab")).has_value());
  EXPECT_FALSE(caches().grants_index->peek(std::monostate{}).has_value());

  // A moved directory's permission file is seen at its new place.
  write_permissions("/src", "moved");
  // This read stores the absence of a file at /dst. Without the invalidation after the rename, the
  // final line would still see nothing there.
  EXPECT_EQ(group_at("/dst"), "");
  must(ops().rename_file(ctx_, "/src/.zarndb-permissions", "/dst/.zarndb-permissions"));
  invalidate_after_tree_change(sys(), nullptr, nullptr, "/dst");
  EXPECT_EQ(group_at("/dst"), "moved");
}

TEST_F(CacheInstancesTest, SnapshotRestoreEmptiesAllFive) {
  // Default loaders are enough here: a user without a record and an id that is not a UUID each
  // leave an entry that says nothing was found, and the restore has to remove those too.
  GroupsOfUserCache groups;
  ApiKeyCache keys;
  (void)group_at("/a");
  (void)caches().index_configs->get_index_config<std::string>(
      "/a", tree(), [](core::ByteView b) -> core::Result<std::string> { return std::string(core::as_chars(b)); });
  (void)caches().grants_index->get_grants_index(tree());
  (void)groups.get_groups_of_user(Uuid::new_v4(), tree());
  (void)keys.get_api_key("not-a-uuid", tree());
  clear_after_snapshot_restore(sys(), &groups, &keys);
  EXPECT_EQ(caches().path_permissions->size(), 0u);
  EXPECT_EQ(caches().index_configs->size(), 0u);
  EXPECT_EQ(caches().grants_index->size(), 0u);
  EXPECT_EQ(groups.size(), 0u);
  EXPECT_EQ(keys.size(), 0u);
}

TEST_F(CacheInstancesTest, ApiKeyCacheRemembersAbsenceAndNormalisesIds) {
  ApiKeyCache keys;
  EXPECT_FALSE(must(keys.get_api_key("not-a-uuid", tree())).has_value());
  ASSERT_TRUE(keys.peek(std::string("not-a-uuid")).has_value());  // cached as absent

  const Uuid id = Uuid::new_v4();
  ApiKeyRecord record = key_record(id);
  must(SystemStore::store_api_key(tree(), ctx_, record));
  std::string upper = id.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case id must lead to the record stored under the usual spelling, so ids are brought
  // to one form before they serve as a key.
  auto got = must(keys.get_api_key(upper, tree()));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->is_revoked);
  // Revoked and its record's path invalidated: the next read sees it.
  ASSERT_TRUE(must(SystemStore::revoke_api_key(tree(), ctx_, id)));
  // A third spelling of the same id hits the same entry, which still says "not revoked" although
  // the store says otherwise. Revoking a key therefore takes effect for users of this cache only
  // after the invalidation that follows.
  EXPECT_FALSE(must(keys.get_api_key(id.simple(), tree()))->is_revoked);  // still cached
  invalidate_after_file_change(sys(), nullptr, &keys, "/.zarndb-system/api-keys/" + id.to_string());
  EXPECT_TRUE(must(keys.get_api_key(upper, tree()))->is_revoked);
}

TEST_F(CacheInstancesTest, GrantsIndexIsRebuiltAfterClear) {
  GrantsIndexCache& grants = *caches().grants_index;
  EXPECT_TRUE(must(grants.get_grants_index(tree()))->empty());
  write_permissions("/a", "g");
  // There is one index for the whole database. It was built when no permission file existed, and
  // the raw write does not reach it, so it stays empty until it is cleared.
  EXPECT_TRUE(must(grants.get_grants_index(tree()))->empty());
  grants.clear_grants_index();
  EXPECT_EQ(must(grants.get_grants_index(tree()))->by_group.count("g"), 1u);
}

TEST_F(CacheInstancesTest, IndexConfigCacheHandsOnTheParsedValue) {
  IndexConfigCache& configs = *caches().index_configs;
  std::atomic<int> parses{0};
  auto parse = [&](core::ByteView b) -> core::Result<std::string> {
    ++parses;
    if (core::as_chars(b) == "bad") return core::fail(core::EngineError::json_parse("bad config"));
    return std::string(core::as_chars(b));
  };
  // A missing file gives a null pointer and parse is not run for it, which the count of one
  // further down confirms.
  EXPECT_EQ(must(configs.get_index_config<std::string>("/docs", tree(), parse)), nullptr);
  put("/docs/.zarndb-config/indexes.json", "config-1");
  invalidate_after_file_change(sys(), nullptr, nullptr, "/docs/.zarndb-config/indexes.json");
  auto v = must(configs.get_index_config<std::string>("/docs/", tree(), parse));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, "config-1");
  (void)configs.get_index_config<std::string>("/docs", tree(), parse);
  // Two lookups, spelled "/docs/" and "/docs", share one parse, because the cache keeps the parsed
  // value and not the bytes.
  EXPECT_EQ(parses.load(), 1);
  put("/.zarndb-config/indexes.json", "bad");
  auto root = configs.get_index_config<std::string>("/", tree(), parse);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message(), "JSON parse error: bad config");
}

TEST_F(CacheInstancesTest, AccountChangesClearTheGroupsOfEveryUser) {
  auto groups = std::make_shared<GroupsOfUserCache>();
  User bob = User::make("bob", std::nullopt);
  must(SystemStore::create_user(tree(), ctx_, bob));
  {
    AccountChangeSubscription subscription(groups, engine());
    // Fills the cache while the personal group is bob's only one. Without an entry here, the size
    // of 0 checked next would prove nothing.
    EXPECT_EQ(must(groups->get_groups_of_user(bob.user_id, tree()))->names(),
              (std::vector<std::string>{personal_group_name(bob.user_id)}));
    // A new group that matches bob, stored through the store by any route.
    must(SystemStore::store_group(tree(), ctx_, "bobs",
                                  must(Group::make("bobs", "", "", "user_id", "eq",
                                                                  bob.user_id.to_string()))));
    // No invalidation was called by hand; storing the group was enough. The whole cache is
    // emptied, as a new query can match any user, and the reload finds both the personal group and
    // "bobs".
    EXPECT_EQ(groups->size(), 0u);
    EXPECT_EQ(must(groups->get_groups_of_user(bob.user_id, tree()))->names().size(), 2u);
    // A user record written clears it too.
    bob.tags = {"x"};
    // The reload just above put an entry back, so the 0 that follows comes from this write alone.
    must(SystemStore::update_user(tree(), ctx_, bob));
    EXPECT_EQ(groups->size(), 0u);
  }
  // Unsubscribed: changes no longer reach the cache.
  (void)groups->get_groups_of_user(bob.user_id, tree());
  must(SystemStore::update_user(tree(), ctx_, bob));
  // The subscription ended with the block, so the entry loaded before the update is still there.
  EXPECT_EQ(groups->size(), 1u);
  // A subscription outliving its cache does nothing.
  auto doomed = std::make_shared<GroupsOfUserCache>();
  AccountChangeSubscription late(doomed, engine());
  // Releases the test's only reference to the cache while the subscription is still active. The
  // update that follows must notice this and not reach into a destroyed object.
  doomed.reset();
  must(SystemStore::update_user(tree(), ctx_, bob));
}

}  // namespace
}  // namespace zarndb::system
