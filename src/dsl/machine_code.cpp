#include "dsl/machine_code.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#define TW_MACHINE_CODE 1
#else
#define TW_MACHINE_CODE 0
#endif

namespace tarnwick::dsl {

namespace {

std::atomic<int>& enabled_flag() {
  static std::atomic<int> flag = [] {
    const char* env = std::getenv("TARNWICK_MACHINE_CODE");
    return env != nullptr && std::strcmp(env, "0") == 0 ? 0 : 1;
  }();
  return flag;
}

}  // namespace

bool machine_code_enabled() { return TW_MACHINE_CODE && enabled_flag().load(std::memory_order_relaxed) != 0; }
void set_machine_code_enabled(bool enabled) { enabled_flag().store(enabled ? 1 : 0, std::memory_order_relaxed); }

#if TW_MACHINE_CODE

namespace {

using Code = TypedProgram::Code;
using Instr = TypedProgram::Instr;
using Row = Program::Row;
using Args = TypedProgram::MachineArgs;
using BatchArgs = MachineCode::BatchArgs;

static_assert(offsetof(Args, scalars) == 0 && offsetof(Args, slots) == 8 && offsetof(Args, src) == 16 &&
              offsetof(Args, dest) == 24 && offsetof(Args, edge) == 32 && offsetof(Args, identity) == 40);
static_assert(offsetof(BatchArgs, stride) < 128, "reached with an 8-bit displacement");
static_assert(sizeof(Scalar) == 16 && offsetof(Scalar, kind) == 0 && offsetof(Scalar, i) == 8 &&
              offsetof(Scalar, b) == 8);

// System V: the arguments arrive in rdi (Args), rsi (registers) and rdx
// (an edge's new state); rax, rcx, rdx, r8 to r11 and the xmm registers
// are free to use without saving.
enum Reg : int {
  RAX = 0,
  RCX = 1,
  RDX = 2,
  RBX = 3,
  RBP = 5,
  RSI = 6,
  RDI = 7,
  R8 = 8,
  R9 = 9,
  R10 = 10,
  R11 = 11,
  R12 = 12,
  R13 = 13,
  R14 = 14,
  R15 = 15,
};
// A batch's loop keeps its own words in registers the translation never
// touches, which it saves and restores (see compile_edge).
constexpr int kBatchArgs = RBP, kIndex = RBX, kCount = R12, kState = R13, kDest = R14, kEdge = R15;
enum Cond : uint8_t {
  kO = 0x0,
  kB = 0x2,
  kAE = 0x3,
  kE = 0x4,
  kNE = 0x5,
  kBE = 0x6,
  kA = 0x7,
  kS = 0x8,
  kP = 0xA,
  kNP = 0xB,
  kL = 0xC,
  kGE = 0xD,
  kLE = 0xE,
  kG = 0xF,
};

// The column loads, LoadBool to LoadF64.
constexpr bool reads_column(Code code) { return code >= Code::LoadBool && code <= Code::LoadF64; }
static_assert(static_cast<int>(Code::LoadF64) - static_cast<int>(Code::LoadBool) == 10);

// The few instruction forms the translation uses, encoded by hand.
class Assembler {
 public:
  std::vector<uint8_t> out;

  void emit(std::initializer_list<uint8_t> bytes) {
    // Byte by byte: g++ 12 warns wrongly about a range insert here.
    for (uint8_t b : bytes) out.push_back(b);
  }
  void emit32(uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  void emit64(uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }

  static uint8_t rex(bool w, int reg, int index, int base) {
    return static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg >> 3) & 1) << 2 | ((index >> 3) & 1) << 1 |
                                ((base >> 3) & 1));
  }
  static uint8_t modrm(int mod, int reg, int rm) { return static_cast<uint8_t>(mod << 6 | (reg & 7) << 3 | (rm & 7)); }

