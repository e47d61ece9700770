/*
 * Compiles a bound expression tree into a flat, register-based instruction list and interprets it,
 * either for one edge (execute, run, run_scalar, decide) or for a batch of up to 32 edges that
 * share a source (decide_batch). ProgramBuilder walks the tree in operand order. It emits loads,
 * operators, and jump-based control flow for ternaries and And/Or, then renumbers registers so
 * constants come first and appends an End instruction. After building, collect_touches lists the
 * column buffers the loads read, and collect_merges lists the registers written by more than one
 * path. Both interpreters dispatch through a label table indexed by Code, so that table, the Code
 * enum and the ScalarOp and ColumnReader::Type offsets used to pick opcodes must stay in step. An
 * operator that cannot produce a result makes the interpreter return nullptr or Truth::Decline
 * instead of a value.
 */
#include "dsl/program.h"

#include <arrow/util/bit_util.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

namespace tarnwick::dsl {

using Code = Program::Code;
using Instr = Program::Instr;
using K = Value::Kind;

namespace {

// The operator semantics below mirror the tree walk's (ops/scalar.cpp,
// value.cpp) for scalar operands; `false` means "the tree walk would fail
// here", and the caller declines.

// Kinds in order: Null, Bool, I64, U64, F64.
static_assert(static_cast<int>(K::I64) == 2 && static_cast<int>(K::U64) == 3 && static_cast<int>(K::F64) == 4);
// Relies on the kind order asserted above: the unsigned subtraction wraps Null (0) and Bool (1) to
// huge values, so only I64, U64 and F64 land in 0..2.
bool is_number(const Scalar& s) { return static_cast<unsigned>(s.kind) - 2u <= 2u; }
// Same trick with the range 0..1, true only for I64 and U64.
bool is_integer(const Scalar& s) { return static_cast<unsigned>(s.kind) - 2u <= 1u; }
// True for U64 and for I64 values that are not negative; callers then read the .u field for both
// kinds, relying on the two sharing the same bits.
bool is_unsigned(const Scalar& s) { return s.kind == K::U64 || (s.kind == K::I64 && s.i >= 0); }
// Only meaningful after is_number; Null and Bool would fall into the U64 branch. Large 64-bit
// integers may round when converted.
double to_f64(const Scalar& s) {
  return s.kind == K::F64 ? s.f : s.kind == K::I64 ? static_cast<double>(s.i) : static_cast<double>(s.u);
}
// Widens to 128 bits so every I64 and U64 value is exact, e.g. U64 max and I64 -1 become
// 18446744073709551615 and -1 instead of the same bit pattern. Callers pass integers only.
__int128 wide(const Scalar& s) { return s.kind == K::I64 ? __int128{s.i} : __int128{s.u}; }

// Keeps the low 64 bits of a 128-bit result and picks the kind by sign: 3 - 5 = -2 gives I64 -2,
// while 2^63 gives U64 2^63. Values outside both ranges keep only their low 64 bits.
Scalar from_wide(__int128 r) {
  auto low = static_cast<uint64_t>(static_cast<unsigned __int128>(r));
  return r < 0 ? i64_scalar(static_cast<int64_t>(low)) : u64_scalar(low);
}

// Plus, Minus and Multiply. Integer pairs use unsigned 128-bit arithmetic, whose wraparound is
// defined, then read the bits back as signed, so 2 - 5 yields the bits of -3. A Null operand gives
// Null. An F64 operand with a numeric partner switches to doubles. Bool with any non-Null partner
// returns false.
[[gnu::always_inline]] inline bool arithmetic(ScalarOp op, const Scalar& a, const Scalar& b, Scalar& out) {
  if (is_integer(a) && is_integer(b)) [[likely]] {
    using U128 = unsigned __int128;
    auto x = static_cast<U128>(wide(a)), y = static_cast<U128>(wide(b));
    U128 r = op == ScalarOp::Plus ? x + y : op == ScalarOp::Minus ? x - y : x * y;
    out = from_wide(static_cast<__int128>(r));
    return true;
  }
  if (a.kind == K::Null || b.kind == K::Null) {
    out = null_scalar();
    return true;
  }
  if (a.kind == K::F64 || b.kind == K::F64) {
    if (!is_number(a) || !is_number(b)) return false;
    double x = to_f64(a), y = to_f64(b);
    out = f64_scalar(op == ScalarOp::Plus ? x + y : op == ScalarOp::Minus ? x - y : x * y);
    return true;
  }
  if (!is_integer(a) || !is_integer(b)) return false;
  using U128 = unsigned __int128;
  auto x = static_cast<U128>(wide(a)), y = static_cast<U128>(wide(b));
  U128 r = op == ScalarOp::Plus ? x + y : op == ScalarOp::Minus ? x - y : x * y;
  out = from_wide(static_cast<__int128>(r));
  return true;
}

// Integers compare by value across signedness, passing equal_integers the raw bits and a signed
// flag for each side. An integer and a float compare as doubles. Otherwise the kinds must match:
// Bools compare by value and Null equals Null. It never fails, so Eq and NotEq need no failure
// path.
bool eq_scalar(const Scalar& a, const Scalar& b) {
  if (is_integer(a) && is_integer(b)) [[likely]] {
    return equal_integers(a.u, a.kind == K::I64, b.u, b.kind == K::I64);
  }
  if (is_number(a) && is_number(b)) return to_f64(a) == to_f64(b);
  if (a.kind != b.kind) return false;
  if (a.kind == K::Bool) return a.b == b.b;
  return a.kind == K::Null;
}

// Reduces the operands to a three-way order of -1, 0 or 1, then maps it to the operator. Mixed
// I64/U64 goes through 128 bits, so I64 -1 < U64 0. A Null beside a number or Bool gives Null.
// Bools order false before true. Bool against a number returns false.
[[gnu::always_inline]] inline bool ordering(ScalarOp op, const Scalar& a, const Scalar& b, Scalar& out) {
  int order;
  if (is_integer(a) && is_integer(b)) [[likely]] {
    if (a.kind == b.kind) [[likely]] {
      order = a.kind == K::I64 ? (a.i > b.i) - (a.i < b.i) : (a.u > b.u) - (a.u < b.u);
    } else {
      const __int128 x = wide(a), y = wide(b);  // exact for every I64 and U64
      order = (x > y) - (x < y);
    }
  } else if (is_number(a) && is_number(b)) {
    double x = to_f64(a), y = to_f64(b);
    // NaN has no order, so the operator fails instead of answering false for every comparison.
    if (std::isnan(x) || std::isnan(y)) return false;
    order = (x > y) - (x < y);
  } else if (a.kind == K::Null || b.kind == K::Null) {
    out = null_scalar();
    return true;
  } else if (a.kind == K::Bool && b.kind == K::Bool) {
    order = static_cast<int>(a.b) - static_cast<int>(b.b);
  } else {
    return false;
  }
  // The default arm is GtEq; ordering is only reached for the four comparison ops.
  switch (op) {
    case ScalarOp::Lt: out = bool_scalar(order < 0); break;
    case ScalarOp::LtEq: out = bool_scalar(order <= 0); break;
    case ScalarOp::Gt: out = bool_scalar(order > 0); break;
    default: out = bool_scalar(order >= 0); break;
  }
  return true;
}

// One operator per instantiation, inlined into its own dispatch branch.
template <ScalarOp op>
[[gnu::always_inline]] inline bool binary(const Scalar& a, const Scalar& b, Scalar& out) {
  // op is a template parameter, so in each instantiation this switch folds to a single case.
  switch (op) {
    case ScalarOp::Eq: out = bool_scalar(eq_scalar(a, b)); return true;
    case ScalarOp::NotEq: out = bool_scalar(!eq_scalar(a, b)); return true;
    case ScalarOp::Lt:
    case ScalarOp::LtEq:
    case ScalarOp::Gt:
    case ScalarOp::GtEq: return ordering(op, a, b, out);
    case ScalarOp::Plus:
    case ScalarOp::Minus:
    case ScalarOp::Multiply: return arithmetic(op, a, b, out);
    case ScalarOp::Divide:
      if (!is_number(a) || !is_number(b)) return false;
      // Always divides as doubles, so 7 / 2 gives 3.5, and a zero divisor gives an infinity or NaN
      // rather than failing. Null operands fail here because is_number is false for them.
      out = f64_scalar(to_f64(a) / to_f64(b));
      return true;
    case ScalarOp::Modulus: {
      if (!is_integer(a) || !is_integer(b)) return false;
      // Both non-negative: the 64-bit remainder is the exact one.
      if (is_unsigned(a) && is_unsigned(b) && b.u != 0) {
        // e.g. 7 % 3 = 1; the result is always built as I64.
        out = i64_scalar(static_cast<int64_t>(a.u % b.u));
        return true;
      }
      // Reached when an operand is negative or the divisor is zero. C++ % truncates toward zero,
      // so the sign follows the dividend: -7 % 3 = -1 and 7 % -3 = 1.
      __int128 divisor = wide(b);
      if (divisor == 0) return false;
      __int128 r = wide(a) % divisor;
      // On this path the remainder's magnitude is at most 2^63 and its sign follows the dividend,
      // so it always fits in I64 and keeping its low 64 bits is exact.
      out = i64_scalar(static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(r))));
      return true;
    }
    case ScalarOp::BitAnd:
    case ScalarOp::BitOr:
    case ScalarOp::BitXor: {
      // Null in either operand gives Null before any sign check.
      if (a.kind == K::Null || b.kind == K::Null) {
        out = null_scalar();
        return true;
      }
      // Negative I64 operands fail. Non-negative ones use their bits directly, and the result is
      // always U64, e.g. 6 & 3 gives U64 2.
      if (!is_unsigned(a) || !is_unsigned(b)) return false;
      uint64_t x = a.u, y = b.u;
      out = u64_scalar(op == ScalarOp::BitAnd ? x & y : op == ScalarOp::BitOr ? x | y : x ^ y);
      return true;
    }
    default: return false;
  }
}

