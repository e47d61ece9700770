#pragma once

#include <arrow/api.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow/parquet.h"
#include "common/error.h"
#include "graph/ids.h"
#include "graph/repo.h"
#include "traversal/config.h"
#include "traversal/kernel.h"
#include "traversal/native.h"
#include "traversal/path_set.h"
#include "traversal/stats.h"

namespace tarnwick {

// One row of a record batch, as payload decoders see it. Decoders read
// columns by the alias their kernel gave them.
struct ArrowRow {
  const arrow::RecordBatch& batch;
  int64_t row;

  // Fails with "missing payload column {:?}".
  Result<std::shared_ptr<arrow::Array>> column(std::string_view name) const;
};

// The cell as an unsigned integer: absent for a null; integer columns
// only (`name` is for messages).
Result<std::optional<uint64_t>> read_u64(const arrow::Array& array, int64_t row, std::string_view name);

// The table's columns named by `fields`, under their aliases, sharing the
// arrays. No fields: a batch without columns with the table's row count.
Result<std::shared_ptr<arrow::RecordBatch>> project_batch(const std::shared_ptr<arrow::RecordBatch>& table,
                                                          const std::vector<PayloadField>& fields);

// A natively compiled kernel that declares the payload columns it needs
// and receives them decoded into its own Node and Edge types, instead of
// looking columns up while it runs. Node and Edge decode themselves from a
// row (`static Result<T> from_row(const ArrowRow&)`); they may also offer
// `static Result<std::vector<T>> from_batch(const arrow::RecordBatch&)` to
// decode a whole projected table at once, which must give the same values
// as from_row on every row.
template <class K>
concept TypedKernel = requires(const K& kernel, const typename K::State& state, const typename K::Edge& edge,
                               std::optional<GraphId> dest, const ArrowRow& row) {
  typename K::Node;
  typename K::Edge;
  typename K::State;
  requires std::copy_constructible<typename K::State>;
  { kernel.node_fields() } -> std::same_as<std::vector<PayloadField>>;
  { kernel.edge_fields() } -> std::same_as<std::vector<PayloadField>>;
  { K::Node::from_row(row) } -> std::same_as<Result<typename K::Node>>;
  { K::Edge::from_row(row) } -> std::same_as<Result<typename K::Edge>>;
  { kernel.initial_state() } -> std::same_as<typename K::State>;
  { kernel.visit(state, edge) } -> std::same_as<bool>;
  { kernel.next_state(state, edge) } -> std::same_as<typename K::State>;
  { kernel.stop(state, dest) } -> std::same_as<bool>;
  { kernel.state_row(state) } -> std::same_as<StateRow>;
};

// Presents a typed kernel to NativeSearchAdapter: per edge visit, then
// next_state with the same payload, then stop with the destination's
// external id.
template <TypedKernel K>
class TypedKernelAdapter {
 public:
  using State = typename K::State;

  explicit TypedKernelAdapter(K kernel) : kernel_(std::move(kernel)) {}

  const K& kernel() const { return kernel_; }
  Result<State> initial_state() const { return kernel_.initial_state(); }

  template <class G>
  Result<std::optional<std::pair<State, bool>>> evaluate(const G& store, const State& parent,
                                                         const typename K::Edge& edge, NodeIndex dest) const {
    using Out = std::optional<std::pair<State, bool>>;
    if (!kernel_.visit(parent, edge)) return Out();
    State next = kernel_.next_state(parent, edge);
    const bool stop = kernel_.stop(next, store.external_node(dest));
    return Result<Out>(std::in_place, std::in_place, std::move(next), stop);
  }

  void append_state(const State& state, StateColumns& out) const { tarnwick::append_state(kernel_, state, out); }

 private:
  K kernel_;
};

// Every row of a projected table decoded, in row order; the first error
// ends the decoding.
template <class T>
Result<std::vector<T>> decode_rows(const arrow::RecordBatch& batch) {
  if constexpr (requires { { T::from_batch(batch) } -> std::same_as<Result<std::vector<T>>>; }) {
    return T::from_batch(batch);
  } else {
    std::vector<T> out;
    out.reserve(static_cast<size_t>(batch.num_rows()));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      TW_ASSIGN_OR_RETURN(T value, T::from_row(ArrowRow{batch, row}));
      out.push_back(std::move(value));
    }
    return out;
  }
}

// The decoded payloads of one graph for one kernel shape, indexed by
// internal id. Immutable once built; shared by the cache and the searches
// running on it.
template <class N, class E>
struct DecodedPayloads {
  std::vector<N> nodes;
  std::vector<E> edges;
};

// What one decoding depends on: the columns and the types decoded into.
struct TypedCacheKey {
  std::vector<PayloadField> node_fields;
  std::vector<PayloadField> edge_fields;
  std::type_index node_type;
  std::type_index edge_type;

  bool operator==(const TypedCacheKey&) const = default;
};

struct TypedCacheKeyHash {
  size_t operator()(const TypedCacheKey& key) const;
};