  // mov r, [base + disp]; base is never rsp or r12, which need a SIB byte.
  void load(int r, int base, int32_t disp) {
    emit({rex(true, r, 0, base), 0x8B, modrm(2, r, base)});
    emit32(static_cast<uint32_t>(disp));
  }
  // mov [base + disp], r
  void store(int base, int32_t disp, int r) {
    emit({rex(true, r, 0, base), 0x89, modrm(2, r, base)});
    emit32(static_cast<uint32_t>(disp));
  }
  void mov_imm(int r, uint64_t v) {
    if (v <= std::numeric_limits<uint32_t>::max()) {
      // mov r32, imm32 zero-extends
      if (r >= 8) emit({rex(false, 0, 0, r)});
      emit({static_cast<uint8_t>(0xB8 + (r & 7))});
      emit32(static_cast<uint32_t>(v));
      return;
    }
    emit({rex(true, 0, 0, r), static_cast<uint8_t>(0xB8 + (r & 7))});
    emit64(v);
  }
  // The "op r/m64, r64" forms: add 01, or 09, and 21, sub 29, xor 31,
  // cmp 39, test 85, mov 89.
  void alu(uint8_t op, int dst, int src) { emit({rex(true, src, 0, dst), op, modrm(3, src, dst)}); }
  void imul(int dst, int src) { emit({rex(true, dst, 0, src), 0x0F, 0xAF, modrm(3, dst, src)}); }
  void shr(int r, uint8_t n) { emit({rex(true, 0, 0, r), 0xC1, modrm(3, 5, r), n}); }
  void cmov(Cond c, int dst, int src) {
    emit({rex(true, dst, 0, src), 0x0F, static_cast<uint8_t>(0x40 | c), modrm(3, dst, src)});
  }
  // setcc into al (r = 0) or cl (r = 1).
  void setcc(Cond c, int r) { emit({0x0F, static_cast<uint8_t>(0x90 | c), modrm(3, 0, r)}); }
  void movzx_eax_al() { emit({0x0F, 0xB6, 0xC0}); }
  void bool_of(Cond c) {
    setcc(c, RAX);
    movzx_eax_al();
  }
  void movq_xmm_gpr(int xmm, int r) { emit({0x66, rex(true, xmm, 0, r), 0x0F, 0x6E, modrm(3, xmm, r)}); }
  void movq_rax_xmm0() { emit({0x66, 0x48, 0x0F, 0x7E, 0xC0}); }

  // endbr64, a no-op where indirect branch tracking is off: where it is
  // on, an indirect call may only land on one.
  void entry() { emit({0xF3, 0x0F, 0x1E, 0xFA}); }

  // Jumps with 32-bit displacements, patched once the target is known.
  size_t jcc(Cond c) {
    emit({0x0F, static_cast<uint8_t>(0x80 | c)});
    emit32(0);
    return out.size() - 4;
  }
  size_t jmp() {
    emit({0xE9});
    emit32(0);
    return out.size() - 4;
  }
  void bind(size_t at) { bind(at, out.size()); }
  void bind(size_t at, size_t target) {
    const auto rel = static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 4));
    std::memcpy(out.data() + at, &rel, 4);
  }
};

// Translates one program into `as`: its constants stored, then each
// instruction with its value stored to its register; a value outside the
// program's types jumps to one of declines(), to be bound by the caller.
class Translator {
 public:
  // `rows_in_registers`: the destination and edge rows are in kDest and
  // kEdge, as in a batch's loop, rather than in the Args.
  Translator(Assembler& as, std::span<const int64_t> constants, std::span<const uint16_t> constant_registers,
             bool rows_in_registers = false)
      : as_(as), rows_in_registers_(rows_in_registers) {
    for (size_t k = 0; k < constants.size(); ++k) constant_.at(constant_registers[k]) = constants[k];
  }

  // The constants are stored once: the outputs may be constants, and
  // operands take theirs as immediates.
  void constants() {
    for (size_t reg = 0; reg < constant_.size(); ++reg) {
      if (!constant_[reg]) continue;
      as_.mov_imm(RAX, static_cast<uint64_t>(*constant_[reg]));
      as_.store(RSI, slot(static_cast<uint16_t>(reg)), RAX);
    }
    in_rax_ = kNoRegister;
  }

  enum class Ends { AtEnd, Unended, Untranslated };
  // Each instruction of `code` up to its End, with its value stored.
  Ends instructions(std::span<const Instr> code) {
    for (const Instr& in : code) {
      if (in.code == Code::End) return Ends::AtEnd;
      flags_ = std::nullopt;
      if (!instruction(in)) return Ends::Untranslated;
      as_.store(RSI, slot(in.dst), RAX);  // a mov: the flags stay
      in_rax_ = in.dst;
      if (flags_) flags_reg_ = in.dst;
    }
    return Ends::Unended;
  }

  // rax = register `reg`. Where rax holds it already (the value just
  // computed, as a sum's before its comparison), nothing: the next
  // instruction would otherwise wait for the store of the value to be
  // forwarded to its load, a few cycles per step of a chain that decides
  // the edge's branch.
  void operand_rax(uint16_t reg) { operand(RAX, reg); }

  // Where the last instruction was a comparison giving register `reg`,
  // the condition on the flags it left that holds when its value is true:
  // a branch on that value need not wait for it to be materialised and
  // tested.
  std::optional<Cond> flags_for(uint16_t reg) const {
    if (!flags_ || flags_reg_ != reg) return std::nullopt;
    return flags_;
  }

  // The declines so far, which later ones are not added to.
  std::vector<size_t> take_declines() { return std::exchange(declines_, {}); }

  const std::vector<size_t>& declines() const { return declines_; }

  static int32_t slot(uint16_t reg) { return static_cast<int32_t>(reg) * 8; }

