// One pass over a function body: the operand and control stacks of the
// validation algorithm, and beside them the slots and labels of the code.
//
// Small rewrites keep the dispatch count down: a local or constant read that
// is consumed by the next instruction becomes that instruction's operand; a
// result that is stored straight into a local is written there; an integer
// comparison followed by a conditional branch becomes one branch. None of
// them crosses a label, so branch targets never move.
#include <unordered_map>

#include "zarndb-lib/plugins/wasm/function_compiler.h"
#include "zarndb-lib/plugins/wasm/limits.h"
#include "zarndb-lib/plugins/wasm/reader.h"

namespace zarndb::plugins::wasm {
namespace {

// One sentinel with three uses: no producer for a stack entry, end of a fixup list, and no pc
// recorded yet. It has both tag bits set, so a copy left in an operand field when finish() runs
// would be taken for a constant.
constexpr std::uint32_t kNone = 0xffffffffu;
// Slots are numbered only once the function is done (constants sit between
// the locals and the operand stack): until then they carry one of these tags.
constexpr std::uint32_t kConstTag = 0x80000000u;
// finish() tests the constant tag first and this one second. A field with neither bit set is a
// plain local number, an index, a count or a pc, and is left as it is.
constexpr std::uint32_t kStackTag = 0x40000000u;
// The type of a value popped out of nothing in unreachable code. It matches every expected type,
// and as an expectation it accepts every actual type.
constexpr std::uint8_t kUnknown = 0;

// Static storage, so that a block type with one result can be passed around as a pointer and a
// count, just like the result vector of a FuncType.
constexpr ValType kSingle[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::FuncRef,
                               ValType::ExternRef};

const ValType* single(ValType t) {
  for (const ValType& v : kSingle)
    if (v == t) return &v;
  return nullptr;
}

// Operand and result types of the numeric opcodes 0x45-0xc4: three letters,
// first operand, second operand ('-' for none), result; i i32, I i64, f f32, F f64.
const char* numeric_signature(std::uint8_t op) {
  // The ranges are tested in ascending order, so each line relies on the ones above it. Opcode
  // 0x6a (i32.add) fails every test up to 0x69 and is caught by the 0x78 line, giving "iii".
  if (op == 0x45) return "i-i";
  if (op <= 0x4f) return "iii";
  if (op == 0x50) return "I-i";
  if (op <= 0x5a) return "IIi";
  if (op <= 0x60) return "ffi";
  if (op <= 0x66) return "FFi";
  if (op <= 0x69) return "i-i";
  if (op <= 0x78) return "iii";
  if (op <= 0x7b) return "I-I";
  if (op <= 0x8a) return "III";
  if (op <= 0x91) return "f-f";
  if (op <= 0x98) return "fff";
  if (op <= 0x9f) return "F-F";
  if (op <= 0xa6) return "FFF";
  switch (op) {
    case 0xa7: return "I-i";
    case 0xa8: case 0xa9: return "f-i";
    case 0xaa: case 0xab: return "F-i";
    case 0xac: case 0xad: return "i-I";
    case 0xae: case 0xaf: return "f-I";
    case 0xb0: case 0xb1: return "F-I";
    case 0xb2: case 0xb3: return "i-f";
    case 0xb4: case 0xb5: return "I-f";
    case 0xb6: return "F-f";
    case 0xb7: case 0xb8: return "i-F";
    case 0xb9: case 0xba: return "I-F";
    case 0xbb: return "f-F";
    case 0xbc: return "f-i";
    case 0xbd: return "F-I";
    case 0xbe: return "i-f";
    case 0xbf: return "I-F";
    case 0xc0: case 0xc1: return "i-i";
    // Within the range the caller lets through, this leaves 0xc2 to 0xc4, the sign extensions of
    // i64.
    default: return "I-I";
  }
}

// The '-' of a signature would come out as F64 here, so callers look at the second letter before
// they choose between unary() and binary().
std::uint8_t letter_type(char c) {
  switch (c) {
    case 'i': return static_cast<std::uint8_t>(ValType::I32);
    case 'I': return static_cast<std::uint8_t>(ValType::I64);
    case 'f': return static_cast<std::uint8_t>(ValType::F32);
    default: return static_cast<std::uint8_t>(ValType::F64);
  }
}

// Tells local.set and local.tee whether the producer's destination can be changed to the local. An
// instruction that also reads its `a` slot must not be listed: Select takes its first value from
// there, and MemoryGrow its argument, so redirecting `a` would change their input.
bool writes_only_a(Op op) {
  if (op >= Op::I32Eqz) return true;  // every numeric instruction
  switch (op) {
    case Op::Copy: case Op::GlobalGet: case Op::Load32: case Op::Load64: case Op::I32Load8S: case Op::Load8U:
    case Op::I32Load16S: case Op::Load16U: case Op::I64Load8S: case Op::I64Load16S: case Op::I64Load32S:
    case Op::Load32Add: case Op::Load64Add: case Op::I32Load8SAdd: case Op::Load8UAdd: case Op::I32Load16SAdd:
    case Op::Load16UAdd: case Op::I64Load8SAdd: case Op::I64Load16SAdd: case Op::I64Load32SAdd:
    case Op::MemorySize: case Op::TableGet: case Op::TableSize: case Op::RefIsNull: case Op::RefFunc:
      return true;
    default:
      return false;
  }
}

// Depends on the order of the Op enum. finish() uses it to leave the byte offset in `c` alone. The
// adding loads keep a slot in `c`, so they have to lie outside this range.
bool is_memory_access(Op op) { return op >= Op::Load32 && op <= Op::Store64; }

// The load that adds its two address operands itself.
Op load_of_sum(Op load) {
  // Every op that body() hands to load() has an entry, so the Nop answer is not met on that path.
  // A new load op needs its own line here before it can reach the fusion in load().
  switch (load) {
    case Op::Load32: return Op::Load32Add;
    case Op::Load64: return Op::Load64Add;
    case Op::I32Load8S: return Op::I32Load8SAdd;
    case Op::Load8U: return Op::Load8UAdd;
    case Op::I32Load16S: return Op::I32Load16SAdd;
    case Op::Load16U: return Op::Load16UAdd;
    case Op::I64Load8S: return Op::I64Load8SAdd;
    case Op::I64Load16S: return Op::I64Load16SAdd;
    case Op::I64Load32S: return Op::I64Load32SAdd;
    default: return Op::Nop;
  }
}

// The fused branch of an integer comparison, taken when the comparison holds.
Op fused_branch(Op cmp) {
  // Nop means that there is no fused form, and the caller then tests the comparison's result slot.
  // Float comparisons could not simply be added: with a NaN operand both a < b and a >= b are
  // false, so negate_branch() would have no correct opposite for them.
  switch (cmp) {
    case Op::I32Eqz: return Op::BrEqz32;
    case Op::I32Eq: return Op::BrEq32;
    case Op::I32Ne: return Op::BrNe32;
    case Op::I32LtS: return Op::BrLtS32;
    case Op::I32LtU: return Op::BrLtU32;
    case Op::I32GtS: return Op::BrGtS32;
    case Op::I32GtU: return Op::BrGtU32;
    case Op::I32LeS: return Op::BrLeS32;
    case Op::I32LeU: return Op::BrLeU32;
    case Op::I32GeS: return Op::BrGeS32;
    case Op::I32GeU: return Op::BrGeU32;
    case Op::I64Eq: return Op::BrEq64;
    case Op::I64Ne: return Op::BrNe64;
    case Op::I64LtS: return Op::BrLtS64;
    case Op::I64LtU: return Op::BrLtU64;
    case Op::I64GtS: return Op::BrGtS64;
    case Op::I64GtU: return Op::BrGtU64;
    case Op::I64LeS: return Op::BrLeS64;
    case Op::I64LeU: return Op::BrLeU64;
    case Op::I64GeS: return Op::BrGeS64;
    case Op::I64GeU: return Op::BrGeU64;
    default: return Op::Nop;
  }
}

Op negate_branch(Op br) {
  // Needed where the code must jump when the condition fails: to the else part of an if, or past
  // the moves of a br_if. Each branch that fused_branch() can return has an entry, for example
  // BrLtS32 turns into BrGeS32 with the operands in the same order.
  switch (br) {
    case Op::BrEqz32: return Op::BrNez32;
    case Op::BrNez32: return Op::BrEqz32;
    case Op::BrEq32: return Op::BrNe32;
    case Op::BrNe32: return Op::BrEq32;
    case Op::BrLtS32: return Op::BrGeS32;
    case Op::BrGeS32: return Op::BrLtS32;
    case Op::BrLtU32: return Op::BrGeU32;
    case Op::BrGeU32: return Op::BrLtU32;
    case Op::BrGtS32: return Op::BrLeS32;
    case Op::BrLeS32: return Op::BrGtS32;
    case Op::BrGtU32: return Op::BrLeU32;
    case Op::BrLeU32: return Op::BrGtU32;
    case Op::BrEq64: return Op::BrNe64;
    case Op::BrNe64: return Op::BrEq64;
    case Op::BrLtS64: return Op::BrGeS64;
    case Op::BrGeS64: return Op::BrLtS64;
    case Op::BrLtU64: return Op::BrGeU64;
    case Op::BrGeU64: return Op::BrLtU64;
    case Op::BrGtS64: return Op::BrLeS64;
    case Op::BrLeS64: return Op::BrGtS64;
    case Op::BrGtU64: return Op::BrLeU64;
    case Op::BrLeU64: return Op::BrGtU64;
    default: return Op::Nop;
  }
}

// One open construct of the validation algorithm. The type pointers are borrowed from the module's
// type list or from kSingle, so those must outlive the compilation.
struct Ctrl {
  enum class Kind : std::uint8_t { Block, Loop, If, Else, Func } kind = Kind::Block;
  const ValType* params = nullptr;
  std::uint32_t np = 0;
  const ValType* results = nullptr;
  std::uint32_t nr = 0;
  // Operand stack height below the construct's parameters. Code inside may not pop past it, and a
  // forward branch leaves its results in the slots starting here.
  std::uint32_t height = 0;
  bool unreachable = false;
  // Whether code was being emitted when the construct was opened. The else part restores emission
  // from it, because the then part may have ended in unreachable code.
  bool emit_at_entry = false;
  // Points at the Fuel instruction of the loop's first block, not past it, so each jump back
  // passes through the charge again.
  std::uint32_t loop_pc = kNone;
  // Head of a list of forward branches threaded through their own `a` fields. With branches at 7
  // and then 12, this holds 12, code_[12].a holds 7 and code_[7].a holds kNone, until bind_here()
  // overwrites them all with the target.
  std::uint32_t fixups = kNone;
  // The branch taken when an if's condition is zero. It is kept apart from the list because its
  // target is the else part if there is one, and the end otherwise.
  std::uint32_t else_fixup = kNone;

