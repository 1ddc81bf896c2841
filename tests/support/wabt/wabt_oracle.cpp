/*
 * Runs WebAssembly modules on wabt's interpreter and hands the outcome back as plain integers and
 * strings. A module goes through read(), then a successful instantiate(), and only then call() and
 * the memory functions, which work on the current instance. Exports are matched by position: entry
 * i of the module description is entry i of the instance's exports. Values cross the boundary as
 * 64-bit patterns through value_of and bits_of. validates_strictly stands apart: it shares only
 * the feature set and keeps no module.
 */
#include "tests/support/wabt/wabt_oracle.h"

#include <cstring>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-reader-nop.h"
#include "wabt/ir.h"
#include "wabt/validator.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace zarndb::testing::wabt {

namespace w = ::wabt;
namespace wi = ::wabt::interp;

// The default features less SIMD: WebAssembly 2.0 as this runtime reads it.
w::Features features_without_simd() {
  w::Features f;
  f.disable_simd();
  return f;
}

// The member order matters: the store is built from features, and destruction runs in reverse, so
// instance and module let go of their handles while the store still exists.
struct Module::Impl {
  w::Features features = features_without_simd();
  wi::Store store{features};
  wi::ModuleDesc desc;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
};

// The reference's reader reports an element expression other than ref.null
// or ref.func only as a message and goes on without it; its validator never
// sees the expression. Count the ones it read against the ones declared.
class ElementExpressionCounter : public w::BinaryReaderNop {
 public:
  // A segment that declares 3 expressions, one of them of another kind, adds 3 here but only 2
  // through the two callbacks below, so all_read() is false.
  w::Result OnElemSegmentElemExprCount(w::Index, w::Index count) override {
    declared_ += count;
    return w::Result::Ok;
  }
  w::Result OnElemSegmentElemExpr_RefNull(w::Index, w::Type) override {
    ++read_;
    return w::Result::Ok;
  }
  w::Result OnElemSegmentElemExpr_RefFunc(w::Index, w::Index) override {
    ++read_;
    return w::Result::Ok;
  }
  bool all_read() const { return declared_ == read_; }

 private:
  std::uint64_t declared_ = 0;
  std::uint64_t read_ = 0;
};

// Also false when the bytes cannot be read at all. A module without element expressions passes
// with 0 against 0.
bool element_expressions_constant(const std::uint8_t* data, std::size_t size, const w::ReadBinaryOptions& options) {
  ElementExpressionCounter counter;
  if (w::Failed(w::ReadBinary(data, size, &counter, options))) return false;
  return counter.all_read();
}

// Decoding, the element count and the validator must all pass. The count takes a second pass over
// the bytes because a dropped expression leaves no trace in the decoded module. The collected
// messages are discarded; only the verdict leaves.
bool validates_strictly(const std::uint8_t* data, std::size_t size) {
  const w::Features features = features_without_simd();
  w::Errors errors;
  w::Module module;
  // In order after the features: no log stream, no debug names, stop at the first error, and let a
  // faulty custom section fail the read.
  const w::ReadBinaryOptions options(features, nullptr, false, true, true);
  if (w::Failed(w::ReadBinaryIr("module", data, size, options, &errors, &module))) return false;
  if (!element_expressions_constant(data, size, options)) return false;
  return w::Succeeded(w::ValidateModule(&module, &errors, w::ValidateOptions(features)));
}