 private:
  void operand(int r, uint16_t reg) {
    if (reg == in_rax_) {
      if (r != RAX) as_.alu(0x89, r, RAX);  // mov r, rax
      return;
    }
    if (constant_.at(reg)) {
      as_.mov_imm(r, static_cast<uint64_t>(*constant_[reg]));
    } else {
      as_.load(r, RSI, slot(reg));
    }
    if (r == RAX) in_rax_ = reg;
  }
  // The first `count` of a, b and c into rax, rcx and rdx. One that rax
  // holds already is moved first, before a's load overwrites it: loaded
  // back from its register instead, it would wait for its own store.
  void operands(const Instr& in, int count) {
    const uint16_t regs[3] = {in.a, in.b, in.c};
    constexpr int kInto[3] = {RAX, RCX, RDX};
    bool placed[3] = {true, false, false};
    if (in.a != in_rax_) {
      for (int k = 1; k < count; ++k) {
        if (regs[k] != in_rax_) continue;
        as_.alu(0x89, kInto[k], RAX);
        placed[k] = true;
      }
      operand(RAX, in.a);
    }
    for (int k = 1; k < count; ++k) {
      if (!placed[k]) operand(kInto[k], regs[k]);
    }
  }

  void decline_if(Cond c) { declines_.push_back(as_.jcc(c)); }

  // r10 = the row the instruction reads.
  void row(Row r) {
    if (rows_in_registers_ && r != Row::Src) {
      as_.alu(0x89, R10, r == Row::Dest ? kDest : kEdge);  // mov r10, r14 or r15
      return;
    }
    const int32_t at = r == Row::Src ? 16 : r == Row::Dest ? 24 : 32;
    as_.load(R10, RDI, at);
  }
  // CF = bit (offset + r10) of the bitmap at `bits`.
  bool test_bit(const void* bits, int64_t offset) {
    if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return false;
    as_.mov_imm(R11, reinterpret_cast<uint64_t>(bits));
    as_.emit({0x4D, 0x8D, 0x8A});  // lea r9, [r10 + disp32]
    as_.emit32(static_cast<uint32_t>(offset));
    as_.alu(0x89, RCX, R9);                  // mov rcx, r9
    as_.shr(R9, 3);                          // byte index
    as_.emit({0x43, 0x0F, 0xB6, 0x04, 0x0B});  // movzx eax, byte [r11 + r9]
    as_.emit({0x83, 0xE1, 0x07});            // and ecx, 7
    as_.emit({0x0F, 0xA3, 0xC8});            // bt eax, ecx
    return true;
  }
  // A column load: the row's validity, then its value into rax.
  bool load(const Instr& in) {
    row(in.row);
    if (in.validity != nullptr) {
      if (!test_bit(in.validity, in.offset)) return false;
      decline_if(kAE);  // null
    }
    if (in.code == Code::LoadBool) {
      if (!test_bit(in.values, in.offset)) return false;
      as_.bool_of(kB);
      return true;
    }
    as_.mov_imm(R11, reinterpret_cast<uint64_t>(in.values));
    // [r11 + r10 * scale]: ModRM 04 and a SIB byte of scale, r10, r11.
    switch (in.code) {
      case Code::LoadI8: as_.emit({0x4B, 0x0F, 0xBE, 0x04, 0x13}); break;   // movsx rax, byte
      case Code::LoadI16: as_.emit({0x4B, 0x0F, 0xBF, 0x04, 0x53}); break;  // movsx rax, word
      case Code::LoadI32: as_.emit({0x4B, 0x63, 0x04, 0x93}); break;        // movsxd rax, dword
      case Code::LoadU8: as_.emit({0x43, 0x0F, 0xB6, 0x04, 0x13}); break;   // movzx eax, byte
      case Code::LoadU16: as_.emit({0x43, 0x0F, 0xB7, 0x04, 0x53}); break;  // movzx eax, word
      case Code::LoadU32: as_.emit({0x43, 0x8B, 0x04, 0x93}); break;        // mov eax, dword
      case Code::LoadF32:
        as_.emit({0xF3, 0x43, 0x0F, 0x5A, 0x04, 0x93});  // cvtss2sd xmm0, dword
        as_.movq_rax_xmm0();
        break;
      case Code::LoadI64:
      case Code::LoadF64: as_.emit({0x4B, 0x8B, 0x04, 0xD3}); break;  // mov rax, qword
      case Code::LoadU64:
        as_.emit({0x4B, 0x8B, 0x04, 0xD3});
        as_.alu(0x85, RAX, RAX);
        decline_if(kS);  // beyond int64
        break;
      default: return false;
    }
    return true;
  }

