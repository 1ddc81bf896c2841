#pragma once
// The read-route server fixture with bodies: requests whose body is written to
// a file and sent by curl as is, and the chunk key of some bytes.

#include <fstream>
#include <string>

#include "tests/server/file_read_fixture.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"

namespace zarndb::server::read_testing {

inline std::string chunk_hex(std::string_view data) {
  const core::Hash h = core::blake3_prefixed("chunk:", core::as_bytes(data));
  return core::to_hex(core::ByteView(h.data(), h.size()));
}

class TransferServerTest : public ReadServerTest {
 protected:
  // `extra` goes before the URL (headers, identity).
  CurlResult send(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& extra = "", const std::string& content_type = "application/json") {
    const std::string file = dir_.file("body-" + std::to_string(++sent_));
    std::ofstream(file, std::ios::binary) << body;
    std::string args = "--http1.1 -X " + method + " --data-binary @'" + file + "' " + extra;
    if (!content_type.empty()) args += " -H 'content-type: " + content_type + "'";
    return http::testing::run_curl(args + " '" + url(path) + "'");
  }
  CurlResult put_chunk(const std::string& data, const std::string& hash = "", const std::string& extra = "") {
    return send("PUT", "/blobs/chunks/" + (hash.empty() ? chunk_hex(data) : hash), data, extra,
                "application/octet-stream");
  }
  static std::string as_sub(const std::string& sub) { return "-H 'x-test-sub: " + sub + "'"; }
  static std::string with_rules(const std::string& rules) { return "-H 'x-test-key-rules: " + rules + "'"; }

  int sent_ = 0;
};

}  // namespace zarndb::server::read_testing
