// Decoding, validation and translation of a module in one pass over its bytes.
#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "zarndb-lib/plugins/wasm/function_compiler.h"
#include "zarndb-lib/plugins/wasm/limits.h"
#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/reader.h"

namespace zarndb::plugins::wasm {

const char* val_type_name(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
  }
  return "?";
}

const char* extern_kind_name(ExternKind k) {
  switch (k) {
    case ExternKind::Func: return "func";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
  }
  return "?";
}

// Parameters i32 and i64 with the result f32 give "(i32, i64) -> (f32)"; an empty list gives "()".
std::string to_string(const FuncType& type) {
  std::string out = "(";
  for (std::size_t i = 0; i < type.params.size(); ++i) {
    if (i > 0) out += ", ";
    out += val_type_name(type.params[i]);
  }
  out += ") -> (";
  for (std::size_t i = 0; i < type.results.size(); ++i) {
    if (i > 0) out += ", ";
    out += val_type_name(type.results[i]);
  }
  return out + ")";
}

// Linear search returning a pointer into exports, so it is valid no longer than the module; null
// when the name is absent. Decoding refuses duplicate export names, so in a decoded module the
// first match is the only one.
const Export* Module::find_export(std::string_view name) const {
  for (const Export& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Reads a length and that many bytes, and checks the bytes as UTF-8 before copying them. A fault
// is recorded in the reader and yields an empty string, which a valid zero-length name yields too,
// so callers must ask ok().
std::string Reader::name() {
  const std::uint32_t n = u32();
  const std::uint8_t* at = skip(n);
  if (at == nullptr) return {};
  // UTF-8 well-formedness (no overlongs, no surrogates, at most U+10FFFF).
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = at[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      // The lead byte's low bits start the code point and each continuation byte adds six: E2 82
      // AC gives 2, then 0x82, then 0x20AC.
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      fail("malformed UTF-8 encoding");
      return {};
    }
    if (i + len > n) {
      fail("malformed UTF-8 encoding");
      return {};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((at[i + k] & 0xc0) != 0x80) {
        fail("malformed UTF-8 encoding");
        return {};
      }
      cp = (cp << 6) | (at[i + k] & 0x3f);
    }
    // A longer form than needed is refused: C0 80 decodes to 0 in two bytes, below the 0x80 where
    // two-byte forms begin.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      fail("malformed UTF-8 encoding");
      return {};
    }
    i += len;
  }
  return std::string(reinterpret_cast<const char*>(at), n);
}

// Reads an item count and bounds it before callers size vectors by it. The limit caps it, and so
// does the input: with 20 bytes left and items of at least 3 bytes, 20 / 3 = 6, so a count of 7
// fails at once. Zero comes back on failure, so the caller's loop does not run.
std::uint32_t Reader::count(std::uint32_t limit, const char* what, std::size_t min_item_bytes) {
  const std::uint32_t n = u32();
  if (!ok()) return 0;
  if (n > limit) {
    fail(std::string("too many ") + what);
    return 0;
  }
  if (min_item_bytes > 0 && n > left() / min_item_bytes) {
    fail("unexpected end");
    return 0;
  }
  return n;
}

namespace {

// The accepted bytes are cast directly, so ValType's enumerators must keep the values of the
// binary format. On failure out is left as it was.
bool read_val_type(Reader& r, ValType& out) {
  const std::uint8_t b = r.u8();
  switch (b) {
    case 0x7f: case 0x7e: case 0x7d: case 0x7c: case 0x70: case 0x6f:
      out = static_cast<ValType>(b);
      return true;
    default:
      r.fail(b == 0x7b ? "SIMD is not supported" : "malformed value type");
      return false;
  }
}

bool read_ref_type(Reader& r, ValType& out) {
  const std::uint8_t b = r.u8();
  if (b != 0x70 && b != 0x6f) {
    r.fail("malformed reference type");
    return false;
  }
  out = static_cast<ValType>(b);
  return true;
}

// Flags 0 means a minimum only, 1 a minimum and a maximum. Whether the two fit together is left to
// check_table_type and check_memory_type.
bool read_limits(Reader& r, Limits& out, bool is_memory) {
  const std::uint8_t flags = r.u8();
  if (!r.ok()) return false;
  if (flags > 1) {
    r.fail(is_memory && (flags == 2 || flags == 3) ? "shared memories are not supported"
           : is_memory && flags >= 4             ? "64-bit memories are not supported"
                                                  : "malformed limits flags");
    return false;
  }
  out.min = r.u32();
  if (flags == 1) out.max = r.u32();
  return r.ok();
}

// Decodes one module section by section. run() gives each section a Reader of its own, while r_
// walks the whole input and also collects the faults raised through fail() and invalid(). That is
// why the section loops test both r.ok() and r_.ok(): the first covers bytes that could not be
// read, the second rules that were broken. Sections fill m_ in an order the later ones rely on,
// since index checks compare against what has been decoded so far.
class ModuleDecoder {
 public:
  ModuleDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes), r_(bytes.data(), bytes.data() + bytes.size()) {}