// A graph's decoded payloads per kernel shape, so that repeated typed
// searches decode each column once. Replaced whole when the graph's
// payload tables change. Single-threaded: the borrow flag only catches
// re-entrant use, and no borrow is held across a search.
class TypedPayloadCache {
 public:
  template <class N, class E>
  Result<std::shared_ptr<const DecodedPayloads<N, E>>> find(const TypedCacheKey& key) const {
    Borrow shared(*this, false);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::shared_ptr<const DecodedPayloads<N, E>>();
    if (it->second.type != std::type_index(typeid(DecodedPayloads<N, E>))) {
      return fail("typed payload cache stored an unexpected payload type");
    }
    return std::static_pointer_cast<const DecodedPayloads<N, E>>(it->second.value);
  }

  // Stores `payloads` under `key`, replacing (and releasing) any entry.
  template <class N, class E>
  void insert(TypedCacheKey key, std::shared_ptr<const DecodedPayloads<N, E>> payloads) {
    Borrow exclusive(*this, true);
    entries_.insert_or_assign(std::move(key),
                              Entry{std::type_index(typeid(DecodedPayloads<N, E>)), std::move(payloads)});
  }

  size_t size() const { return entries_.size(); }

  // For tests: an entry of a type its key does not name.
  void insert_raw_for_test(TypedCacheKey key, std::type_index type, std::shared_ptr<const void> value) {
    entries_.insert_or_assign(std::move(key), Entry{type, std::move(value)});
  }

 private:
  struct Entry {
    std::type_index type;  // of the DecodedPayloads<N, E> behind `value`
    std::shared_ptr<const void> value;
  };
  class Borrow {
   public:
    Borrow(const TypedPayloadCache& cache, bool exclusive);
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    const TypedPayloadCache& cache_;
    bool exclusive_;
  };

  std::unordered_map<TypedCacheKey, Entry, TypedCacheKeyHash> entries_;
  mutable int borrows_ = 0;  // > 0 shared, -1 exclusive
};

// The paths of a typed search hold internal indices and share the graph's
// id columns, so they outlive the store they came from.
struct TypedOutput {
  PathSet paths;
  SearchStats stats;
};

// Runs a typed kernel over payloads already decoded, through an in-memory
// store. The payload counters stay 0.
template <TypedKernel K>
Result<TypedOutput> run_typed_payloads(const Repo& graph, K kernel, const std::vector<typename K::Node>& nodes,
                                       const std::vector<typename K::Edge>& edges, RunOptions options) {
  TW_ASSIGN_OR_RETURN(auto store, (EagerGraphStore<typename K::Node, typename K::Edge>::make(graph, nodes, edges)));
  TypedKernelAdapter<K> adapter(std::move(kernel));
  TW_ASSIGN_OR_RETURN(auto out, search_native(*store, adapter, std::move(options)));
  return TypedOutput{std::move(out.paths), out.stats};
}

// Projects and decodes the graph's payload tables for the kernel.
template <TypedKernel K>
Result<DecodedPayloads<typename K::Node, typename K::Edge>> decode_payloads(const Repo& graph, const K& kernel) {
  TW_ASSIGN_OR_RETURN(auto node_batch, project_batch(graph.node_payload(), kernel.node_fields()));
  TW_ASSIGN_OR_RETURN(auto edge_batch, project_batch(graph.edge_payload(), kernel.edge_fields()));
  DecodedPayloads<typename K::Node, typename K::Edge> out;
  TW_ASSIGN_OR_RETURN(out.nodes, decode_rows<typename K::Node>(*node_batch));
  TW_ASSIGN_OR_RETURN(out.edges, decode_rows<typename K::Edge>(*edge_batch));
  return out;
}

// Decodes every payload row the kernel needs, then searches.
template <TypedKernel K>
Result<TypedOutput> run_typed_eager(const Repo& graph, K kernel, RunOptions options) {
  TW_ASSIGN_OR_RETURN(auto decoded, decode_payloads(graph, kernel));
  return run_typed_payloads(graph, std::move(kernel), decoded.nodes, decoded.edges, std::move(options));
}

// As run_typed_eager, taking the decoded payloads from the graph's cache
// when an earlier search decoded the same columns into the same types.
template <TypedKernel K>
Result<TypedOutput> run_typed_eager_cached(const Repo& graph, TypedPayloadCache& cache, K kernel,
                                           RunOptions options) {
  using N = typename K::Node;
  using E = typename K::Edge;
  TypedCacheKey key{kernel.node_fields(), kernel.edge_fields(), std::type_index(typeid(N)),
                    std::type_index(typeid(E))};
  TW_ASSIGN_OR_RETURN(auto decoded, (cache.find<N, E>(key)));
  if (!decoded) {
    TW_ASSIGN_OR_RETURN(auto fresh, decode_payloads(graph, kernel));
    decoded = std::make_shared<const DecodedPayloads<N, E>>(std::move(fresh));
    cache.insert<N, E>(std::move(key), decoded);
  }
  return run_typed_payloads(graph, std::move(kernel), decoded->nodes, decoded->edges, std::move(options));
}

// A node or edge payload type with no columns.
struct NoPayload {
  static Result<NoPayload> from_row(const ArrowRow&) { return NoPayload{}; }
  static Result<std::vector<NoPayload>> from_batch(const arrow::RecordBatch& batch) {
    return std::vector<NoPayload>(static_cast<size_t>(batch.num_rows()));
  }
};

}  // namespace tarnwick
