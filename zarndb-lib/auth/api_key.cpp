/*
 * Creates API keys, stores them only as Argon2 hashes and checks presented texts against those
 * hashes. Hashing and verification, synchronous or not, pass through one process-wide set of
 * slots; the async forms add a small thread pool of the same size, so a hash waits in the pool's
 * queue and not on the caller's thread. Looking a key up goes from the parsed id part to the
 * stored record and only then to the costly hash check. Bootstrapping generates, hashes and stores
 * a root key when no record is present.
 */
#include "zarndb-lib/auth/api_key.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <semaphore>

#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/utc_time.h"

namespace zarndb::auth {

namespace {

// Each hash holds 19 MiB and a core for tens of milliseconds; a few at once
// keep sign-ins moving without starving everything else.
std::size_t hash_bound() {
  // Half the cores, kept between 1 and 4: one core gives 0 and is raised to 1, six give 3, sixteen
  // give 8 and are cut to 4. The inner max covers hardware_concurrency returning 0 when the count
  // is unknown.
  static const std::size_t bound = [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::size_t(std::clamp(cores / 2, 1u, 4u));
  }();
  return bound;
}

std::counting_semaphore<64>& hash_slots() {
  static std::counting_semaphore<64> slots{static_cast<std::ptrdiff_t>(hash_bound())};
  return slots;
}

// Threads of their own: a sign-in waiting for a slot queues here and holds
// no thread of the general blocking pool.
boost::asio::thread_pool& hash_pool() {
  static boost::asio::thread_pool pool(hash_bound());
  return pool;
}

std::atomic<std::size_t> g_in_flight{0};
std::atomic<std::size_t> g_peak{0};

// One hash slot for the life of the object.
class HashSlot {
 public:
  HashSlot() {
    hash_slots().acquire();
    const std::size_t now = g_in_flight.fetch_add(1) + 1;
    std::size_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored now or another
    // has stored a value at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~HashSlot() {
    // The count drops before the slot is released; the other way round, a waiting thread could
    // start first and push the peak above the bound.
    g_in_flight.fetch_sub(1);
    hash_slots().release();
  }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

// Hashing threads run below the I/O threads' priority: a burst of sign-ins
// then takes spare cores and never delays the requests being served.
void lower_hashing_thread_priority() {
  // thread_local makes this run once per thread. It lowers whichever thread calls it, so call it
  // only from the hashing threads.
  static thread_local const bool lowered = [] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    return true;
  }();
  (void)lowered;
}

template <class F>
auto call_in_task(F fn) -> http::Task<std::invoke_result_t<F>> {
  // Runs inside the coroutine body, hence on the pool thread that resumes it and not on the
  // caller's.
  lower_hashing_thread_priority();
  co_return fn();
}

// No closure temporary inside a co_await expression: g++ 12 destroys those
// twice.
template <class F>
auto on_hash_pool(F fn) -> http::Task<std::invoke_result_t<F>> {
  return boost::asio::co_spawn(hash_pool(), call_in_task(std::move(fn)), boost::asio::use_awaitable);
}

std::optional<argon2_type> phc_type(std::string_view phc) {
  // The closing "$" keeps "$argon2i$" from matching an argon2id string, so the order of the tests
  // does not matter.
  if (phc.starts_with("$argon2id$")) return Argon2_id;
  if (phc.starts_with("$argon2i$")) return Argon2_i;
  if (phc.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

std::string generate_api_key(const system::Uuid& key_id) {
  const core::Bytes secret = core::random_bytes(kApiKeySecretBytes);
  std::string text(kApiKeyPrefix);
  // The id part stays readable in the key so that find_api_key_by_plaintext can find the record
  // without hashing.
  text += key_id.simple().substr(0, kApiKeyIdPartLength);
  text += '_';
  text += core::to_hex(secret);
  return text;
}

std::expected<ParsedApiKey, std::string> parse_api_key(std::string_view text) {
  if (!text.starts_with(kApiKeyPrefix)) return std::unexpected("API key missing zarn_k_ prefix");
  const std::string_view rest = text.substr(kApiKeyPrefix.size());
  const std::size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return std::unexpected("API key missing key_id separator");
  // sep is the length of the id part: "zarn_k_abc_ff" leaves "abc_ff", the separator is at 3, and
  // the error says got 3.
  if (sep != kApiKeyIdPartLength)
    return std::unexpected("key_id prefix must be 16 hex chars, got " + std::to_string(sep));
  return ParsedApiKey{std::string(rest.substr(0, sep)), std::string(text)};
}

std::expected<std::string, std::string> hash_api_key(std::string_view text) {
  const core::Bytes salt = core::random_bytes(kArgon2SaltBytes);
  const std::size_t encoded_len = argon2_encodedlen(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes,
                                                    std::uint32_t(salt.size()), kArgon2OutputBytes, Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc;
  {
    HashSlot slot;
    rc = argon2id_hash_encoded(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, text.data(), text.size(),
                               salt.data(), salt.size(), kArgon2OutputBytes, encoded.data(), encoded.size());
  }
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // encoded_len counts the terminating NUL, so the string is cut there to leave only the PHC text.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

std::expected<bool, std::string> verify_api_key(std::string_view text, std::string_view phc) {
  const std::optional<argon2_type> type = phc_type(phc);
  if (!type) return std::unexpected("invalid password hash: not an Argon2 PHC string");
  const std::string encoded(phc);  // libargon2 wants it NUL-terminated
  int rc;
  {
    HashSlot slot;
    rc = argon2_verify(encoded.c_str(), text.data(), text.size(), *type);
  }
  if (rc == ARGON2_OK) return true;
  // Only a mismatch is false; other failures, such as a malformed string, are errors.
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return std::unexpected(std::string(argon2_error_message(rc)));
}

http::Task<std::expected<std::string, std::string>> hash_api_key_async(std::string text) {
  return on_hash_pool([text = std::move(text)] { return hash_api_key(text); });
}

http::Task<std::expected<bool, std::string>> verify_api_key_async(std::string text, std::string phc) {
  return on_hash_pool([text = std::move(text), phc = std::move(phc)] { return verify_api_key(text, phc); });
}

std::size_t max_concurrent_hashes() { return hash_bound(); }
std::size_t peak_concurrent_hashes() { return g_peak.load(); }
// Starts from the hashes running now, since those still hold slots; zero would understate the
// peak.
void reset_peak_concurrent_hashes() { g_peak.store(g_in_flight.load()); }

std::string sha256_hex(core::ByteView bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return core::to_hex(core::ByteView(digest, len));
}

std::expected<bool, std::string> find_api_key_by_plaintext(tree::TreeHandle tree, std::string_view text) {
  auto parsed = parse_api_key(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto record = system::SystemStore::find_api_key_by_prefix(tree, parsed->key_id_prefix);
  if (!record) return std::unexpected("failed to read api key record: " + record.error().message());
  if (!*record) return std::unexpected("no api key found matching the provided key");
  const system::ApiKeyRecord& key = **record;
  // The nil user id marks a root key; other keys, and those without a user, are answered before a
  // hash is spent.
  if (!key.user_id || !key.user_id->is_nil()) return false;
  auto matches = verify_api_key(parsed->full_key, key.key_hash);
  if (!matches) return std::unexpected("hash verification failed: " + matches.error());
  return *matches;
}

core::Result<bool> has_any_api_key(tree::TreeHandle tree) {
  std::vector<std::string> names = ZARN_TRY(system::SystemStore::list_names(tree, system::kApiKeysDir));
  return !names.empty();
}

core::Result<std::optional<std::string>> bootstrap_root_key(tree::TreeHandle tree) {
  return bootstrap_root_key(tree, has_any_api_key);
}

core::Result<std::optional<std::string>> bootstrap_root_key(tree::TreeHandle tree,
                                                            const ApiKeyPresence& presence) {
  // Unknown is not "none": minting on a failed read could give the database
  // a second root key.
  const bool present = ZARN_TRY(presence(tree));
  if (present) return std::optional<std::string>{};

  const system::Uuid key_id = system::Uuid::new_v4();
  std::string text = generate_api_key(key_id);
  auto hash = hash_api_key(text);
  if (!hash) return core::fail(core::EngineError::io("failed to hash root API key: " + hash.error()));

  system::ApiKeyRecord record;
  record.key_id = key_id;
  record.key_hash = std::move(*hash);
  record.user_id = system::Uuid::nil();
  record.created_at = system::utc_now();
  record.is_revoked = false;
  record.expires_at = std::int64_t(core::now_ms()) + kRootKeyLifetimeMs;
  record.label = std::string(kRootKeyLabel);
  // The text is handed out only after its record is stored; otherwise the caller could hold a key
  // that the database does not know.
  ZARN_TRY(system::SystemStore::store_api_key(tree, events::RequestContext::system(), record));
  return std::optional<std::string>(std::move(text));
}

}  // namespace zarndb::auth