  void state(const Instr& in) {
    const int32_t at = static_cast<int32_t>(in.slot) * 16;
    as_.emit({0x48, 0x81, 0x7F, 0x08});  // cmp qword [rdi + 8], imm32: the slot count
    as_.emit32(in.slot);
    decline_if(kBE);
    as_.load(R9, RDI, 0);
    as_.emit({0x41, 0x0F, 0xB6, 0x81});  // movzx eax, byte [r9 + disp32]: the kind
    as_.emit32(static_cast<uint32_t>(at));
    auto kind_is = [&](Value::Kind kind) { as_.emit({0x83, 0xF8, static_cast<uint8_t>(kind)}); };  // cmp eax, imm8
    switch (in.code) {
      case Code::StateInt: {
        as_.load(RCX, R9, at + 8);
        kind_is(Value::Kind::I64);
        const size_t signed_word = as_.jcc(kE);
        kind_is(Value::Kind::U64);
        decline_if(kNE);
        as_.alu(0x85, RCX, RCX);
        decline_if(kS);  // beyond int64
        as_.bind(signed_word);
        as_.alu(0x89, RAX, RCX);
        break;
      }
      case Code::StateF64:
        kind_is(Value::Kind::F64);
        decline_if(kNE);
        as_.load(RAX, R9, at + 8);
        break;
      default:
        kind_is(Value::Kind::Bool);
        decline_if(kNE);
        as_.emit({0x41, 0x0F, 0xB6, 0x81});  // movzx eax, byte [r9 + disp32]
        as_.emit32(static_cast<uint32_t>(at + 8));
        break;
    }
  }

  void id(const Instr& in) {
    as_.emit({0x48, 0x83, 0x7F, 0x28, 0x00});  // cmp qword [rdi + 40], 0: no identity
    decline_if(kE);
    row(in.row);
    as_.mov_imm(R11, static_cast<uint64_t>(in.offset));
    as_.alu(0x39, R10, R11);  // cmp r10, r11
    decline_if(kAE);          // no id for the row
    if (in.values == nullptr) {
      as_.alu(0x89, RAX, R10);
      return;
    }
    as_.mov_imm(R11, reinterpret_cast<uint64_t>(in.values));
    as_.emit({0x4B, 0x8B, 0x04, 0xD3});  // mov rax, [r11 + r10 * 8]
    as_.alu(0x85, RAX, RAX);
    decline_if(kS);  // beyond int64
  }

  void int_compare(Cond c) {
    as_.alu(0x39, RAX, RCX);
    as_.bool_of(c);  // setcc and movzx leave the flags
    flags_ = c;
  }
  // Bitwise operators on negative integers are left to the others.
  void both_non_negative() {
    as_.alu(0x89, R9, RAX);
    as_.alu(0x09, R9, RCX);
    decline_if(kS);
  }
  void floats() {
    as_.movq_xmm_gpr(0, RAX);
    as_.movq_xmm_gpr(1, RCX);
  }
  void float_op(uint8_t op) {
    floats();
    as_.emit({0xF2, 0x0F, op, 0xC1});  // op xmm0, xmm1
    as_.movq_rax_xmm0();
  }
  void float_order(Cond c) {
    floats();
    as_.emit({0x66, 0x0F, 0x2E, 0xC1});  // ucomisd xmm0, xmm1
    decline_if(kP);                      // NaN
    as_.bool_of(c);
    flags_ = c;
  }

  void modulo() {
    as_.alu(0x85, RCX, RCX);
    decline_if(kE);
    as_.alu(0x89, R9, RAX);
    as_.alu(0x09, R9, RCX);
    as_.shr(R9, 32);
    const size_t wide = as_.jcc(kNE);
    as_.emit({0x31, 0xD2, 0xF7, 0xF1, 0x89, 0xD0});  // xor edx, edx; div ecx; mov eax, edx
    const size_t done32 = as_.jmp();
    as_.bind(wide);
    as_.emit({0x48, 0x83, 0xF9, 0xFF});  // cmp rcx, -1: x % -1 is 0, and INT64_MIN % -1 traps
    const size_t divide = as_.jcc(kNE);
    as_.emit({0x31, 0xC0});  // xor eax, eax
    const size_t done_minus_one = as_.jmp();
    as_.bind(divide);
    as_.emit({0x48, 0x99, 0x48, 0xF7, 0xF9});  // cqo; idiv rcx
    as_.alu(0x89, RAX, RDX);
    as_.bind(done32);
    as_.bind(done_minus_one);
  }

  void modulo_by_constant(const Instr& in) {
    as_.alu(0x89, R9, RAX);
    as_.shr(R9, 32);
    const size_t wide = as_.jcc(kNE);
    as_.mov_imm(RCX, static_cast<uint64_t>(in.offset));  // the reciprocal
    as_.imul(RAX, RCX);
    as_.mov_imm(RCX, in.slot);
    as_.emit({0x48, 0xF7, 0xE1});  // mul rcx: the remainder in rdx
    as_.alu(0x89, RAX, RDX);
    const size_t done = as_.jmp();
    as_.bind(wide);
    as_.mov_imm(RCX, in.slot);
    as_.emit({0x48, 0x99, 0x48, 0xF7, 0xF9});  // cqo; idiv rcx
    as_.alu(0x89, RAX, RDX);
    as_.bind(done);
  }