  std::expected<ModulePtr, std::string> run();

 private:
  // Returns false so that a caller can record and leave in one statement. Some callers of the
  // checks drop the result and rely on r_.ok() to end their loop.
  bool fail(std::string message) {
    r_.fail(std::move(message));
    return false;
  }
  // Decoding stops at the first fault, malformed or invalid alike.
  bool invalid(std::string message) {
    if (invalid_.empty()) invalid_ = message;
    r_.fail(std::move(message));
    return false;
  }

  bool section_types(Reader& r);
  bool section_imports(Reader& r);
  bool section_functions(Reader& r);
  bool section_tables(Reader& r);
  bool section_memories(Reader& r);
  bool section_globals(Reader& r);
  bool section_exports(Reader& r);
  bool section_start(Reader& r);
  bool section_elems(Reader& r);
  bool section_code(Reader& r);
  bool section_data(Reader& r);

  bool const_expr(Reader& r, ValType expected, ConstExpr& out, std::uint32_t visible_globals);
  bool check_table_type(const TableType& t);
  bool check_memory_type(const MemoryType& t);

  std::span<const std::uint8_t> bytes_;
  Reader r_;
  std::string invalid_;
  std::shared_ptr<Module> m_ = std::make_shared<Module>();
  // Length of the function section, imports not counted; section_code must find the same number of
  // bodies.
  std::uint32_t declared_funcs_ = 0;
  // Unset when the module has no data count section, which differs from a count of 0.
  std::optional<std::uint32_t> data_count_;
  // Functions named outside the bodies. Globals, exports and elements come before code, so their
  // entries are in place when compile_function receives the set.
  std::unordered_set<std::uint32_t> refs_;
};

bool ModuleDecoder::check_table_type(const TableType& t) {
  if (t.limits.max && *t.limits.max < t.limits.min)
    return invalid("size minimum must not be greater than maximum");
  // Only the minimum, the size the table starts with, is held to the limit; a larger maximum
  // passes.
  if (t.limits.min > limits::kTableSize) return invalid("table size exceeds the limit");
  return true;
}

bool ModuleDecoder::check_memory_type(const MemoryType& t) {
  if (t.limits.min > kMaxPages) return invalid("memory size must be at most 65536 pages (4GiB)");
  if (t.limits.max && *t.limits.max > kMaxPages) return invalid("memory size must be at most 65536 pages (4GiB)");
  if (t.limits.max && *t.limits.max < t.limits.min)
    return invalid("size minimum must not be greater than maximum");
  return true;
}

