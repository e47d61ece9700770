/*
 * Compiles a bound expression into a flat program over 64-bit registers in which every value has a
 * fixed type (bool, integer or float), then runs that program for one edge or for a batch of
 * edges. TypedProgramBuilder walks the expression tree. It places constants in registers, emits
 * deduplicated pure instructions, and gives up with nullopt on any node it cannot type. finish()
 * appends End and may translate the code to machine code. execute() interprets the code with
 * computed goto, W lanes per register, and marks a lane as declining wherever a typed answer
 * cannot stand (a null cell, an overflow, an id out of range), returning those lanes as a mask.
 * compile_accept and compile_edge pack several outputs into one program: visit first, then the
 * updates, then stop, which reads the updated values.
 */
#include "dsl/typed_program.h"

#include "dsl/machine_code.h"

#include <arrow/util/bit_util.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

namespace tarnwick::dsl {

using Code = TypedProgram::Code;
using Instr = TypedProgram::Instr;
using IntKind = TypedProgram::IntKind;
using Row = Program::Row;

namespace {

// The largest unsigned value that fits an int64 register; unsigned values above it cannot be held
// as Int, so they make a slot Unknown or a lane decline.
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Registers hold int64 words, so a double is stored as its bit pattern; the two casts round-trip
// exactly.
int64_t word_of(double f) { return std::bit_cast<int64_t>(f); }
double f64_of(int64_t w) { return std::bit_cast<double>(w); }

}  // namespace

// Register type of a state scalar or literal. An unsigned value is Int only while it fits int64:
// 2^63 gives Unknown, so a literal with that value does not compile, and a state read of it
// declines.
SlotType slot_type_of(const Scalar& s) {
  switch (s.kind) {
    case Value::Kind::Bool: return SlotType::Bool;
    case Value::Kind::I64: return SlotType::Int;
    case Value::Kind::U64: return s.u <= kI64Max ? SlotType::Int : SlotType::Unknown;
    case Value::Kind::F64: return SlotType::F64;
    default: return SlotType::Unknown;
  }
}

// Compiles the tree in operand order, one register per value. Every
// instruction runs on every edge, so an operand the tree walk would not
// evaluate (the untaken side of a ternary, the right side of a decided
// And/Or) is evaluated too: its failures only make the program decline
// where it could have answered.
class TypedProgramBuilder {
 public:
  // The slot types are those of the parent state, fixed at compile time; emit_column reads them,
  // and execute checks them again on each run.
  TypedProgramBuilder(const Identity& identity, std::span<const SlotType> slots)
      : identity_(identity), slots_(slots) {}

  // The program has one output, the expression's register; any node with no typed form makes the
  // whole compile give nullopt.
  std::optional<TypedProgram> build(const BoundExpr& expr) {
    auto result = emit(expr);
    if (!result) return std::nullopt;
    program_.outputs_.push_back(*result);
    return finish();
  }

  // Outputs in order: one per update, then stop. Every update is emitted before overrides_ is set,
  // so each one reads the parent's slots. A slot past the state, an update that gives no values,
  // or a non-Bool stop rejects the compile; if two updates write the same slot, stop sees the
  // later one.
  std::optional<TypedProgram> build_accept(std::span<const TypedProgram::Update> updates, const BoundExpr& stop) {
    // Every update reads the parent; stop reads their values.
    std::vector<std::optional<Operand>> after(slots_.size());
    for (const auto& update : updates) {
      auto value = emit(*update.expr);
      if (!value || !TypedProgram::gives_values(*value) || update.slot >= after.size()) return std::nullopt;
      program_.outputs_.push_back(*value);
      after[update.slot] = value;
    }
    // This must come after all updates are emitted; set any earlier, it would make a later update
    // read an earlier update's new value instead of the parent's.
    overrides_ = std::move(after);
    auto ends = emit(stop);
    if (!ends || ends->type != SlotType::Bool) return std::nullopt;
    program_.outputs_.push_back(*ends);
    return finish();
  }

  // Output 0 is visit, which must be Bool. visit_code_ records how many instructions visit alone
  // needs; instructions emitted later can reuse visit's registers through deduplication.
  std::optional<TypedProgram> build_edge(const BoundExpr& visit, std::span<const TypedProgram::Update> updates,
                                         const BoundExpr& stop) {
    auto admits = emit(visit);
    if (!admits || admits->type != SlotType::Bool) return std::nullopt;
    program_.outputs_.push_back(*admits);
    program_.visit_code_ = program_.code_.size();
    machine_code_ = false;  // only ever translated whole, by MachineCode::compile_edge
    return build_accept(updates, stop);
  }

