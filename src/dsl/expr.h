#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

// A column named in an expression, before binding: "src.id", "dest.id",
// "edge.id", or scope "src", "dest", "edge", "state" with a field (the text
// after the first dot, which may contain more dots or be empty).
struct ColumnRef {
  enum class Kind : uint8_t { SrcId, DestId, EdgeId, Src, Dest, Edge, State };
  Kind kind;
  std::string field;  // empty for the three id kinds

  bool operator==(const ColumnRef&) const = default;
};

enum class ScalarOp : uint8_t {
  CastBool = 0,
  CastInt,
  CastUInt,
  CastFloat,
  CastString,
  And,
  Or,
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulus,
  BitAnd,
  BitOr,
  BitXor,
  MaskIfAny,
  Not,
  IsNull,
  IsNotNull,
};

inline bool is_comparison(ScalarOp op) { return op >= ScalarOp::Eq && op <= ScalarOp::GtEq; }

enum class StringOp : uint8_t { Contains = 0, StartsWith, EndsWith };

enum class SetOp : uint8_t { Union = 0, Intersection, Difference, SymmetricDifference };

// One list operator with its payload; fields a kind does not use keep their
// defaults.
struct ListOp {
  enum class Kind : uint8_t {
    Concat = 0,
    Length,
    Contains,
    Get,
    Slice,
    Reverse,
    Sort,
    Unique,
    DropNulls,
    Sum,
    Min,
    Max,
    ArgMin,
    ArgMax,
    Mean,
    Median,
    Any,
    All,
    CountMatches,
    NUnique,
    Join,
    Shift,
    GatherEvery,
    SetOperation,
    Eval,
    Filter,
    Explode,
    ToStruct,
  };
  Kind kind;
  bool nulls_equal = true;       // Contains
  bool null_if_missing = false;  // Get
  bool to_end = false;           // Slice: the length was written as a Null literal (none given)
  bool descending = false;       // Sort
  bool nulls_last = false;       // Sort
  bool ignore_nulls = true;      // Any, All, Join
  bool empty_as_null = true;     // Explode
  bool keep_nulls = true;        // Explode
  SetOp set_op = SetOp::Union;   // SetOperation
  std::vector<std::string> names;  // ToStruct

  bool operator==(const ListOp&) const = default;
};

struct StructOp {
  enum class Kind : uint8_t { FieldByName = 0, RenameFields, WithFields, JsonEncode };
  Kind kind;
  std::string name;                // FieldByName
  std::vector<std::string> names;  // RenameFields, WithFields

  bool operator==(const StructOp&) const = default;
};

// An expression tree over column references of type C: ColumnRef when
// parsed, BoundColumn once bound. Every node owns its children; copies are
// deep (literal strings share their buffer).
template <class C>
class Expr {
 public:
  enum class Kind : uint8_t { Column, Element, Literal, Alias, Ternary, Scalar, String, List, Struct };

  struct ColumnNode {
    C column;
  };
  struct ElementNode {};
  struct LiteralNode {
    Value value;
  };
  struct AliasNode {
    std::string name;
    std::vector<Expr> inner;  // exactly one
  };
  struct TernaryNode {
    std::vector<Expr> branches;  // predicate, truthy, falsy
  };
  template <class Op>
  struct OpNode {
    Op op;
    std::vector<Expr> args;
  };

  using Node = std::variant<ColumnNode, ElementNode, LiteralNode, AliasNode, TernaryNode, OpNode<ScalarOp>,
                            OpNode<StringOp>, OpNode<ListOp>, OpNode<StructOp>>;

  static Expr column(C c) { return Expr(ColumnNode{std::move(c)}); }
  static Expr element() { return Expr(ElementNode{}); }
  static Expr literal(Value v) { return Expr(LiteralNode{std::move(v)}); }
  static Expr alias(std::string name, Expr inner) {
    AliasNode node{std::move(name), {}};
    node.inner.push_back(std::move(inner));
    return Expr(std::move(node));
  }
  static Expr ternary(Expr predicate, Expr truthy, Expr falsy) {
    TernaryNode node;
    node.branches.reserve(3);
    node.branches.push_back(std::move(predicate));
    node.branches.push_back(std::move(truthy));
    node.branches.push_back(std::move(falsy));
    return Expr(std::move(node));
  }
  static Expr scalar(ScalarOp op, std::vector<Expr> args) { return Expr(OpNode<ScalarOp>{op, std::move(args)}); }
  static Expr string(StringOp op, std::vector<Expr> args) { return Expr(OpNode<StringOp>{op, std::move(args)}); }
  static Expr list(ListOp op, std::vector<Expr> args) { return Expr(OpNode<ListOp>{std::move(op), std::move(args)}); }
  static Expr structure(StructOp op, std::vector<Expr> args) {
    return Expr(OpNode<StructOp>{std::move(op), std::move(args)});
  }

  Kind kind() const { return static_cast<Kind>(node_.index()); }
  const Node& node() const { return node_; }
  Node& node() { return node_; }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

  // The same tree with every column mapped through f (C -> Result<D>), in
  // operand order; the first error is returned unchanged.
  template <class F>
  auto try_map_column(F&& f) && -> Result<Expr<typename std::invoke_result_t<F&, C&&>::value_type>>;

 private:
  explicit Expr(Node node) : node_(std::move(node)) {}
  template <class>
  friend class Expr;

  Node node_;
};

template <class C>
template <class F>
auto Expr<C>::try_map_column(F&& f) && -> Result<Expr<typename std::invoke_result_t<F&, C&&>::value_type>> {
  using D = typename std::invoke_result_t<F&, C&&>::value_type;
  using Out = Expr<D>;
  auto map_all = [&](std::vector<Expr>& in) -> Result<std::vector<Out>> {
    std::vector<Out> out;
    out.reserve(in.size());
    for (auto& child : in) {
      auto mapped = std::move(child).try_map_column(f);
      if (!mapped) return std::unexpected(std::move(mapped).error());
      out.push_back(std::move(*mapped));
    }
    return out;
  };
  return std::visit(
      [&](auto& node) -> Result<Out> {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, ColumnNode>) {
          auto mapped = f(std::move(node.column));
          if (!mapped) return std::unexpected(std::move(mapped).error());
          return Out::column(std::move(*mapped));
        } else if constexpr (std::is_same_v<N, ElementNode>) {
          return Out::element();
        } else if constexpr (std::is_same_v<N, LiteralNode>) {
          return Out::literal(std::move(node.value));
        } else if constexpr (std::is_same_v<N, AliasNode>) {
          TW_ASSIGN_OR_RETURN(auto inner, map_all(node.inner));
          return Out(typename Out::AliasNode{std::move(node.name), std::move(inner)});
        } else if constexpr (std::is_same_v<N, TernaryNode>) {
          TW_ASSIGN_OR_RETURN(auto branches, map_all(node.branches));
          return Out(typename Out::TernaryNode{std::move(branches)});
        } else {
          using Op = decltype(node.op);
          TW_ASSIGN_OR_RETURN(auto args, map_all(node.args));
          return Out(typename Out::template OpNode<Op>{std::move(node.op), std::move(args)});
        }
      },
      node_);
}

}  // namespace tarnwick::dsl
