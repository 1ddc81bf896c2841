# Writes INPUT's bytes as a C++ array with an accessor NAME_module() in
# zarndb::plugins::builtin.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${NAME}.wasm at build time.\n#include \"zarndb-lib/plugins/builtin/builtin_modules.h\"\n\nnamespace zarndb::plugins::builtin {\nnamespace {\nconst std::uint8_t kModule[${size}] = {\n${bytes}};\n}  // namespace\ncore::ByteView ${NAME}_module() { return core::ByteView(kModule, ${size}); }\n}  // namespace zarndb::plugins::builtin\n")