  // The value into rax.
  bool instruction(const Instr& in) {
    switch (in.code) {
      case Code::StateInt:
      case Code::StateF64:
      case Code::StateBool: state(in); return true;
      case Code::Id: id(in); return true;
      default: break;
    }
    if (reads_column(in.code)) return load(in);
    switch (in.code) {
      case Code::IntToF:
      case Code::NotB:
      case Code::NonNeg:
      case Code::ModK: operands(in, 1); break;
      case Code::Select:
      case Code::MaskIfAny: operands(in, 3); break;
      default: operands(in, 2); break;
    }
    switch (in.code) {
      case Code::IntToF:
        as_.emit({0xF2, 0x48, 0x0F, 0x2A, 0xC0});  // cvtsi2sd xmm0, rax
        as_.movq_rax_xmm0();
        return true;
      case Code::NotB: as_.emit({0x83, 0xF0, 0x01}); return true;  // xor eax, 1
      case Code::NonNeg:
        as_.alu(0x85, RAX, RAX);
        decline_if(kS);
        return true;
      case Code::ModK: modulo_by_constant(in); return true;
      default: break;
    }
    switch (in.code) {
      case Code::AddI:
        as_.alu(0x01, RAX, RCX);
        decline_if(kO);
        return true;
      case Code::SubI:
        as_.alu(0x29, RAX, RCX);
        decline_if(kO);
        return true;
      case Code::MulI:
        as_.imul(RAX, RCX);
        decline_if(kO);
        return true;
      case Code::ModI: modulo(); return true;
      case Code::AndI:
        both_non_negative();
        as_.alu(0x21, RAX, RCX);
        return true;
      case Code::OrI:
        both_non_negative();
        as_.alu(0x09, RAX, RCX);
        return true;
      case Code::XorI:
        both_non_negative();
        as_.alu(0x31, RAX, RCX);
        return true;
      case Code::EqI: int_compare(kE); return true;
      case Code::NeI: int_compare(kNE); return true;
      case Code::LtI: int_compare(kL); return true;
      case Code::LeI: int_compare(kLE); return true;
      case Code::GtI: int_compare(kG); return true;
      case Code::GeI: int_compare(kGE); return true;
      case Code::AddF: float_op(0x58); return true;
      case Code::SubF: float_op(0x5C); return true;
      case Code::MulF: float_op(0x59); return true;
      case Code::DivF: float_op(0x5E); return true;
      case Code::EqF:
        floats();
        as_.emit({0x66, 0x0F, 0x2E, 0xC1});  // ucomisd xmm0, xmm1
        as_.setcc(kE, RAX);
        as_.setcc(kNP, RCX);
        as_.emit({0x20, 0xC8});  // and al, cl: unordered is unequal
        as_.movzx_eax_al();
        return true;
      case Code::NeF:
        floats();
        as_.emit({0x66, 0x0F, 0x2E, 0xC1});
        as_.setcc(kNE, RAX);
        as_.setcc(kP, RCX);
        as_.emit({0x08, 0xC8});  // or al, cl
        as_.movzx_eax_al();
        return true;
      case Code::LtF: float_order(kB); return true;
      case Code::LeF: float_order(kBE); return true;
      case Code::GtF: float_order(kA); return true;
      case Code::GeF: float_order(kAE); return true;
      case Code::AndB: as_.alu(0x21, RAX, RCX); return true;
      case Code::OrB: as_.alu(0x09, RAX, RCX); return true;
      default: break;
    }
    switch (in.code) {
      case Code::Select:  // a ? b : c
        as_.alu(0x85, RAX, RAX);
        as_.cmov(kE, RCX, RDX);
        as_.alu(0x89, RAX, RCX);
        return true;
      case Code::MaskIfAny:  // (a & b) == 0 ? 0 : c
        both_non_negative();
        as_.alu(0x85, RAX, RCX);
        as_.emit({0xB8, 0, 0, 0, 0});  // mov eax, 0 (flags kept)
        as_.cmov(kNE, RAX, RDX);
        return true;
      default: return false;
    }
  }

  static constexpr uint32_t kNoRegister = std::numeric_limits<uint32_t>::max();

  Assembler& as_;
  bool rows_in_registers_;
  uint32_t in_rax_ = kNoRegister;  // the register whose value rax holds
  std::optional<Cond> flags_;      // see flags_for
  uint32_t flags_reg_ = kNoRegister;
  std::vector<size_t> declines_;  // jumps to the decline exit
  std::vector<std::optional<int64_t>> constant_ = std::vector<std::optional<int64_t>>(TypedProgram::kMaxRegisters);
};

}  // namespace

