// GET /blobs/{hex_hash} and POST /files/fetch against a real server.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/file_read_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::server::read_testing {
namespace {

using http::testing::run_curl;

// Checks two read routes over curl against a real server: one serves a stored entry by its hash,
// the other returns a batch of files named in a JSON body. Test data goes in through the directory
// operations and the engine directly, so damaged or mislabelled entries can be planted before a
// request. Callers are described by x-test-* headers, and a request without them gets what root
// gets. Permission tests fill a table, install it and hold the returned guard until the test ends;
// the expected replies then show which refusals must look like a plain miss.
class BlobTest : public ReadServerTest {
 protected:
  // The hash a listing shows for a child (a file's identity key, a
  // directory's listing key).
  std::string listed_hash(const std::string& dir, const std::string& name) {
    auto children = ops().list_directory(dir);
    EXPECT_TRUE(children.has_value());
    for (const auto& c : *children) {
      if (c.name == name) return core::to_hex(c.hash);
    }
    // ADD_FAILURE marks the test as failed but lets it run on, because the fatal ASSERT macros can
    // only be used in functions that return void.
    ADD_FAILURE() << "no " << name;
    return "";
  }
  // The extra text goes to curl as command line arguments, so callers pass complete options with
  // their own shell quotes, such as -H 'name: value'.
  CurlResult blob(const std::string& hex, const std::string& extra = "") {
    return get("/blobs/" + hex, extra);
  }
};

TEST_F(BlobTest, HashesAreCheckedBeforeAnyLookup) {
  // Three ways to be malformed: 63 valid digits make an odd count, "zz" has an even count but no
  // hex digit, and "00g0" goes wrong only after a good first byte. The reply must quote the input
  // as it was sent.
  for (const std::string& bad : {std::string(63, 'a'), std::string("zz"), std::string("00g0")}) {
    SCOPED_TRACE(bad);
    auto r = blob(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"Invalid hex hash '" + bad + "': must be a valid hexadecimal string\"}");
  }
  // 64 digits make 32 bytes, a well-formed hash, so this request gets past the format check and
  // the lookup itself answers with 404.
  const std::string absent(64, 'a');
  auto r = blob(absent);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"Entry not found: " + absent + "\"}");
}