// IsNull, IsNotNull and Not run before the Null shortcut below because they return a Bool even for
// Null input. Every other op maps Null to Null and otherwise needs a matching kind.
bool unary(ScalarOp op, const Scalar& v, Scalar& out) {
  switch (op) {
    case ScalarOp::IsNull: out = bool_scalar(v.kind == K::Null); return true;
    case ScalarOp::IsNotNull: out = bool_scalar(v.kind != K::Null); return true;
    case ScalarOp::Not:
      if (v.kind == K::Null) {
        out = bool_scalar(true);
        return true;
      }
      if (v.kind != K::Bool) return false;
      out = bool_scalar(!v.b);
      return true;
    default: break;
  }
  if (v.kind == K::Null) {
    out = null_scalar();
    return true;
  }
  switch (op) {
    case ScalarOp::CastBool:
      if (v.kind != K::Bool) return false;
      out = v;
      return true;
    case ScalarOp::CastInt:
      // Only I64 and U64; floats fail rather than truncate.
      if (!is_integer(v)) return false;
      out = i64_scalar(static_cast<int64_t>(v.u));
      return true;
    case ScalarOp::CastUInt:
      // Negative I64 values fail; U64 and non-negative I64 come out as U64.
      if (!is_unsigned(v)) return false;
      out = u64_scalar(v.u);
      return true;
    case ScalarOp::CastFloat:
      if (!is_number(v)) return false;
      out = f64_scalar(to_f64(v));
      return true;
    default: return false;
  }
}

// Fixes arity at compile time: ops listed here become a Unary instruction with one argument. Every
// other op except And, Or, CastString and MaskIfAny takes two.
bool is_unary(ScalarOp op) {
  switch (op) {
    case ScalarOp::CastBool:
    case ScalarOp::CastInt:
    case ScalarOp::CastUInt:
    case ScalarOp::CastFloat:
    case ScalarOp::Not:
    case ScalarOp::IsNull:
    case ScalarOp::IsNotNull: return true;
    default: return false;
  }
}

}  // namespace

// Compiles a tree in operand order, one register per value. Literals
// become constants; since their number is known only at the end, they are
// numbered apart (kConstant | k) and everything is renumbered once built:
// constants first, then the temporaries.
class ProgramBuilder {
 public:
  // Keeps a reference to identity; ColumnRead copies identity's id buffer pointers into
  // instructions, so those buffers must outlive the built program.
  explicit ProgramBuilder(const Identity& identity) : identity_(identity) {}

