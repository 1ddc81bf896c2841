# Fails when a source of zarndb-lib/ or zarndb-cli/ under ROOT includes a
# header of a module at its own level or above: dependencies point down,
#   core <- logging <- fuzzy, events, metrics, plugins/wasm <- kv, native_parsers
#   <- storage <- tree <- versions <- system <- database, indexing <- auth, notify
#   <- plugins
#   <- server <- zarndb-cli,
# with http beside the engine (it may include core and logging only).
# Usage: cmake -DROOT=<repository> -P check-include-graph.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

# A module may include modules of a lower rank only (and itself).
set(rank_core 0)
set(rank_logging 1)
set(rank_metrics 2)
set(rank_http 2)
set(rank_engine/fuzzy 2)
set(rank_engine/events 2)
set(rank_plugins/wasm 2)
set(rank_engine/kv 3)
set(rank_engine/native_parsers 3)
set(rank_engine/storage 4)
set(rank_engine/tree 5)
set(rank_engine/versions 6)
set(rank_engine/system 7)
set(rank_engine/database 8)
set(rank_engine/indexing 8)
set(rank_auth 9)
set(rank_notify 9)
set(rank_plugins 10)
set(rank_server 11)
set(rank_cli 12)

# The module a repository-relative path belongs to, in OUT.
function(module_of path out)
  if(path MATCHES "^zarndb-lib/engine/([a-z_]+)/")
    set(${out} "engine/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^zarndb-lib/plugins/wasm/")
    set(${out} "plugins/wasm" PARENT_SCOPE)
  elseif(path MATCHES "^zarndb-lib/([a-z_]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^zarndb-cli/")
    set(${out} "cli" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/zarndb-lib/*.h" "${ROOT}/zarndb-lib/*.cpp" "${ROOT}/zarndb-lib/*.inc"
  "${ROOT}/zarndb-cli/*.h" "${ROOT}/zarndb-cli/*.cpp")
set(violations "")
set(checked 0)
foreach(source ${sources})
  module_of("${source}" from)
  if(NOT DEFINED rank_${from})
    list(APPEND violations "${source}: module '${from}' has no place in the layer order")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"zarndb-(lib|cli)/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" target "${line}")
    module_of("${target}" to)
    math(EXPR checked "${checked} + 1")
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED rank_${to})
      list(APPEND violations "${source}: includes ${target} of module '${to}', which has no place in the layer order")
    elseif(NOT rank_${to} LESS rank_${from})
      list(APPEND violations "${source}: ${from} includes ${target} (${to} is not below ${from})")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Include graph has edges that do not point down:\n  ${text}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "No include of zarndb-lib/ or zarndb-cli/ found under ${ROOT}")
endif()
message(STATUS "Include graph: ${checked} includes, all pointing down")