// Reads one constant instruction and the end byte after it: 41 05 0b gives a Value of type i32
// with bits 5. The result type is compared with expected last, so a fault in the operand is
// reported before a mismatch. visible_globals bounds global.get; the callers pass the number of
// imported globals, so a module's own globals cannot be used.
bool ModuleDecoder::const_expr(Reader& r, ValType expected, ConstExpr& out, std::uint32_t visible_globals) {
  const std::uint8_t op = r.u8();
  ValType type = ValType::I32;
  switch (op) {
    case 0x41:
      out.kind = ConstExpr::Kind::Value;
      type = ValType::I32;
      // Goes through uint32_t so the upper half stays zero: -1 is stored as 0x00000000ffffffff,
      // not sign-extended to 64 bits.
      out.bits = static_cast<std::uint32_t>(r.s32());
      break;
    case 0x42:
      out.kind = ConstExpr::Kind::Value;
      type = ValType::I64;
      out.bits = static_cast<std::uint64_t>(r.s64());
      break;
    case 0x43:
      out.kind = ConstExpr::Kind::Value;
      type = ValType::F32;
      out.bits = r.f32_bits();
      break;
    case 0x44:
      out.kind = ConstExpr::Kind::Value;
      type = ValType::F64;
      out.bits = r.f64_bits();
      break;
    case 0xd0: {
      out.kind = ConstExpr::Kind::RefNull;
      if (!read_ref_type(r, type)) return false;
      out.bits = 0;
      break;
    }
    case 0xd2: {
      out.kind = ConstExpr::Kind::RefFunc;
      type = ValType::FuncRef;
      out.bits = r.u32();
      // func_types already holds imported and declared functions, as the function section comes
      // before every section with constant expressions.
      if (r.ok() && out.bits >= m_->func_types.size()) return invalid("unknown function " + std::to_string(out.bits));
      refs_.insert(static_cast<std::uint32_t>(out.bits));
      break;
    }
    case 0x23: {
      out.kind = ConstExpr::Kind::GlobalGet;
      out.bits = r.u32();
      if (!r.ok()) return false;
      // The check must precede the lookup below. Imported globals come first in globals, so an
      // index under the bound is within the vector.
      if (out.bits >= visible_globals) return invalid("unknown global " + std::to_string(out.bits));
      const GlobalType& g = m_->globals[out.bits];
      if (g.mut) return invalid("constant expression required");
      type = g.type;
      break;
    }
    default:
      if (!r.ok()) return false;
      if (op == 0x0b) return invalid("type mismatch");
      // Any other instruction is not constant; bytes that are no
      // instruction at all are malformed, which the scan below tells apart.
      return invalid("constant expression required");
  }
  if (!r.ok()) return false;
  out.type = type;
  if (r.at_end()) return fail("constant expression missing end");
  const std::uint8_t end = r.u8();
  if (!r.ok()) return false;
  if (end != 0x0b) {
    // A second constant where the end should be would leave two values, hence a type error: 41 01
    // 41 02 0b fails here at the second 41.
    if (end == 0x41 || end == 0x42 || end == 0x43 || end == 0x44 || end == 0x23 || end == 0xd0 || end == 0xd2)
      return invalid("type mismatch");
    return invalid("constant expression required");
  }
  if (type != expected) return invalid("type mismatch");
  return true;
}

bool ModuleDecoder::section_types(Reader& r) {
  const std::uint32_t n = r.count(limits::kTypes, "types", 3);
  m_->types.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    const std::uint8_t form = r.u8();
    if (form != 0x60) return fail("integer representation too long");
    FuncType t;
    const std::uint32_t np = r.count(limits::kParams, "params");
    t.params.resize(np);
    for (std::uint32_t k = 0; k < np && r.ok() && r_.ok(); ++k) read_val_type(r, t.params[k]);
    const std::uint32_t nr = r.count(limits::kResults, "results");
    t.results.resize(nr);
    for (std::uint32_t k = 0; k < nr && r.ok() && r_.ok(); ++k) read_val_type(r, t.results[k]);
    m_->types.push_back(std::move(t));
  }
  return r.ok();
}

bool ModuleDecoder::section_imports(Reader& r) {
  const std::uint32_t n = r.count(limits::kImports, "imports", 4);
  m_->imports.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    Import imp;
    imp.module = r.name();
    imp.name = r.name();
    const std::uint8_t kind = r.u8();
    if (!r.ok()) break;
    switch (kind) {
      case 0x00:
        imp.kind = ExternKind::Func;
        imp.func_type = r.u32();
        if (r.ok() && imp.func_type >= m_->types.size()) return invalid("unknown type");
        if (m_->func_types.size() >= limits::kFunctions) return fail("too many functions");
        // Imports enter the function index space first and declared functions are appended after
        // them, so with 2 imports the first body belongs to function 2.
        m_->func_types.push_back(imp.func_type);
        ++m_->num_imported_funcs;
        break;
      case 0x01:
        imp.kind = ExternKind::Table;
        read_ref_type(r, imp.table.elem);
        read_limits(r, imp.table.limits, false);
        if (r.ok()) check_table_type(imp.table);
        if (m_->tables.size() >= limits::kTables) return fail("too many tables");
        m_->tables.push_back(imp.table);
        ++m_->num_imported_tables;
        break;
      case 0x02:
        imp.kind = ExternKind::Memory;
        read_limits(r, imp.memory.limits, true);
        if (r.ok()) check_memory_type(imp.memory);
        m_->memories.push_back(imp.memory);
        ++m_->num_imported_memories;
        break;
      case 0x03: {
        imp.kind = ExternKind::Global;
        read_val_type(r, imp.global.type);
        const std::uint8_t mut = r.u8();
        if (r.ok() && mut > 1) return fail("malformed mutability");
        imp.global.mut = mut == 1;
        if (m_->globals.size() >= limits::kGlobals) return fail("too many globals");
        m_->globals.push_back(imp.global);
        ++m_->num_imported_globals;
        break;
      }
      default:
        return fail("malformed import kind");
    }
    m_->imports.push_back(std::move(imp));
  }
  if (m_->memories.size() > 1) return invalid("multiple memories");
  return r.ok();
}