TEST_F(BlobTest, EntriesComeBackByKindForRoot) {
  // Ten bytes fit in one chunk, so chunk_hashes[0] covers the whole content. The chunk read and
  // the file read below therefore return the same body, and the headers tell them apart.
  const tree::FileRecord rec = put("/docs/a.txt", "hello blob", "text/x-blob");
  mkdir("/docs/sub");
  snapshot("s1");
  // The hash is sent in upper case to show that the lookup accepts it and that x-zarndb-hash
  // repeats the caller's spelling. The cast to unsigned char is needed because toupper is
  // undefined for negative char values.
  std::string chunk_hex = core::to_hex(rec.chunk_hashes[0]);
  for (auto& c : chunk_hex) c = char(std::toupper(static_cast<unsigned char>(c)));

  auto chunk = blob(chunk_hex);
  EXPECT_EQ(chunk.status, 200);
  EXPECT_EQ(chunk.body, "hello blob");
  EXPECT_EQ(chunk.header("x-zarndb-type").value_or(""), "1");
  EXPECT_EQ(chunk.header("x-zarndb-hash").value_or(""), chunk_hex);
  EXPECT_EQ(chunk.header("content-type").value_or(""), "application/octet-stream");

  // The listed hash names the file's record and not its bytes, yet the body is the content put
  // together from its chunks, with the stored content type instead of the generic one a chunk
  // gets.
  auto file = blob(listed_hash("/docs", "a.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello blob");
  // The names are compared as a sequence, so a missing, an additional or a reordered name fails
  // the check.
  EXPECT_EQ(file_header_names(file.headers),
            (std::vector<std::string>{"x-zarndb-type", "x-zarndb-hash", "x-zarndb-size", "content-type"}));
  EXPECT_EQ(file.header("x-zarndb-type").value_or(""), "2");
  EXPECT_EQ(file.header("x-zarndb-size").value_or(""), "10");
  EXPECT_EQ(file.header("content-type").value_or(""), "text/x-blob");

  auto dir = blob(listed_hash("/docs", "sub"));
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(dir.header("x-zarndb-type").value_or(""), "3");

  // A snapshot is not in a directory listing here, so its key is derived from its name with the
  // engine's own hash algorithm; another algorithm would give a key that names nothing.
  auto snap_key = tree::snapshot_key("s1", engine().hash_algorithm());
  ASSERT_TRUE(snap_key.has_value());
  auto snap = blob(core::to_hex(*snap_key));
  EXPECT_EQ(snap.status, 200);
  EXPECT_EQ(snap.header("x-zarndb-type").value_or(""), "5");
  auto stored = engine().get_entry(*snap_key);
  // Two layers are tested: the outer one is false when the lookup failed, the inner one when there
  // is no such entry.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(snap.body, std::string(core::as_chars((*stored)->value)));
}

TEST_F(BlobTest, SystemEntriesAreNotFoundEvenForRoot) {
  put("/.zarndb-config/secret.json", "{}");
  // The hash is learned through the directory operations, which do list the system path. The
  // server must answer as it does for an absent hash, although the entry exists and the caller
  // counts as root.
  auto r = blob(listed_hash("/.zarndb-config", "secret.json"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Entry not found: )"));
}

TEST_F(BlobTest, CompressedChunksAreDecompressedAndBrokenOnesRefused) {
  const std::string content(5000, 'z');
  // The key is taken over the 5000 plain bytes while the stored value is their zstd form. The
  // server has to unpack the value before it can match the key or be sent.
  auto key = tree::chunk_key(core::as_bytes(content), engine().hash_algorithm());
  ASSERT_TRUE(key.has_value());
  auto packed = tree::zstd_compress(core::as_bytes(content), 3);
  ASSERT_TRUE(packed.has_value());
  ASSERT_TRUE(engine().store_entry(1, *key, *packed, 0, storage::kCompressionZstd).has_value());
  auto good = blob(core::to_hex(*key));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, content);

  const std::string other(100, 'q');
  auto bad_key = tree::chunk_key(core::as_bytes(other), engine().hash_algorithm());
  ASSERT_TRUE(bad_key.has_value());
  // The entry is flagged as zstd but holds plain text, so unpacking fails. The caller gets a 500
  // that names the hash, and not the raw stored bytes.
  ASSERT_TRUE(engine().store_entry(1, *bad_key, core::as_bytes("not a zstd frame"), 0, storage::kCompressionZstd)
                  .has_value());
  const std::string hex = core::to_hex(*bad_key);
  auto bad = blob(hex);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "{\"error\":\"Corrupt or unreadable chunk at hash '" + hex +
                          "'. The entry may need to be re-uploaded \u2014 contact your administrator\"}");

  // A chunk entry whose content is not what its key names is never served.
  auto wrong_key = tree::chunk_key(core::as_bytes("something else"), engine().hash_algorithm());
  // Compression is 0 here, so no unpacking step can fail on this entry. The mismatch shows only
  // when the content is hashed and compared with the key, and the error must not quote the content
  // either.
  ASSERT_TRUE(engine().store_entry(1, *wrong_key, core::as_bytes("mismatched"), 0, 0).has_value());
  auto wrong = blob(core::to_hex(*wrong_key));
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.body.find("mismatched"), std::string::npos);
}

TEST_F(BlobTest, DamagedEntryBytesAreAnErrorNotContent) {
  const tree::FileRecord rec = put("/d.bin", std::string(2000, 'd'));
  auto located = engine().kv_get(rec.chunk_hashes[0]);
  ASSERT_TRUE(located.has_value());
  {
    // Opening with both in and out keeps the existing file, where out alone would truncate it. The
    // enclosing block closes the stream, so the bytes are flushed before the server reads the
    // entry.
    std::fstream f(engine().path(), std::ios::in | std::ios::out | std::ios::binary);
    // The position starts at the entry's own offset and skips the header and 42 bytes more, so the
    // four bytes written change the entry's data and leave its header as it was.
    f.seekp(std::streamoff(located->offset + storage::entry_header_size(engine().hash_algorithm()) + 32 + 10));
    f.write("XXXX", 4);
    ASSERT_TRUE(f.good());
  }
  auto r = blob(core::to_hex(rec.chunk_hashes[0]));
  EXPECT_EQ(r.status, 500);
  // This message differs from the one for a corrupt chunk above: here reading the entry fails
  // before there is any chunk content to unpack or compare.
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to retrieve entry: )")) << r.body;
  EXPECT_EQ(r.body.find("dddd"), std::string::npos);
}

