# The reference interpreter behind a C++17 interface (tests/support/wabt):
# libwabt's headers compile only as C++17, so they stay in this one target.
find_package(wabt CONFIG REQUIRED)
add_library(wabt_oracle STATIC ${PROJECT_SOURCE_DIR}/tests/support/wabt/wabt_oracle.cpp)
set_target_properties(wabt_oracle PROPERTIES CXX_STANDARD 17)
# The fuzz build defines __cpp_concepts for C++23 headers; C++17 must not see it.
target_compile_options(wabt_oracle PRIVATE -U__cpp_concepts)
target_include_directories(wabt_oracle PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wabt_oracle PUBLIC wabt::wabt)