bool ModuleDecoder::section_functions(Reader& r) {
  const std::uint32_t n = r.count(limits::kFunctions, "functions", 1);
  // count() has bounded only the new functions; imported ones share the same limit, so the sum is
  // tested too.
  if (m_->func_types.size() + n > limits::kFunctions) return fail("too many functions");
  declared_funcs_ = n;
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    const std::uint32_t t = r.u32();
    if (r.ok() && t >= m_->types.size()) return invalid("unknown type");
    m_->func_types.push_back(t);
  }
  return r.ok();
}

bool ModuleDecoder::section_tables(Reader& r) {
  const std::uint32_t n = r.count(limits::kTables, "tables", 3);
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    TableType t;
    read_ref_type(r, t.elem);
    read_limits(r, t.limits, false);
    if (!r.ok()) break;
    check_table_type(t);
    if (m_->tables.size() >= limits::kTables) return fail("too many tables");
    m_->tables.push_back(t);
  }
  return r.ok();
}

bool ModuleDecoder::section_memories(Reader& r) {
  const std::uint32_t n = r.count(limits::kTables, "memories", 2);
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    MemoryType t;
    read_limits(r, t.limits, true);
    if (!r.ok()) break;
    check_memory_type(t);
    m_->memories.push_back(t);
  }
  if (m_->memories.size() > 1) return invalid("multiple memories");
  return r.ok();
}

bool ModuleDecoder::section_globals(Reader& r) {
  const std::uint32_t n = r.count(limits::kGlobals, "globals", 4);
  if (m_->globals.size() + n > limits::kGlobals) return fail("too many globals");
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    GlobalDef g;
    read_val_type(r, g.type.type);
    const std::uint8_t mut = r.u8();
    if (!r.ok()) break;
    if (mut > 1) return fail("malformed mutability");
    g.type.mut = mut == 1;
    const_expr(r, g.type.type, g.init, m_->num_imported_globals);
    m_->globals.push_back(g.type);
    m_->global_defs.push_back(g);
  }
  return r.ok();
}

bool ModuleDecoder::section_exports(Reader& r) {
  const std::uint32_t n = r.count(limits::kExports, "exports", 3);
  std::unordered_set<std::string> names;
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    Export e;
    e.name = r.name();
    const std::uint8_t kind = r.u8();
    e.index = r.u32();
    if (!r.ok()) break;
    if (kind > 3) return fail("malformed export kind");
    e.kind = static_cast<ExternKind>(kind);
    const std::size_t bound = kind == 0   ? m_->func_types.size()
                              : kind == 1 ? m_->tables.size()
                              : kind == 2 ? m_->memories.size()
                                          : m_->globals.size();
    if (e.index >= bound) {
      invalid(std::string("unknown ") + extern_kind_name(e.kind));
    } else if (e.kind == ExternKind::Func) {
      refs_.insert(e.index);
    }
    if (!names.insert(e.name).second) invalid("duplicate export name");
    m_->exports.push_back(std::move(e));
  }
  return r.ok();
}

bool ModuleDecoder::section_start(Reader& r) {
  const std::uint32_t f = r.u32();
  if (!r.ok()) return false;
  if (f >= m_->func_types.size()) return invalid("unknown function");
  const FuncType& t = m_->func_type(f);
  if (!t.params.empty() || !t.results.empty()) return invalid("start function");
  m_->start = f;
  return true;
}