TEST_F(BlobTest, OtherCallersGetOnlyFileRecordsTheyMayRead) {
  const tree::FileRecord docs = put("/docs/a.txt", "docs content");
  put("/other/b.txt", "other content");
  const std::string docs_hash = listed_hash("/docs", "a.txt");
  const std::string other_hash = listed_hash("/other", "b.txt");
  const std::string chunk_hash = core::to_hex(docs.chunk_hashes[0]);
  PermissionTable table;
  table.allow("/docs/", "r");
  auto guard = table.install();

  const std::string alice = std::string("-H 'x-test-sub: ") + kAlice + "'";
  const std::string docs_rule = "-H 'x-test-key-rules: /docs/**=-r------'";
  struct Case {
    std::string who;  // curl headers
    std::string hash;
    int status;
  };
  // A user needs both the table and the key rules to agree: alice reads the docs file with a rule
  // that has r and loses it with a rule of dashes. A share key has no user behind it, so its rules
  // decide alone, and without rules it reads nothing. A chunk hash has no path to judge, so it is
  // left to root without rules.
  const std::vector<Case> cases = {
      {alice, docs_hash, 200},
      {alice, other_hash, 404},  // no r on /other
      {alice, chunk_hash, 404},  // never a chunk
      {alice + " " + docs_rule, docs_hash, 200},
      {alice + " -H 'x-test-key-rules: /docs/**=--------'", docs_hash, 404},
      {"-H 'x-test-sub: share:k1'", docs_hash, 404},  // a share key without rules
      {"-H 'x-test-sub: share:k1' " + docs_rule, docs_hash, 200},
      {"-H 'x-test-sub: share:k1' " + docs_rule, other_hash, 404},
      {"-H 'x-test-sub: not-a-uuid'", docs_hash, 404},
      // Root with key rules is judged by them.
      {std::string("-H 'x-test-sub: ") + kRootSub + "' " + docs_rule, docs_hash, 200},
      {std::string("-H 'x-test-sub: ") + kRootSub + "' " + docs_rule, other_hash, 404},
      {std::string("-H 'x-test-sub: ") + kRootSub + "' " + docs_rule, chunk_hash, 404},
      {std::string("-H 'x-test-sub: ") + kRootSub + "'", chunk_hash, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.hash);
    auto r = blob(c.hash, c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Each refusal has the same text as a hash that does not exist, so a caller cannot learn from
    // the reply that an entry is there but closed to them.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "{\"error\":\"Entry not found: " + c.hash + "\"}");
    }
  }
}

TEST_F(BlobTest, DeletedFilesStayHiddenFromThoseWhoMayNotDelete) {
  put("/docs/gone.txt", "gone content");
  // The hash must be taken while the file is still listed. After the delete the record can still
  // be read by hash, which root's request below confirms.
  const std::string hash = listed_hash("/docs", "gone.txt");
  ASSERT_TRUE(ops().delete_file(ctx(), "/docs/gone.txt").has_value());
  PermissionTable table;
  table.allow("/docs/", "r");
  auto guard = table.install();
  EXPECT_EQ(blob(hash, std::string("-H 'x-test-sub: ") + kAlice + "'").status, 404);
  EXPECT_EQ(blob(hash).body, "gone content");
  // The table is changed after it was installed, and the next request already follows it: r alone
  // hid the deleted file, and d on its path makes it readable.
  table.allow("/docs/gone.txt", "d");
  EXPECT_EQ(blob(hash, std::string("-H 'x-test-sub: ") + kAlice + "'").body, "gone content");
}

// ---------- batch fetch ----------

class FetchTest : public ReadServerTest {
 protected:
  CurlResult fetch(const std::string& body, const std::string& extra = "",
                   const std::string& content_type = "application/json") {
    const auto file = dir_.file("fetch-body.json");
    {
      std::ofstream out(file, std::ios::binary);
      out << body;
    }
    std::string args = "--http1.1 -X POST --data-binary @'" + file.string() + "' " + extra;
    // An empty content_type means that no header is sent: curl drops a header given with a colon
    // and no value. Leaving the option out would not do, since curl would then add its own form
    // content type.
    if (!content_type.empty()) args += " -H 'content-type: " + content_type + "'";
    else args += " -H 'content-type:'";
    return run_curl(args + " '" + url("/files/fetch") + "'");
  }
  static std::string paths_body(const std::vector<std::string>& paths, const std::string& tail = "") {
    nlohmann::json j;
    j["paths"] = paths;
    std::string s = j.dump();
    // The tail goes in just before the closing brace: {"paths":["/huge"]} with the tail
    // "max_bytes":null becomes {"paths":["/huge"],"max_bytes":null}. It is raw text, so the caller
    // must supply valid JSON members.
    if (!tail.empty()) s.insert(s.size() - 1, "," + tail);
    return s;
  }
};