MachineCode::MachineCode(void* memory, size_t size)
    : memory_(memory), size_(size), fn_(reinterpret_cast<TypedProgram::MachineFn>(memory)) {}

MachineCode::~MachineCode() { munmap(memory_, size_); }

// Copies the code into memory of its own that is never writable and
// executable at once; null when the system refuses either.
std::shared_ptr<MachineCode> MachineCode::place(const std::vector<uint8_t>& bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = (bytes.size() + page - 1) / page * page;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  std::memcpy(memory, bytes.data(), bytes.size());
  if (mprotect(memory, size, PROT_READ | PROT_EXEC) != 0) {
    munmap(memory, size);
    return nullptr;
  }
  MachineCode* code = nullptr;
  try {
    code = new MachineCode(memory, size);
  } catch (...) {
    munmap(memory, size);
    throw;
  }
  return std::shared_ptr<MachineCode>(code);  // which unmaps it should it throw
}

namespace {

// A MachineFn of `code` appended to `as`: the constants stored, then each
// instruction; 0 returned, or 1 where a value falls outside the program's
// types. False where an instruction has no translation or `code` does not
// end as `ends` says.
bool machine_function(Assembler& as, std::span<const Instr> code, Translator::Ends ends,
                      std::span<const int64_t> constants, std::span<const uint16_t> constant_registers) {
  as.entry();
  Translator program(as, constants, constant_registers);
  program.constants();
  if (program.instructions(code) != ends) return false;
  as.emit({0x31, 0xC0, 0xC3});  // xor eax, eax; ret
  const size_t decline = as.out.size();
  as.emit({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 1; ret
  for (size_t at : program.declines()) as.bind(at, decline);
  return true;
}

}  // namespace

std::shared_ptr<const MachineCode> MachineCode::compile(std::span<const TypedProgram::Instr> code,
                                                        std::span<const int64_t> constants,
                                                        std::span<const uint16_t> constant_registers) {
  Assembler as;
  if (!machine_function(as, code, Translator::Ends::AtEnd, constants, constant_registers)) return nullptr;
  return place(as.out);
}

namespace {

// Whether each of the first `count` instructions gives the same value for
// every edge leaving one node with one parent state: it reads no
// destination or edge row, and its operands are such values or constants.
std::vector<bool> shared_by_siblings(std::span<const Instr> code, size_t count,
                                     std::span<const uint16_t> constant_registers) {
  std::vector<bool> shared(TypedProgram::kMaxRegisters, false);
  for (uint16_t reg : constant_registers) shared.at(reg) = true;
  std::vector<bool> out(count, false);
  for (size_t k = 0; k < count; ++k) {
    const Instr& in = code[k];
    bool same = false;
    switch (in.code) {
      case Code::StateInt:
      case Code::StateF64:
      case Code::StateBool: same = true; break;
      case Code::IntToF:
      case Code::NotB:
      case Code::NonNeg:
      case Code::ModK: same = shared.at(in.a); break;
      case Code::Select:
      case Code::MaskIfAny: same = shared.at(in.a) && shared.at(in.b) && shared.at(in.c); break;
      default:
        // A row's id or cell is the same for siblings only as the source's.
        same = in.code == Code::Id || reads_column(in.code) ? in.row == Row::Src
                                                             : shared.at(in.a) && shared.at(in.b);
        break;
    }
    out[k] = same;
    shared.at(in.dst) = same;
  }
  return out;
}

}  // namespace

std::shared_ptr<const MachineCode> MachineCode::compile_edge(const TypedProgram& program,
                                                             std::span<const size_t> update_slots,
                                                             const BatchCodes& batch_codes) {
  const auto visit_code = program.visit_code();
  const size_t first_update = visit_code ? 1 : 0;
  const auto& outputs = program.outputs_;
  if (outputs.size() != first_update + update_slots.size() + 1 ||
      (visit_code && (outputs.front().type != SlotType::Bool || *visit_code > program.code_.size()))) {
    return nullptr;
  }
  for (size_t slot : update_slots) {
    if (slot > (std::numeric_limits<int32_t>::max() - 8) / 16) return nullptr;
  }
  const std::span<const Instr> code = program.code_;
  const size_t visit_end = visit_code.value_or(0);
  // The visit instructions split into those every sibling edge shares,
  // for the start of a batch, and the rest.
  const std::vector<bool> shared = shared_by_siblings(code, visit_end, program.constant_registers_);
  std::vector<Instr> prologue_code, own_visit_code;
  for (size_t k = 0; k < visit_end; ++k) (shared[k] ? prologue_code : own_visit_code).push_back(code[k]);
  Assembler as;

  // One edge from `visit` on: visit's instructions, and when it admits
  // the edge, the rest of the program, the new state's slots written
  // through r8. Each way out sets eax to the code of its EdgeOutcome and
  // then emits `leave()`. For an EdgeFn, the code is the outcome and
  // leave() a return. In a batch (`in_batch`), the codes are batch_codes,
  // leave() jumps to the next edge, and an admitted edge's new state is
  // first filled with its parent's slots.
  auto edge_body = [&](Translator& translate, std::span<const Instr> visit, bool in_batch, auto&& leave) -> bool {
    const auto& codes = in_batch ? batch_codes : kOutcomeCodes;
    auto code_of = [&](EdgeOutcome outcome) { return codes[static_cast<size_t>(outcome)]; };
    std::vector<size_t> visit_declines;
    std::optional<size_t> rejected;
    if (visit_code) {
      if (translate.instructions(visit) != Translator::Ends::Unended) return false;
      visit_declines = translate.take_declines();
      if (const auto holds = translate.flags_for(outputs.front().reg)) {
        rejected = as.jcc(static_cast<Cond>(*holds ^ 1));  // x86 conditions come in pairs, the low bit negating
      } else {
        translate.operand_rax(outputs.front().reg);
        as.alu(0x85, RAX, RAX);
        rejected = as.jcc(kE);
      }
    }
    if (in_batch) {
      // The parent's slots, from the last 16 bytes down: rcx and r9 are
      // free until the rest of the program runs, and rax keeps visit's
      // value for it.
      as.load(R9, RDI, 0);
      as.load(RCX, kBatchArgs, static_cast<int32_t>(offsetof(BatchArgs, stride)));
      const size_t copy = as.out.size();
      as.emit({0xF3, 0x41, 0x0F, 0x6F, 0x44, 0x09, 0xF0});  // movdqu xmm0, [r9 + rcx - 16]
      as.emit({0xF3, 0x41, 0x0F, 0x7F, 0x44, 0x08, 0xF0});  // movdqu [r8 + rcx - 16], xmm0
      as.emit({0x48, 0x83, 0xE9, 0x10});                    // sub rcx, 16
      as.bind(as.jcc(kNE), copy);
    }
    // The rest may read visit's registers, which are all written by now.
    if (translate.instructions(code.subspan(visit_end)) != Translator::Ends::AtEnd) return false;
    // Each update's value into its slot as a whole Scalar (kind word,
    // value word) with one 16-byte store: the engine copies the state
    // right away, and a 16-byte load of two narrower stores waits for them
    // to reach the cache.
    for (size_t k = 0; k < update_slots.size(); ++k) {
      const auto& out = outputs[first_update + k];
      as.load(RAX, RSI, Translator::slot(out.reg));
      switch (out.type) {
        case SlotType::Bool: as.mov_imm(RCX, static_cast<uint64_t>(Value::Kind::Bool)); break;
        case SlotType::F64: as.mov_imm(RCX, static_cast<uint64_t>(Value::Kind::F64)); break;
        case SlotType::Int:
          switch (out.kind) {
            case TypedProgram::IntKind::I64: as.mov_imm(RCX, static_cast<uint64_t>(Value::Kind::I64)); break;
            case TypedProgram::IntKind::U64: as.mov_imm(RCX, static_cast<uint64_t>(Value::Kind::U64)); break;
            case TypedProgram::IntKind::Sign:  // unsigned unless negative
              as.mov_imm(RCX, static_cast<uint64_t>(Value::Kind::U64));
              as.mov_imm(R9, static_cast<uint64_t>(Value::Kind::I64));
              as.alu(0x85, RAX, RAX);
              as.cmov(kS, RCX, R9);
              break;
            default: return false;
          }
          break;
        default: return false;
      }
      as.movq_xmm_gpr(0, RCX);
      as.movq_xmm_gpr(1, RAX);
      as.emit({0x66, 0x0F, 0x6C, 0xC1});        // punpcklqdq xmm0, xmm1
      as.emit({0xF3, 0x41, 0x0F, 0x7F, 0x80});  // movdqu [r8 + disp32], xmm0
      as.emit32(static_cast<uint32_t>(update_slots[k] * 16));
    }
    // Open, or Stop where stop holds.
    as.load(RAX, RSI, Translator::slot(outputs.back().reg));
    as.emit({0x83, 0xC0, code_of(EdgeOutcome::Open)});  // add eax, imm8
    leave();
    auto exit_with = [&](EdgeOutcome outcome) {
      as.mov_imm(RAX, code_of(outcome));
      leave();
    };
    if (visit_code) {
      as.bind(*rejected);
      exit_with(EdgeOutcome::Reject);
      const size_t visit_declined = as.out.size();
      exit_with(EdgeOutcome::VisitDeclined);
      for (size_t at : visit_declines) as.bind(at, visit_declined);
    }
    const size_t accept_declined = as.out.size();
    exit_with(EdgeOutcome::AcceptDeclined);
    for (size_t at : translate.declines()) as.bind(at, accept_declined);
    return true;
  };

  // The EdgeFn: the constants stored, then the whole edge.
  as.entry();
  as.alu(0x89, R8, RDX);  // the new state's slots, kept in r8 (rdx is a scratch register)
  {
    Translator translate(as, program.constants_, program.constant_registers_);
    translate.constants();
    if (!edge_body(translate, code.first(visit_end), false, [&] { as.emit({0xC3}); })) return nullptr;  // ret
  }
  if (!visit_code) return place(as.out);
  if (batch_codes[static_cast<size_t>(EdgeOutcome::Stop)] != batch_codes[static_cast<size_t>(EdgeOutcome::Open)] + 1 ||
      batch_codes[static_cast<size_t>(EdgeOutcome::Open)] > 0x7F) {
    return place(as.out);  // no batches: their codes must be what edge_body can give
  }

  // The BatchFn. Its loop runs in the code itself: called per edge from
  // the engine, each call is a point past which the compiler must assume
  // the engine's memory changed, so all it holds is reloaded and the
  // call's arguments rebuilt on every edge. What the edges share is
  // computed once, ahead of the loop, into the registers the loop reads.
  const size_t batch = as.out.size();
  as.entry();
  as.emit({0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57});  // push rbx, rbp, r12 to r15
  as.alu(0x89, kBatchArgs, RDX);
  as.load(kCount, kBatchArgs, static_cast<int32_t>(offsetof(BatchArgs, size)));
  as.load(kState, kBatchArgs, static_cast<int32_t>(offsetof(BatchArgs, states)));
  as.emit({0x31, 0xDB});  // xor ebx, ebx: the index
  std::vector<size_t> shared_declines;
  {
    Translator translate(as, program.constants_, program.constant_registers_);
    translate.constants();
    if (translate.instructions(prologue_code) != Translator::Ends::Unended) return nullptr;
    shared_declines = translate.take_declines();
  }
  as.alu(0x85, kCount, kCount);
  const size_t empty = as.jcc(kE);
  const size_t loop = as.out.size();
  as.load(RAX, kBatchArgs, static_cast<int32_t>(offsetof(BatchArgs, dests)));
  as.emit({0x44, 0x8B, 0x34, 0x98});  // mov r14d, [rax + rbx * 4]
  as.load(RAX, kBatchArgs, static_cast<int32_t>(offsetof(BatchArgs, edges)));
  as.emit({0x44, 0x8B, 0x3C, 0x98});  // mov r15d, [rax + rbx * 4]
  as.alu(0x89, R8, kState);
  std::vector<size_t> to_next;
  {
    Translator translate(as, program.constants_, program.constant_registers_, /*rows_in_registers=*/true);
    if (!edge_body(translate, own_visit_code, true, [&] { to_next.push_back(as.jmp()); })) return nullptr;
  }
  for (size_t at : to_next) as.bind(at);
  as.load(RCX, kBatchArgs, static_cast<int32_t>(offsetof(BatchArgs, outcomes)));
  as.emit({0x88, 0x04, 0x19});  // mov [rcx + rbx], al
  as.emit({0x4C, 0x03, 0x6D, static_cast<uint8_t>(offsetof(BatchArgs, stride))});  // add r13, [rbp + stride]
  as.emit({0x48, 0x83, 0xC3, 0x01});  // add rbx, 1
  as.alu(0x39, kIndex, kCount);       // cmp rbx, r12
  as.bind(as.jcc(kB), loop);
  as.bind(empty);
  as.emit({0x31, 0xC0});  // xor eax, eax
  const size_t epilogue = as.out.size();
  as.emit({0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});  // pop r15 to r12, rbp, rbx; ret
  const size_t declined = as.out.size();
  as.emit({0xB8, 0x01, 0x00, 0x00, 0x00});  // mov eax, 1
  as.bind(as.jmp(), epilogue);
  for (size_t at : shared_declines) as.bind(at, declined);

  auto placed = place(as.out);
  if (placed) placed->batch_ = batch;
  return placed;
}

#else

MachineCode::MachineCode(void* memory, size_t size) : memory_(memory), size_(size), fn_(nullptr) {}
MachineCode::~MachineCode() = default;

std::shared_ptr<const MachineCode> MachineCode::compile(std::span<const TypedProgram::Instr>,
                                                        std::span<const int64_t>, std::span<const uint16_t>) {
  return nullptr;
}
std::shared_ptr<const MachineCode> MachineCode::compile_edge(const TypedProgram&, std::span<const size_t>,
                                                             const BatchCodes&) {
  return nullptr;
}

#endif

}  // namespace tarnwick::dsl
