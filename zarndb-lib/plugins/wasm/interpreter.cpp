// The dispatch loop: threaded code through a table of label addresses, with
// every guest call on an explicit frame stack.
//
// Fuel: a block's Fuel instruction takes the whole block's cost at once. When
// the fuel left does not cover it, dispatch switches to a second table whose
// entries first check that the instruction's block-relative cost (`cum`) is
// still covered, so that a trap, a host call or the exhaustion happens at
// exactly the instruction where it would with one unit taken per instruction.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "zarndb-lib/plugins/wasm/interpreter.h"

namespace zarndb::plugins::wasm {
namespace {

// What a guest caller needs to resume: its next instruction, its register window, its instance and
// the start of its code, which jump targets are relative to. L_Call and call_target push one
// before switching to the callee, and L_Return pops it. Guest calls therefore nest in this array
// and not on the C++ stack, and the array's size bounds their depth.
struct Frame {
  const Ins* ip;
  std::uint64_t* fp;
  Instance* inst;
  const Ins* cb;
};

// The value and frame stacks of one run; reused by later runs on the thread.
struct ExecStack {
  // Plain new[] leaves the slots uninitialised, and a reused stack still holds an earlier run's
  // words. Locals and constants are set by `enter` on every call; an operand slot must be written
  // by the code before it is read.
  ExecStack(std::uint32_t slots, std::uint32_t depth)
      : slots(new std::uint64_t[slots]), num_slots(slots), frames(new Frame[depth]), num_frames(depth) {}
  std::unique_ptr<std::uint64_t[]> slots;
  std::uint32_t num_slots;
  std::unique_ptr<Frame[]> frames;
  std::uint32_t num_frames;
};

// Owns one ExecStack for the length of a run. The stack leaves the thread's pool while leased, so
// a second run started on the same thread meanwhile gets a different one.
class StackLease {
 public:
  StackLease(std::uint32_t slots, std::uint32_t depth) {
    auto& pool = free_list();
    // Searches from the most recently returned stack and accepts only an exact match of both
    // sizes, because run takes its overflow limits from the stack itself.
    for (std::size_t i = pool.size(); i-- > 0;) {
      if (pool[i]->num_slots == slots && pool[i]->num_frames == depth) {
        stack_ = std::move(pool[i]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
    stack_ = std::make_unique<ExecStack>(slots, depth);
  }
  ~StackLease() {
    auto& pool = free_list();
    // At most four idle stacks are kept per thread; a fifth is freed along with the lease.
    if (pool.size() < 4) pool.push_back(std::move(stack_));
  }
  StackLease(const StackLease&) = delete;
  StackLease& operator=(const StackLease&) = delete;
  ExecStack& get() { return *stack_; }

 private:
  static std::vector<std::unique_ptr<ExecStack>>& free_list() {
    thread_local std::vector<std::unique_ptr<ExecStack>> pool;
    return pool;
  }
  std::unique_ptr<ExecStack> stack_;
};

// Reads the low half of a slot only, so whatever lies in the upper 32 bits does not matter.
inline float f32(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); }
// The bit pattern is widened with zeros, so an f32 result leaves the upper half of its slot clear.
inline std::uint64_t b32(float f) { return std::bit_cast<std::uint32_t>(f); }
inline double f64(std::uint64_t v) { return std::bit_cast<double>(v); }
inline std::uint64_t b64(double d) { return std::bit_cast<std::uint64_t>(d); }

template <class T>
T wasm_min(T a, T b) {
  // The addition turns a NaN operand into a quiet NaN result; the comparisons below would be false
  // for NaN and simply pick b.
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // Equal operands matter only for zeros, which compare equal with different signs: min(+0, -0)
  // must be -0, whichever side it is on.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class T>
T wasm_max(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // The mirror of wasm_min: for -0 and +0 the positive zero is returned.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Rounding keeps a signalling NaN as it is; WebAssembly answers a quiet one.
template <class T, T (*Round)(T)>
T round_quiet(T x) {
  return std::isnan(x) ? x + x : Round(x);
}
float ceil32(float x) { return std::ceil(x); }
float floor32(float x) { return std::floor(x); }
float trunc32(float x) { return std::trunc(x); }
float nearest32(float x) { return std::nearbyint(x); }
double ceil64(double x) { return std::ceil(x); }
double floor64(double x) { return std::floor(x); }
double trunc64(double x) { return std::trunc(x); }
double nearest64(double x) { return std::nearbyint(x); }

// Saturating truncation: NaN becomes 0 and values out of range clamp to the nearest limit. The
// clamps come before the cast because converting an out-of-range float to an integer is undefined
// in C++. For uint32_t, -0.5 gives 0 and 5e9 gives 4294967295.
template <class I, class F>
I sat(F x) {
  if (std::isnan(x)) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  // 2^bits (unsigned) or 2^(bits-1) (signed), exact in F.
  constexpr F hi = std::numeric_limits<I>::is_signed ? -lo : static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * 2;
  if (x < lo) return std::numeric_limits<I>::min();
  // The test is >= because hi itself is one past the largest integer: 2^31 for int32_t, where the
  // result must be 2147483647.
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Whether x truncates into I; `lo_exclusive` is the largest value that is out
// of range below.
template <class I, class F>
bool trunc_in_range(F x) {
  if constexpr (std::numeric_limits<I>::is_signed) {
    constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
    constexpr F hi = -lo;
    // A double can hold values between -2^31 - 1 and -2^31, and these truncate into range:
    // -2147483648.9 becomes -2147483648. The bound is therefore lo - 1, exclusive.
    if constexpr (sizeof(I) == 4 && sizeof(F) == 8) return x > lo - 1.0 && x < hi;
    // In these pairings F has no value between lo - 1 and lo, and lo - 1 is not itself
    // representable, so comparing with lo is exact.
    return x >= lo && x < hi;
  } else {
    constexpr F hi = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * 2;
    // Anything above -1 truncates to zero or more, so -0.9 is accepted and yields 0.
    return x > static_cast<F>(-1.0) && x < hi;
  }
}

// A host function's call, with the arguments at `io` and its results written
// there. Kept out of the dispatch loop, whose labels must not lie inside the
// scope of objects with destructors.
[[gnu::noinline]] bool call_host(Store& store, Instance* inst, Func* f, std::uint64_t* io, std::string& error) {
  // The arguments are copied out, since the results overwrite them; on the
  // C++ stack when few, as every host function here takes.
  const std::size_t n = f->type->params.size();
  std::uint64_t few[8];
  std::vector<std::uint64_t> many;
  std::span<const std::uint64_t> args;
  if (n <= std::size(few)) {
    std::copy_n(io, n, few);
    args = std::span<const std::uint64_t>(few, n);
  } else {
    many.assign(io, io + n);
    args = many;
  }
  Caller caller{store, inst};
  // The result span covers the same slots as the arguments, which is where a guest callee would
  // leave its results too, so the caller reads them the same way after either kind of call.
  auto r = f->host(caller, args, std::span<std::uint64_t>(io, f->type->results.size()));
  if (r) return true;
  error = std::move(r.error());
  return false;
}

constexpr const char* kOutOfBoundsMemory = "out of bounds memory access";
constexpr const char* kOutOfBoundsTable = "out of bounds table access";

}  // namespace

ExecResult<void> Interpreter::run(Store& store, Func* func, std::uint64_t* io) {
// Each table is indexed by the numeric value of an Op, so ZARNDB_WASM_OPS must list the operations
// in the order of the enum, and each one needs an L_ label in this function. In the careful table
// every entry is L_Check except the one for Fuel.
#define ZARNDB_WASM_LABEL(name) &&L_##name,
#define ZARNDB_WASM_CAREFUL(name) (Op::name == Op::Fuel ? &&L_FuelCareful : &&L_Check),
  static const void* const normal[] = {ZARNDB_WASM_OPS(ZARNDB_WASM_LABEL)};
  static const void* const careful[] = {ZARNDB_WASM_OPS(ZARNDB_WASM_CAREFUL)};
#undef ZARNDB_WASM_LABEL
#undef ZARNDB_WASM_CAREFUL

  StackLease lease(store.limits_.value_stack_slots, store.limits_.max_call_depth);
  ExecStack& st = lease.get();
  std::uint64_t* const stack_begin = st.slots.get();
  std::uint64_t* const stack_end = stack_begin + st.num_slots;
  Frame* const frames = st.frames.get();
  const std::uint32_t max_depth = st.num_frames;
  std::uint32_t depth = 0;

  const CompiledFunc* code = func->code;
  // The outermost frame is checked here, before anything is written; later frames are checked at
  // their call.
  if (code->frame_slots > st.num_slots) return std::unexpected(ExecError{Outcome::Trapped, "call stack exhausted"});
  std::uint64_t* fp = stack_begin;
  std::copy(io, io + code->num_params, fp);

  // Prepares a frame whose parameters are already in place. The layout is parameters, zeroed
  // locals, constants, then the rest: with 2 parameters, 3 locals and 1 constant, slots 2 to 4 are
  // cleared and slot 5 gets the constant. Having constants in slots lets instructions read them
  // like any register.
  auto enter = [](std::uint64_t* frame, const CompiledFunc* c) {
    std::memset(frame + c->num_params, 0, sizeof(std::uint64_t) * c->num_locals);
    if (!c->constants.empty())
      std::memcpy(frame + c->num_params + c->num_locals, c->constants.data(),
                  sizeof(std::uint64_t) * c->constants.size());
  };
  enter(fp, code);

  Instance* inst = func->instance;
  Memory* mem = nullptr;
  std::uint8_t* mem_base = nullptr;
  std::uint64_t mem_size = 0;
  Global* const* globals = nullptr;
  Func* const* funcs = nullptr;
  Table* const* tables = nullptr;
  const CompiledFunc* inst_code = nullptr;
  // Guest writes to `mem` since the last flush, as one range kept in locals;
  // flushed before `mem` changes, before host calls and on every way out.
  std::uint64_t written_lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t written_hi = 0;
  auto flush_written = [&] {
    // Zero can stand for "nothing written" because a real write ends at byte 1 or later.
    if (written_hi == 0) return;
    mem->mark_written(written_lo, written_hi);
    written_lo = std::numeric_limits<std::uint64_t>::max();
    written_hi = 0;
  };
  // Refreshes the cached pointers after `inst` changes. The flush comes first, as the pending
  // range belongs to the old `mem`. Calls and returns within one instance skip this.
  auto reload = [&] {
    flush_written();
    mem = inst->memory_;
    mem_base = mem != nullptr ? mem->data_ : nullptr;
    mem_size = mem != nullptr ? mem->size() : 0;
    globals = inst->globals_.data();
    funcs = inst->funcs_.data();
    tables = inst->tables_.data();
    inst_code = inst->module_->code.data();
  };
  reload();

  std::uint64_t fuel = store.fuel_;
  // Units spent in the current block while the careful table is in use, not yet taken from `fuel`.
  // It is 0 under the normal table, so `fuel - used` is the true remainder in both modes.
  std::uint64_t used = 0;
  const void* const* table = normal;
  const Ins* cb = code->code.data();
  const Ins* ip = cb;
  const char* trap_msg = nullptr;
  std::string host_error;
  Func* target = nullptr;
  std::uint64_t* call_fp = nullptr;
  const Ins* ret_ip = nullptr;

// Reads `table` anew at each step, so changing that variable switches modes from the next
// instruction on.
#define DISPATCH() goto* table[static_cast<std::uint16_t>(ip->op)]
#define NEXT()  \
  do {          \
    ++ip;       \
    DISPATCH(); \
  } while (0)
#define JUMP(to)     \
  do {               \
    ip = cb + (to);  \
    DISPATCH();      \
  } while (0)
#define TRAP(msg)     \
  do {                \
    trap_msg = (msg); \
    goto trap;        \
  } while (0)
// Takes extra fuel for bulk work, in proportion to its size, on top of the block's cost. The
// operations using it charge before they change anything, so running out leaves memory and tables
// untouched.
#define CHARGE(units)                                 \
  do {                                                \
    const std::uint64_t units_ = (units);             \
    if (units_ > fuel - used) goto exhausted;         \
    fuel -= units_;                                   \
  } while (0)
// A, B and C are the slots an instruction names; a bare ip->a, ip->b or ip->c is an immediate,
// such as a jump target or an index.
#define A fp[ip->a]
#define B fp[ip->b]
#define C fp[ip->c]
#define U32(x) static_cast<std::uint32_t>(x)
#define S32(x) static_cast<std::int32_t>(static_cast<std::uint32_t>(x))
#define S64(x) static_cast<std::int64_t>(x)

  DISPATCH();

L_Check:
  // With 5 units left, an instruction with cum 5 still runs and one with cum 6 ends the run. The
  // real handler is then reached through `normal` directly, while `table` stays careful for the
  // next instruction.
  if (ip->cum > fuel) goto exhausted;
  used = ip->cum;
  goto* normal[static_cast<std::uint16_t>(ip->op)];
L_Fuel:
  if (fuel >= ip->a) {
    fuel -= ip->a;
    NEXT();
  }
  // Nothing is deducted for this block yet; L_Check tracks its cost in `used` until the next Fuel
  // instruction settles it.
  table = careful;
  used = 0;
  NEXT();
L_FuelCareful:
  // Settles the block just left at what was really executed. With 5 units and 3 used, 2 remain: a
  // next block costing 2 is paid at once and returns to the normal table, and a dearer one stays
  // careful.
  fuel -= used;
  used = 0;
  if (fuel >= ip->a) {
    fuel -= ip->a;
    table = normal;
  }
  NEXT();
L_Nop:
  NEXT();
L_Unreachable:
  TRAP("unreachable");
L_Br:
  JUMP(ip->a);
L_BrIf:
  if (U32(B) != 0) JUMP(ip->a);
  NEXT();
L_BrUnless:
  if (U32(B) == 0) JUMP(ip->a);
  NEXT();
// A comparison and its branch in one instruction, with no slot written for the condition.
// Signedness matters: 0xffffffff is below 0 for BrLtS32, but not for BrLtU32.
#define FUSED(name, cond) \
  L_##name : if (cond) JUMP(ip->a);  NEXT();
  FUSED(BrEqz32, U32(B) == 0)
  FUSED(BrNez32, U32(B) != 0)
  FUSED(BrEq32, U32(B) == U32(C))
  FUSED(BrNe32, U32(B) != U32(C))
  FUSED(BrLtS32, S32(B) < S32(C))
  FUSED(BrLtU32, U32(B) < U32(C))
  FUSED(BrGtS32, S32(B) > S32(C))
  FUSED(BrGtU32, U32(B) > U32(C))
  FUSED(BrLeS32, S32(B) <= S32(C))
  FUSED(BrLeU32, U32(B) <= U32(C))
  FUSED(BrGeS32, S32(B) >= S32(C))
  FUSED(BrGeU32, U32(B) >= U32(C))
  FUSED(BrEq64, B == C)
  FUSED(BrNe64, B != C)
  FUSED(BrLtS64, S64(B) < S64(C))
  FUSED(BrLtU64, B < C)
  FUSED(BrGtS64, S64(B) > S64(C))
  FUSED(BrGtU64, B > C)
  FUSED(BrLeS64, S64(B) <= S64(C))
  FUSED(BrLeU64, B <= C)
  FUSED(BrGeS64, S64(B) >= S64(C))
  FUSED(BrGeU64, B >= C)
#undef FUSED
L_BrTable: {
  const std::uint32_t idx = U32(A);
  // The b targets follow this instruction as entries, with the default one after them at position
  // b. With b = 3, index 1 picks the second entry and index 7 is clamped to the default.
  const Ins* entry = ip + 1 + std::min(idx, ip->b);
  JUMP(entry->a);
}
L_Return: {
  const std::uint32_t n = ip->b;
  const std::uint64_t* src = fp + ip->a;
  // The results move down to the start of the frame, which is where the caller put the arguments.
  // The ranges may overlap; copying upwards is right as the source lies above the destination.
  if (src != fp)
    for (std::uint32_t k = 0; k < n; ++k) fp[k] = src[k];
  if (depth == 0) goto done;
  const Frame& fr = frames[--depth];
  ip = fr.ip;
  fp = fr.fp;
  cb = fr.cb;
  // A frame from another instance needs the cached memory, globals and tables of the caller
  // restored. This also picks up a size change the callee made to a memory both share.
  if (fr.inst != inst) {
    inst = fr.inst;
    reload();
  }
  DISPATCH();
}
L_Call: {
  // Here b counts the module's own functions, without imports, and the callee shares the instance,
  // so no reload is needed.
  const CompiledFunc* callee = &inst_code[ip->b];
  std::uint64_t* nfp = fp + ip->a;
  // The new window starts inside the caller's, at the first argument, so arguments are passed
  // without copying. The space left is measured from there, and must hold the whole callee frame
  // before `enter` writes to it.
  if (depth >= max_depth || callee->frame_slots > static_cast<std::size_t>(stack_end - nfp))
    TRAP("call stack exhausted");
  frames[depth++] = Frame{ip + 1, fp, inst, cb};
  fp = nfp;
  enter(fp, callee);
  cb = callee->code.data();
  ip = cb;
  DISPATCH();
}
L_CallFunc:
  target = funcs[ip->b];
  call_fp = fp + ip->a;
  ret_ip = ip + 1;
  goto call_target;
L_CallIndirect: {
  const Table* t = tables[ip->c];
  const FuncType& want = inst->module_->types[ip->b];
  // The table index was pushed after the arguments, so it sits just past them: with 2 parameters,
  // at slot a + 2.
  const std::uint32_t idx = U32(fp[ip->a + want.params.size()]);
  if (idx >= t->elems.size()) TRAP("undefined element");
  target = reinterpret_cast<Func*>(t->elems[idx]);
  if (target == nullptr) TRAP("uninitialized element");
  // The pointer comparison settles the common case cheaply. Types from another module, or repeated
  // in this one, have different addresses and need the comparison by content.
  if (target->type != &want && !(*target->type == want)) TRAP("indirect call type mismatch");
  call_fp = fp + ip->a;
  ret_ip = ip + 1;
  goto call_target;
}
call_target:
  if (target->is_host()) {
    // Publishes the exact fuel left before control leaves the loop, and the flush below does the
    // same for the written range.
    store.fuel_ = fuel - used;
    flush_written();
    if (!call_host(store, inst, target, call_fp, host_error)) {
      trap_msg = host_error.c_str();
      goto trap;
    }
    // The host may have grown the memory. Only the size is read again, here and in L_MemoryGrow,
    // so both rely on Memory::data_ staying put as the memory grows.
    if (mem != nullptr) mem_size = mem->size();
    ip = ret_ip;
    DISPATCH();
  } else {
    const CompiledFunc* callee = target->code;
    if (depth >= max_depth || callee->frame_slots > static_cast<std::size_t>(stack_end - call_fp))
      TRAP("call stack exhausted");
    // The frame must be pushed before `inst` changes below, since it records the caller's
    // instance.
    frames[depth++] = Frame{ret_ip, fp, inst, cb};
    fp = call_fp;
    enter(fp, callee);
    if (target->instance != inst) {
      inst = target->instance;
      reload();
    }
    cb = callee->code.data();
    ip = cb;
    DISPATCH();
  }
L_Copy:
  A = B;
  NEXT();
L_Select:
  // A already holds the value for a true condition, so only the false case copies.
  if (U32(C) == 0) A = B;
  NEXT();
L_GlobalGet:
  A = globals[ip->b]->value;
  NEXT();
L_GlobalSet:
  globals[ip->a]->value = B;
  NEXT();

// A load's address is its base plus the offset immediate, or (fused with the
// i32.add before it) the wrapped sum of two registers.
#define LOAD_FROM(label, T, address, expr)                                         \
  L_##label : {                                                                    \
    const std::uint64_t ea = (address);                                            \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBoundsMemory);                        \
    T v;                                                                           \
    std::memcpy(&v, mem_base + ea, sizeof(T));                                     \
    A = (expr);                                                                    \
    NEXT();                                                                        \
  }
// The offset is added in 64 bits, so a base of 0xffffffff plus 8 is seen as out of bounds and does
// not wrap. The Add form wraps to 32 bits on purpose, as the guest's own i32.add would. memcpy
// allows unaligned addresses.
#define LOAD(name, T, expr)                                                        \
  LOAD_FROM(name, T, static_cast<std::uint64_t>(U32(B)) + ip->c, expr)             \
  LOAD_FROM(name##Add, T, U32(B + C), expr)
  LOAD(Load32, std::uint32_t, v)
  LOAD(Load64, std::uint64_t, v)
  LOAD(I32Load8S, std::int8_t, U32(static_cast<std::int32_t>(v)))
  LOAD(Load8U, std::uint8_t, v)
  LOAD(I32Load16S, std::int16_t, U32(static_cast<std::int32_t>(v)))
  LOAD(Load16U, std::uint16_t, v)
  LOAD(I64Load8S, std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  LOAD(I64Load16S, std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  LOAD(I64Load32S, std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
#undef LOAD
#undef LOAD_FROM
#define STORE(name, T)                                                   \
  L_##name : {                                                           \
    const std::uint64_t ea = static_cast<std::uint64_t>(U32(A)) + ip->c; \
    if (ea + sizeof(T) > mem_size) TRAP(kOutOfBoundsMemory);              \
    written_lo = std::min(written_lo, ea);                               \
    written_hi = std::max<std::uint64_t>(written_hi, ea + sizeof(T));    \
    const T v = static_cast<T>(B);                                       \
    std::memcpy(mem_base + ea, &v, sizeof(T));                           \
    NEXT();                                                              \
  }
  STORE(Store8, std::uint8_t)
  STORE(Store16, std::uint16_t)
  STORE(Store32, std::uint32_t)
  STORE(Store64, std::uint64_t)
#undef STORE

L_MemorySize:
  A = U32(mem_size / kPageSize);
  NEXT();
L_MemoryGrow: {
  const std::uint32_t delta = U32(A);
  if (mem->can_grow(delta)) {
    // Charged only once the growth is known to be allowed; one unit per 64 bytes makes a 64 KiB
    // page cost 1024. The cast keeps the product from overflowing 32 bits.
    CHARGE(static_cast<std::uint64_t>(delta) * (kPageSize / 64));
    A = U32(mem->grow(delta));
    mem_size = mem->size();
  } else {
    // This is -1 as an i32, the WebAssembly answer for a refused growth; it is not a trap.
    A = 0xffffffffu;
  }
  NEXT();
}
L_MemoryFill: {
  const std::uint64_t d = U32(A), n = U32(fp[ip->a + 2]);
  // Both terms are below 2^32, so the 64-bit sum cannot wrap. The check covers the whole range
  // first, so a trap writes nothing, and it applies to a zero length too: d may equal the size but
  // not exceed it.
  if (d + n > mem_size) TRAP(kOutOfBoundsMemory);
  CHARGE((n + 63) / 64);
  // An empty fill must not touch the written range, which would otherwise grow to take in d
  // without any byte having changed.
  if (n > 0) {
    std::memset(mem_base + d, static_cast<int>(fp[ip->a + 1] & 0xff), n);
    written_lo = std::min(written_lo, d);
    written_hi = std::max(written_hi, d + n);
  }
  NEXT();
}
L_MemoryCopy: {
  const std::uint64_t d = U32(A), s = U32(fp[ip->a + 1]), n = U32(fp[ip->a + 2]);
  if (d + n > mem_size || s + n > mem_size) TRAP(kOutOfBoundsMemory);
  CHARGE((n + 63) / 64);
  if (n > 0) {
    // Source and destination may overlap, which memmove handles and memcpy would not.
    std::memmove(mem_base + d, mem_base + s, n);
    written_lo = std::min(written_lo, d);
    written_hi = std::max(written_hi, d + n);
  }
  NEXT();
}
L_MemoryInit: {
  const DataSegment& seg = inst->module_->datas[ip->b];
  // A dropped segment counts as empty, so a later init with n = 0 and s = 0 still succeeds and any
  // other source range traps.
  const std::uint64_t size = inst->data_dropped_[ip->b] ? 0 : seg.size;
  const std::uint64_t d = U32(A), s = U32(fp[ip->a + 1]), n = U32(fp[ip->a + 2]);
  if (s + n > size || d + n > mem_size) TRAP(kOutOfBoundsMemory);
  CHARGE((n + 63) / 64);
  if (n > 0) {
    std::memcpy(mem_base + d, inst->module_->bytes.data() + seg.begin + s, n);
    written_lo = std::min(written_lo, d);
    written_hi = std::max(written_hi, d + n);
  }
  NEXT();
}
L_DataDrop:
  // The mark is kept per instance because the module and its bytes are shared with other
  // instances.
  inst->data_dropped_[ip->a] = true;
  NEXT();
L_TableGet: {
  const Table* t = tables[ip->c];
  const std::uint32_t i = U32(B);
  if (i >= t->elems.size()) TRAP(kOutOfBoundsTable);
  A = t->elems[i];
  NEXT();
}
L_TableSet: {
  Table* t = tables[ip->c];
  const std::uint32_t i = U32(A);
  if (i >= t->elems.size()) TRAP(kOutOfBoundsTable);
  t->elems[i] = B;
  NEXT();
}
L_TableSize:
  A = U32(tables[ip->c]->elems.size());
  NEXT();
L_TableGrow: {
  Table* t = tables[ip->c];
  const std::uint64_t n = U32(fp[ip->a + 1]);
  // The declared maximum applies, but never more than 10,000,000 elements, even for a table that
  // declares none.
  const std::uint64_t max = std::min<std::uint64_t>(t->type.limits.max.value_or(0xffffffffu), 10'000'000);
  if (n <= max && t->elems.size() + n <= max) {
    CHARGE((n + 63) / 64);
    // Slot a holds the fill value on entry and receives the result, so the value is read before it
    // is overwritten.
    A = U32(t->grow(n, A));
  } else {
    A = 0xffffffffu;
  }
  NEXT();
}
L_TableFill: {
  Table* t = tables[ip->c];
  const std::uint64_t i = U32(A), n = U32(fp[ip->a + 2]);
  if (i + n > t->elems.size()) TRAP(kOutOfBoundsTable);
  CHARGE((n + 63) / 64);
  std::fill_n(t->elems.begin() + static_cast<std::ptrdiff_t>(i), n, fp[ip->a + 1]);
  NEXT();
}
L_TableCopy: {
  Table* dt = tables[ip->b];
  const Table* srct = tables[ip->c];
  const std::uint64_t d = U32(A), s = U32(fp[ip->a + 1]), n = U32(fp[ip->a + 2]);
  if (d + n > dt->elems.size() || s + n > srct->elems.size()) TRAP(kOutOfBoundsTable);
  CHARGE((n + 63) / 64);
  // One table may be both source and destination, hence memmove. The length is in bytes, at 8 per
  // element.
  if (n > 0) std::memmove(dt->elems.data() + d, srct->elems.data() + s, n * sizeof(std::uint64_t));
  NEXT();
}
L_TableInit: {
  Table* t = tables[ip->c];
  const auto& items = inst->elem_items_[ip->b];
  const std::uint64_t d = U32(A), s = U32(fp[ip->a + 1]), n = U32(fp[ip->a + 2]);
  if (s + n > items.size() || d + n > t->elems.size()) TRAP(kOutOfBoundsTable);
  CHARGE((n + 63) / 64);
  if (n > 0) std::memcpy(t->elems.data() + d, items.data() + s, n * sizeof(std::uint64_t));
  NEXT();
}
L_ElemDrop:
  // Clearing the items makes the segment's size 0, which L_TableInit then checks like any other
  // size.
  inst->elem_items_[ip->a].clear();
  NEXT();
L_RefIsNull:
  A = B == 0 ? 1 : 0;
  NEXT();
L_RefFunc:
  // A reference is the Func's address held in a slot, with 0 as null; L_CallIndirect turns it back
  // into a pointer.
  A = reinterpret_cast<std::uint64_t>(funcs[ip->b]);
  NEXT();

// The expression is evaluated in full before A is stored, so the destination may be the same slot
// as an operand.
#define OP(name, expr) \
  L_##name : {         \
    A = (expr);        \
    NEXT();            \
  }
  // Comparisons.
  OP(I32Eqz, U32(B) == 0)
  OP(I32Eq, U32(B) == U32(C))
  OP(I32Ne, U32(B) != U32(C))
  OP(I32LtS, S32(B) < S32(C))
  OP(I32LtU, U32(B) < U32(C))
  OP(I32GtS, S32(B) > S32(C))
  OP(I32GtU, U32(B) > U32(C))
  OP(I32LeS, S32(B) <= S32(C))
  OP(I32LeU, U32(B) <= U32(C))
  OP(I32GeS, S32(B) >= S32(C))
  OP(I32GeU, U32(B) >= U32(C))
  OP(I64Eqz, B == 0)
  OP(I64Eq, B == C)
  OP(I64Ne, B != C)
  OP(I64LtS, S64(B) < S64(C))
  OP(I64LtU, B < C)
  OP(I64GtS, S64(B) > S64(C))
  OP(I64GtU, B > C)
  OP(I64LeS, S64(B) <= S64(C))
  OP(I64LeU, B <= C)
  OP(I64GeS, S64(B) >= S64(C))
  OP(I64GeU, B >= C)
  OP(F32Eq, f32(B) == f32(C))
  OP(F32Ne, f32(B) != f32(C))
  OP(F32Lt, f32(B) < f32(C))
  OP(F32Gt, f32(B) > f32(C))
  OP(F32Le, f32(B) <= f32(C))
  OP(F32Ge, f32(B) >= f32(C))
  OP(F64Eq, f64(B) == f64(C))
  OP(F64Ne, f64(B) != f64(C))
  OP(F64Lt, f64(B) < f64(C))
  OP(F64Gt, f64(B) > f64(C))
  OP(F64Le, f64(B) <= f64(C))
  OP(F64Ge, f64(B) >= f64(C))
  // i32 arithmetic.
  OP(I32Clz, U32(std::countl_zero(U32(B))))
  OP(I32Ctz, U32(std::countr_zero(U32(B))))
  OP(I32Popcnt, U32(std::popcount(U32(B))))
  OP(I32Add, U32(B + C))
  OP(I32Sub, U32(B - C))
  OP(I32Mul, U32(U32(B) * U32(C)))
L_I32DivS:
  if (U32(C) == 0) TRAP("integer divide by zero");
  // -2^31 / -1 is 2^31, which does not fit. WebAssembly traps here, and the C++ division would be
  // undefined.
  if (S32(B) == std::numeric_limits<std::int32_t>::min() && S32(C) == -1) TRAP("integer overflow");
  A = U32(S32(B) / S32(C));
  NEXT();
L_I32DivU:
  if (U32(C) == 0) TRAP("integer divide by zero");
  A = U32(B) / U32(C);
  NEXT();
L_I32RemS:
  if (U32(C) == 0) TRAP("integer divide by zero");
  // The remainder by -1 is 0 for every dividend. Answering it directly avoids -2^31 % -1, which is
  // undefined in C++ though WebAssembly defines it as 0.
  A = S32(C) == -1 ? 0 : U32(S32(B) % S32(C));
  NEXT();
L_I32RemU:
  if (U32(C) == 0) TRAP("integer divide by zero");
  A = U32(B) % U32(C);
  NEXT();
  // Shift and rotate counts are taken modulo 32, so a shift by 33 moves by 1; in C++ a shift by
  // the full width or more would be undefined.
  OP(I32And, U32(B & C))
  OP(I32Or, U32(B | C))
  OP(I32Xor, U32(B ^ C))
  OP(I32Shl, U32(U32(B) << (C & 31)))
  OP(I32ShrS, U32(S32(B) >> (C & 31)))
  OP(I32ShrU, U32(U32(B) >> (C & 31)))
  OP(I32Rotl, std::rotl(U32(B), static_cast<int>(C & 31)))
  OP(I32Rotr, std::rotr(U32(B), static_cast<int>(C & 31)))
  // i64 arithmetic.
  OP(I64Clz, static_cast<std::uint64_t>(std::countl_zero(B)))
  OP(I64Ctz, static_cast<std::uint64_t>(std::countr_zero(B)))
  OP(I64Popcnt, static_cast<std::uint64_t>(std::popcount(B)))
  OP(I64Add, B + C)
  OP(I64Sub, B - C)
  OP(I64Mul, B * C)
L_I64DivS:
  if (C == 0) TRAP("integer divide by zero");
  if (S64(B) == std::numeric_limits<std::int64_t>::min() && S64(C) == -1) TRAP("integer overflow");
  A = static_cast<std::uint64_t>(S64(B) / S64(C));
  NEXT();
L_I64DivU:
  if (C == 0) TRAP("integer divide by zero");
  A = B / C;
  NEXT();
L_I64RemS:
  if (C == 0) TRAP("integer divide by zero");
  // As for i32: the smallest i64 % -1 must give 0 without performing the division.
  A = S64(C) == -1 ? 0 : static_cast<std::uint64_t>(S64(B) % S64(C));
  NEXT();
L_I64RemU:
  if (C == 0) TRAP("integer divide by zero");
  A = B % C;
  NEXT();
  OP(I64And, B & C)
  OP(I64Or, B | C)
  OP(I64Xor, B ^ C)
  OP(I64Shl, B << (C & 63))
  OP(I64ShrS, static_cast<std::uint64_t>(S64(B) >> (C & 63)))
  OP(I64ShrU, B >> (C & 63))
  OP(I64Rotl, std::rotl(B, static_cast<int>(C & 63)))
  OP(I64Rotr, std::rotr(B, static_cast<int>(C & 63)))
  // f32 arithmetic; sign operations work on the bits so NaN payloads stay.
  OP(F32Abs, B & 0x7fffffffu)
  OP(F32Neg, U32(B ^ 0x80000000u))
  OP(F32Ceil, b32(round_quiet<float, ceil32>(f32(B))))
  OP(F32Floor, b32(round_quiet<float, floor32>(f32(B))))
  OP(F32Trunc, b32(round_quiet<float, trunc32>(f32(B))))
  OP(F32Nearest, b32(round_quiet<float, nearest32>(f32(B))))
  OP(F32Sqrt, b32(std::sqrt(f32(B))))
  OP(F32Add, b32(f32(B) + f32(C)))
  OP(F32Sub, b32(f32(B) - f32(C)))
  OP(F32Mul, b32(f32(B) * f32(C)))
  OP(F32Div, b32(f32(B) / f32(C)))
  OP(F32Min, b32(wasm_min(f32(B), f32(C))))
  OP(F32Max, b32(wasm_max(f32(B), f32(C))))
  OP(F32Copysign, (B & 0x7fffffffu) | (C & 0x80000000u))
  OP(F64Abs, B & 0x7fffffffffffffffull)
  OP(F64Neg, B ^ 0x8000000000000000ull)
  OP(F64Ceil, b64(round_quiet<double, ceil64>(f64(B))))
  OP(F64Floor, b64(round_quiet<double, floor64>(f64(B))))
  OP(F64Trunc, b64(round_quiet<double, trunc64>(f64(B))))
  OP(F64Nearest, b64(round_quiet<double, nearest64>(f64(B))))
  OP(F64Sqrt, b64(std::sqrt(f64(B))))
  OP(F64Add, b64(f64(B) + f64(C)))
  OP(F64Sub, b64(f64(B) - f64(C)))
  OP(F64Mul, b64(f64(B) * f64(C)))
  OP(F64Div, b64(f64(B) / f64(C)))
  OP(F64Min, b64(wasm_min(f64(B), f64(C))))
  OP(F64Max, b64(wasm_max(f64(B), f64(C))))
  OP(F64Copysign, (B & 0x7fffffffffffffffull) | (C & 0x8000000000000000ull))
  // Conversions.
  OP(I32WrapI64, U32(B))
#define TRUNC(name, I, F, from, out)                                \
  L_##name : {                                                      \
    const F x = from(B);                                            \
    if (std::isnan(x)) TRAP("invalid conversion to integer");       \
    if (!trunc_in_range<I, F>(x)) TRAP("integer overflow");         \
    A = out(static_cast<I>(x));                                     \
    NEXT();                                                         \
  }
#define OUT32(v) U32(v)
#define OUT64(v) static_cast<std::uint64_t>(v)
  TRUNC(I32TruncF32S, std::int32_t, float, f32, OUT32)
  TRUNC(I32TruncF32U, std::uint32_t, float, f32, OUT32)
  TRUNC(I32TruncF64S, std::int32_t, double, f64, OUT32)
  TRUNC(I32TruncF64U, std::uint32_t, double, f64, OUT32)
  TRUNC(I64TruncF32S, std::int64_t, float, f32, OUT64)
  TRUNC(I64TruncF32U, std::uint64_t, float, f32, OUT64)
  TRUNC(I64TruncF64S, std::int64_t, double, f64, OUT64)
  TRUNC(I64TruncF64U, std::uint64_t, double, f64, OUT64)
#undef TRUNC
  OP(I64ExtendI32S, static_cast<std::uint64_t>(static_cast<std::int64_t>(S32(B))))
  OP(I64ExtendI32U, static_cast<std::uint64_t>(U32(B)))
  OP(F32ConvertI32S, b32(static_cast<float>(S32(B))))
  OP(F32ConvertI32U, b32(static_cast<float>(U32(B))))
  OP(F32ConvertI64S, b32(static_cast<float>(S64(B))))
  OP(F32ConvertI64U, b32(static_cast<float>(B)))
  OP(F32DemoteF64, b32(static_cast<float>(f64(B))))
  OP(F64ConvertI32S, b64(static_cast<double>(S32(B))))
  OP(F64ConvertI32U, b64(static_cast<double>(U32(B))))
  OP(F64ConvertI64S, b64(static_cast<double>(S64(B))))
  OP(F64ConvertI64U, b64(static_cast<double>(B)))
  OP(F64PromoteF32, b64(static_cast<double>(f32(B))))
  OP(I32ReinterpretF32, U32(B))
  OP(I64ReinterpretF64, B)
  OP(F32ReinterpretI32, U32(B))
  OP(F64ReinterpretI64, B)
  OP(I32Extend8S, U32(static_cast<std::int32_t>(static_cast<std::int8_t>(B))))
  OP(I32Extend16S, U32(static_cast<std::int32_t>(static_cast<std::int16_t>(B))))
  OP(I64Extend8S, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(B))))
  OP(I64Extend16S, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(B))))
  OP(I64Extend32S, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(B))))
  OP(I32TruncSatF32S, U32(sat<std::int32_t>(f32(B))))
  OP(I32TruncSatF32U, U32(sat<std::uint32_t>(f32(B))))
  OP(I32TruncSatF64S, U32(sat<std::int32_t>(f64(B))))
  OP(I32TruncSatF64U, U32(sat<std::uint32_t>(f64(B))))
  OP(I64TruncSatF32S, static_cast<std::uint64_t>(sat<std::int64_t>(f32(B))))
  OP(I64TruncSatF32U, static_cast<std::uint64_t>(sat<std::uint64_t>(f32(B))))
  OP(I64TruncSatF64S, static_cast<std::uint64_t>(sat<std::int64_t>(f64(B))))
  OP(I64TruncSatF64U, static_cast<std::uint64_t>(sat<std::uint64_t>(f64(B))))
#undef OP

done:
  flush_written();
  // Under the careful table the last block was not prepaid, so its executed part is deducted now.
  if (table == careful) fuel -= used;
  store.fuel_ = fuel;
  // The outermost return left its results at the bottom of the stack, since its frame starts
  // there.
  std::copy(stack_begin, stack_begin + code->num_results, io);
  return {};
exhausted:
  flush_written();
  // What was left is forfeited: if 10 units remain and a bulk operation asks for 16, the store
  // ends with 0.
  store.fuel_ = 0;
  return std::unexpected(ExecError{Outcome::FuelExhausted, "all fuel consumed"});
trap:
  flush_written();
  // Under the normal table the trapping block stays paid in full; under the careful one only the
  // units up to the trapping instruction are taken.
  store.fuel_ = fuel - (table == careful ? used : 0);
  return std::unexpected(ExecError{Outcome::Trapped, trap_msg});

#undef DISPATCH
#undef NEXT
#undef JUMP
#undef TRAP
#undef CHARGE
#undef A
#undef B
#undef C
#undef U32
#undef S32
#undef S64
#undef OUT32
#undef OUT64
}

}  // namespace zarndb::plugins::wasm