  // Emits the tree, then renumbers every register field of every instruction. Constant k (tagged
  // kConstant | k) becomes k, and temporary t becomes t plus the constant count. Example: with 2
  // constants and temporaries 0..4, registers 0-1 hold constants, 2-6 hold temporaries, and
  // registers_ is 7. The builder is single-use, because program_ is moved out.
  std::optional<Program> build(const BoundExpr& expr) {
    auto result = emit(expr);
    if (!result) return std::nullopt;
    const size_t constants = program_.constants_.size();
    // Checked here because constants and temporaries are capped separately while emitting, yet
    // share one register file.
    if (constants + temporaries_ > Program::kMaxRegisters) return std::nullopt;
    auto place = [&](uint16_t& r) {
      r = (r & kConstant) != 0 ? static_cast<uint16_t>(r & ~kConstant) : static_cast<uint16_t>(r + constants);
    };
    for (auto& in : program_.code_) {
      place(in.dst);
      place(in.a);
      place(in.b);
      place(in.c);
    }
    place(*result);
    program_.result_ = *result;
    program_.registers_ = static_cast<uint16_t>(constants + temporaries_);
    // Added after renumbering. A jump target recorded as code_.size() at the end of emission
    // points at this End.
    program_.code_.push_back(Instr{});  // End
    // Both passes read the final, renumbered code, so they must come last.
    program_.collect_touches();
    program_.collect_merges();
    return std::move(program_);
  }

 private:
  using ColumnNode = BoundExpr::ColumnNode;
  using LiteralNode = BoundExpr::LiteralNode;
  using AliasNode = BoundExpr::AliasNode;
  using TernaryNode = BoundExpr::TernaryNode;
  using ScalarNode = BoundExpr::OpNode<ScalarOp>;

  // Instruction cap, checked by push and push_control; exceeding it fails the whole build.
  static constexpr size_t kMaxCode = 4096;
  // Tags a constant's index while emitting, so constants and temporaries stay distinct until build
  // knows the constant count.
  static constexpr uint16_t kConstant = 0x8000;

  // Temporaries are numbered from 0 in creation order.
  std::optional<uint16_t> new_register() {
    if (temporaries_ >= Program::kMaxRegisters) return std::nullopt;
    return temporaries_++;
  }

  // Appends an instruction with a fresh destination register. Hitting either cap yields nullopt,
  // which every caller propagates, failing the build.
  std::optional<uint16_t> push(Instr in) {
    if (program_.code_.size() >= kMaxCode) return std::nullopt;
    auto dst = new_register();
    if (!dst) return std::nullopt;
    in.dst = *dst;
    program_.code_.push_back(in);
    return dst;
  }

  // Each literal gets its own slot, duplicates included; the returned register carries the
  // kConstant tag.
  std::optional<uint16_t> constant(const Scalar& value) {
    if (program_.constants_.size() >= Program::kMaxRegisters) return std::nullopt;
    program_.constants_.push_back(value);
    return static_cast<uint16_t>(kConstant | (program_.constants_.size() - 1));
  }

  // Returns the register that will hold the node's value. Alias compiles only its first inner
  // expression. Any node kind not listed fails the build.
  std::optional<uint16_t> emit(const BoundExpr& expr) {
    switch (expr.kind()) {
      case BoundExpr::Kind::Column: return emit_column(expr.get_if<ColumnNode>()->column);
      case BoundExpr::Kind::Literal: {
        // A literal with no Scalar form fails the build.
        auto scalar = to_scalar(expr.get_if<LiteralNode>()->value);
        if (!scalar) return std::nullopt;
        return constant(*scalar);
      }
      case BoundExpr::Kind::Alias: {
        const auto& inner = expr.get_if<AliasNode>()->inner;
        if (inner.empty()) return std::nullopt;
        return emit(inner.front());
      }
      case BoundExpr::Kind::Ternary: return emit_ternary(expr.get_if<TernaryNode>()->branches);
      case BoundExpr::Kind::Scalar: return emit_scalar(*expr.get_if<ScalarNode>());
      default: return std::nullopt;
    }
  }

  // A missing state slot becomes a Null constant. A state slot becomes a State instruction that
  // reads slot aux at run time. Ids and column values become loads whose buffers are fixed now.
  std::optional<uint16_t> emit_column(const BoundColumn& column) {
    Instr in;
    switch (column.kind()) {
      case BoundColumn::Kind::MissingState: return constant(null_scalar());
      case BoundColumn::Kind::StateSlot:
        in.code = Code::State;
        in.aux = static_cast<uint32_t>(column.slot());
        return push(in);
      default: break;
    }
    auto read = ColumnRead::of(column, identity_);
    if (!read) return std::nullopt;
    read->place(in);
    if (read->id) {
      in.code = read->row == Program::Row::Edge ? Code::EdgeId : Code::NodeId;
    } else {
      // Load codes follow ColumnReader::Type order starting at LoadBool (asserted below), so e.g.
      // Type::Boolean selects LoadBool.
      in.code = static_cast<Code>(static_cast<int>(Code::LoadBool) + static_cast<int>(read->type));
      program_.columns_.push_back(column.reader());
    }
    return push(in);
  }

  // Layout: predicate code; JumpUnlessTrue to the else branch; then-code; Move into dst; Jump to
  // the end; else-code; Move into dst. Example: with the predicate at 0-1, JumpUnlessTrue is 2,
  // the then-value 3, its Move 4 and the Jump 5. The else branch starts at 6, which is patched
  // into 2's aux; with its Move at 7, the Jump's aux becomes 8.
  std::optional<uint16_t> emit_ternary(const std::vector<BoundExpr>& branches) {
    if (branches.size() != 3) return std::nullopt;
    auto predicate = emit(branches[0]);
    if (!predicate) return std::nullopt;
    // Allocated before either branch so both Moves write the same register, which collect_merges
    // then lists.
    auto dst = new_register();
    if (!dst) return std::nullopt;
    const size_t branch = program_.code_.size();
    if (!push_control(Code::JumpUnlessTrue, *predicate, *dst)) return std::nullopt;
    auto yes = emit(branches[1]);
    if (!yes || !push_control(Code::Move, *yes, *dst)) return std::nullopt;
    const size_t skip = program_.code_.size();
    // Target 0 is a placeholder, patched once the else branch is emitted.
    if (!push_control(Code::Jump, 0, *dst)) return std::nullopt;
    program_.code_[branch].aux = static_cast<uint32_t>(program_.code_.size());
    auto no = emit(branches[2]);
    if (!no || !push_control(Code::Move, *no, *dst)) return std::nullopt;
    program_.code_[skip].aux = static_cast<uint32_t>(program_.code_.size());
    return dst;
  }