  // A branch to a loop goes to its start and so supplies the parameters again; a branch to
  // anything else goes to the end and supplies the results.
  const ValType* label_types() const { return kind == Kind::Loop ? params : results; }
  std::uint32_t label_arity() const { return kind == Kind::Loop ? np : nr; }
};

// Compiles one body and is then spent, since finish() moves the code out. The rule everything
// rests on: entry e of the operand stack has its value in slot(e), and prods_[e] names the
// instruction that put it there, if that is known. A consumer may bypass the slot only through
// operand() or by fusing with the last instruction.
class FunctionCompiler {
 public:
  FunctionCompiler(const FunctionContext& ctx, Reader& r, CompiledFunc& out) : ctx_(ctx), m_(ctx.module), r_(r), out_(out) {}

  CompileVerdict run(std::uint32_t func_index, std::string& error);

 private:
  // --- verdicts ---
  bool invalid(std::string message) {
    // The first message wins, because later mismatches are often only consequences of it. Helpers
    // that return nothing report through here as well; run() looks at error_ even if body()
    // returned true.
    if (error_.empty()) {
      error_ = std::move(message);
      verdict_ = CompileVerdict::Invalid;
    }
    r_.fail("invalid");
    return false;
  }
  bool malformed(std::string message) {
    // Malformed is for bytes that cannot be decoded, Invalid for code that decodes but breaks a
    // type or index rule. The first of either kind decides the verdict.
    if (error_.empty()) {
      error_ = std::move(message);
      verdict_ = CompileVerdict::Malformed;
    }
    r_.fail("malformed");
    return false;
  }

  // --- operand stack (types) ---
  std::uint32_t height() const { return static_cast<std::uint32_t>(types_.size()); }
  // `prod` is the pc of the instruction that wrote this entry's slot. Leaving it at kNone is
  // always correct and merely prevents rewrites; a wrong pc would let operand() erase some other
  // instruction.
  void push(std::uint8_t t, std::uint32_t prod = kNone) {
    types_.push_back(t);
    prods_.push_back(prod);
    if (height() > max_height_) max_height_ = height();
  }
  void push(ValType t, std::uint32_t prod = kNone) { push(static_cast<std::uint8_t>(t), prod); }
  std::uint8_t pop_any() {
    Ctrl& c = ctrls_.back();
    // Values below the block's base belong to the enclosing construct. After an unconditional jump
    // the block's stack yields as many unknown values as are asked for instead of failing.
    if (height() == c.height) {
      if (c.unreachable) return kUnknown;
      invalid("type mismatch");
      return kUnknown;
    }
    const std::uint8_t t = types_.back();
    types_.pop_back();
    prods_.pop_back();
    return t;
  }
  std::uint8_t pop(std::uint8_t expected) {
    const std::uint8_t actual = pop_any();
    if (actual != expected && actual != kUnknown && expected != kUnknown) invalid("type mismatch");
    // Answers the type found, not the one expected, so that select and br_table can carry an
    // unknown type on.
    return actual;
  }
  std::uint8_t pop(ValType expected) { return pop(static_cast<std::uint8_t>(expected)); }
  void pop_vals(const ValType* ts, std::uint32_t n) {
    // The last type is on top of the stack, so the list is popped from its end.
    for (std::uint32_t i = n; i-- > 0;) pop(ts[i]);
  }
  void push_vals(const ValType* ts, std::uint32_t n) {
    // No producer is recorded: these values come from a callee or over several paths, so no single
    // instruction may be changed or removed on their account.
    for (std::uint32_t i = 0; i < n; ++i) push(ts[i]);
  }
  void set_unreachable() {
    // Drops what the block had pushed and stops emission. Emission resumes at the else of an if
    // that was entered with emission on, or at an end that some emitted branch refers to.
    Ctrl& c = ctrls_.back();
    types_.resize(c.height);
    prods_.resize(c.height);
    c.unreachable = true;
    emitting_ = false;
  }