Module::Module(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Module::~Module() = default;

std::unique_ptr<Module> Module::read(const std::uint8_t* data, std::size_t size, std::string* error) {
  auto impl = std::make_unique<Impl>();
  w::Errors errors;
  const w::ReadBinaryOptions options(impl->features, nullptr, false, true, true);
  if (w::Failed(wi::ReadBinaryInterp("module", data, size, options, &errors, &impl->desc))) {
    // The caller may pass null for error. Only the first message is kept, with a fixed text when
    // the reader gave none.
    if (error != nullptr) *error = errors.empty() ? "invalid" : errors.front().message;
    return nullptr;
  }
  // The description stays in impl as well: exports(), call() and the memory lookup read names and
  // kinds from it.
  impl->module = wi::Module::New(impl->store, impl->desc);
  return std::unique_ptr<Module>(new Module(std::move(impl)));
}

std::size_t Module::import_count() const { return impl_->desc.imports.size(); }
bool Module::has_start() const { return !impl_->desc.starts.empty(); }

std::vector<ExportInfo> Module::exports() const {
  std::vector<ExportInfo> out;
  for (const wi::ExportDesc& e : impl_->desc.exports) {
    ExportInfo info;
    info.name = e.type.name;
    if (e.type.type->kind == w::ExternalKind::Func) {
      info.is_function = true;
      const auto* ft = w::cast<wi::FuncType>(e.type.type.get());
      info.params = ft->params.size();
      // wabt numbers its types as negative values, and the low seven bits give the binary code:
      // i32 is -1, which becomes 0x7f, and i64 is -2, which becomes 0x7e.
      for (const auto& t : ft->results) info.result_types.push_back(static_cast<std::uint8_t>(static_cast<int>(t) & 0x7f));
    }
    out.push_back(std::move(info));
  }
  return out;
}

bool Module::instantiate(std::string* trap) {
  wi::RefVec imports;
  wi::Trap::Ptr t;
  // Replaces the previous instance even when this one fails, so after a false result there is none
  // to call.
  impl_->instance = wi::Instance::Instantiate(impl_->store, impl_->module.ref(), imports, &t);
  if (!impl_->instance) {
    if (trap != nullptr) *trap = t ? t->message() : "instantiation failed";
    return false;
  }
  return true;
}

namespace {

// Floats are copied byte by byte, since a cast would convert the number: 1.0f must come out as
// 0x3f800000, not 1. An i32 of -1 comes out as 0xffffffff with the upper half zero. A reference
// keeps only whether it is null (0) or not (1).
std::uint64_t bits_of(const wi::Value& v, w::Type type) {
  switch (type) {
    case w::Type::I32: return v.Get<wi::u32>();
    case w::Type::I64: return v.Get<wi::u64>();
    case w::Type::F32: {
      const float f = v.Get<wi::f32>();
      std::uint32_t b;
      std::memcpy(&b, &f, 4);
      return b;
    }
    case w::Type::F64: {
      const double d = v.Get<wi::f64>();
      std::uint64_t b;
      std::memcpy(&b, &d, 8);
      return b;
    }
    default:
      return v.Get<wi::Ref>() == wi::Ref::Null ? 0 : 1;
  }
}

// The reverse of bits_of for numbers. 32-bit types take the low half, so 0x100000007 becomes 7 as
// an i32. A reference parameter becomes null whatever its bits are.
wi::Value value_of(std::uint64_t bits, w::Type type) {
  switch (type) {
    case w::Type::I32: return wi::Value::Make(static_cast<wi::u32>(bits));
    case w::Type::I64: return wi::Value::Make(static_cast<wi::u64>(bits));
    case w::Type::F32: {
      float f;
      const auto b = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &b, 4);
      return wi::Value::Make(f);
    }
    case w::Type::F64: {
      double d;
      std::memcpy(&d, &bits, 8);
      return wi::Value::Make(d);
    }
    default:
      return wi::Value::Make(wi::Ref::Null);
  }
}

}  // namespace

// Calls the first function export of that name. Missing arguments count as 0 and surplus ones are
// ignored: {5} for two i32 parameters passes 5 and 0. An unknown name is reported as a trap too,
// so callers tell it apart by the message.
CallOutcome Module::call(const std::string& name, const std::vector<std::uint64_t>& args) {
  CallOutcome out;
  const auto& exports = impl_->desc.exports;
  for (std::size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].type.name != name || exports[i].type.type->kind != w::ExternalKind::Func) continue;
    auto func = impl_->store.UnsafeGet<wi::Func>(impl_->instance->exports()[i]);
    const wi::FuncType& type = func->type();
    wi::Values params;
    for (std::size_t k = 0; k < type.params.size(); ++k)
      params.push_back(value_of(k < args.size() ? args[k] : 0, type.params[k]));
    wi::Values results;
    wi::Trap::Ptr trap;
    if (w::Failed(func->Call(impl_->store, params, results, &trap))) {
      out.trapped = true;
      out.trap = trap ? trap->message() : "call failed";
      return out;
    }
    for (std::size_t k = 0; k < results.size(); ++k) out.results.push_back(bits_of(results[k], type.results[k]));
    return out;
  }
  out.trapped = true;
  out.trap = "no such function export";
  return out;
}

namespace {

// Null when no memory is exported under that name. The pointer is borrowed from the instance, so
// use it before the next instantiate().
wi::Memory* exported_memory(wi::Store& store, const wi::ModuleDesc& desc, const wi::Instance::Ptr& instance) {
  for (std::size_t i = 0; i < desc.exports.size(); ++i)
    if (desc.exports[i].type.name == "memory" && desc.exports[i].type.type->kind == w::ExternalKind::Memory)
      return store.UnsafeGet<wi::Memory>(instance->exports()[i]).get();
  return nullptr;
}

}  // namespace

bool Module::write_memory(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  // Looked up again on every access, so the bytes go to the current instance after a repeated
  // instantiate().
  wi::Memory* m = exported_memory(impl_->store, impl_->desc, impl_->instance);
  if (m == nullptr || offset + size > m->ByteSize()) return false;
  std::memcpy(m->UnsafeData() + offset, data, size);
  return true;
}

bool Module::read_memory(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  wi::Memory* m = exported_memory(impl_->store, impl_->desc, impl_->instance);
  if (m == nullptr || offset + size > m->ByteSize()) return false;
  std::memcpy(out, m->UnsafeData() + offset, size);
  return true;
}

}  // namespace zarndb::testing::wabt