  std::optional<uint16_t> emit_scalar(const ScalarNode& node) {
    const auto& args = node.args;
    // And/Or compile to short-circuit code. ShortCircuit tests the left value against decisive
    // (true for Or, false for And). When they match, it stores that Bool in dst and jumps past the
    // right side. Otherwise Truth stores the right side's truth in dst. Null counts as false, so
    // And with a Null left yields false without evaluating the right.
    if (node.op == ScalarOp::And || node.op == ScalarOp::Or) {
      if (args.size() < 2) return std::nullopt;
      auto left = emit(args[0]);
      if (!left) return std::nullopt;
      auto dst = new_register();
      if (!dst) return std::nullopt;
      const size_t decide = program_.code_.size();
      if (!push_control(Code::ShortCircuit, *left, *dst)) return std::nullopt;
      program_.code_[decide].decisive = node.op == ScalarOp::Or;
      auto right = emit(args[1]);
      if (!right || !push_control(Code::Truth, *right, *dst)) return std::nullopt;
      program_.code_[decide].aux = static_cast<uint32_t>(program_.code_.size());
      return dst;
    }
    // String casts have no Scalar form, so the build fails.
    if (node.op == ScalarOp::CastString) return std::nullopt;
    // MaskIfAny takes a value, a mask and a replacement; other non-unary ops take two.
    const size_t arity = is_unary(node.op) ? 1 : node.op == ScalarOp::MaskIfAny ? 3 : 2;
    // Other argument counts are malformed; the tree walk reports them.
    if (args.size() != arity) return std::nullopt;
    uint16_t regs[3] = {0, 0, 0};
    for (size_t i = 0; i < arity; ++i) {
      auto r = emit(args[i]);
      if (!r) return std::nullopt;
      regs[i] = *r;
    }
    Instr in;
    if (arity == 1) {
      in.code = Code::Unary;
    } else if (arity == 3) {
      in.code = Code::MaskIfAny;
    } else {
      // Binary codes follow ScalarOp order from Eq through BitXor (asserted below), so
      // ScalarOp::Lt maps to Code::Lt by offset.
      in.code = static_cast<Code>(static_cast<int>(Code::Eq) + static_cast<int>(node.op) -
                                  static_cast<int>(ScalarOp::Eq));
    }
    // Unary dispatches on op at run time, so it is stored in the instruction.
    in.op = node.op;
    in.a = regs[0];
    in.b = regs[1];
    in.c = regs[2];
    return push(in);
  }

  // An instruction writing an existing register (jumps write none).
  bool push_control(Code code, uint16_t a, uint16_t dst) {
    // Unlike push, allocates no register; dst is the caller's shared register, and Jump only
    // carries it through renumbering.
    if (program_.code_.size() >= kMaxCode) return false;
    Instr in;
    in.code = code;
    in.a = a;
    in.dst = dst;
    program_.code_.push_back(in);
    return true;
  }

  const Identity& identity_;
  Program program_;
  // Temporaries so far, which is also the next temporary's number before renumbering.
  uint16_t temporaries_ = 0;
};

// Guard the offset mappings in emit_scalar and emit_column; reordering either enum would silently
// select the wrong opcodes.
static_assert(static_cast<int>(ScalarOp::BitXor) - static_cast<int>(ScalarOp::Eq) ==
              static_cast<int>(Code::BitXor) - static_cast<int>(Code::Eq));
static_assert(static_cast<int>(Code::LoadF64) - static_cast<int>(Code::LoadBool) ==
              static_cast<int>(ColumnReader::Type::Float64) - static_cast<int>(ColumnReader::Type::Boolean));

// Element width in bits, 1 for bit-packed booleans; 0 for any type past Float64.
uint32_t ColumnRead::bits(ColumnReader::Type type) {
  using T = ColumnReader::Type;
  switch (type) {
    case T::Boolean: return 1;
    case T::Int8:
    case T::UInt8: return 8;
    case T::Int16:
    case T::UInt16: return 16;
    case T::Int32:
    case T::UInt32:
    case T::Float32: return 32;
    case T::Int64:
    case T::UInt64:
    case T::Float64: return 64;
    default: return 0;
  }
}

// Describes where a column's values live: whether it is an id, the element type, which row (Src,
// Dest, Edge) indexes it, and its values and validity buffers. For ids the offset field holds the
// id count instead, which the interpreters use as a row bound. Their values point at Identity's
// u64 ids and may be null, in which case the row itself is the id.
std::optional<ColumnRead> ColumnRead::of(const BoundColumn& column, const Identity& identity) {
  using BK = BoundColumn::Kind;
  using Row = Program::Row;
  switch (column.kind()) {
    case BK::SrcId:
    case BK::DestId:
    case BK::EdgeId: {
      // String identities have no u64 form, so id columns fail the build.
      if (identity.is_str()) return std::nullopt;
      const bool edge = column.kind() == BK::EdgeId;
      return ColumnRead{true,
                        ColumnReader::Type::UInt64,
                        column.kind() == BK::SrcId ? Row::Src : edge ? Row::Edge : Row::Dest,
                        edge ? identity.edge_u64_data() : identity.node_u64_data(),
                        nullptr,
                        static_cast<int64_t>(edge ? identity.edge_count() : identity.node_count())};
    }
    case BK::SrcColumn:
    case BK::DestColumn:
    case BK::EdgeColumn: {
      const auto raw = column.reader().raw();
      // Only types up to Float64 have a load opcode.
      if (raw.type > ColumnReader::Type::Float64) return std::nullopt;
      return ColumnRead{false,
                        raw.type,
                        column.kind() == BK::SrcColumn ? Row::Src : column.kind() == BK::DestColumn ? Row::Dest : Row::Edge,
                        raw.values,
                        raw.validity,
                        raw.offset};
    }
    default: return std::nullopt;
  }
}