  // --- code ---
  std::uint32_t slot(std::uint32_t stack_index) const { return kStackTag | stack_index; }
  std::uint32_t pc() const { return static_cast<std::uint32_t>(code_.size()); }
  std::uint32_t emit(Op op, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0) {
    // Stamps the instruction with the number of wasm instructions counted in its block so far,
    // itself included, since count_instruction() has run before. The field has 16 bits, which is
    // why blocks are kept short.
    code_.push_back(Ins{op, static_cast<std::uint16_t>(count_), a, b, c});
    return pc() - 1;
  }
  std::uint32_t constant(std::uint64_t bits) {
    // Keyed by the bare bits, so constants of different types share a slot: an i32 zero, a float
    // zero and a null reference are all the same entry.
    auto [it, inserted] = const_index_.try_emplace(bits, static_cast<std::uint32_t>(out_.constants.size()));
    if (inserted) out_.constants.push_back(bits);
    return kConstTag | it->second;
  }
  void open_block() {
    // Every block starts with its Fuel instruction. The charge is not known yet; close_block()
    // writes it into `a`.
    fuel_pc_ = emit(Op::Fuel);
    // emit() has just stamped the previous block's count, which does not belong to the new block.
    code_[fuel_pc_].cum = 0;
    block_start_ = pc();
    count_ = 0;
    // Writes in earlier blocks can be forgotten, because operand() refuses any copy made before
    // block_start_ anyway.
    local_write_ = kNone;
  }
  // Closes the block that runs into the next one without a branch.
  void close_fallthrough() {
    // Instructions such as nop and drop raise the count without emitting anything. If the last
    // emitted one is stamped 3 and the count is 5, a Nop stamped 5 is added, so that the block's
    // last instruction carries the full count.
    const std::uint32_t last_cum = pc() > block_start_ ? code_.back().cum : 0;
    if (last_cum < count_) emit(Op::Nop);
    close_block();
  }
  void close_block() {
    // Can run twice on the same block without harm, since count_ does not move while nothing is
    // emitted.
    if (fuel_pc_ != kNone) code_[fuel_pc_].a = count_;
  }
  // A label here: the next instruction starts a block.
  std::uint32_t bind_here(std::uint32_t fixups) {
    // A block opened just now and still empty serves as the label's block.
    const bool fresh = emitting_ && fuel_pc_ != kNone && pc() == fuel_pc_ + 1 && count_ == 0;
    // The count must be zero too, not only the code empty: a nop already counted here would
    // otherwise be charged to every branch that jumps to the label. Nested blocks that end
    // together share one block this way.
    if (!fresh) {
      // A block that ended in a branch is charged too.
      if (emitting_) close_fallthrough();
      else close_block();
      open_block();
    }
    // Branches land on the Fuel instruction itself, so whoever jumps in pays for the block.
    const std::uint32_t target = fuel_pc_;
    for (std::uint32_t at = fixups; at != kNone;) {
      // The link to the next branch sits in the very field that is about to receive the target, so
      // it has to be read first.
      const std::uint32_t next = code_[at].a;
      code_[at].a = target;
      at = next;
    }
    return target;
  }
  // The value of stack entry `e` as an operand of the instruction about to
  // be emitted: the local or constant it was copied from when that copy is
  // the latest write of its slot and no local changed since.
  std::uint32_t operand(std::uint32_t e) {
    // Must be called before truncate(), as it reads the entry's producer. If the source can't be
    // used the entry's own slot is returned, which is correct in every case.
    const std::uint32_t k = prods_[e];
    // A local changed after the copy would give the new value instead of the one on the stack. For
    // local.get 0, i32.const 5, local.set 0, the first copy is older than local_write_ and stays.
    // A write to any local blocks the rewrite, not only one to the local that was read.
    if (k == kNone || k < block_start_ || (local_write_ != kNone && local_write_ > k)) return slot(e);
    const Ins& copy = code_[k];
    if (copy.op != Op::Copy || copy.a != slot(e)) return slot(e);
    const std::uint32_t src = copy.b;
    // Removing the copy moves the rest of the block down by one. Only producer indices need
    // adjusting: a branch ends its block, so no fixup lies behind k, and local_write_ was just
    // found not to.
    code_.erase(code_.begin() + k);
    // Entries below e were produced before k, so only those above can have moved.
    for (std::uint32_t j = e + 1; j < prods_.size(); ++j)
      if (prods_[j] != kNone && prods_[j] > k) --prods_[j];
    prods_[e] = kNone;
    return src;
  }
  // The last instruction, when it produced the top entry and nothing may
  // separate it from its consumer.
  Ins* top_producer() {
    // This wraps around on an empty stack; the next line returns before the value is used.
    const std::uint32_t e = height() - 1;
    if (height() == 0 || height() <= ctrls_.back().height) return nullptr;
    const std::uint32_t k = prods_[e];
    // The result points into code_ and is only good until the next emit(), so callers change the
    // instruction before they emit another.
    if (k == kNone || k + 1 != pc() || k < block_start_) return nullptr;
    if (code_[k].a != slot(e)) return nullptr;
    return &code_[k];
  }

  void count_instruction() {
    // Unreachable code is checked but costs nothing.
    if (!emitting_) return;
    // Splits a long run before the count outgrows its field. Callers count first and look at
    // operands afterwards: a split moves block_start_, which puts earlier copies and comparisons
    // out of reach of the rewrites.
    if (count_ >= kMaxBlockCost - 4) {
      close_fallthrough();
      open_block();
    }
    ++count_;
  }

  bool read_block_type(const ValType*& params, std::uint32_t& np, const ValType*& results, std::uint32_t& nr);
  Ctrl* label(std::uint32_t depth) {
    if (depth >= ctrls_.size()) {
      invalid("unknown label");
      return nullptr;
    }
    // Depth 0 is the innermost construct. The pointer is lost as soon as ctrls_ grows or shrinks.
    return &ctrls_[ctrls_.size() - 1 - depth];
  }
  // Moves the top `arity` values to the label's slots and jumps there (or
  // returns, for the function's own label). Emits nothing when not emitting.
  void emit_jump(Ctrl& target);
  bool needs_moves(const Ctrl& target) const {
    // Expects the condition or index to be off the stack already. With a label height of 2, one
    // value and a stack height of 5, the value is in slot 4 but is wanted in slot 2, so it has to
    // move. The function's label always answers true, because it is reached by a Return and never
    // linked.
    const std::uint32_t n = target.label_arity();
    if (target.kind == Ctrl::Kind::Func) return true;
    return n > 0 && height() - n != target.height;
  }
  void link_to(Ctrl& target, std::uint32_t ins) {
    // A loop's start is already known; for the others the branch is put at the head of the list
    // that bind_here() walks.
    if (target.kind == Ctrl::Kind::Loop) {
      code_[ins].a = target.loop_pc;
    } else {
      code_[ins].a = target.fixups;
      target.fixups = ins;
    }
  }
  // br_if's branch, with the condition at stack entry `cond` (still on the stack).
  void emit_conditional_branch(Ctrl& target, std::uint32_t cond);
  // Checks the top operands against `ts` (bottom first) and answers the
  // index of the lowest; in code that emits nothing, pops them as the
  // validation algorithm does and answers kNone.
  std::uint32_t take(std::initializer_list<std::uint8_t> ts);
  void truncate(std::uint32_t e) {
    // Only the compiler's view shrinks. The slots above e keep their run-time contents, which is
    // how instructions emitted afterwards still find their arguments there.
    types_.resize(e);
    prods_.resize(e);
  }

  bool memarg(std::uint32_t natural_log2, std::uint32_t& offset);
  void load(Op op, std::uint32_t natural_log2, ValType result);
  void store(Op op, std::uint32_t natural_log2, ValType value);
  void unary(Op op, std::uint8_t in, std::uint8_t out);
  void binary(Op op, std::uint8_t in, std::uint8_t out);
  bool body();
  bool prefixed(std::uint32_t sub);
  void finish();

  const FunctionContext& ctx_;
  const Module& m_;
  Reader& r_;
  CompiledFunc& out_;
  std::string error_;
  CompileVerdict verdict_ = CompileVerdict::Ok;

