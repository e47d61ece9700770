/*
 * Binds a parsed DslKernel to one graph and compiles its expressions into the fastest forms that
 * can answer them. bind gathers the slot names, binds visit, each next_state update and stop
 * against the graph and those names, and lays out the initial state in slot order. type_programs
 * then infers slot types and builds typed programs, plus machine code when it is enabled. At run
 * time, evaluation tries a compiled program first and otherwise walks the tree, and errors gain
 * notes naming the expression and the edge.
 */
#include "dsl/bound_kernel.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "common/text.h"
#include "dsl/expr_text.h"

namespace tarnwick::dsl {
namespace {

// Slots are the union of both maps' keys, sorted and deduplicated. For example, initial {b} and
// next {a, b} give {a, b}, so a is slot 0.
std::vector<std::string> collect_slot_names(const DslKernel& kernel) {
  std::vector<std::string> names;
  names.reserve(kernel.initial_state.size() + kernel.next_state.size());
  for (const auto& entry : kernel.initial_state) names.push_back(entry.first);
  for (const auto& entry : kernel.next_state) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<BoundExpr> bind_expr(ParsedExpr expr, const Repo& graph, std::span<const std::string> slot_names) {
  // Every expression binds against the same slot list, so a state reference means the same slot in
  // visit, the updates and stop.
  return std::move(expr).try_map_column(
      [&](ColumnRef&& ref) { return BoundColumn::bind(ref, graph, slot_names); });
}

// Position of `name` in the sorted `names`; the caller guarantees it is there.
size_t slot_of(std::span<const std::string> names, std::string_view name) {
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // collect_slot_names put every next_state name into the list, so a miss here breaks an
  // invariant.
  if (it == names.end() || *it != name) invariant_failed("next_state slot missing from the slot names");
  return static_cast<size_t>(it - names.begin());
}

// The sorted initial values laid out in slot order; a slot without one
// starts as Null.
BoundKernel::State build_initial(std::span<const std::string> slot_names,
                                 const std::vector<std::pair<std::string, Value>>& initial) {
  BoundKernel::State state;
  state.reserve(slot_names.size());
  for (const auto& name : slot_names) {
    // Binary search over initial, so it must be sorted by name.
    auto it = std::lower_bound(initial.begin(), initial.end(), name,
                               [](const auto& entry, const std::string& n) { return entry.first < n; });
    bool found = it != initial.end() && it->first == name;
    state.emplace_back(found ? it->second : Value());
  }
  return state;
}

// in the visit expression: (col("edge.w") < 5)
std::string describe(std::string_view which, const ParsedExpr& expr) {
  return cat("in the ", which, ": ", short_form(expr));
}

// A node or edge id in its display form, or a placeholder where the
// identity has none (the id column reports that itself).
std::string node_text(const Identity& identity, NodeIndex node) {
  // An index past the identity's nodes is shown by its row number.
  return node < identity.node_count() ? identity.node_id(node).display() : cat("row ", node, " (no id)");
}

}  // namespace

Result<BoundKernel> BoundKernel::bind(const Repo& graph, DslKernel kernel) {
  const Identity& identity = graph.identity();
  auto slot_names = collect_slot_names(kernel);
  // The description is built before the expression is moved into bind_expr.
  std::string visit_where = describe("visit expression", kernel.visit);
  TW_ASSIGN_OR_RETURN(auto visit, bind_expr(std::move(kernel.visit), graph, slot_names));
  std::vector<Update> updates;
  updates.reserve(kernel.next_state.size());
  for (auto& [name, expr] : kernel.next_state) {
    std::string where = describe(cat("next_state expression for slot ", debug_quote(name)), expr);
    TW_ASSIGN_OR_RETURN(auto bound, bind_expr(std::move(expr), graph, slot_names));
    // Constructing Compiled also compiles the expression's Program.
    updates.push_back(Update{slot_of(slot_names, name), Compiled(std::move(bound), identity, std::move(where))});
  }
  std::string stop_where = describe("stop expression", kernel.stop);
  TW_ASSIGN_OR_RETURN(auto stop, bind_expr(std::move(kernel.stop), graph, slot_names));
  auto initial = build_initial(slot_names, kernel.initial_state);
  BoundKernel bound(std::move(slot_names), std::move(initial),
                    Compiled(std::move(visit), identity, std::move(visit_where)),
                    Compiled(std::move(stop), identity, std::move(stop_where)), std::move(updates));
  // Runs after construction because it reads and fills the members of bound.
  bound.type_programs(identity);
  return bound;
}

void BoundKernel::type_programs(const Identity& identity) {
  std::vector<SlotType> types(slot_names_.size(), SlotType::Unknown);
  for (size_t k = 0; k < types.size(); ++k) {
    auto scalar = to_scalar(initial_[k].value());
    // A slot starts typed only when its initial value is a scalar; otherwise it stays Unknown.
    if (scalar) types[k] = slot_type_of(*scalar);
  }
  // A slot whose update may give another type (or a kind the typed program
  // cannot tell) is not assumed to have one; that may change what another
  // update gives, so repeat until nothing changes.
  for (bool changed = true; changed;) {
    // Types only ever change from known to Unknown, so the loop ends. For example, if a's update
    // gives another type, a becomes Unknown, and on the next pass an update of b that reads a may
    // stop compiling to b's type, so b becomes Unknown as well.
    changed = false;
    for (const auto& update : updates_) {
      if (types[update.slot] == SlotType::Unknown) continue;
      auto typed = TypedProgram::compile(update.expr.expr, identity, types);
      if (!typed || !typed->gives_values() || typed->result_type() != types[update.slot]) {
        types[update.slot] = SlotType::Unknown;
        changed = true;
      }
    }
  }
  for (auto& update : updates_) {
    // Recompiled once the types are final; a typed form that gives no value is dropped, leaving
    // the tree and the Program.
    update.expr.typed = TypedProgram::compile(update.expr.expr, identity, types);
    if (update.expr.typed && !update.expr.typed->gives_values()) update.expr.typed.reset();
  }
  for (Compiled* decision : {&visit_, &stop_}) {
    decision->typed = TypedProgram::compile(decision->expr, identity, types);
    // visit and stop keep a typed form only when it yields Bool.
    if (decision->typed && decision->typed->result_type() != SlotType::Bool) decision->typed.reset();
  }
  std::vector<TypedProgram::Update> updates;
  for (const auto& update : updates_) updates.push_back({update.slot, &update.expr.expr});
  accept_ = TypedProgram::compile_accept(updates, stop_.expr, identity, types);
  // Machine code needs the accept program and the switch; the combined edge code needs a typed
  // visit as well.
  if (accept_ && machine_code_enabled()) {
    std::vector<size_t> slots;
    for (const auto& update : updates_) slots.push_back(update.slot);
    accept_code_ = MachineCode::compile_edge(*accept_, slots);
    if (accept_code_) accept_fn_ = accept_code_->edge_function();
    if (visit_.typed) {
      edge_ = TypedProgram::compile_edge(visit_.expr, updates, stop_.expr, identity, types);
      if (edge_) edge_code_ = MachineCode::compile_edge(*edge_, slots, kVisitCodes);
      if (edge_code_) {
        edge_fn_ = edge_code_->edge_function();
        edge_batch_fn_ = edge_code_->batch_function();
      }
    }
  }
  if (visit_.typed) {
    const uint64_t marks = identity.node_count();
    // The visit's column footprint plus node_count for the path marks is compared with 4 MiB. For
    // example, 1,000,000 nodes with a 2 MiB footprint total about 3.1 MB, which fits, so
    // visit_reads_cached_ is true.
    visit_reads_cached_ = visit_.typed->footprint(identity.node_count(), identity.edge_count()) + marks <= kCachedBytes;
  }
}

Error BoundKernel::Compiled::annotate(Error error, const EvalCtx& ctx) const {
  error.add_note(where);
  if (ctx.identity != nullptr) {
    const Identity& ids = *ctx.identity;
    // An edge row without an id is shown by its row number.
    std::string edge = ctx.edge < ids.edge_count() ? ids.edge_id(ctx.edge).display() : cat("row ", ctx.edge);
    error.add_note(cat("at edge ", edge, " from node ", node_text(ids, ctx.src), " to node ", node_text(ids, ctx.dst)));
  }
  return error;
}

Result<Value> BoundKernel::Compiled::evaluate(const EvalCtx& ctx) const {
  Value value;
  // When the program does not return true from run, the tree is evaluated.
  if (program && program->run(ctx, value)) return value;
  return eval(expr, ctx);
}

Result<bool> BoundKernel::decide_slow(const Compiled& expr, const EvalCtx& ctx) {
  auto value = eval(expr.expr, ctx);
  // An evaluation error and a truthiness error both get the same notes.
  auto truth = value ? truthy(*value) : Result<bool>(std::unexpected(std::move(value).error()));
  if (!truth) return std::unexpected(expr.annotate(std::move(truth).error(), ctx));
  return *truth;
}

Result<BoundKernel::State> BoundKernel::next_state(const EdgeCtx<State>& ctx) const {
  if (ctx.state.size() != slot_names_.size()) invariant_failed("state does not match the kernel's slots");
  EvalCtx parent = eval_ctx(ctx);
  // next starts as a copy of the parent, and every update reads parent, so no update sees
  // another's new value.
  State next = ctx.state;
  for (const auto& update : updates_) {
    auto value = update.expr.evaluate(parent);
    if (!value) return std::unexpected(update.expr.annotate(std::move(value).error(), parent));
    next[update.slot] = StateValue(std::move(*value));
  }
  return next;
}

StateRow BoundKernel::state_row(const State& state) const {
  StateRow row;
  // Taking the smaller size keeps a state of mismatched length from indexing past either vector.
  size_t n = std::min(slot_names_.size(), state.size());
  row.reserve(n);
  for (size_t i = 0; i < n; ++i) row.emplace_back(slot_names_[i], state[i].to_value());
  return row;
}

}  // namespace tarnwick::dsl