bool ModuleDecoder::section_elems(Reader& r) {
  const std::uint32_t n = r.count(limits::kElemSegments, "element segments", 1);
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    ElemSegment seg;
    const std::uint32_t flags = r.u32();
    if (!r.ok()) break;
    if (flags > 7) return fail("malformed elements segment kind");
    // Bit 1 means not active; bit 2 means an explicit table, or declarative when bit 1 is set; bit
    // 4 means expressions instead of function indexes. Flags 6 is an active segment with a table
    // index and expressions, flags 3 a declarative one with plain indexes.
    const bool passive_or_decl = (flags & 1) != 0;
    const bool explicit_table = (flags & 2) != 0;
    const bool exprs = (flags & 4) != 0;
    if (!passive_or_decl) {
      seg.mode = ElemSegment::Mode::Active;
      if (explicit_table) seg.table = r.u32();
      if (!r.ok()) break;
      if (seg.table >= m_->tables.size()) invalid("unknown table " + std::to_string(seg.table));
      const_expr(r, ValType::I32, seg.offset, m_->num_imported_globals);
    } else {
      seg.mode = explicit_table ? ElemSegment::Mode::Declarative : ElemSegment::Mode::Passive;
    }
    // Element kind (0x00 = funcref) or reference type, except in the two
    // legacy forms.
    if (passive_or_decl || explicit_table) {
      if (exprs) {
        read_ref_type(r, seg.type);
      } else {
        const std::uint8_t kind = r.u8();
        if (r.ok() && kind != 0x00) return fail("malformed element kind");
        seg.type = ValType::FuncRef;
      }
    }
    const std::uint32_t count = r.count(limits::kTableSize, "elements", 1);
    seg.items.resize(count);
    for (std::uint32_t k = 0; k < count && r.ok() && r_.ok(); ++k) {
      if (exprs) {
        const_expr(r, seg.type, seg.items[k], m_->num_imported_globals);
      } else {
        const std::uint32_t f = r.u32();
        if (!r.ok()) break;
        if (f >= m_->func_types.size()) invalid("unknown function " + std::to_string(f));
        refs_.insert(f);
        // A plain index is stored in the form a ref.func expression would give, so later code need
        // not know which encoding was used.
        seg.items[k] = ConstExpr{ConstExpr::Kind::RefFunc, ValType::FuncRef, f};
      }
    }
    // The table index is tested again because an unknown table is only recorded above, without
    // leaving, and indexing with it would read past the vector.
    if (r.ok() && seg.mode == ElemSegment::Mode::Active && seg.table < m_->tables.size() &&
        m_->tables[seg.table].elem != seg.type)
      invalid("type mismatch");
    m_->elems.push_back(std::move(seg));
  }
  return r.ok();
}

bool ModuleDecoder::section_code(Reader& r) {
  const std::uint32_t n = r.count(limits::kFunctions, "functions", 1);
  // Bodies pair with declared functions by position, so the counts must agree. Without a function
  // section declared_funcs_ is 0 and any body is refused here; run() catches the reverse, a
  // missing code section.
  if (n != declared_funcs_) return fail("function and code section have inconsistent lengths");
  m_->code.resize(n);
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    const std::uint32_t size = r.u32();
    if (!r.ok()) break;
    if (size > limits::kFunctionBodyBytes) return fail("function body too large");
    const std::uint8_t* body = r.skip(size);
    if (body == nullptr) break;
    FunctionContext ctx{*m_, refs_, data_count_};
    std::string error;
    // The second argument is the body's place in the whole function index space. A malformed body
    // leaves the section at once; an invalid one is recorded and the loop condition stops.
    const auto verdict =
        compile_function(ctx, m_->num_imported_funcs + i, body, body + size, m_->code[i], error);
    if (verdict == CompileVerdict::Malformed) return fail(error);
    if (verdict == CompileVerdict::Invalid) invalid(error);
  }
  return r.ok();
}

bool ModuleDecoder::section_data(Reader& r) {
  const std::uint32_t n = r.count(limits::kDataSegments, "data segments", 1);
  if (data_count_ && *data_count_ != n) return fail("data count and data section have inconsistent lengths");
  for (std::uint32_t i = 0; i < n && r.ok() && r_.ok(); ++i) {
    DataSegment seg;
    const std::uint32_t flags = r.u32();
    if (!r.ok()) break;
    if (flags > 2) return fail("malformed data segment kind");
    // Flags 0 and 2 are active segments with an offset, 2 naming its memory as well; flags 1 is
    // passive and goes straight to the bytes.
    if (flags == 0 || flags == 2) {
      seg.active = true;
      if (flags == 2) seg.memory = r.u32();
      if (!r.ok()) break;
      if (seg.memory >= m_->memories.size()) invalid("unknown memory " + std::to_string(seg.memory));
      const_expr(r, ValType::I32, seg.offset, m_->num_imported_globals);
    }
    const std::uint32_t size = r.u32();
    const std::uint8_t* at = r.skip(size);
    if (at == nullptr) break;
    // Kept as an offset rather than a pointer, because bytes grows with each segment and may move.
    // Segments of 3 and 5 bytes start at 0 and 3.
    seg.begin = m_->bytes.size();
    seg.size = size;
    m_->bytes.insert(m_->bytes.end(), at, at + size);
    m_->datas.push_back(seg);
  }
  return r.ok();
}

