#pragma once
// One path rule of an API key as the key record stores it: a glob over
// database paths and eight permitted letters in "crudlify" order ('-' where
// an operation is not permitted). Validation and matching live with the
// key-rule code; this is only the stored shape, shared by the key record.

#include <string>

namespace zarndb::system {

struct KeyRule {
  std::string glob;
  std::string permitted;

  friend bool operator==(const KeyRule&, const KeyRule&) = default;
};

}  // namespace zarndb::system