// Lists each distinct (buffer, offset, width, row) the program reads, deduplicated by linear scan.
// Id buffers count as 64-bit reads at offset 0. Each value load adds its values buffer and, when
// present, its 1-bit validity buffer. Null buffers are skipped.
void Program::collect_touches() {
  auto add = [&](const void* base, int64_t offset, uint32_t bits, Row row) {
    if (base == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(base);
    for (const Touch& t : touches_) {
      if (t.base == bytes && t.offset == offset && t.bits == bits && t.row == row) return;
    }
    touches_.push_back(Touch{bytes, offset, bits, row});
  };
  for (const Instr& in : code_) {
    if (in.code == Code::NodeId || in.code == Code::EdgeId) {
      add(in.values, 0, 64, in.row);  // null for dense ids
      continue;
    }
    const uint32_t bits = ColumnRead::load_bits(in.code, Code::LoadBool, Code::LoadF64);
    if (bits == 0) continue;
    add(in.values, in.offset, bits, in.row);
    add(in.validity, in.offset, 1, in.row);
  }
}

// Collects the registers written by ShortCircuit, Truth or Move, each listed once: the results of
// And/Or and of ternaries. decide_batch writes these only for running edges, so it resets them to
// Null first.
void Program::collect_merges() {
  for (const Instr& in : code_) {
    if (in.code != Code::ShortCircuit && in.code != Code::Truth && in.code != Code::Move) continue;
    if (std::find(merges_.begin(), merges_.end(), in.dst) == merges_.end()) merges_.push_back(in.dst);
  }
}

// nullopt means the expression cannot be compiled, from an unsupported node, literal or column, or
// from a size cap.
std::optional<Program> Program::compile(const BoundExpr& expr, const Identity& identity) {
  return ProgramBuilder(identity).build(expr);
}

// Threaded dispatch: every instruction ends with its own indirect jump to
// the next, so the branch predictor learns each program's sequence.
const Scalar* Program::execute(const EvalCtx& ctx, Scalar* regs) const {
  // Must list handlers in exactly the Code enum's order; the static_assert checks only the count.
  static const void* const kLabels[] = {
      &&Literal, &&State,  &&NodeId, &&EdgeId, &&LoadBool, &&LoadI8,  &&LoadI16,      &&LoadI32,        &&LoadI64,
      &&LoadU8,  &&LoadU16, &&LoadU32, &&LoadU64, &&LoadF32, &&LoadF64, &&Eq,          &&NotEq,          &&Lt,
      &&LtEq,    &&Gt,     &&GtEq,   &&Plus,   &&Minus,    &&Multiply, &&Divide,      &&Modulus,        &&BitAnd,
      &&BitOr,   &&BitXor, &&Unary,  &&MaskIfAny, &&ShortCircuit, &&Truth, &&JumpUnlessTrue, &&Jump, &&Move, &&End};
  static_assert(std::size(kLabels) == static_cast<size_t>(Code::End) + 1);

  // Usually one or two: a loop the compiler keeps inline beats a call.
  for (size_t i = 0, n = constants_.size(); i < n; ++i) regs[i] = constants_[i];
  // Indexed by the Row value, so Src, Dest and Edge must be 0, 1 and 2 in that enum.
  const int64_t rows[3] = {ctx.src, ctx.dst, ctx.edge};
  const Instr* ip = code_.data();

// Advances one instruction and jumps straight to its handler with no bounds check; the trailing
// End is what stops execution.
#define TW_NEXT          \
  do {                   \
    ++ip;                \
    goto* kLabels[static_cast<int>(ip->code)]; \
  } while (0)
#define TW_ROW rows[static_cast<int>(ip->row)]
// Reads element row of a fixed-width buffer, giving Null when the validity bit at offset + row is
// clear. The values pointer is indexed by row alone, the validity bitmap by offset + row.
#define TW_LOAD(make, T)                                                                           \
  do {                                                                                            \
    const int64_t row = TW_ROW;                                                                   \
    if (ip->validity != nullptr && !arrow::bit_util::GetBit(ip->validity, ip->offset + row)) {    \
      regs[ip->dst] = null_scalar();                                                              \
    } else {                                                                                      \
      regs[ip->dst] = make(static_cast<const T*>(ip->values)[row]);                               \
    }                                                                                             \
    TW_NEXT;                                                                                      \
  } while (0)
// A false from binary abandons the whole evaluation with nullptr.
#define TW_BINARY(op)                                                      \
  do {                                                                     \
    if (!binary<op>(regs[ip->a], regs[ip->b], regs[ip->dst])) return nullptr; \
    TW_NEXT;                                                               \
  } while (0)

  // Enters the first instruction; code_ ends with End, so even a constant-only program stops.
  goto* kLabels[static_cast<int>(ip->code)];

Literal:
  return nullptr;  // never emitted
// Slot aux is looked up first in ctx.scalars, then by the same index in ctx.state. An index past
// both, or a state value with no Scalar form, fails.
State : {
  if (ip->aux < ctx.scalars.size()) {
    regs[ip->dst] = ctx.scalars[ip->aux];
    TW_NEXT;
  }
  if (ip->aux >= ctx.state.size()) return nullptr;
  auto scalar = to_scalar(ctx.state[ip->aux].value());
  if (!scalar) return nullptr;
  regs[ip->dst] = *scalar;
  TW_NEXT;
}
NodeId:
// offset holds the id count here. With 10 nodes, row 9 gives ids[9], or 9 when the buffer is null
// (dense ids), and row 10 fails. A context without identity also fails.
EdgeId : {
  const auto row = static_cast<uint64_t>(TW_ROW);
  if (ctx.identity == nullptr || row >= static_cast<uint64_t>(ip->offset)) return nullptr;
  regs[ip->dst] = u64_scalar(ip->values != nullptr ? static_cast<const uint64_t*>(ip->values)[row] : row);
  TW_NEXT;
}
// Booleans are bit-packed, so the value, like the validity bit, is read at offset + row.
LoadBool : {
  const int64_t row = TW_ROW;
  if (ip->validity != nullptr && !arrow::bit_util::GetBit(ip->validity, ip->offset + row)) {
    regs[ip->dst] = null_scalar();
  } else {
    regs[ip->dst] = bool_scalar(arrow::bit_util::GetBit(static_cast<const uint8_t*>(ip->values), ip->offset + row));
  }
  TW_NEXT;
}
LoadI8:
  TW_LOAD(i64_scalar, int8_t);
LoadI16:
  TW_LOAD(i64_scalar, int16_t);
LoadI32:
  TW_LOAD(i64_scalar, int32_t);
LoadI64:
  TW_LOAD(i64_scalar, int64_t);
LoadU8:
  TW_LOAD(u64_scalar, uint8_t);
LoadU16:
  TW_LOAD(u64_scalar, uint16_t);
LoadU32:
  TW_LOAD(u64_scalar, uint32_t);
LoadU64:
  TW_LOAD(u64_scalar, uint64_t);
LoadF32:
  // Float32 values widen to an F64 scalar.
  TW_LOAD(f64_scalar, float);
LoadF64:
  TW_LOAD(f64_scalar, double);
// Eq and NotEq cannot fail, so they skip binary's failure check.
Eq:
  regs[ip->dst] = bool_scalar(eq_scalar(regs[ip->a], regs[ip->b]));
  TW_NEXT;
NotEq:
  regs[ip->dst] = bool_scalar(!eq_scalar(regs[ip->a], regs[ip->b]));
  TW_NEXT;
Lt:
  TW_BINARY(ScalarOp::Lt);
LtEq:
  TW_BINARY(ScalarOp::LtEq);
Gt:
  TW_BINARY(ScalarOp::Gt);
GtEq:
  TW_BINARY(ScalarOp::GtEq);
Plus:
  TW_BINARY(ScalarOp::Plus);
Minus:
  TW_BINARY(ScalarOp::Minus);
Multiply:
  TW_BINARY(ScalarOp::Multiply);
Divide:
  TW_BINARY(ScalarOp::Divide);
Modulus:
  TW_BINARY(ScalarOp::Modulus);
BitAnd:
  TW_BINARY(ScalarOp::BitAnd);
BitOr:
  TW_BINARY(ScalarOp::BitOr);
BitXor:
  TW_BINARY(ScalarOp::BitXor);
Unary:
  if (!unary(ip->op, regs[ip->a], regs[ip->dst])) return nullptr;
  TW_NEXT;
// Value and mask must both be non-negative integers, so Null fails. With no shared set bit the
// result is U64 0, otherwise the third operand: value 6 with mask 1 gives 0, with mask 2 gives c.
MaskIfAny : {
  const Scalar& value = regs[ip->a];
  const Scalar& mask = regs[ip->b];
  if (!is_unsigned(value) || !is_unsigned(mask)) return nullptr;
  regs[ip->dst] = (value.u & mask.u) == 0 ? u64_scalar(0) : regs[ip->c];
  TW_NEXT;
}
// Null counts as false, and any other non-Bool left side fails. When the left side decides, dst
// gets that Bool and control jumps to aux, past the right operand and its Truth.
ShortCircuit : {
  const Scalar& left = regs[ip->a];
  if (left.kind != K::Bool && left.kind != K::Null) return nullptr;
  const bool l = left.kind == K::Bool && left.b;
  if (l == ip->decisive) {
    regs[ip->dst] = bool_scalar(l);
    ip = code_.data() + ip->aux;
    goto* kLabels[static_cast<int>(ip->code)];
  }
  TW_NEXT;
}
// Normalises the right operand so And/Or always yield a Bool: Null becomes false.
Truth : {
  const Scalar& v = regs[ip->a];
  if (v.kind != K::Bool && v.kind != K::Null) return nullptr;
  regs[ip->dst] = bool_scalar(v.kind == K::Bool && v.b);
  TW_NEXT;
}
// A Null predicate takes the else branch, as false does.
JumpUnlessTrue : {
  const Scalar& p = regs[ip->a];
  if (p.kind != K::Bool && p.kind != K::Null) return nullptr;
  if (p.kind == K::Bool && p.b) TW_NEXT;
  ip = code_.data() + ip->aux;
  goto* kLabels[static_cast<int>(ip->code)];
}
// Ends the then branch by skipping over the else branch.
Jump:
  ip = code_.data() + ip->aux;
  goto* kLabels[static_cast<int>(ip->code)];
Move:
  regs[ip->dst] = regs[ip->a];
  TW_NEXT;
// Points into the caller's regs, valid only while that array lives.
End:
  return &regs[result_];

#undef TW_NEXT
#undef TW_ROW
#undef TW_LOAD
#undef TW_BINARY
}

// Registers live on this call's stack. Returns false when any instruction failed; otherwise
// converts the result to a Value.
bool Program::run(const EvalCtx& ctx, Value& out) const {
  Scalar regs[kMaxRegisters];
  const Scalar* result = execute(ctx, regs);
  if (result == nullptr) return false;
  out = to_value(*result);
  return true;
}

// As run, but hands back the Scalar without conversion.
bool Program::run_scalar(const EvalCtx& ctx, Scalar& out) const {
  Scalar regs[kMaxRegisters];
  const Scalar* result = execute(ctx, regs);
  if (result == nullptr) return false;
  out = *result;
  return true;
}

// Maps the result to a filter answer: Bool to True or False, and Null to False. Any other kind, or
// a failed run, gives Decline.
Program::Truth Program::decide(const EvalCtx& ctx) const {
  Scalar regs[kMaxRegisters];
  const Scalar* result = execute(ctx, regs);
  if (result == nullptr) return Truth::Decline;
  if (result->kind == K::Bool) return result->b ? Truth::True : Truth::False;
  return result->kind == K::Null ? Truth::False : Truth::Decline;
}

namespace {

using Lanes = uint32_t;
// Lanes is a 32-bit mask with one bit per edge, which caps the batch at 32.
static_assert(Program::kBatch <= 32);

// One instruction over every edge of a batch. Edges the current one does
// not apply to (skipped by a branch, or already declined) are computed as
// well, on values that are always initialised: cheaper than testing each,
// and harmless, since only instructions writing a merge register can
// clobber another branch's result, and those are masked. Returns the edges
// for which the tree walk would fail; their result is Null.
template <ScalarOp op>
[[gnu::always_inline]] inline Lanes lanes_binary(const Scalar* a, const Scalar* b, Scalar* out, size_t n) {
  Lanes fail = 0;
  for (size_t l = 0; l < n; ++l) {
    if (!binary<op>(a[l], b[l], out[l])) [[unlikely]] {
      out[l] = null_scalar();
      fail |= Lanes{1} << l;
    }
  }
  return fail;
}

// rows is read with stride step: 0 for the source row, shared by every edge, and 1 for per-edge
// rows. The validity test is hoisted out of the loop when there is no bitmap.
template <class T, class Make>
[[gnu::always_inline]] inline void lanes_load(const Instr& in, const uint32_t* rows, size_t step, size_t n,
                                              Scalar* out, Make make) {
  const T* values = static_cast<const T*>(in.values);
  if (in.validity == nullptr) {
    for (size_t l = 0; l < n; ++l) out[l] = make(values[rows[l * step]]);
    return;
  }
  for (size_t l = 0; l < n; ++l) {
    const uint32_t row = rows[l * step];
    out[l] = arrow::bit_util::GetBit(in.validity, in.offset + row) ? make(values[row]) : null_scalar();
  }
}

}  // namespace

// Evaluates the program for n edges sharing ctx.src, with per-edge dest and edge rows, and writes
// one Truth per edge; n must not exceed kBatch. Masks track the edges: active ones run the current
// instruction, waiting ones jumped ahead to resume[l], and declined ones failed. Straight-line
// instructions compute all n lanes; branches and merge writes touch only active lanes.
void Program::decide_batch(const EvalCtx& ctx, const NodeIndex* dests, const EdgeRow* edges, size_t n,
                           Truth* out) const {
  // Register r of edge l is regs[r * kBatch + l]; only the registers the
  // program uses are touched.
  Scalar regs[kMaxRegisters * kBatch];
  auto lanes_of = [&](uint16_t r) { return regs + static_cast<size_t>(r) * kBatch; };
  for (size_t r = 0; r < constants_.size(); ++r) std::fill_n(lanes_of(static_cast<uint16_t>(r)), n, constants_[r]);
  // Merge registers are written only for active lanes, so every lane starts at Null. Other
  // registers are fully written by the straight-line instruction defining them.
  for (uint16_t r : merges_) std::fill_n(lanes_of(r), n, null_scalar());

  // Shifting a 32-bit value by 32 is undefined, hence the special case; n = 5 gives 0b11111.
  const Lanes all = n == 32 ? ~Lanes{0} : (Lanes{1} << n) - 1;
  Lanes active = all;   // edges running the current instruction
  Lanes waiting = 0;    // edges skipping ahead to resume[l]
  Lanes declined = 0;   // edges the tree walk answers
  uint32_t resume[kBatch];
  const NodeIndex src = ctx.src;
  // Moves failing lanes from active to declined. Failures on inactive lanes are ignored, since
  // those lanes computed on values from a path they skipped.
  auto leave = [&](Lanes fail) {
    fail &= active;
    declined |= fail;
    active &= ~fail;
  };

  const Instr* code = code_.data();
  const Instr* ip = code;
  uint32_t pc = 0;
  Scalar* dst = nullptr;
  const Scalar* a = nullptr;
  const Scalar* b = nullptr;
  const uint32_t* rows = nullptr;
  size_t step = 0;
  static const void* const kLabels[] = {
      &&Literal, &&State,  &&NodeId, &&EdgeId, &&LoadBool, &&LoadI8,  &&LoadI16,      &&LoadI32,        &&LoadI64,
      &&LoadU8,  &&LoadU16, &&LoadU32, &&LoadU64, &&LoadF32, &&LoadF64, &&Eq,          &&NotEq,          &&Lt,
      &&LtEq,    &&Gt,     &&GtEq,   &&Plus,   &&Minus,    &&Multiply, &&Divide,      &&Modulus,        &&BitAnd,
      &&BitOr,   &&BitXor, &&Unary,  &&MaskIfAny, &&ShortCircuit, &&Truth, &&JumpUnlessTrue, &&Jump, &&Move, &&End};
  static_assert(std::size(kLabels) == static_cast<size_t>(Code::End) + 1);

  // Threaded, as in execute: each instruction ends with its own jump to the
  // next. Only while edges wait at a branch or have all declined does the
  // step go through `resync`.
#define TW_DISPATCH                                                                        \
  do {                                                                                     \
    ip = code + pc;                                                                        \
    dst = lanes_of(ip->dst);                                                               \
    a = lanes_of(ip->a);                                                                   \
    b = lanes_of(ip->b);                                                                   \
    rows = ip->row == Row::Src ? &src : ip->row == Row::Dest ? dests : edges;              \
    step = ip->row == Row::Src ? 0 : 1;                                                    \
    goto* kLabels[static_cast<int>(ip->code)];                                             \
  } while (0)
// Takes the fast path unless some lanes wait or none run.
#define TW_NEXT                                   \
  do {                                            \
    ++pc;                                         \
    if (waiting != 0 || active == 0) goto resync; \
    TW_DISPATCH;                                  \
  } while (0)

  TW_DISPATCH;

// If nothing runs, pc jumps to the smallest resume target; then each waiting lane whose target
// equals pc rejoins. Example: lanes 0 and 1 wait at 8 and lane 2 at 12, none active: pc becomes 8,
// lanes 0 and 1 resume, and lane 2 rejoins when pc reaches 12. All jump targets lie ahead, so no
// lane is passed by.
resync:
  if (waiting != 0) {
    if (active == 0) {
      // Nothing runs until the nearest resume point.
      uint32_t next = UINT32_MAX;
      for (Lanes m = waiting; m != 0; m &= m - 1) next = std::min(next, resume[std::countr_zero(m)]);
      pc = next;
    }
    for (Lanes m = waiting; m != 0; m &= m - 1) {
      const int l = std::countr_zero(m);
      if (resume[l] == pc) {
        active |= Lanes{1} << l;
        waiting &= ~(Lanes{1} << l);
      }
    }
  } else if (active == 0) {
    std::fill_n(out, n, Truth::Decline);  // every edge declined
    return;
  }
  TW_DISPATCH;

Literal:
  leave(all); TW_NEXT;  // never emitted
// The slot is the same for every edge, so it is looked up once and broadcast. A missing value
// declines every active lane.
State: {
  std::optional<Scalar> scalar;
  if (ip->aux < ctx.scalars.size()) {
    scalar = ctx.scalars[ip->aux];
  } else if (ip->aux < ctx.state.size()) {
    scalar = to_scalar(ctx.state[ip->aux].value());
  }
  if (!scalar) leave(all);
  std::fill_n(dst, n, scalar ? *scalar : null_scalar());
  TW_NEXT;
}
NodeId:
// Same bound as in execute, checked per lane; failing lanes get Null and leave.
EdgeId: {
  Lanes fail = 0;
  const auto limit = static_cast<uint64_t>(ip->offset);
  const auto* ids = static_cast<const uint64_t*>(ip->values);
  for (size_t l = 0; l < n; ++l) {
    const uint64_t row = rows[l * step];
    if (ctx.identity == nullptr || row >= limit) {
      fail |= Lanes{1} << l;
      dst[l] = null_scalar();
    } else {
      dst[l] = u64_scalar(ids != nullptr ? ids[row] : row);
    }
  }
  leave(fail);
  TW_NEXT;
}
LoadBool: {
  const auto* bits = static_cast<const uint8_t*>(ip->values);
  for (size_t l = 0; l < n; ++l) {
    const uint32_t row = rows[l * step];
    dst[l] = ip->validity != nullptr && !arrow::bit_util::GetBit(ip->validity, ip->offset + row)
                 ? null_scalar()
                 : bool_scalar(arrow::bit_util::GetBit(bits, ip->offset + row));
  }
  TW_NEXT;
}
LoadI8:
  lanes_load<int8_t>(*ip, rows, step, n, dst, i64_scalar); TW_NEXT;
LoadI16:
  lanes_load<int16_t>(*ip, rows, step, n, dst, i64_scalar); TW_NEXT;
LoadI32:
  lanes_load<int32_t>(*ip, rows, step, n, dst, i64_scalar); TW_NEXT;
LoadI64:
  lanes_load<int64_t>(*ip, rows, step, n, dst, i64_scalar); TW_NEXT;
LoadU8:
  lanes_load<uint8_t>(*ip, rows, step, n, dst, u64_scalar); TW_NEXT;
LoadU16:
  lanes_load<uint16_t>(*ip, rows, step, n, dst, u64_scalar); TW_NEXT;
LoadU32:
  lanes_load<uint32_t>(*ip, rows, step, n, dst, u64_scalar); TW_NEXT;
LoadU64:
  lanes_load<uint64_t>(*ip, rows, step, n, dst, u64_scalar); TW_NEXT;
LoadF32:
  lanes_load<float>(*ip, rows, step, n, dst, f64_scalar); TW_NEXT;
LoadF64:
  lanes_load<double>(*ip, rows, step, n, dst, f64_scalar); TW_NEXT;
Eq:
  // Eq and NotEq cannot fail, so there is no leave.
  for (size_t l = 0; l < n; ++l) dst[l] = bool_scalar(eq_scalar(a[l], b[l]));
  TW_NEXT;
NotEq:
  for (size_t l = 0; l < n; ++l) dst[l] = bool_scalar(!eq_scalar(a[l], b[l]));
  TW_NEXT;
Lt:
  leave(lanes_binary<ScalarOp::Lt>(a, b, dst, n)); TW_NEXT;
LtEq:
  leave(lanes_binary<ScalarOp::LtEq>(a, b, dst, n)); TW_NEXT;
Gt:
  leave(lanes_binary<ScalarOp::Gt>(a, b, dst, n)); TW_NEXT;
GtEq:
  leave(lanes_binary<ScalarOp::GtEq>(a, b, dst, n)); TW_NEXT;
Plus:
  leave(lanes_binary<ScalarOp::Plus>(a, b, dst, n)); TW_NEXT;
Minus:
  leave(lanes_binary<ScalarOp::Minus>(a, b, dst, n)); TW_NEXT;
Multiply:
  leave(lanes_binary<ScalarOp::Multiply>(a, b, dst, n)); TW_NEXT;
Divide:
  leave(lanes_binary<ScalarOp::Divide>(a, b, dst, n)); TW_NEXT;
Modulus:
  leave(lanes_binary<ScalarOp::Modulus>(a, b, dst, n)); TW_NEXT;
BitAnd:
  leave(lanes_binary<ScalarOp::BitAnd>(a, b, dst, n)); TW_NEXT;
BitOr:
  leave(lanes_binary<ScalarOp::BitOr>(a, b, dst, n)); TW_NEXT;
BitXor:
  leave(lanes_binary<ScalarOp::BitXor>(a, b, dst, n)); TW_NEXT;
// Each lane uses the unary semantics from execute; failing lanes get Null and leave.
Unary: {
  Lanes fail = 0;
  for (size_t l = 0; l < n; ++l) {
    if (!unary(ip->op, a[l], dst[l])) {
      dst[l] = null_scalar();
      fail |= Lanes{1} << l;
    }
  }
  leave(fail);
  TW_NEXT;
}
// Per-lane form of execute's MaskIfAny; a lane failing the sign check gets Null and leaves.
MaskIfAny: {
  const Scalar* c = lanes_of(ip->c);
  Lanes fail = 0;
  for (size_t l = 0; l < n; ++l) {
    if (!is_unsigned(a[l]) || !is_unsigned(b[l])) {
      dst[l] = null_scalar();
      fail |= Lanes{1} << l;
    } else {
      dst[l] = (a[l].u & b[l].u) == 0 ? u64_scalar(0) : c[l];
    }
  }
  leave(fail);
  TW_NEXT;
}
  // The rest write a merge register or branch: only the running edges.
ShortCircuit: {
  Lanes fail = 0;
  // A lane whose left side decides gets its Bool and waits for aux; the rest fall through to the
  // right operand.
  for (Lanes m = active; m != 0; m &= m - 1) {
    const int l = std::countr_zero(m);
    if (a[l].kind != K::Bool && a[l].kind != K::Null) {
      fail |= Lanes{1} << l;
      continue;
    }
    const bool left = a[l].kind == K::Bool && a[l].b;
    if (left == ip->decisive) {
      dst[l] = bool_scalar(left);
      resume[l] = ip->aux;
      waiting |= Lanes{1} << l;
    }
  }
  leave(fail);
  // Lanes that just began waiting stop running, so TW_NEXT goes through resync.
  active &= ~waiting;
  TW_NEXT;
}
Truth: {
  Lanes fail = 0;
  for (Lanes m = active; m != 0; m &= m - 1) {
    const int l = std::countr_zero(m);
    if (a[l].kind != K::Bool && a[l].kind != K::Null) {
      fail |= Lanes{1} << l;
    } else {
      dst[l] = bool_scalar(a[l].kind == K::Bool && a[l].b);
    }
  }
  leave(fail);
  TW_NEXT;
}
// Lanes with a false or Null predicate wait for the else branch; true ones continue into the then
// branch.
JumpUnlessTrue: {
  Lanes fail = 0;
  for (Lanes m = active; m != 0; m &= m - 1) {
    const int l = std::countr_zero(m);
    if (a[l].kind != K::Bool && a[l].kind != K::Null) {
      fail |= Lanes{1} << l;
    } else if (!(a[l].kind == K::Bool && a[l].b)) {
      resume[l] = ip->aux;
      waiting |= Lanes{1} << l;
    }
  }
  leave(fail);
  active &= ~waiting;
  TW_NEXT;
}
// Every running lane has finished the then branch and waits for the end. resync then runs the else
// branch first if any lanes wait for it, since its start is the nearer target.
Jump:
  for (Lanes m = active; m != 0; m &= m - 1) resume[std::countr_zero(m)] = ip->aux;
  waiting |= active;
  active = 0;
  TW_NEXT;
Move:
  for (Lanes m = active; m != 0; m &= m - 1) {
    const int l = std::countr_zero(m);
    dst[l] = a[l];
  }
  TW_NEXT;
// Declined lanes report Decline whatever their register holds; the rest map as in decide.
End: {
  const Scalar* result = lanes_of(result_);
  for (size_t l = 0; l < n; ++l) {
    const Scalar& r = result[l];
    out[l] = (declined >> l & 1) != 0 ? Truth::Decline
             : r.kind == K::Bool      ? (r.b ? Truth::True : Truth::False)
             : r.kind == K::Null      ? Truth::False
                                      : Truth::Decline;
  }
  return;
}

#undef TW_NEXT
#undef TW_DISPATCH
}

}  // namespace tarnwick::dsl