  std::vector<ValType> locals_;  // parameters, then locals
  std::vector<std::uint8_t> types_;
  // Runs parallel to types_, so both must always be resized together.
  std::vector<std::uint32_t> prods_;
  std::vector<Ctrl> ctrls_;
  std::vector<Ins> code_;
  std::unordered_map<std::uint64_t, std::uint32_t> const_index_;
  // Parameters plus declared locals, which is the slot of the first constant. The operand stack
  // proper starts after the constants, at a place only finish() can work out.
  std::uint32_t stack_base_ = 0;
  std::uint32_t max_height_ = 0;
  // False does not imply that the innermost construct is marked unreachable: after the end of a
  // block that nothing reaches, the enclosing block is still checked strictly while no code is
  // made.
  bool emitting_ = true;
  std::uint32_t fuel_pc_ = kNone;
  std::uint32_t block_start_ = 0;
  std::uint32_t count_ = 0;
  // The pc of the latest instruction in this block that writes a local, or kNone.
  std::uint32_t local_write_ = kNone;
  const FuncType* type_ = nullptr;
};

bool FunctionCompiler::read_block_type(const ValType*& params, std::uint32_t& np, const ValType*& results,
                                       std::uint32_t& nr) {
  const std::uint8_t* at = r_.pos();
  // One signed number covers both cases: type indices are not negative, and the one-byte value
  // types decode as negative numbers.
  const std::int64_t bt = r_.s33();
  if (!r_.ok()) return malformed(r_.error().empty() ? "unexpected end" : r_.error());
  // A value type is one byte; a longer negative number is no type index
  // either (its low bits would otherwise pass for a value type).
  if (bt < 0 && r_.pos() - at != 1) return malformed("malformed value type");
  params = nullptr;
  np = 0;
  results = nullptr;
  nr = 0;
  // The byte 0x40, a block without parameters and results.
  if (bt == -64) return true;
  if (bt < 0) {
    // Turns the number back into its byte: i32 is 0x7f, reads as -1, and -1 & 0x7f is 0x7f again.
    const auto byte = static_cast<std::uint8_t>(bt & 0x7f);
    const ValType* t = single(static_cast<ValType>(byte));
    if (t == nullptr || (byte != 0x7f && byte != 0x7e && byte != 0x7d && byte != 0x7c && byte != 0x70 && byte != 0x6f))
      return malformed("malformed value type");
    results = t;
    nr = 1;
    return true;
  }
  if (static_cast<std::uint64_t>(bt) >= m_.types.size()) return invalid("unknown type");
  const FuncType& ft = m_.types[static_cast<std::size_t>(bt)];
  params = ft.params.data();
  np = static_cast<std::uint32_t>(ft.params.size());
  results = ft.results.data();
  nr = static_cast<std::uint32_t>(ft.results.size());
  return true;
}

void FunctionCompiler::emit_jump(Ctrl& target) {
  if (!emitting_) return;
  const std::uint32_t n = target.label_arity();
  const std::uint32_t from = slot(height() - n);
  if (target.kind == Ctrl::Kind::Func) {
    emit(Op::Return, from, n);
    return;
  }
  const std::uint32_t to = slot(target.height);
  // The label's slots are never above the values, so copying upwards from the lowest is sound even
  // when the ranges overlap. Moving two values from slot 5 to slot 4 copies 5 to 4, then 6 to 5,
  // and each source is read before it is overwritten.
  if (from != to)
    for (std::uint32_t k = 0; k < n; ++k) emit(Op::Copy, to + k, from + k);
  link_to(target, emit(Op::Br));
}

std::uint32_t FunctionCompiler::take(std::initializer_list<std::uint8_t> ts) {
  const auto n = static_cast<std::uint32_t>(ts.size());
  if (!emitting_) {
    // The last type is popped first, as in pop_vals(). The caller then pushes its result, if it
    // has one, without a producer.
    for (auto it = ts.end(); it != ts.begin();) pop(*--it);
    return kNone;
  }
  // While code is emitted the current block is reachable, so a missing operand is an error and
  // never an unknown. The operands stay on the stack, and the caller truncates once it has read
  // their producers.
  if (height() < ctrls_.back().height + n) {
    invalid("type mismatch");
    return kNone;
  }
  const std::uint32_t e = height() - n;
  std::uint32_t i = e;
  for (std::uint8_t t : ts) {
    if (types_[i] != t && t != kUnknown) {
      invalid("type mismatch");
      return kNone;
    }
    ++i;
  }
  return e;
}

void FunctionCompiler::emit_conditional_branch(Ctrl& target, std::uint32_t e) {
  Op fused = Op::Nop;
  std::uint32_t lhs = 0, rhs = 0, cond = 0;
  const std::uint32_t k = prods_[e];
  // The comparison must be the last instruction and must still write the condition's slot. Its
  // operands may already be locals or constants, and they pass to the branch unchanged.
  if (k != kNone && k + 1 == pc() && k >= block_start_ && code_[k].a == slot(e)) fused = fused_branch(code_[k].op);
  if (fused != Op::Nop) {
    lhs = code_[k].b;
    rhs = code_[k].c;
    code_.pop_back();
  } else {
    cond = operand(e);
  }
  truncate(e);
  auto emit_test = [&](bool when_true) {
    if (fused != Op::Nop) return emit(when_true ? fused : negate_branch(fused), 0, lhs, rhs);
    return emit(when_true ? Op::BrIf : Op::BrUnless, 0, cond);
  };
  // With nothing to move, the branch goes straight to the label when the condition holds.
  if (!needs_moves(target)) {
    link_to(target, emit_test(true));
    close_block();
    open_block();
    return;
  }
  // Otherwise the inverted test jumps over the moves. A fused i32.lt_s gives BrGeS32, the copies,
  // Br to the label, and then the next block, where BrGeS32 lands. The stack stays intact for the
  // path that does not branch.
  const std::uint32_t skip = emit_test(false);
  code_[skip].a = kNone;
  emit_jump(target);
  // The moves and the jump are part of the block being closed. The code behind gets a block of its
  // own, so it is charged only when execution gets there.
  close_block();
  open_block();
  code_[skip].a = fuel_pc_;
}

bool FunctionCompiler::memarg(std::uint32_t natural_log2, std::uint32_t& offset) {
  const std::uint32_t align = r_.u32();
  offset = r_.u32();
  if (!r_.ok()) return malformed(r_.error());
  if (m_.memories.empty()) return invalid("unknown memory 0");
  // Alignment is the exponent of a power of two: i32.load has 2 for four bytes, so 3 is rejected.
  // It is only a hint and does not go into the code.
  if (align > natural_log2) return invalid("alignment must not be larger than natural");
  return true;
}

void FunctionCompiler::load(Op op, std::uint32_t natural_log2, ValType result) {
  std::uint32_t offset = 0;
  if (!memarg(natural_log2, offset)) return;
  count_instruction();
  const std::uint32_t e = take({static_cast<std::uint8_t>(ValType::I32)});
  if (e == kNone) {
    push(result);
    return;
  }
  // An address just summed by i32.add: the load adds (the sum wraps as the
  // add's would; an offset would not, so only offset 0 fuses).
  const std::uint32_t k = prods_[e];
  // The sum's operands may have been folded before, so local.get 0, i32.const 8, i32.add, i32.load
  // ends up as a single Load32Add reading the local and the constant.
  if (offset == 0 && k != kNone && k + 1 == pc() && k >= block_start_ && code_[k].op == Op::I32Add &&
      code_[k].a == slot(e)) {
    const Ins sum = code_.back();
    code_.pop_back();
    truncate(e);
    push(result, emit(load_of_sum(op), slot(e), sum.b, sum.c));
    return;
  }
  const std::uint32_t addr = operand(e);
  truncate(e);
  // The offset goes into `c` as a plain 32-bit number and may have the tag bits set.
  push(result, emit(op, slot(e), addr, offset));
}

void FunctionCompiler::store(Op op, std::uint32_t natural_log2, ValType value) {
  std::uint32_t offset = 0;
  if (!memarg(natural_log2, offset)) return;
  count_instruction();
  const std::uint32_t e = take({static_cast<std::uint8_t>(ValType::I32), static_cast<std::uint8_t>(value)});
  if (e == kNone) return;
  const std::uint32_t v = operand(e + 1);
  const std::uint32_t addr = operand(e);
  truncate(e);
  // Here `a` is read, not written: a store has no result, and nothing is pushed.
  emit(op, addr, v, offset);
}

void FunctionCompiler::unary(Op op, std::uint8_t in, std::uint8_t out) {
  count_instruction();
  const std::uint32_t e = take({in});
  if (e == kNone) {
    push(out);
    return;
  }
  const std::uint32_t src = operand(e);
  truncate(e);
  push(out, emit(op, slot(e), src));
}

void FunctionCompiler::binary(Op op, std::uint8_t in, std::uint8_t out) {
  count_instruction();
  const std::uint32_t e = take({in, in});
  if (e == kNone) {
    push(out);
    return;
  }
  // For local.get 0, i32.const 5, i32.add, two copies were emitted. The first call erases the copy
  // of the constant, the second that of the local, and one add remains that reads both directly
  // and writes slot(e).
  const std::uint32_t rhs = operand(e + 1);
  const std::uint32_t lhs = operand(e);
  truncate(e);
  push(out, emit(op, slot(e), lhs, rhs));
}

bool FunctionCompiler::prefixed(std::uint32_t sub) {
  constexpr auto I32 = static_cast<std::uint8_t>(ValType::I32);
  if (sub <= 7) {
    // Each pair is the signed and the unsigned variant: 5 gives "f-I", an f32 truncated to i64.
    // The op is found by adding `sub`, so the enum must keep these eight in opcode order.
    const char* sig = sub < 2 ? "f-i" : sub < 4 ? "F-i" : sub < 6 ? "f-I" : "F-I";
    unary(static_cast<Op>(static_cast<std::uint32_t>(Op::I32TruncSatF32S) + sub), letter_type(sig[0]),
          letter_type(sig[2]));
    return true;
  }
  switch (sub) {
    case 8: {  // memory.init
      const std::uint32_t seg = r_.u32();
      const std::uint8_t zero = r_.u8();
      if (!r_.ok()) return malformed(r_.error());
      if (zero != 0) return malformed("zero byte expected");
      // The data section comes after the code in a module, so the segments are not known in this
      // pass. The index can only be checked against the count announced earlier.
      if (!ctx_.data_count) return malformed("data count section required");
      if (m_.memories.empty()) return invalid("unknown memory 0");
      if (seg >= *ctx_.data_count) return invalid("unknown data segment " + std::to_string(seg));
      count_instruction();
      const std::uint32_t e = take({I32, I32, I32});
      if (e == kNone) return true;
      // The bulk instructions get only the first of their three argument slots. operand() must not
      // be used on the arguments, because it would erase the copies that fill those slots.
      truncate(e);
      emit(Op::MemoryInit, slot(e), seg);
      return true;
    }
    case 9: {  // data.drop
      const std::uint32_t seg = r_.u32();
      if (!r_.ok()) return malformed(r_.error());
      if (!ctx_.data_count) return malformed("data count section required");
      if (seg >= *ctx_.data_count) return invalid("unknown data segment " + std::to_string(seg));
      count_instruction();
      if (emitting_) emit(Op::DataDrop, seg);
      return true;
    }
    case 10: {  // memory.copy
      const std::uint8_t z1 = r_.u8();
      const std::uint8_t z2 = r_.u8();
      if (!r_.ok()) return malformed(r_.error());
      if (z1 != 0 || z2 != 0) return malformed("zero byte expected");
      if (m_.memories.empty()) return invalid("unknown memory 0");
      count_instruction();
      const std::uint32_t e = take({I32, I32, I32});
      if (e == kNone) return true;
      truncate(e);
      emit(Op::MemoryCopy, slot(e));
      return true;
    }
    case 11: {  // memory.fill
      const std::uint8_t z = r_.u8();
      if (!r_.ok()) return malformed(r_.error());
      if (z != 0) return malformed("zero byte expected");
      if (m_.memories.empty()) return invalid("unknown memory 0");
      count_instruction();
      const std::uint32_t e = take({I32, I32, I32});
      if (e == kNone) return true;
      truncate(e);
      emit(Op::MemoryFill, slot(e));
      return true;
    }
    case 12: {  // table.init elem table
      const std::uint32_t seg = r_.u32();
      const std::uint32_t table = r_.u32();
      if (!r_.ok()) return malformed(r_.error());
      if (table >= m_.tables.size()) return invalid("unknown table " + std::to_string(table));
      if (seg >= m_.elems.size()) return invalid("unknown elem segment " + std::to_string(seg));
      // The segment's element type has to equal the table's, since its references are stored there
      // without a further check in this code.
      if (m_.tables[table].elem != m_.elems[seg].type) return invalid("type mismatch");
      count_instruction();
      const std::uint32_t e = take({I32, I32, I32});
      if (e == kNone) return true;
      truncate(e);
      emit(Op::TableInit, slot(e), seg, table);
      return true;
    }
    case 13: {  // elem.drop
      const std::uint32_t seg = r_.u32();
      if (!r_.ok()) return malformed(r_.error());
      if (seg >= m_.elems.size()) return invalid("unknown elem segment " + std::to_string(seg));
      count_instruction();
      if (emitting_) emit(Op::ElemDrop, seg);
      return true;
    }
    case 14: {  // table.copy dst src
      const std::uint32_t dst = r_.u32();
      const std::uint32_t src = r_.u32();
      if (!r_.ok()) return malformed(r_.error());
      if (dst >= m_.tables.size()) return invalid("unknown table " + std::to_string(dst));
      if (src >= m_.tables.size()) return invalid("unknown table " + std::to_string(src));
      if (m_.tables[dst].elem != m_.tables[src].elem) return invalid("type mismatch");
      count_instruction();
      const std::uint32_t e = take({I32, I32, I32});
      if (e == kNone) return true;
      truncate(e);
      emit(Op::TableCopy, slot(e), dst, src);
      return true;
    }
    case 15: case 16: case 17: {  // table.grow, table.size, table.fill
      const std::uint32_t table = r_.u32();
      if (!r_.ok()) return malformed(r_.error());
      if (table >= m_.tables.size()) return invalid("unknown table " + std::to_string(table));
      const auto ref = static_cast<std::uint8_t>(m_.tables[table].elem);
      count_instruction();
      if (sub == 16) {
        // This writes a new slot and reads none, so it is recorded as a producer and a following
        // local.set can redirect it.
        push(ValType::I32, emitting_ ? emit(Op::TableSize, slot(height()), 0, table) : kNone);
        return true;
      }
      if (sub == 15) {
        const std::uint32_t e = take({ref, I32});
        if (e == kNone) {
          push(ValType::I32);
          return true;
        }
        truncate(e);
        // Reads its arguments from slot(e) onwards and leaves the result in slot(e). The push
        // below records no producer, so the result cannot be redirected to a local.
        emit(Op::TableGrow, slot(e), 0, table);
        push(ValType::I32);
        return true;
      }
      const std::uint32_t e = take({I32, ref, I32});
      if (e == kNone) return true;
      truncate(e);
      emit(Op::TableFill, slot(e), 0, table);
      return true;
    }
    default:
      return malformed("illegal opcode");
  }
}

bool FunctionCompiler::body() {
  constexpr auto I32 = static_cast<std::uint8_t>(ValType::I32);
  while (r_.ok()) {
    if (ctrls_.empty()) return malformed("operators remaining after end of function");
    if (r_.at_end()) return malformed("function body must end with end opcode");
    const std::uint8_t op = r_.u8();
    if (!r_.ok()) return malformed("unexpected end");
    switch (op) {
      case 0x00:  // unreachable
        count_instruction();
        if (emitting_) emit(Op::Unreachable);
        set_unreachable();
        break;
      case 0x01:  // nop
        count_instruction();
        break;
      case 0x02:    // block
      case 0x03:    // loop
      case 0x04: {  // if
        Ctrl c;
        if (!read_block_type(c.params, c.np, c.results, c.nr)) return false;
        c.kind = op == 0x02 ? Ctrl::Kind::Block : op == 0x03 ? Ctrl::Kind::Loop : Ctrl::Kind::If;
        count_instruction();
        // Recorded for else, which must know whether this construct could be reached at all.
        c.emit_at_entry = emitting_;
        // In unreachable code only the types are tracked. The construct must still go on the
        // control stack, so that its end is matched and the label depths stay right.
        if (!emitting_) {
          if (op == 0x04) pop(I32);
          pop_vals(c.params, c.np);
          c.height = height();
          push_vals(c.params, c.np);
          ctrls_.push_back(c);
          break;
        }
        std::uint32_t top = height();
        if (op == 0x04) {
          top = take({I32});
          if (top == kNone) return false;
        }
        // The parameters stay where they are: the block's slots start below them.
        if (top < ctrls_.back().height + c.np) return invalid("type mismatch");
        for (std::uint32_t i = 0; i < c.np; ++i)
          if (types_[top - c.np + i] != static_cast<std::uint8_t>(c.params[i])) return invalid("type mismatch");
        c.height = top - c.np;
        if (op == 0x04) {
          // Branch to the else part when the condition is zero.
          Op fused = Op::Nop;
          const std::uint32_t k = prods_[top];
          // Same test as in emit_conditional_branch(), but always negated: after i32.lt_s the if
          // becomes BrGeS32 to the else part.
          if (k != kNone && k + 1 == pc() && k >= block_start_ && code_[k].a == slot(top))
            fused = fused_branch(code_[k].op);
          if (fused != Op::Nop) {
            const std::uint32_t lhs = code_[k].b, rhs = code_[k].c;
            code_.pop_back();
            c.else_fixup = emit(negate_branch(fused), kNone, lhs, rhs);
          } else {
            // operand() may erase a copy, and it runs before emit() picks the pc, so the recorded
            // position is the final one.
            c.else_fixup = emit(Op::BrUnless, kNone, operand(top));
          }
          truncate(top);
          close_block();
          // The then part is charged only if it is entered. The new block also puts the
          // parameters' copies before block_start_, so they stay in place; the else part reads the
          // same slots.
          open_block();
        } else if (op == 0x03) {
          // Copies that filled the loop's parameters now lie before block_start_ and can't be
          // folded. That is needed because a jump back puts new values into those slots.
          c.loop_pc = bind_here(kNone);
        }
        ctrls_.push_back(c);
        break;
      }
      case 0x05: {  // else
        Ctrl& c = ctrls_.back();
        if (c.kind != Ctrl::Kind::If) return malformed("else without if");
        // The then part has to leave exactly its results. Their copies stay in the code, so the
        // values are in the slots where the end expects them.
        pop_vals(c.results, c.nr);
        if (height() != c.height) return invalid("type mismatch");
        // Jumps over the else part. No moves are needed, because the height was just checked.
        if (emitting_) link_to(c, emit(Op::Br));
        c.kind = Ctrl::Kind::Else;
        c.unreachable = false;
        emitting_ = false;
        if (c.emit_at_entry) {
          emitting_ = true;
          // Not a fallthrough: the then part ended with its branch.
          close_block();
          open_block();
          // The target is known now. Clearing the field afterwards keeps end from also sending
          // this branch to the end of the construct.
          code_[c.else_fixup].a = fuel_pc_;
          c.else_fixup = kNone;
        }
        // At run time only one part executes, so the parameters' slots are still untouched when
        // the else part begins.
        push_vals(c.params, c.np);
        break;
      }
      case 0x0b: {  // end
        Ctrl c = ctrls_.back();
        pop_vals(c.results, c.nr);
        if (height() != c.height) return invalid("type mismatch");
        if (c.kind == Ctrl::Kind::If) {
          // No else: the false path carries the parameters through.
          if (c.np != c.nr) return invalid("type mismatch");
          for (std::uint32_t i = 0; i < c.np; ++i)
            if (c.params[i] != c.results[i]) return invalid("type mismatch");
        }
        ctrls_.pop_back();
        if (c.kind == Ctrl::Kind::Func) {
          if (emitting_) emit(Op::Return, slot(0), c.nr);
          push_vals(c.results, c.nr);
          // The function's last end must also be the last byte of the body.
          if (!r_.at_end()) return malformed("section size mismatch");
          return true;
        }
        // If no branch leads here and the body ended in a jump, the code behind stays unreachable
        // and emission remains off. A loop never has such branches, as its label is its start.
        const bool label_used = c.fixups != kNone || c.else_fixup != kNone;
        if (label_used) {
          std::uint32_t fixups = c.fixups;
          if (c.else_fixup != kNone) {
            // Without an else, the pending branch joins the front of the list and is bound to the
            // end together with the others.
            code_[c.else_fixup].a = fixups;
            fixups = c.else_fixup;
          }
          // Must come before emission is switched back on: bind_here() uses the old state to tell
          // a block that runs into the label from one that ended in a jump.
          bind_here(fixups);
          emitting_ = true;
        }
        push_vals(c.results, c.nr);
        break;
      }
      case 0x0c: {  // br
        const std::uint32_t depth = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        Ctrl* t = label(depth);
        if (t == nullptr) return false;
        count_instruction();
        pop_vals(t->label_types(), t->label_arity());
        if (emitting_) {
          // Pushed back only to restore the height from which emit_jump() works out the slots;
          // set_unreachable() then drops them.
          push_vals(t->label_types(), t->label_arity());
          emit_jump(*t);
        }
        set_unreachable();
        break;
      }
      case 0x0d: {  // br_if
        const std::uint32_t depth = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        Ctrl* t = label(depth);
        if (t == nullptr) return false;
        count_instruction();
        const std::uint32_t cond = take({I32});
        if (cond == kNone) {
          pop_vals(t->label_types(), t->label_arity());
          push_vals(t->label_types(), t->label_arity());
          break;
        }
        // The label's values must be on the stack below the condition.
        const std::uint32_t n = t->label_arity();
        if (cond < ctrls_.back().height + n) return invalid("type mismatch");
        for (std::uint32_t i = 0; i < n; ++i)
          if (types_[cond - n + i] != static_cast<std::uint8_t>(t->label_types()[i])) return invalid("type mismatch");
        emit_conditional_branch(*t, cond);
        break;
      }
      case 0x0e: {  // br_table
        const std::uint32_t n = r_.count(limits::kBrTableTargets, "br_table targets", 1);
        if (!r_.ok()) return malformed(r_.error());
        // The default label is stored last, at index n.
        std::vector<std::uint32_t> depths(n + 1);
        for (std::uint32_t i = 0; i <= n && r_.ok(); ++i) depths[i] = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        count_instruction();
        const std::uint32_t idx = take({I32});
        std::uint32_t idx_src = 0;
        if (idx != kNone) {
          idx_src = operand(idx);
          truncate(idx);
        }
        Ctrl* dflt = label(depths[n]);
        if (dflt == nullptr) return false;
        const std::uint32_t arity = dflt->label_arity();
        for (std::uint32_t i = 0; i <= n; ++i) {
          Ctrl* t = label(depths[i]);
          if (t == nullptr) return false;
          if (t->label_arity() != arity) return invalid("type mismatch");
          if (!emitting_) {
            // Check the operands against this label without consuming them.
            std::vector<std::uint8_t> got(arity);
            // The types found are pushed back, not the label's, so an unknown stays unknown and is
            // tested anew against each label.
            for (std::uint32_t k = arity; k-- > 0;) got[k] = pop(t->label_types()[k]);
            for (std::uint32_t k = 0; k < arity; ++k) push(got[k]);
          } else {
            if (height() < ctrls_.back().height + arity) return invalid("type mismatch");
            for (std::uint32_t k = 0; k < arity; ++k)
              if (types_[height() - arity + k] != static_cast<std::uint8_t>(t->label_types()[k]))
                return invalid("type mismatch");
          }
        }
        if (emitting_) {
          emit(Op::BrTable, idx_src, n);
          const std::uint32_t table = pc();
          // The table itself: one Nop per label with the target in `a`. As ordinary instructions
          // they can be linked into fixup lists, and finish() passes over them.
          for (std::uint32_t i = 0; i <= n; ++i) emit(Op::Nop, kNone);
          for (std::uint32_t i = 0; i <= n; ++i) {
            Ctrl& t = *label(depths[i]);
            if (!needs_moves(t)) {
              link_to(t, table + i);
            } else {
              // A label that needs moves gets its own stub behind the table, and the entry points
              // to the stub. With three entries the first stub starts at table + 3.
              code_[table + i].a = pc();
              emit_jump(t);
            }
          }
        }
        pop_vals(dflt->label_types(), arity);
        set_unreachable();
        break;
      }
      case 0x0f: {  // return
        count_instruction();
        Ctrl& f = ctrls_.front();
        pop_vals(f.results, f.nr);
        if (emitting_) {
          push_vals(f.results, f.nr);
          emit(Op::Return, slot(height() - f.nr), f.nr);
        }
        set_unreachable();
        break;
      }
      case 0x10: {  // call
        const std::uint32_t f = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (f >= m_.func_types.size()) return invalid("unknown function " + std::to_string(f));
        const FuncType& ft = m_.func_type(f);
        count_instruction();
        // Pops the arguments without folding them, since the callee needs them in consecutive
        // slots. height() is then the index of the first argument, and the results are pushed from
        // that same place.
        pop_vals(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
        if (emitting_) {
          // Call numbers only the module's own functions. With 3 imports, function 5 is Call 2,
          // while function 1 is CallFunc 1.
          if (f >= m_.num_imported_funcs)
            emit(Op::Call, slot(height()), f - m_.num_imported_funcs);
          else
            emit(Op::CallFunc, slot(height()), f);
          // What follows the call is charged in a new block, after the callee has returned.
          close_block();
          open_block();
        }
        push_vals(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
        break;
      }
      case 0x11: {  // call_indirect
        const std::uint32_t type = r_.u32();
        const std::uint32_t table = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (table >= m_.tables.size()) return invalid("unknown table " + std::to_string(table));
        if (type >= m_.types.size()) return invalid("unknown type");
        if (m_.tables[table].elem != ValType::FuncRef) return invalid("type mismatch");
        const FuncType& ft = m_.types[type];
        count_instruction();
        pop(ValType::I32);
        pop_vals(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
        if (emitting_) {
          // The table index was on top of the arguments, so it is found in the slot right behind
          // them.
          const std::uint32_t base = slot(height());
          emit(Op::CallIndirect, base, type, table);
          close_block();
          open_block();
        }
        push_vals(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
        break;
      }
      case 0x12: case 0x13: case 0x14: case 0x15:
        return malformed("tail calls and typed function references are not supported");
      case 0x1a: {  // drop
        count_instruction();
        // Emits nothing. The instruction that made the value stays, as it may trap or have other
        // effects.
        pop_any();
        break;
      }
      case 0x1b:    // select
      case 0x1c: {  // select t
        std::uint8_t want = kUnknown;
        if (op == 0x1c) {
          const std::uint32_t n = r_.u32();
          if (!r_.ok()) return malformed(r_.error());
          if (n != 1) return invalid("invalid result arity");
          const std::uint8_t b = r_.u8();
          if (!r_.ok()) return malformed(r_.error());
          if (b != 0x7f && b != 0x7e && b != 0x7d && b != 0x7c && b != 0x70 && b != 0x6f)
            return malformed("malformed value type");
          want = b;
        }
        count_instruction();
        if (!emitting_) {
          pop(I32);
          const std::uint8_t t1 = pop(want);
          const std::uint8_t t2 = pop(want);
          if (op == 0x1b) {
            // The form without a type is for numeric values only; references need the form that
            // names its type.
            auto numeric = [](std::uint8_t t) { return t == kUnknown || !is_ref(static_cast<ValType>(t)); };
            if (!numeric(t1) || !numeric(t2)) return invalid("type mismatch");
            if (t1 != t2 && t1 != kUnknown && t2 != kUnknown) return invalid("type mismatch");
            want = t1 == kUnknown ? t2 : t1;
          }
          push(want);
          break;
        }
        if (height() < ctrls_.back().height + 3) return invalid("type mismatch");
        const std::uint32_t e = height() - 3;
        if (types_[e + 2] != I32 || types_[e] != types_[e + 1]) return invalid("type mismatch");
        if (op == 0x1b && is_ref(static_cast<ValType>(types_[e]))) return invalid("type mismatch");
        if (op == 0x1c && types_[e] != want) return invalid("type mismatch");
        want = types_[e];
        // The first value is not folded: Select has no field left for it and reads it from
        // slot(e), where it also puts the result.
        const std::uint32_t cond = operand(e + 2);
        const std::uint32_t v2 = operand(e + 1);
        truncate(e);
        push(want, emit(Op::Select, slot(e), v2, cond));
        break;
      }
      case 0x20: case 0x21: case 0x22: {  // local.get, local.set, local.tee
        const std::uint32_t x = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (x >= locals_.size()) return invalid("unknown local " + std::to_string(x));
        const auto t = static_cast<std::uint8_t>(locals_[x]);
        count_instruction();
        if (op == 0x20) {
          push(t, emitting_ ? emit(Op::Copy, slot(height()), x) : kNone);
          break;
        }
        const std::uint32_t e = take({t});
        if (e == kNone) {
          if (op == 0x22) push(t);
          break;
        }
        // For local.get 0, i32.const 1, i32.add, local.set 0 this leaves one add that writes local
        // 0 directly.
        if (Ins* p = top_producer(); p != nullptr && writes_only_a(p->op)) {
          p->a = x;
          local_write_ = pc() - 1;
          truncate(e);
          // The copy comes after local_write_, so the next consumer can fold it and read the local
          // itself.
          if (op == 0x22) push(t, emit(Op::Copy, slot(e), x));
          break;
        }
        if (op == 0x21) {
          const std::uint32_t src = operand(e);
          truncate(e);
          local_write_ = emit(Op::Copy, x, src);
        } else {
          // The value stays on the stack in its own slot and keeps its producer, so nothing is
          // truncated.
          local_write_ = emit(Op::Copy, x, slot(e));
        }
        break;
      }
      case 0x23: case 0x24: {  // global.get, global.set
        const std::uint32_t g = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (g >= m_.globals.size()) return invalid("unknown global " + std::to_string(g));
        const auto t = static_cast<std::uint8_t>(m_.globals[g].type);
        count_instruction();
        if (op == 0x23) {
          push(t, emitting_ ? emit(Op::GlobalGet, slot(height()), g) : kNone);
          break;
        }
        if (!m_.globals[g].mut) return invalid("global is immutable");
        const std::uint32_t e = take({t});
        if (e == kNone) break;
        const std::uint32_t src = operand(e);
        truncate(e);
        emit(Op::GlobalSet, g, src);
        break;
      }
      case 0x25: case 0x26: {  // table.get, table.set
        const std::uint32_t table = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (table >= m_.tables.size()) return invalid("unknown table " + std::to_string(table));
        const auto ref = static_cast<std::uint8_t>(m_.tables[table].elem);
        count_instruction();
        if (op == 0x25) {
          const std::uint32_t e = take({I32});
          if (e == kNone) {
            push(ref);
            break;
          }
          const std::uint32_t i = operand(e);
          truncate(e);
          push(ref, emit(Op::TableGet, slot(e), i, table));
          break;
        }
        const std::uint32_t e = take({I32, ref});
        if (e == kNone) break;
        const std::uint32_t v = operand(e + 1);
        const std::uint32_t i = operand(e);
        truncate(e);
        emit(Op::TableSet, i, v, table);
        break;
      }
      case 0x28: load(Op::Load32, 2, ValType::I32); break;
      case 0x29: load(Op::Load64, 3, ValType::I64); break;
      case 0x2a: load(Op::Load32, 2, ValType::F32); break;
      case 0x2b: load(Op::Load64, 3, ValType::F64); break;
      case 0x2c: load(Op::I32Load8S, 0, ValType::I32); break;
      case 0x2d: load(Op::Load8U, 0, ValType::I32); break;
      case 0x2e: load(Op::I32Load16S, 1, ValType::I32); break;
      case 0x2f: load(Op::Load16U, 1, ValType::I32); break;
      case 0x30: load(Op::I64Load8S, 0, ValType::I64); break;
      case 0x31: load(Op::Load8U, 0, ValType::I64); break;
      case 0x32: load(Op::I64Load16S, 1, ValType::I64); break;
      case 0x33: load(Op::Load16U, 1, ValType::I64); break;
      case 0x34: load(Op::I64Load32S, 2, ValType::I64); break;
      // i64.load32_u shares Load32 with the i32 and f32 loads, so that op has to leave the upper
      // half of the slot zero.
      case 0x35: load(Op::Load32, 2, ValType::I64); break;
      case 0x36: store(Op::Store32, 2, ValType::I32); break;
      case 0x37: store(Op::Store64, 3, ValType::I64); break;
      case 0x38: store(Op::Store32, 2, ValType::F32); break;
      case 0x39: store(Op::Store64, 3, ValType::F64); break;
      case 0x3a: store(Op::Store8, 0, ValType::I32); break;
      case 0x3b: store(Op::Store16, 1, ValType::I32); break;
      case 0x3c: store(Op::Store8, 0, ValType::I64); break;
      case 0x3d: store(Op::Store16, 1, ValType::I64); break;
      case 0x3e: store(Op::Store32, 2, ValType::I64); break;
      case 0x3f: case 0x40: {  // memory.size, memory.grow
        const std::uint8_t zero = r_.u8();
        if (!r_.ok()) return malformed(r_.error());
        if (zero != 0) return malformed("zero byte expected");
        if (m_.memories.empty()) return invalid("unknown memory 0");
        count_instruction();
        if (op == 0x3f) {
          push(I32, emitting_ ? emit(Op::MemorySize, slot(height())) : kNone);
          break;
        }
        const std::uint32_t e = take({I32});
        if (e == kNone) {
          push(I32);
          break;
        }
        truncate(e);
        // The argument and the result share slot(e), so the result is pushed without a producer.
        emit(Op::MemoryGrow, slot(e));
        push(I32);
        break;
      }
      case 0x41: case 0x42: case 0x43: case 0x44: {
        std::uint64_t bits = 0;
        ValType t = ValType::I32;
        // The cast clears the upper half: i32.const -1 is stored as 0x00000000ffffffff and so
        // differs from i64.const -1.
        if (op == 0x41) bits = static_cast<std::uint32_t>(r_.s32());
        else if (op == 0x42) bits = static_cast<std::uint64_t>(r_.s64()), t = ValType::I64;
        else if (op == 0x43) bits = r_.f32_bits(), t = ValType::F32;
        else bits = r_.f64_bits(), t = ValType::F64;
        if (!r_.ok()) return malformed(r_.error());
        count_instruction();
        push(t, emitting_ ? emit(Op::Copy, slot(height()), constant(bits)) : kNone);
        break;
      }
      case 0xd0: {  // ref.null
        ValType t;
        const std::uint8_t b = r_.u8();
        if (!r_.ok()) return malformed(r_.error());
        if (b != 0x70 && b != 0x6f) return malformed("malformed reference type");
        t = static_cast<ValType>(b);
        count_instruction();
        push(t, emitting_ ? emit(Op::Copy, slot(height()), constant(0)) : kNone);
        break;
      }
      case 0xd1: {  // ref.is_null
        count_instruction();
        // take() checks against one expected type, but either reference type is allowed here, so
        // both cases are checked by hand.
        if (!emitting_) {
          const std::uint8_t t = pop_any();
          if (t != kUnknown && !is_ref(static_cast<ValType>(t))) return invalid("type mismatch");
          push(I32);
          break;
        }
        if (height() <= ctrls_.back().height) return invalid("type mismatch");
        const std::uint32_t e = height() - 1;
        if (!is_ref(static_cast<ValType>(types_[e]))) return invalid("type mismatch");
        const std::uint32_t src = operand(e);
        truncate(e);
        push(I32, emit(Op::RefIsNull, slot(e), src));
        break;
      }
      case 0xd2: {  // ref.func
        const std::uint32_t f = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (f >= m_.func_types.size()) return invalid("unknown function " + std::to_string(f));
        if (!ctx_.refs.contains(f)) return invalid("undeclared function reference");
        count_instruction();
        push(ValType::FuncRef, emitting_ ? emit(Op::RefFunc, slot(height()), f) : kNone);
        break;
      }
      case 0xfc: {
        const std::uint32_t sub = r_.u32();
        if (!r_.ok()) return malformed(r_.error());
        if (!prefixed(sub)) return false;
        break;
      }
      default: {
        if (op >= 0x45 && op <= 0xc4) {
          const char* sig = numeric_signature(op);
          // Relies on the enum listing the numeric ops in opcode order: i32.add is 0x6a - 0x45 =
          // 37 places after I32Eqz.
          const Op iop = static_cast<Op>(static_cast<std::uint32_t>(Op::I32Eqz) + (op - 0x45));
          if (sig[1] == '-') unary(iop, letter_type(sig[0]), letter_type(sig[2]));
          else binary(iop, letter_type(sig[0]), letter_type(sig[2]));
          break;
        }
        return malformed(op == 0xfd ? "SIMD is not supported" : "illegal opcode");
      }
    }
  }
  // Reached once the reader has failed; run() takes the message from error_ or from the reader.
  return false;
}

void FunctionCompiler::finish() {
  const auto num_consts = static_cast<std::uint32_t>(out_.constants.size());
  // The frame is parameters and locals, then constants, then the operand stack. With 3 locals and
  // 2 constants, constant 1 is slot 4 and stack entry 0 is slot 5.
  const std::uint32_t stack_base = stack_base_ + num_consts;
  auto fix = [&](std::uint32_t& field) {
    if (field & kConstTag) field = stack_base_ + (field & ~kConstTag);
    else if (field & kStackTag) field = stack_base + (field & ~kStackTag);
  };
  for (Ins& ins : code_) {
    if (ins.op == Op::Nop) continue;  // branch table entries hold targets only
    fix(ins.a);
    fix(ins.b);
    // An offset such as 0x80000000 would look like a tagged constant and be rewritten. The other
    // immediates are indices, counts or pcs too small to reach the tag bits.
    if (!is_memory_access(ins.op)) fix(ins.c);
  }
  out_.frame_slots = stack_base + max_height_;
  out_.code = std::move(code_);
}

CompileVerdict FunctionCompiler::run(std::uint32_t func_index, std::string& error) {
  out_.type_index = m_.func_types[func_index];
  type_ = &m_.types[out_.type_index];
  out_.num_params = static_cast<std::uint32_t>(type_->params.size());
  out_.num_results = static_cast<std::uint32_t>(type_->results.size());
  locals_ = type_->params;
  const std::uint32_t groups = r_.u32();
  if (!r_.ok()) {
    error = "unexpected end";
    return CompileVerdict::Malformed;
  }
  // A group takes at least two bytes, so a larger number cannot be genuine and is refused before
  // the loop starts.
  if (groups > r_.left()) {
    error = "unexpected end";
    return CompileVerdict::Malformed;
  }
  std::uint64_t total = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint32_t n = r_.u32();
    ValType t = ValType::I32;
    if (!r_.ok()) break;
    // The sum has 64 bits and cannot wrap. It is tested before the insert, so an oversized group
    // never allocates memory. Parameters are not part of it.
    total += n;
    if (total > limits::kLocals) {
      error = "too many locals";
      return CompileVerdict::Malformed;
    }
    const std::uint8_t b = r_.u8();
    if (r_.ok() && b != 0x7f && b != 0x7e && b != 0x7d && b != 0x7c && b != 0x70 && b != 0x6f) {
      error = "malformed value type";
      return CompileVerdict::Malformed;
    }
    t = static_cast<ValType>(b);
    locals_.insert(locals_.end(), n, t);
  }
  if (!r_.ok()) {
    error = r_.error();
    return CompileVerdict::Malformed;
  }
  out_.num_locals = static_cast<std::uint32_t>(total);
  stack_base_ = static_cast<std::uint32_t>(locals_.size());

  Ctrl f;
  // Parameters are locals, not operands, so np stays 0 and the operand stack starts empty.
  f.kind = Ctrl::Kind::Func;
  f.results = type_->results.data();
  f.nr = out_.num_results;
  f.height = 0;
  f.emit_at_entry = true;
  ctrls_.push_back(f);
  open_block();
  const bool ok = body();
  // error_ is tested too, because a helper may have reported an error just before the final end
  // was read.
  if (!ok || !error_.empty()) {
    error = error_.empty() ? (r_.error().empty() ? "unexpected end" : r_.error()) : error_;
    return verdict_ == CompileVerdict::Ok ? CompileVerdict::Malformed : verdict_;
  }
  // The last block is still open. finish() has to wait until all constants are collected, since
  // their number fixes where the operand stack begins.
  close_block();
  finish();
  return CompileVerdict::Ok;
}

}  // namespace

CompileVerdict compile_function(const FunctionContext& ctx, std::uint32_t func_index, const std::uint8_t* begin,
                                const std::uint8_t* end, CompiledFunc& out, std::string& error) {
  // The range must start at the local declarations and stop right after the final end. On failure
  // `out` may already be partly filled, so it should only be used when the verdict is Ok.
  Reader r(begin, end);
  FunctionCompiler compiler(ctx, r, out);
  return compiler.run(func_index, error);
}

}  // namespace zarndb::plugins::wasm