TEST_F(FetchTest, FilesComeBackByPathWithTheirMetadata) {
  const tree::FileRecord c = put("/c.txt", "see", "text/plain");
  const tree::FileRecord b = put("/docs/b.txt", "bee");
  // Three spellings name two files: the doubled slash collapses and "c.txt" gains its leading
  // slash. The reply is keyed by the normalized path, so b.txt appears once.
  auto r = fetch(paths_body({"/docs//b.txt", "c.txt", "/docs/b.txt"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // The reply is compared as text, which also fixes the key order: sorted by bytes at both levels,
  // so /c.txt comes before /docs/b.txt.
  const std::string expected =
      "{\"/c.txt\":{\"content\":\"see\",\"content_type\":\"text/plain\",\"created_at\":" +
      std::to_string(c.created_at) + ",\"name\":\"c.txt\",\"path\":\"/c.txt\",\"size\":3,\"updated_at\":" +
      std::to_string(c.updated_at) + "},\"/docs/b.txt\":{\"content\":\"bee\",\"content_type\":" +
      nlohmann::json(b.content_type ? nlohmann::json(*b.content_type) : nlohmann::json()).dump() +
      ",\"created_at\":" + std::to_string(b.created_at) +
      ",\"name\":\"b.txt\",\"path\":\"/docs/b.txt\",\"size\":3,\"updated_at\":" + std::to_string(b.updated_at) + "}}";
  EXPECT_EQ(r.body, expected);
}

TEST_F(FetchTest, ContentThatIsNotUtf8IsMarkedAsBase64) {
  // The byte FF cannot occur in UTF-8, so this content cannot go into a JSON string as it is. The
  // bytes 66 FF 6F encode to "Zv9v", while size still counts the three original bytes and not the
  // four characters.
  put("/bin.dat", std::string("f\xFFo", 3), "application/octet-stream");
  put("/text.txt", "caf\xC3\xA9");
  auto r = fetch(paths_body({"/bin.dat", "/text.txt"}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["/bin.dat"]["content"], "Zv9v");
  EXPECT_EQ(j["/bin.dat"]["encoding"], "base64");
  EXPECT_EQ(j["/bin.dat"]["size"], 3);
  EXPECT_EQ(j["/text.txt"]["content"], "caf\xC3\xA9");
  EXPECT_FALSE(j["/text.txt"].contains("encoding"));
}

TEST_F(FetchTest, RefusalsOfTheBatch) {
  put("/sixty", std::string(60, '6'));
  put("/forty", std::string(40, '4'));
  put("/empty1", "");
  put("/empty2", "");
  put("/one", "1");
  put("/.zarndb-config/x", "x");
  mkdir("/adir");
  // A record that claims more than the whole budget (its chunks are never read).
  auto huge = ops().finalize_file(ctx(), "/huge", {}, 300000000, std::string("text/plain"), {});
  ASSERT_TRUE(huge.has_value());

  // 268435456 is 256 MiB. The record above claims 300000000 bytes, so the refusal must come from
  // the recorded size, before any content is read.
  const std::string over_default =
      R"({"error":"Batch fetch response would exceed 268435456 bytes. Split the request into smaller batches"})";
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact; empty: not checked
  };
  // Limits are tested on both sides: 10000 paths pass and 10001 do not; 60 + 40 bytes fit a budget
  // of 100 but not 99. A null budget means the default, a larger one is cut down to it, and 0 is a
  // real limit that only empty files meet. Naming the 60-byte file twice counts 120. A miss quotes
  // the path as it was sent, without adding a slash.
  const std::vector<Case> cases = {
      {paths_body({}), 400, R"({"error":"At least one path is required in the 'paths' array"})"},
      {paths_body(std::vector<std::string>(10001, "/empty1")), 400,
       R"({"error":"Too many paths (max 10000). Split the request into multiple batches"})"},
      {paths_body(std::vector<std::string>(10000, "/empty1")), 200, ""},
      {paths_body({"/huge"}), 413, over_default},
      {paths_body({"/huge"}, "\"max_bytes\":null"), 413, over_default},
      {paths_body({"/huge"}, "\"max_bytes\":1000000000"), 413, over_default},
      {paths_body({"/empty1", "/empty2"}, "\"max_bytes\":0"), 200, ""},
      {paths_body({"/one"}, "\"max_bytes\":0"), 413,
       R"({"error":"Batch fetch response would exceed 0 bytes. Split the request into smaller batches"})"},
      {paths_body({"/sixty", "/forty"}, "\"max_bytes\":100"), 200, ""},
      {paths_body({"/sixty", "/forty"}, "\"max_bytes\":99"), 413,
       R"({"error":"Batch fetch response would exceed 99 bytes. Split the request into smaller batches"})"},
      {paths_body({"/sixty", "sixty"}, "\"max_bytes\":100"), 413, ""},  // the same file counts twice
      {paths_body({"/one", "nope/x"}), 404, R"({"error":"Not found: nope/x"})"},
      {paths_body({"/.zarndb-config/x"}), 404, R"({"error":"Not found: /.zarndb-config/x"})"},
      {paths_body({"adir"}), 404, R"({"error":"Not found: adir"})"},
  };
  for (const Case& c : cases) {
    // The trace is cut short because two of the bodies repeat a path ten thousand times.
    SCOPED_TRACE(c.body.substr(0, 120));
    auto r = fetch(c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
}

TEST_F(FetchTest, EveryPathIsCheckedForTheCaller) {
  put("/docs/a.txt", "a");
  put("/private/p.txt", "p");
  PermissionTable table;
  table.allow("/docs/", "r");
  auto guard = table.install();
  const std::string alice = std::string("-H 'x-test-sub: ") + kAlice + "'";
  struct Case {
    std::string who;
    std::string path;
    int status;
  };
  // The same rule on /private gives alice a 404 and the share key a 200: her own permissions must
  // also allow the path, while a share key is judged by its rules alone. A rule that grants c but
  // not r does not allow reading.
  const std::vector<Case> cases = {
      {alice, "/docs/a.txt", 200},
      {alice, "/private/p.txt", 404},
      {alice + " -H 'x-test-key-rules: /docs/**=-r------'", "/docs/a.txt", 200},
      {alice + " -H 'x-test-key-rules: /docs/**=c-------'", "/docs/a.txt", 404},
      {alice + " -H 'x-test-key-rules: /private/**=-r------'", "/private/p.txt", 404},  // the user may not
      {alice + " -H 'x-test-key-rules: /elsewhere/**=-r------'", "/docs/a.txt", 404},
      {"-H 'x-test-sub: share:k9'", "/docs/a.txt", 404},
      {"-H 'x-test-sub: share:k9' -H 'x-test-key-rules: /private/**=-r------'", "/private/p.txt", 200},
      {"-H 'x-test-sub: nobody'", "/docs/a.txt", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.path);
    auto r = fetch(paths_body({c.path}), c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "{\"error\":\"Not found: " + c.path + "\"}");
    }
  }
}

TEST_F(FetchTest, BodiesThatDoNotFitAreRefusedAsPlainText) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string reply;
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  // The stages answer in order: a wrong content type gives 415, broken JSON 400, and sound JSON of
  // the wrong shape 422. Columns count from one up to the end of the offending token, so in
  // {"paths":"x"} the string ends at column 12. The last body has an accepted +json type and fits,
  // so the route itself replies, in JSON.
  const std::vector<Case> cases = {
      {R"({"paths":["/a"]})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"paths":["/a"]})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"", "application/json", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"{}", "application/json", 422, fit + "missing field `paths` at line 1 column 2"},
      {R"({"paths":"x"})", "application/json", 422,
       fit + "paths: invalid type: string \"x\", expected a sequence at line 1 column 12"},
      {"{\"paths\":[\"/a\"]}\n x", "application/json", 400, parse + "trailing characters at line 2 column 2"},
      {R"({"paths":[]})", "application/vnd.test+json; charset=utf-8", 400,
       R"({"error":"At least one path is required in the 'paths' array"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.content_type);
    auto r = fetch(c.body, "", c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST_F(FetchTest, JsonBodiesKeepTheOneMebibyteLimit) {
  // The path alone is 1048576 bytes, exactly one mebibyte; the 14 bytes of JSON around it push the
  // body over the limit.
  std::string big = paths_body({std::string(1 << 20, 'a')});
  auto r = fetch(big);
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
}

}  // namespace
}  // namespace zarndb::server::read_testing
