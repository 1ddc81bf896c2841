/*
 * Checks the permission letters, the stored record of path permissions, and its loading and
 * storing. The first tests fix how an eight-character pattern becomes flags and how an operation
 * is looked up in them. The record tests pin the written bytes, what the reader accepts and the
 * texts it refuses with. The store tests then use a fixture tree and the system's caches, where a
 * store call must leave the file, the permissions cache and the grants index in agreement.
 */
#include "zarndb-lib/engine/system/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"

namespace zarndb::system {
namespace {

using testing::bytes_of;
using testing::error_text;
using testing::must;
using testing::text_of;

// --- letters ---

TEST(CrudlifyOp, CodesLettersAndPositions) {
  struct Case {
    CrudlifyOp op;
    int code;
    char letter;
    std::size_t position;
    const char* name;
  };
  // Code and position agree for the first six operations and cross over for the last two.
  // Configure has code 6 but its y stands at position 7, and Deploy has code 7 but its f stands at
  // position 6. Using the code as an index into a pattern would swap these two rights.
  const Case cases[] = {
      {CrudlifyOp::Create, 0, 'c', 0, "Create"},       {CrudlifyOp::Read, 1, 'r', 1, "Read"},
      {CrudlifyOp::Update, 2, 'u', 2, "Update"},       {CrudlifyOp::Delete, 3, 'd', 3, "Delete"},
      {CrudlifyOp::List, 4, 'l', 4, "List"},           {CrudlifyOp::Invoke, 5, 'i', 5, "Invoke"},
      {CrudlifyOp::Configure, 6, 'y', 7, "Configure"}, {CrudlifyOp::Deploy, 7, 'f', 6, "Deploy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.op), c.code) << c.name;
    EXPECT_EQ(crudlify_letter(c.op), c.letter) << c.name;
    EXPECT_EQ(crudlify_position(c.op), c.position) << c.name;
    EXPECT_EQ(crudlify_op_name(c.op), c.name);
    EXPECT_EQ(crudlify_op_for_letter(c.letter), c.op) << c.name;
  }
  // An unknown letter gives no operation, and an upper-case letter counts as unknown.
  EXPECT_FALSE(crudlify_op_for_letter('x').has_value());
  EXPECT_FALSE(crudlify_op_for_letter('C').has_value());
}

TEST(ParseCrudlify, Table) {
  struct Case {
    std::string pattern;
    const char* flags;  // to_pattern() of the result
  };
  // A letter sets its flag only at its own position, so any other character there means "not
  // granted" and is no error. Characters past the eighth are ignored, and a short pattern leaves
  // the rest unset. In the last row two three-byte characters fill positions 0 and 1, so u lands
  // on position 2; counting bytes would put it at 6.
  const Case cases[] = {
      {"crudlify", "crudlify"},
      {"-r--l---", "-r--l---"},
      {"--------", "--------"},
      {"........", "--------"},
      {"r-------", "--------"},  // an r at position 0 is not a c
      {"CRUDLIFY", "--------"},
      {"crudlifyz", "crudlify"},
      {"crud", "crud----"},
      {"", "--------"},
      {"------fy", "------fy"},
      {"------yf", "--------"},  // each letter counts only at its own position
      {"-------y", "-------y"},
      // Positions count characters: a two-byte first character is one position.
      {"\xC3\xA9rudlify", "-rudlify"},
      {"\xE2\x82\xAC\xE2\x82\xAC" "udlify", "--udlify"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_crudlify(c.pattern).to_pattern(), c.flags) << c.pattern;
}

TEST(CrudlifyFlags, AllowsLooksAtTheLettersPosition) {
  // Would fail if allows() used the operation's code instead of its position, since position 7
  // would then answer for Deploy.
  const CrudlifyFlags y_only = parse_crudlify("-------y");
  EXPECT_TRUE(y_only.allows(CrudlifyOp::Configure));
  EXPECT_FALSE(y_only.allows(CrudlifyOp::Deploy));
  const CrudlifyFlags f_only = parse_crudlify("------f-");
  EXPECT_TRUE(f_only.allows(CrudlifyOp::Deploy));
  EXPECT_FALSE(f_only.allows(CrudlifyOp::Configure));
}

// --- the record ---

PermissionLink full_link() {
  // Every optional field is set, and no two neighbouring fields hold the same text, so a swap of
  // neighbours would show in the golden bytes.
  return PermissionLink{"g", "crudlify", "--------", "-r------", "---d----", "c.txt"};
}

TEST(PathPermissionsRecord, GoldenBytesOfOneFullLink) {
  const PathPermissions record{{full_link()}};
  // The keys of the link are in byte order as well, which is not the order of the struct's fields.
  const std::string golden =
      R"({"$v":0,"links":[{"allow":"crudlify","deny":"--------","group":"g","others_allow":"-r------",)"
      R"("others_deny":"---d----","path_pattern":"c.txt"}]})";
  const core::Bytes bytes = must(record.to_json_bytes());
  EXPECT_EQ(text_of(bytes), golden);
  // Reading and writing again gives the same bytes.
  const PathPermissions back = must(SystemStore::parse_path_permissions(bytes));
  EXPECT_EQ(back, record);
  EXPECT_EQ(text_of(must(back.to_json_bytes())), golden);
}

TEST(PathPermissionsRecord, AbsentOptionalFieldsAreLeftOut) {
  // The three empty braces are absent optionals. Their keys are dropped rather than written as
  // null, while an empty list of links is still written as [].
  const PathPermissions record{{PermissionLink{"g", "-r------", "--------", {}, {}, {}}}};
  EXPECT_EQ(text_of(must(record.to_json_bytes())),
            R"({"$v":0,"links":[{"allow":"-r------","deny":"--------","group":"g"}]})");
  EXPECT_EQ(text_of(must(PathPermissions{}.to_json_bytes())), R"({"$v":0,"links":[]})");
}

TEST(PathPermissionsRecord, ReaderAcceptsTable) {
  struct Case {
    const char* json;
    PathPermissions expected;
  };
  const PermissionLink minimal{"g", "-r------", "--------", {}, {}, {}};
  // A missing "$v" is accepted, null counts as absent for the optional fields, and unknown keys
  // are ignored both in the record and inside a link.
  const Case cases[] = {
      {R"({"links":[{"group":"g","allow":"-r------","deny":"--------"}]})", {{minimal}}},
      {R"({"links":[{"group":"g","allow":"-r------","deny":"--------","others_allow":null,"others_deny":null,)"
       R"("path_pattern":null}]})",
       {{minimal}}},
      {R"({"$v":0,"extra":[1,2],"links":[{"deny":"--------","group":"g","allow":"-r------","x":{}}]})",
       {{minimal}}},
      {R"({"links":[]})", {}},
      // Patterns are not validated when read.
      {R"({"links":[{"group":"g","allow":"anything goes","deny":""}]})",
       {{PermissionLink{"g", "anything goes", "", {}, {}, {}}}}},
  };
  for (const Case& c : cases) {
    auto parsed = SystemStore::parse_path_permissions(bytes_of(c.json));
    // Stops before the dereference below; the error text is streamed only when the check fails.
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.json;
  }
}

TEST(PathPermissionsRecord, ReaderRefusalTexts) {
  struct Case {
    const char* json;
    const char* message;  // the start of the error text
  };
  // The version is examined before the record's shape, so text that is not JSON fails with the
  // schema_version message, while [] gets past that step and fails as PathPermissions. A version
  // of 300 is reported as 255, so it is capped rather than wrapped, which would give 44.
  const Case cases[] = {
      {R"({})", "JSON parse error: Failed to deserialize PathPermissions: missing field `links`"},
      {R"({"links":[{"allow":"c","deny":"-"}]})",
       "JSON parse error: Failed to deserialize PathPermissions: missing field `group`"},
      {R"({"links":[{"group":"g","deny":"-"}]})",
       "JSON parse error: Failed to deserialize PathPermissions: missing field `allow`"},
      {R"({"links":[{"group":"g","allow":"c"}]})",
       "JSON parse error: Failed to deserialize PathPermissions: missing field `deny`"},
      {R"({"links":[{"group":"g","group":"h","allow":"c","deny":"-"}]})",
       "JSON parse error: Failed to deserialize PathPermissions: duplicate field `group`"},
      {R"({"links":[],"links":[]})", "JSON parse error: Failed to deserialize PathPermissions: duplicate field `links`"},
      {R"({"links":{}})", "JSON parse error: Failed to deserialize PathPermissions: "},
      {R"({"links":[{"group":1,"allow":"c","deny":"-"}]})", "JSON parse error: Failed to deserialize PathPermissions: "},
      {R"({"links":[7]})", "JSON parse error: Failed to deserialize PathPermissions: "},
      {R"([])", "JSON parse error: Failed to deserialize PathPermissions: "},
      {R"({"$v":1,"links":[]})", "Invalid entry version: 1"},
      {R"({"$v":300,"links":[]})", "Invalid entry version: 255"},
      {"not json", "JSON parse error: schema_version: payload is not valid JSON: "},
  };
  for (const Case& c : cases) {
    auto parsed = SystemStore::parse_path_permissions(bytes_of(c.json));
    ASSERT_FALSE(parsed.has_value()) << c.json;
    // Compares the start alone, because some rows leave the rest of the message open.
    EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << c.json << ": " << parsed.error().message();
  }
}

// --- storage ---

class PathPermissionsStoreTest : public testing::RecordsTest {
 protected:
  // The group name serves as a marker that tells which file a later load has read.
  PathPermissions one_link(const std::string& group) {
    return PathPermissions{{PermissionLink{group, "-r------", "--------", {}, {}, {}}}};
  }
  // Plants the file with put() instead of store_path_permissions, so the load tests do not depend
  // on the store call.
  void write_file(const std::string& path, const PathPermissions& record) {
    put(path, text_of(must(record.to_json_bytes())), "application/json");
  }
};

TEST_F(PathPermissionsStoreTest, LoadReadsTheDirectorysOwnFile) {
  write_file("/.zarndb-permissions", one_link("root-file"));
  write_file("/docs/.zarndb-permissions", one_link("docs-file"));
  struct Case {
    const char* dir;
    const char* group;  // nullptr: no file
  };
  // The empty path and "/" both mean the root, and a trailing slash makes no difference.
  // "/docs/sub" finds nothing although its parent has a file, so a load does not inherit from
  // above.
  const Case cases[] = {{"/", "root-file"},  {"", "root-file"},  {"/docs", "docs-file"},
                        {"/docs/", "docs-file"}, {"/other", nullptr}, {"/docs/sub", nullptr}};
  for (const Case& c : cases) {
    auto loaded = must(SystemStore::load_path_permissions(tree(), c.dir));
    if (c.group == nullptr) {
      EXPECT_FALSE(loaded.has_value()) << c.dir;
    } else {
      ASSERT_TRUE(loaded.has_value()) << c.dir;
      EXPECT_EQ(loaded->links.at(0).group, c.group) << c.dir;
    }
  }
}

TEST_F(PathPermissionsStoreTest, LoadOfACorruptFileGivesTheReadersError) {
  // A file that exists but cannot be read must be an error. Reporting it as absent would make
  // damaged permissions look like a directory without any.
  put("/a/.zarndb-permissions", "{\"links\":5}");
  auto loaded = SystemStore::load_path_permissions(tree(), "/a");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(error_text(loaded).starts_with("JSON parse error: Failed to deserialize PathPermissions: "));
}

TEST_F(PathPermissionsStoreTest, StoreWritesTheFileAndRefreshesTheCaches) {
  PathPermissionsCache& cache = *sys().caches().path_permissions;
  // A directory without a file is looked up once and remembered as absent.
  EXPECT_EQ(must(cache.get_path_permissions("/docs", tree())), nullptr);
  EXPECT_EQ(must(cache.get_path_permissions("/docs", tree())), nullptr);
  (void)must(sys().caches().grants_index->get_grants_index(tree()));
  // Shows that the index is filled before the store call; without this, the last check could pass
  // on a cache that was never loaded.
  ASSERT_TRUE(sys().caches().grants_index->peek(std::monostate{}).has_value());

  // The trailing slash is deliberate: the write must land in, and refresh the cache for, the same
  // directory that the lines around it call "/docs".
  must(SystemStore::store_path_permissions(sys(), ctx_, "/docs/", one_link("g")));
  EXPECT_EQ(get("/docs/.zarndb-permissions"), R"({"$v":0,"links":[{"allow":"-r------","deny":"--------","group":"g"}]})");
  EXPECT_EQ(content_type_of("/docs/.zarndb-permissions"), "application/json");
  // The cache had remembered this directory as absent, so a null here would mean that the store
  // call left the old answer in place.
  auto now = must(cache.get_path_permissions("/docs", tree()));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->record(), one_link("g"));
  // peek() does not load anything, so an empty result shows that the index was dropped and will be
  // built again at the next request.
  EXPECT_FALSE(sys().caches().grants_index->peek(std::monostate{}).has_value());
}

}  // namespace
}  // namespace zarndb::system
