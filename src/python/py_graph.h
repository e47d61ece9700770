#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <thread>

#include "arrow/parquet.h"
#include "graph/graph.h"
#include "traversal/typed.h"

namespace tarnwick::python {

// Where a graph loaded from Parquet files came from, and whether its
// payloads were left in the files.
struct PyParquetPayloads {
  ParquetPaths paths;
  bool lazy = false;
};

// The state behind a Python `Graph`. Bound to the thread that created it;
// methods take a shared borrow, set_payloads an exclusive one.
class PyGraph {
 public:
  explicit PyGraph(Graph graph) : graph_(std::move(graph)), owner_(std::this_thread::get_id()) {}

  // Raises unless called on the creating thread.
  void check_thread() const;

  class SharedBorrow {
   public:
    explicit SharedBorrow(const PyGraph& g);
    ~SharedBorrow() { --owner_.borrows_; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

   private:
    const PyGraph& owner_;
  };

  class ExclusiveBorrow {
   public:
    explicit ExclusiveBorrow(PyGraph& g);
    ~ExclusiveBorrow() { owner_.borrows_ = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

   private:
    PyGraph& owner_;
  };

  const Graph& graph() const { return graph_; }
  Graph& graph() { return graph_; }

  // Present for graphs loaded with Graph.from_parquet.
  const std::optional<PyParquetPayloads>& parquet() const { return parquet_; }
  void set_parquet(PyParquetPayloads parquet) { parquet_ = std::move(parquet); }

  // Payloads decoded for typed native kernels, kept across searches until
  // the payload tables change. Searches hold only a shared borrow of the
  // graph, yet fill the cache: it is the graph's memo, not its content.
  TypedPayloadCache& typed_cache() const { return typed_cache_; }
  void reset_typed_cache() { typed_cache_ = TypedPayloadCache(); }

 private:
  Graph graph_;
  std::optional<PyParquetPayloads> parquet_;
  mutable TypedPayloadCache typed_cache_;
  std::thread::id owner_;
  // > 0: shared borrows held; -1: borrowed exclusively. The interpreter
  // lock serialises every access, so a plain counter suffices.
  mutable int borrows_ = 0;
};

void register_graph(pybind11::module_& m);

}  // namespace tarnwick::python
