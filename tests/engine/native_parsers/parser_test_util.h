#pragma once
// Helpers of the native parser tests: running reference tools, reading the
// fixtures that the build generates, and running a parser on bytes.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers::testing {

using Json = nlohmann::json;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The white-space separated words of a text.
inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The words of several texts, in order.
inline std::vector<std::string> words(const Json& texts) {
  std::string all;
  for (const Json& t : texts) all += t.get<std::string>() + " ";
  return words(all);
}

// The directory of one fixture family made at build time; throws (failing the
// test with the reason) when the family could not be made.
inline std::filesystem::path fixture_dir(const std::string& family) {
  const std::filesystem::path root = ZARNDB_PARSER_FIXTURES;
  const Json errors = Json::parse(read_file(root / "errors.json"));
  if (errors.contains(family)) {
    throw std::runtime_error("fixture family '" + family + "' could not be made: " + errors[family].get<std::string>());
  }
  return root / family;
}

// A copy of the bytes in a buffer of exactly their size, so a read past the
// end is one the address sanitizer sees.
class ExactBytes {
 public:
  explicit ExactBytes(std::string_view bytes) : data_(new std::uint8_t[bytes.size()]), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  core::ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

// Runs a parse operation over bytes the way the registry does, failing the
// test when the parser rejects them.
template <class Parse>
Json parsed(Parse parse, std::string_view bytes, std::string_view name = "f", std::string_view type = "t") {
  const ExactBytes exact(bytes);
  auto outcome = parse(exact.view(), name, type, bytes.size());
  if (!outcome) {
    ADD_FAILURE() << "parser failed: " << outcome.error();
    return Json();
  }
  return outcome->json();
}

template <class Parse>
std::string failure(Parse parse, std::string_view bytes) {
  const ExactBytes exact(bytes);
  auto outcome = parse(exact.view(), "f", "t", bytes.size());
  if (outcome) {
    ADD_FAILURE() << "parser did not fail: " << outcome->dump();
    return {};
  }
  return outcome.error();
}

}  // namespace zarndb::parsers::testing