 private:
  using ColumnNode = BoundExpr::ColumnNode;
  using LiteralNode = BoundExpr::LiteralNode;
  using AliasNode = BoundExpr::AliasNode;
  using TernaryNode = BoundExpr::TernaryNode;
  using ScalarNode = BoundExpr::OpNode<ScalarOp>;
  using Operand = TypedProgram::Output;

  // The default Instr is the End instruction execute stops at. machine_fn_ is set only when
  // MachineCode::compile returns code.
  std::optional<TypedProgram> finish() {
    program_.code_.push_back(Instr{});  // End
    if (machine_code_ && machine_code_enabled()) {
      program_.machine_ = MachineCode::compile(program_.code_, program_.constants_, program_.constant_registers_);
      if (program_.machine_) program_.machine_fn_ = program_.machine_->function();
    }
    return std::move(program_);
  }

  // Past this many instructions push fails, and with it the whole compile.
  static constexpr size_t kMaxCode = 4096;

  // Instructions and constants draw registers from one counter starting at 0, so kMaxRegisters
  // bounds both together.
  std::optional<uint16_t> new_register() {
    if (registers_ >= TypedProgram::kMaxRegisters) return std::nullopt;
    return registers_++;
  }

  // Instructions are pure and all of them run, so an instruction equal to
  // an earlier one (the same operation on the same registers) is that one.
  std::optional<Operand> push(Instr in, SlotType type, IntKind kind = IntKind::I64) {
    // A linear scan over every earlier instruction, bounded by kMaxCode. dst is not compared,
    // because `in` has none yet. The reused register is returned with the type and kind asked for
    // now.
    for (const Instr& seen : program_.code_) {
      if (seen.code == in.code && seen.row == in.row && seen.a == in.a && seen.b == in.b && seen.c == in.c &&
          seen.slot == in.slot && seen.values == in.values && seen.validity == in.validity &&
          seen.offset == in.offset) {
        return Operand{seen.dst, type, kind};
      }
    }
    // Checked only after deduplication, so an instruction already emitted never fails for lack of
    // room.
    if (program_.code_.size() >= kMaxCode) return std::nullopt;
    auto dst = new_register();
    if (!dst) return std::nullopt;
    in.dst = *dst;
    program_.code_.push_back(in);
    return Operand{*dst, type, kind};
  }

  // For instructions whose operands are registers only; row, slot, values, validity and offset
  // keep their defaults.
  std::optional<Operand> push(Code code, SlotType type, IntKind kind, uint16_t a, uint16_t b = 0, uint16_t c = 0) {
    Instr in;
    in.code = code;
    in.a = a;
    in.b = b;
    in.c = c;
    return push(in, type, kind);
  }

  // Constants are shared by word alone, so false, integer 0 and float 0.0 all use one register;
  // the type lives in the Operand, not the register. Constants are not instructions: execute fills
  // them in before the first one.
  std::optional<Operand> constant(int64_t word, SlotType type, IntKind kind = IntKind::I64) {
    for (size_t k = 0; k < program_.constants_.size(); ++k) {
      if (program_.constants_[k] == word) return Operand{program_.constant_registers_[k], type, kind};
    }
    auto reg = new_register();
    if (!reg) return std::nullopt;
    program_.constants_.push_back(word);
    program_.constant_registers_.push_back(*reg);
    return Operand{*reg, type, kind};
  }

  // Finds the constant a register was given, so emit_scalar can see a constant divisor; nullopt
  // for a computed register.
  std::optional<int64_t> constant_value(uint16_t reg) const {
    for (size_t k = 0; k < program_.constants_.size(); ++k) {
      if (program_.constant_registers_[k] == reg) return program_.constants_[k];
    }
    return std::nullopt;
  }

  // Bool has no float form; Int goes through IntToF.
  std::optional<Operand> to_f64(const Operand& x) {
    if (x.type == SlotType::F64) return x;
    if (x.type != SlotType::Int) return std::nullopt;
    return push(Code::IntToF, SlotType::F64, IntKind::I64, x.reg);
  }