std::expected<ModulePtr, std::string> ModuleDecoder::run() {
  if (bytes_.size() > limits::kModuleBytes) return std::unexpected("module too large");
  const std::uint8_t* p = bytes_.data();
  // The magic bytes are a zero and then "asm"; the version after them is 1 as a little-endian
  // 32-bit number. Lengths are tested first, so no byte past the end is read.
  if (bytes_.size() < 4 || p[0] != 0x00 || p[1] != 0x61 || p[2] != 0x73 || p[3] != 0x6d)
    return std::unexpected(bytes_.size() < 4 ? "unexpected end" : "magic header not detected");
  if (bytes_.size() < 8) return std::unexpected("unexpected end");
  if (p[4] != 0x01 || p[5] != 0 || p[6] != 0 || p[7] != 0) return std::unexpected("unknown binary version");
  r_.skip(8);

  // Section order: ids 1-9, then 12 (data count), then 10, 11.
  auto rank = [](std::uint8_t id) -> int {
    if (id >= 1 && id <= 9) return id;
    // The data count has a higher id than code but must precede it, so that bodies can be compiled
    // with the count known while the data itself comes later. Ids 9, 12, 10, 11 rank 9, 10, 11,
    // 12.
    if (id == 12) return 10;
    if (id == 10) return 11;
    if (id == 11) return 12;
    return -1;
  };
  int last = 0;
  bool saw_code = false;
  while (r_.ok() && !r_.at_end()) {
    const std::uint8_t id = r_.u8();
    const std::uint32_t size = r_.u32();
    if (!r_.ok()) break;
    if (size > r_.left()) {
      fail("section size mismatch: unexpected end");
      break;
    }
    const std::uint8_t* begin = r_.skip(size);
    // Bounded to this section, so a count or length inside it cannot reach into the next one.
    Reader s(begin, begin + size);
    // Custom sections may stand anywhere and repeat, so they leave last alone. Only the name is
    // checked; the rest is passed over.
    if (id == 0) {
      s.name();
      if (!s.ok()) {
        fail(s.error());
        break;
      }
      continue;
    }
    const int rk = rank(id);
    if (rk < 0) {
      fail("malformed section id");
      break;
    }
    // Strictly rising ranks refuse both a wrong order and a second section of the same kind.
    if (rk <= last) {
      fail("unexpected content after last section");
      break;
    }
    last = rk;
    // Each section reader records its fault in r_ (or s) itself.
    switch (id) {
      case 1: section_types(s); break;
      case 2: section_imports(s); break;
      case 3: section_functions(s); break;
      case 4: section_tables(s); break;
      case 5: section_memories(s); break;
      case 6: section_globals(s); break;
      case 7: section_exports(s); break;
      case 8: section_start(s); break;
      case 9: section_elems(s); break;
      case 12: data_count_ = s.u32(); break;
      case 10:
        saw_code = true;
        section_code(s);
        break;
      case 11: section_data(s); break;
      default: break;
    }
    if (!s.ok()) {
      fail(s.error());
      break;
    }
    if (!r_.ok()) break;
    // Contents that end short of the declared size are refused, or trailing bytes would go
    // unnoticed.
    if (!s.at_end()) {
      fail("section size mismatch");
      break;
    }
  }
  if (!r_.ok()) return std::unexpected(r_.error());
  if (!saw_code && declared_funcs_ != 0) return std::unexpected("function and code section have inconsistent lengths");
  // Repeats the comparison in section_data for a module whose data section is absent: a count of 2
  // with no segments fails here.
  if (data_count_ && *data_count_ != m_->datas.size())
    return std::unexpected("data count and data section have inconsistent lengths");
  if (!invalid_.empty()) return std::unexpected(invalid_);
  return ModulePtr(std::move(m_));
}

}  // namespace

// Returns the finished module or a message. Counts in the input can demand large vectors, so
// running out of memory becomes an error text too; other exceptions pass through.
std::expected<ModulePtr, std::string> compile_module(std::span<const std::uint8_t> bytes) {
  try {
    return ModuleDecoder(bytes).run();
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory while compiling");
  }
}

}  // namespace zarndb::plugins::wasm
