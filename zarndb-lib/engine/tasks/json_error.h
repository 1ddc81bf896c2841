#pragma once
#include <string>

namespace zarndb::tasks {

// Why a JSON text was refused: not JSON at all (syntax), or JSON of the wrong shape.
struct JsonReadError {
  bool syntax = false;
  std::string message;
};

}  // namespace zarndb::tasks
