# Writes OUTPUT: a C++ source holding every file below SOURCE_DIR as a
# constant byte array, named by its path relative to SOURCE_DIR (with "/").
# Run as `cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed-portal.cmake`.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ ${SOURCE_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${rel}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from zarndb-lib/portal by cmake/embed-portal.cmake; do not edit.
#include \"zarndb-lib/server/routes/portal_files.h\"

namespace zarndb::server::routes {
namespace {
${arrays}
constexpr PortalFile kFiles[] = {
${entries}};
}  // namespace

std::span<const PortalFile> portal_files() { return kFiles; }

}  // namespace zarndb::server::routes
")
# Only a changed text touches the output, so an unchanged portal rebuilds nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