  // Gives the register and type of `expr`'s value; nullopt anywhere in the tree aborts the
  // caller's compile.
  std::optional<Operand> emit(const BoundExpr& expr) {
    switch (expr.kind()) {
      case BoundExpr::Kind::Column: return emit_column(expr.get_if<ColumnNode>()->column);
      case BoundExpr::Kind::Literal: {
        // A literal that is not a scalar, or an unsigned one above int64's range, has no typed
        // form; an unsigned literal that fits keeps kind U64.
        auto scalar = to_scalar(expr.get_if<LiteralNode>()->value);
        if (!scalar) return std::nullopt;
        switch (slot_type_of(*scalar)) {
          case SlotType::Bool: return constant(scalar->b ? 1 : 0, SlotType::Bool);
          case SlotType::Int:
            return constant(scalar->i, SlotType::Int, scalar->kind == Value::Kind::I64 ? IntKind::I64 : IntKind::U64);
          case SlotType::F64: return constant(word_of(scalar->f), SlotType::F64);
          default: return std::nullopt;
        }
      }
      // Only the first inner expression is compiled; an alias with none does not compile.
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

  std::optional<Operand> emit_column(const BoundColumn& column) {
    using BK = BoundColumn::Kind;
    Instr in;
    switch (column.kind()) {
      case BK::MissingState: return std::nullopt;  // always Null
      case BK::StateSlot: {
        const size_t slot = column.slot();
        // In stop of an accept or edge program, a slot some update writes reads that update's
        // register instead of the parent state.
        if (slot < overrides_.size() && overrides_[slot]) return overrides_[slot];
        if (slot >= slots_.size()) return std::nullopt;
        in.slot = static_cast<uint32_t>(slot);
        switch (slots_[slot]) {
          case SlotType::Int: in.code = Code::StateInt; break;
          case SlotType::F64: in.code = Code::StateF64; break;
          case SlotType::Bool: in.code = Code::StateBool; break;
          default: return std::nullopt;
        }
        // A state integer may have come from a signed or an unsigned value, hence Varies.
        return push(in, slots_[slot], IntKind::Varies);
      }
      default: break;
    }
    // Any other column is resolved against the identity; place() copies its row selector, buffers,
    // validity and offset into the instruction.
    auto read = ColumnRead::of(column, identity_);
    if (!read) return std::nullopt;
    read->place(in);
    if (read->id) {
      in.code = Code::Id;
      return push(in, SlotType::Int, IntKind::U64);
    }
    using T = ColumnReader::Type;
    // The load codes are laid out as the reader types are (checked below), so the code is LoadBool
    // plus the type's offset; the reader itself is kept in columns_ as well.
    in.code = static_cast<Code>(static_cast<int>(Code::LoadBool) + static_cast<int>(read->type));
    program_.columns_.push_back(column.reader());
    if (read->type == T::Boolean) return push(in, SlotType::Bool);
    // These comparisons assume the reader types run booleans, signed integers, unsigned integers,
    // then floats, as kLabels does.
    if (read->type >= T::Float32) return push(in, SlotType::F64);
    return push(in, SlotType::Int, read->type >= T::UInt8 ? IntKind::U64 : IntKind::I64);
  }

  // Both branches are always emitted and Select picks per lane, so a failing untaken branch still
  // makes the lane decline. The kinds merge to Varies when they differ, say I64 and U64.
  std::optional<Operand> emit_ternary(const std::vector<BoundExpr>& branches) {
    if (branches.size() != 3) return std::nullopt;
    auto predicate = emit(branches[0]);
    if (!predicate || predicate->type != SlotType::Bool) return std::nullopt;
    auto yes = emit(branches[1]);
    if (!yes) return std::nullopt;
    auto no = emit(branches[2]);
    if (!no || no->type != yes->type) return std::nullopt;
    return push(Code::Select, yes->type, yes->kind == no->kind ? yes->kind : IntKind::Varies, predicate->reg,
                yes->reg, no->reg);
  }

  std::optional<Operand> emit_scalar(const ScalarNode& node) {
    const auto& args = node.args;
    const ScalarOp op = node.op;
    // No short circuit: both sides run, so an error on the right declines the lane even where the
    // left side already decides.
    if (op == ScalarOp::And || op == ScalarOp::Or) {
      if (args.size() != 2) return std::nullopt;
      auto l = emit(args[0]);
      if (!l || l->type != SlotType::Bool) return std::nullopt;
      auto r = emit(args[1]);
      if (!r || r->type != SlotType::Bool) return std::nullopt;
      return push(op == ScalarOp::And ? Code::AndB : Code::OrB, SlotType::Bool, IntKind::I64, l->reg, r->reg);
    }
    switch (op) {
      case ScalarOp::IsNull:
      case ScalarOp::IsNotNull:
      case ScalarOp::Not:
      case ScalarOp::CastBool:
      case ScalarOp::CastInt:
      case ScalarOp::CastUInt:
      case ScalarOp::CastFloat: return args.size() == 1 ? emit_unary(op, args[0]) : std::nullopt;
      // The result is 0 or the third operand, so it is U64 when that operand is, and Varies
      // otherwise.
      case ScalarOp::MaskIfAny: {
        if (args.size() != 3) return std::nullopt;
        Operand x[3];
        for (size_t i = 0; i < 3; ++i) {
          auto r = emit(args[i]);
          if (!r || r->type != SlotType::Int) return std::nullopt;
          x[i] = *r;
        }
        return push(Code::MaskIfAny, SlotType::Int, x[2].kind == IntKind::U64 ? IntKind::U64 : IntKind::Varies,
                    x[0].reg, x[1].reg, x[2].reg);
      }
      default: break;
    }
    if (args.size() != 2) return std::nullopt;
    auto a = emit(args[0]);
    if (!a) return std::nullopt;
    auto b = emit(args[1]);
    if (!b) return std::nullopt;
    // `numbers` covers any mix of Int and F64; a mixed pair such as 3 < 2.5 is compared as floats.
    const bool ints = a->type == SlotType::Int && b->type == SlotType::Int;
    const bool bools = a->type == SlotType::Bool && b->type == SlotType::Bool;
    const bool numbers = a->type != SlotType::Bool && b->type != SlotType::Bool;
    // The float form of a mixed pair.
    auto floats = [&](Code code, SlotType type) -> std::optional<Operand> {
      auto x = to_f64(*a);
      if (!x) return std::nullopt;
      auto y = to_f64(*b);
      if (!y) return std::nullopt;
      return push(code, type, IntKind::I64, x->reg, y->reg);
    };
    // The code of `op` in a family of codes laid out as the operators from
    // `first_op` are.
    auto code_of = [op](Code first, ScalarOp first_op) {
      // For Lt, EqI plus (Lt minus Eq) = EqI plus 2 = LtI, per the static_asserts below.
      return static_cast<Code>(static_cast<int>(first) + static_cast<int>(op) - static_cast<int>(first_op));
    };
    switch (op) {
      case ScalarOp::Eq:
      case ScalarOp::NotEq:
      case ScalarOp::Lt:
      case ScalarOp::LtEq:
      case ScalarOp::Gt:
      case ScalarOp::GtEq:
        // Booleans compare as their 0 and 1 words, so false < true.
        if (ints || bools) return push(code_of(Code::EqI, ScalarOp::Eq), SlotType::Bool, IntKind::I64, a->reg, b->reg);
        if (numbers) return floats(code_of(Code::EqF, ScalarOp::Eq), SlotType::Bool);
        // A boolean never equals a number, and has no order with one.
        if (op == ScalarOp::Eq || op == ScalarOp::NotEq) return constant(op == ScalarOp::NotEq ? 1 : 0, SlotType::Bool);
        return std::nullopt;
      case ScalarOp::Plus:
      case ScalarOp::Minus:
      case ScalarOp::Multiply:
        // Overflow is not checked here: the checked builtins in execute make the lane decline.
        if (ints) return push(code_of(Code::AddI, ScalarOp::Plus), SlotType::Int, IntKind::Sign, a->reg, b->reg);
        if (numbers) return floats(code_of(Code::AddF, ScalarOp::Plus), SlotType::F64);
        return std::nullopt;
      case ScalarOp::Divide:
        // Integers are converted too, so 7 / 2 computes 3.5.
        if (numbers) return floats(Code::DivF, SlotType::F64);
        return std::nullopt;
      case ScalarOp::Modulus:
        if (ints) {
          // By a constant that fits 32 bits: a multiplication by its
          // reciprocal rather than a division (exact for 32-bit dividends).
          auto d = constant_value(b->reg);
          // The reciprocal is floor((2^64 - 1) / d) + 1. For d = 3 that is 6148914691236517206,
          // and for x = 7 execute computes (reciprocal * 7 mod 2^64) * 3 >> 64 = 1 = 7 % 3. For d
          // = 1 the reciprocal wraps to 0, which gives 0. A zero or negative constant divisor
          // takes ModI.
          if (d && *d >= 1 && *d <= int64_t{UINT32_MAX}) {
            Instr in;
            in.code = Code::ModK;
            in.a = a->reg;
            in.slot = static_cast<uint32_t>(*d);
            in.offset = static_cast<int64_t>(UINT64_MAX / static_cast<uint64_t>(*d) + 1);
            return push(in, SlotType::Int, IntKind::I64);
          }
          // Different divisors stay distinct instructions, because push compares slot and offset.
          return push(Code::ModI, SlotType::Int, IntKind::I64, a->reg, b->reg);
        }
        return std::nullopt;
      case ScalarOp::BitAnd:
      case ScalarOp::BitOr:
      case ScalarOp::BitXor:
        // The result is U64 because execute declines any lane with a negative operand.
        if (ints) return push(code_of(Code::AndI, ScalarOp::BitAnd), SlotType::Int, IntKind::U64, a->reg, b->reg);
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  std::optional<Operand> emit_unary(ScalarOp op, const BoundExpr& arg) {
    // The operand is emitted first even for IsNull, so its failures still reach the lane.
    auto x = emit(arg);
    if (!x) return std::nullopt;
    switch (op) {
      // Never Null; the operand is still evaluated, for its failures.
      case ScalarOp::IsNull: return constant(0, SlotType::Bool);
      case ScalarOp::IsNotNull: return constant(1, SlotType::Bool);
      case ScalarOp::Not:
        if (x->type != SlotType::Bool) return std::nullopt;
        return push(Code::NotB, SlotType::Bool, IntKind::I64, x->reg);
      case ScalarOp::CastBool:
        if (x->type != SlotType::Bool) return std::nullopt;
        // Bool to Bool needs no instruction.
        return x;
      case ScalarOp::CastInt:
        if (x->type != SlotType::Int) return std::nullopt;
        // Only the kind changes: every Int register already fits int64, because loads decline
        // bigger values.
        return Operand{x->reg, SlotType::Int, IntKind::I64};
      case ScalarOp::CastUInt:
        if (x->type != SlotType::Int) return std::nullopt;
        // NonNeg makes negative lanes decline and passes the rest through.
        return push(Code::NonNeg, SlotType::Int, IntKind::U64, x->reg);
      case ScalarOp::CastFloat: return to_f64(*x);
      default: return std::nullopt;
    }
  }

  const Identity& identity_;
  // A borrowed span, which must outlive the builder.
  std::span<const SlotType> slots_;
  // Values standing for state slots (the new state's, in an edge program).
  std::vector<std::optional<Operand>> overrides_;
  bool machine_code_ = true;  // whether finish() translates the program
  TypedProgram program_;
  // Registers handed out so far, to instructions and constants alike.
  uint16_t registers_ = 0;
};

// emit_column's arithmetic from LoadBool relies on this.
static_assert(static_cast<int>(Code::LoadF64) - static_cast<int>(Code::LoadBool) ==
              static_cast<int>(ColumnReader::Type::Float64) - static_cast<int>(ColumnReader::Type::Boolean));
// The code families follow ScalarOp's order, for `code_of`.
static_assert(static_cast<int>(ScalarOp::GtEq) - static_cast<int>(ScalarOp::Eq) ==
              static_cast<int>(Code::GeI) - static_cast<int>(Code::EqI));
static_assert(static_cast<int>(ScalarOp::GtEq) - static_cast<int>(ScalarOp::Eq) ==
              static_cast<int>(Code::GeF) - static_cast<int>(Code::EqF));
// The asserts on the ends alone would let the middle of a family drift; these pin the middle codes
// as well.
static_assert(static_cast<int>(ScalarOp::NotEq) - static_cast<int>(ScalarOp::Eq) == 1 &&
              static_cast<int>(ScalarOp::Lt) - static_cast<int>(ScalarOp::Eq) == 2);
static_assert(static_cast<int>(ScalarOp::Multiply) - static_cast<int>(ScalarOp::Plus) == 2 &&
              static_cast<int>(ScalarOp::Minus) - static_cast<int>(ScalarOp::Plus) == 1);
static_assert(static_cast<int>(ScalarOp::BitXor) - static_cast<int>(ScalarOp::BitAnd) == 2 &&
              static_cast<int>(ScalarOp::BitOr) - static_cast<int>(ScalarOp::BitAnd) == 1);

std::optional<TypedProgram> TypedProgram::compile(const BoundExpr& expr, const Identity& identity,
                                                  std::span<const SlotType> slots) {
  // A fresh builder per call, so registers, constants and deduplication never carry over between
  // programs.
  return TypedProgramBuilder(identity, slots).build(expr);
}

std::optional<TypedProgram> TypedProgram::compile_accept(std::span<const Update> updates, const BoundExpr& stop,
                                                         const Identity& identity, std::span<const SlotType> slots) {
  // Updates read the parent and stop reads their values, as in build_accept.
  return TypedProgramBuilder(identity, slots).build_accept(updates, stop);
}

std::optional<TypedProgram> TypedProgram::compile_edge(const BoundExpr& visit, std::span<const Update> updates,
                                                       const BoundExpr& stop, const Identity& identity,
                                                       std::span<const SlotType> slots) {
  // Edge programs are never translated by finish().
  return TypedProgramBuilder(identity, slots).build_edge(visit, updates, stop);
}

// W lanes per register: 1 for a single edge, where every loop below is one
// iteration the compiler removes, or kBatch for a batch of edges sharing a
// source and a state. Returns a mask of the lanes that decline.
template <size_t W>
uint32_t TypedProgram::execute(const EvalCtx& ctx, const NodeIndex* dests, const EdgeRow* edges, size_t n,
                               int64_t* regs) const {
  // With W == 1 this is a constant 1 and n is ignored; with a batch, n must not exceed W, since
  // register r's lanes are regs[r * W] to regs[r * W + W - 1].
  const size_t lanes = W == 1 ? 1 : n;
  // Constants are not in code_, so every lane of their registers is written before any instruction
  // runs.
  for (size_t k = 0; k < constants_.size(); ++k) std::fill_n(regs + constant_registers_[k] * W, lanes, constants_[k]);
  // Sticky per lane: once any instruction fails for a lane, that lane declines at End, even if the
  // failing value is never used, while the other lanes keep computing.
  uint8_t bad[W] = {};
  const NodeIndex src = ctx.src;
  const Instr* ip = code_.data();
  int64_t* dst = nullptr;
  const int64_t* a = nullptr;
  const int64_t* b = nullptr;
  const uint32_t* rows = nullptr;
  size_t step = 0;

  // Indexed by Code, so the order must be the enum's exactly; the static_assert checks only the
  // count.
  static const void* const kLabels[] = {
      &&StateInt, &&StateF64, &&StateBool, &&Id,   &&LoadBool, &&LoadI8, &&LoadI16,  &&LoadI32, &&LoadI64,
      &&LoadU8,   &&LoadU16,  &&LoadU32,   &&LoadU64, &&LoadF32, &&LoadF64, &&IntToF, &&AddI,    &&SubI,
      &&MulI,     &&ModI,  &&ModK,   &&AndI,      &&OrI,  &&XorI,     &&EqI,    &&NeI,      &&LtI,     &&LeI,
      &&GtI,      &&GeI,      &&AddF,      &&SubF, &&MulF,     &&DivF,   &&EqF,      &&NeF,     &&LtF,
      &&LeF,      &&GtF,      &&GeF,       &&NotB, &&AndB,     &&OrB,    &&Select,   &&NonNeg,  &&MaskIfAny,
      &&End};
  static_assert(std::size(kLabels) == static_cast<size_t>(Code::End) + 1);

// For Src rows, every lane reads the one source node (step 0); Dest and Edge rows step through the
// batch's arrays one per lane.
#define TW_DISPATCH                                                           \
  do {                                                                        \
    dst = regs + ip->dst * W;                                                 \
    a = regs + ip->a * W;                                                     \
    b = regs + ip->b * W;                                                     \
    rows = ip->row == Row::Src ? &src : ip->row == Row::Dest ? dests : edges; \
    step = ip->row == Row::Src ? 0 : 1;                                       \
    goto* kLabels[static_cast<int>(ip->code)];                                \
  } while (0)
#define TW_NEXT   \
  do {            \
    ++ip;         \
    TW_DISPATCH;  \
  } while (0)
#define TW_LANES for (size_t l = 0; l < lanes; ++l)
// A null cell gives 0 and makes its lane decline.
#define TW_LOAD(T, convert)                                                                        \
  do {                                                                                             \
    const T* values = static_cast<const T*>(ip->values);                                           \
    if (ip->validity == nullptr) {                                                                 \
      TW_LANES dst[l] = convert(values[rows[l * step]]);                                           \
    } else {                                                                                       \
      TW_LANES {                                                                                   \
        const uint32_t row = rows[l * step];                                                       \
        const bool valid = arrow::bit_util::GetBit(ip->validity, ip->offset + row);                \
        bad[l] |= !valid;                                                                          \
        dst[l] = valid ? convert(values[row]) : 0;                                                 \
      }                                                                                            \
    }                                                                                              \
    TW_NEXT;                                                                                       \
  } while (0)
#define TW_INT(x) static_cast<int64_t>(x)
#define TW_FLOAT(x) word_of(static_cast<double>(x))
// The builtins return true on overflow; the wrapped result is still stored, but the lane declines.
#define TW_CHECKED(builtin)                          \
  do {                                               \
    TW_LANES {                                       \
      long long r;                                   \
      bad[l] |= builtin(a[l], b[l], &r);             \
      dst[l] = r;                                    \
    }                                                \
    TW_NEXT;                                         \
  } while (0)
#define TW_INT_OP(expr_)                 \
  do {                                   \
    TW_LANES dst[l] = (expr_);           \
    TW_NEXT;                             \
  } while (0)
#define TW_FLOAT_OP(expr_)                            \
  do {                                                \
    TW_LANES {                                        \
      const double x = f64_of(a[l]), y = f64_of(b[l]); \
      dst[l] = (expr_);                               \
    }                                                 \
    TW_NEXT;                                          \
  } while (0)
// An ordering comparison involving NaN declines, while EqF and NeF answer it as IEEE does.
#define TW_ORDER_F(cmp)                                          \
  do {                                                           \
    TW_LANES {                                                   \
      const double x = f64_of(a[l]), y = f64_of(b[l]);           \
      bad[l] |= std::isnan(x) || std::isnan(y);                  \
      dst[l] = x cmp y;                                          \
    }                                                            \
    TW_NEXT;                                                     \
  } while (0)

  // Jumps to the first instruction; each handler then jumps to the next, until End returns.
  TW_DISPATCH;

// The state is shared by the whole batch, so every lane gets one word. A slot past the state, or a
// scalar of another type than compiled, declines every lane.
StateInt:
StateF64:
StateBool: {
  int64_t word = 0;
  bool ok = ip->slot < ctx.scalars.size();
  if (ok) {
    const Scalar& s = ctx.scalars[ip->slot];
    const SlotType want = ip->code == Code::StateInt ? SlotType::Int
                          : ip->code == Code::StateF64 ? SlotType::F64
                                                       : SlotType::Bool;
    ok = slot_type_of(s) == want;
    // A Scalar's word is read as its own kind only.
    if (ok) word = want == SlotType::Bool ? int64_t{s.b} : s.i;
  }
  TW_LANES {
    dst[l] = word;
    bad[l] |= !ok;
  }
  TW_NEXT;
}
// offset holds the number of rows with ids, and a null id table means the id is the row number
// itself. A missing identity, a row at or past that limit, or an id above int64's range declines
// the lane.
Id: {
  const auto limit = static_cast<uint64_t>(ip->offset);
  const auto* ids = static_cast<const uint64_t*>(ip->values);
  const bool known = ctx.identity != nullptr;
  TW_LANES {
    const uint64_t row = rows[l * step];
    const bool in_range = known && row < limit;
    const uint64_t id = !in_range ? 0 : ids != nullptr ? ids[row] : row;
    bad[l] |= !in_range || id > kI64Max;
    dst[l] = static_cast<int64_t>(id);
  }
  TW_NEXT;
}
// The values are bit-packed like the validity, both read at offset + row.
LoadBool: {
  const auto* bits = static_cast<const uint8_t*>(ip->values);
  TW_LANES {
    const uint32_t row = rows[l * step];
    if (ip->validity != nullptr) bad[l] |= !arrow::bit_util::GetBit(ip->validity, ip->offset + row);
    dst[l] = arrow::bit_util::GetBit(bits, ip->offset + row) ? 1 : 0;
  }
  TW_NEXT;
}
LoadI8:
  TW_LOAD(int8_t, TW_INT);
LoadI16:
  TW_LOAD(int16_t, TW_INT);
LoadI32:
  TW_LOAD(int32_t, TW_INT);
LoadI64:
  TW_LOAD(int64_t, TW_INT);
LoadU8:
  TW_LOAD(uint8_t, TW_INT);
LoadU16:
  TW_LOAD(uint16_t, TW_INT);
LoadU32:
  TW_LOAD(uint32_t, TW_INT);
// Handled apart from TW_LOAD so that values above int64's range decline instead of wrapping
// negative.
LoadU64: {
  const auto* values = static_cast<const uint64_t*>(ip->values);
  TW_LANES {
    const uint32_t row = rows[l * step];
    const bool valid = ip->validity == nullptr || arrow::bit_util::GetBit(ip->validity, ip->offset + row);
    const uint64_t v = values[row];
    bad[l] |= !valid || v > kI64Max;
    dst[l] = static_cast<int64_t>(v);
  }
  TW_NEXT;
}
LoadF32:
  TW_LOAD(float, TW_FLOAT);
LoadF64:
  TW_LOAD(double, TW_FLOAT);
IntToF:
  // Exact up to 2^53; larger integers round to the nearest double.
  TW_INT_OP(word_of(static_cast<double>(a[l])));
AddI:
  TW_CHECKED(__builtin_saddll_overflow);
SubI:
  TW_CHECKED(__builtin_ssubll_overflow);
MulI:
  TW_CHECKED(__builtin_smulll_overflow);
// A zero divisor declines the lane and stores 0. The 64-bit path truncates toward zero, so -7 % 3
// = -1; the 32-bit path is taken only when both operands are non-negative and below 2^32.
ModI: {
  TW_LANES {
    const int64_t x = a[l], y = b[l];
    bad[l] |= y == 0;
    if (static_cast<uint64_t>(x | y) >> 32 == 0 && y != 0) {
      // Both fit 32 bits unsigned: a 32-bit division takes a fraction of
      // the time of a 64-bit one.
      dst[l] = static_cast<uint32_t>(x) % static_cast<uint32_t>(y);
    } else {
      // x % -1 is 0, but INT64_MIN % -1 traps.
      dst[l] = y == 0 || y == -1 ? 0 : x % y;
    }
  }
  TW_NEXT;
}
// slot holds the divisor and offset holds the reciprocal from emit_scalar. A dividend that is
// negative or at least 2^32 falls back to plain %, which is exact for any such value.
ModK: {
  const uint64_t d = ip->slot;
  const auto reciprocal = static_cast<uint64_t>(ip->offset);
  TW_LANES {
    const int64_t x = a[l];
    if (static_cast<uint64_t>(x) >> 32 == 0) {
      const uint64_t low = reciprocal * static_cast<uint64_t>(x);
      dst[l] = static_cast<int64_t>((static_cast<unsigned __int128>(low) * d) >> 64);
    } else {
      dst[l] = x % static_cast<int64_t>(d);
    }
  }
  TW_NEXT;
}
AndI:
  // A negative operand declines the lane, matching the U64 kind emit_scalar gives; the result is
  // still computed.
  TW_LANES bad[l] |= (a[l] | b[l]) < 0;
  TW_INT_OP(a[l] & b[l]);
OrI:
  TW_LANES bad[l] |= (a[l] | b[l]) < 0;
  TW_INT_OP(a[l] | b[l]);
XorI:
  TW_LANES bad[l] |= (a[l] | b[l]) < 0;
  TW_INT_OP(a[l] ^ b[l]);
EqI:
  // Comparisons leave a 0 or 1 word, the form Bool registers hold.
  TW_INT_OP(a[l] == b[l]);
NeI:
  TW_INT_OP(a[l] != b[l]);
LtI:
  TW_INT_OP(a[l] < b[l]);
LeI:
  TW_INT_OP(a[l] <= b[l]);
GtI:
  TW_INT_OP(a[l] > b[l]);
GeI:
  TW_INT_OP(a[l] >= b[l]);
AddF:
  TW_FLOAT_OP(word_of(x + y));
SubF:
  TW_FLOAT_OP(word_of(x - y));
MulF:
  TW_FLOAT_OP(word_of(x * y));
DivF:
  TW_FLOAT_OP(word_of(x / y));
EqF:
  // A NaN makes EqF 0 and NeF 1, without declining.
  TW_FLOAT_OP(x == y);
NeF:
  TW_FLOAT_OP(x != y);
LtF:
  TW_ORDER_F(<);
LeF:
  TW_ORDER_F(<=);
GtF:
  TW_ORDER_F(>);
GeF:
  TW_ORDER_F(>=);
NotB:
  // Flipping bit 0 is Not only because Bool registers hold just 0 or 1.
  TW_INT_OP(a[l] ^ 1);
AndB:
  TW_INT_OP(a[l] & b[l]);
OrB:
  TW_INT_OP(a[l] | b[l]);
// Both branches were computed already, and a failure in either is already in the lane's flag.
Select: {
  const int64_t* c = regs + ip->c * W;
  TW_INT_OP(a[l] != 0 ? b[l] : c[l]);
}
NonNeg:
  TW_LANES bad[l] |= a[l] < 0;
  TW_INT_OP(a[l]);
MaskIfAny: {
  const int64_t* c = regs + ip->c * W;
  // Any negative a or b declines the lane; otherwise the result is 0 where a & b has no common
  // bits and c where it has.
  TW_LANES bad[l] |= (a[l] | b[l]) < 0;
  TW_INT_OP((a[l] & b[l]) == 0 ? 0 : c[l]);
}
// Bit l is set for each declining lane, so a 32-bit mask covers at most 32 lanes.
End: {
  uint32_t mask = 0;
  TW_LANES mask |= uint32_t{bad[l] != 0} << l;
  return mask;
}

#undef TW_DISPATCH
#undef TW_NEXT
#undef TW_LANES
#undef TW_LOAD
#undef TW_INT
#undef TW_FLOAT
#undef TW_CHECKED
#undef TW_INT_OP
#undef TW_FLOAT_OP
#undef TW_ORDER_F
}

// Estimates the column bytes the program reads over `nodes` nodes and `edges` edges: each distinct
// values buffer is counted once, at its bits per row plus one validity bit where there is
// validity. A 32-bit edge column with validity over 1000 edges counts 1000 * 33 / 8 = 4125 bytes;
// an Id with no id table counts nothing.
uint64_t TypedProgram::footprint(uint64_t nodes, uint64_t edges) const {
  uint64_t bytes = 0;
  std::vector<const void*> seen;
  for (const Instr& in : code_) {
    const uint64_t bits = in.code == Code::Id ? (in.values != nullptr ? 64 : 0)
                                              : ColumnRead::load_bits(in.code, Code::LoadBool, Code::LoadF64);
    if (bits == 0 || std::find(seen.begin(), seen.end(), in.values) != seen.end()) continue;
    seen.push_back(in.values);
    const uint64_t rows = in.row == Row::Edge ? edges : nodes;
    bytes += rows * (bits + (in.validity != nullptr ? 1 : 0)) / 8;
  }
  return bytes;
}

// Only these two widths are instantiated: a single edge and a batch of Program::kBatch.
template uint32_t TypedProgram::execute<1>(const EvalCtx&, const NodeIndex*, const EdgeRow*, size_t, int64_t*) const;
template uint32_t TypedProgram::execute<Program::kBatch>(const EvalCtx&, const NodeIndex*, const EdgeRow*, size_t,
                                                         int64_t*) const;

}  // namespace tarnwick::dsl
