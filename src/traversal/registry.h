#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/parquet.h"
#include "common/error.h"
#include "graph/repo.h"
#include "traversal/config.h"
#include "traversal/graph_adapter.h"
#include "traversal/parquet_store.h"
#include "traversal/typed.h"

namespace tarnwick {

// Kernel parameters: a JSON object (keys sorted) as Python's dict became.
using KernelParams = nlohmann::json;

// A built legacy kernel: runs through the in-memory graph adapter.
class RunKernel {
 public:
  virtual ~RunKernel() = default;
  virtual Result<SearchOutput<PathSet>> run(const Repo& graph, RunOptions options) const = 0;
};

// A built typed kernel: runs over decoded payloads, in memory or lazily
// read from the graph's Parquet files.
class RunTypedKernel {
 public:
  virtual ~RunTypedKernel() = default;
  virtual Result<TypedOutput> run_eager(const Repo& graph, RunOptions options) const = 0;
  virtual Result<TypedOutput> run_eager_cached(const Repo& graph, TypedPayloadCache& cache,
                                               RunOptions options) const = 0;
  virtual Result<TypedOutput> run_parquet_lazy(const Repo& graph, ParquetPaths paths, RunOptions options) const = 0;
};

using BuildKernel = Result<std::unique_ptr<RunKernel>> (*)(const KernelParams& params);
using BuildTypedKernel = Result<std::unique_ptr<RunTypedKernel>> (*)(const KernelParams& params);

// A registered kernel: immutable, static, never freed.
struct KernelEntry {
  std::string_view name;
  BuildKernel build;
};

struct TypedKernelEntry {
  std::string_view name;
  BuildTypedKernel build;
};

// Nodes of the two load-time lists: static, one per registration.
template <class Entry>
struct RegistrationNode {
  const Entry* entry;
  RegistrationNode* next = nullptr;
};

using KernelNode = RegistrationNode<KernelEntry>;
using TypedKernelNode = RegistrationNode<TypedKernelEntry>;

// Heads of the lists, filled while the module loads. Constant-initialised
// to null, so registrations in any translation unit may push onto them
// whatever order the loader runs constructors in.
std::atomic<KernelNode*>& kernel_list();
std::atomic<TypedKernelNode*>& typed_kernel_list();

// Pushes a node at the head of its list without a lock: a list is walked
// from the last registration to the first.
template <class Entry>
void push_registration(std::atomic<RegistrationNode<Entry>*>& head, RegistrationNode<Entry>& node) {
  RegistrationNode<Entry>* seen = head.load(std::memory_order_relaxed);
  do {
    node.next = seen;
  } while (!head.compare_exchange_weak(seen, &node, std::memory_order_release, std::memory_order_relaxed));
}

// Runs a copy of the held kernel for each search, so one Runner serves any
// number of them.
namespace boxed_run {
template <Kernel K>
class Runner final : public RunKernel {
 public:
  explicit Runner(K kernel) : kernel_(std::move(kernel)) {}
  Result<SearchOutput<PathSet>> run(const Repo& graph, RunOptions options) const override {
    K copy = kernel_;
    return search_with(graph, copy, std::move(options));
  }

 private:
  K kernel_;
};
}  // namespace boxed_run

namespace boxed_typed_run {
template <TypedKernel K>
class Runner final : public RunTypedKernel {
 public:
  explicit Runner(K kernel) : kernel_(std::move(kernel)) {}
  Result<TypedOutput> run_eager(const Repo& graph, RunOptions options) const override {
    return run_typed_eager(graph, K(kernel_), std::move(options));
  }
  Result<TypedOutput> run_eager_cached(const Repo& graph, TypedPayloadCache& cache,
                                       RunOptions options) const override {
    return run_typed_eager_cached(graph, cache, K(kernel_), std::move(options));
  }
  Result<TypedOutput> run_parquet_lazy(const Repo& graph, ParquetPaths paths, RunOptions options) const override {
    return run_typed_parquet_lazy(graph, std::move(paths), K(kernel_), std::move(options));
  }

 private:
  K kernel_;
};
}  // namespace boxed_typed_run

// Builders following the one pattern every registration uses: the kernel
// type's parameter constructor, its error unchanged, the kernel moved into
// a Runner. K::from_params(const KernelParams&) -> Result<K>.
template <class K>
Result<std::unique_ptr<RunKernel>> build_runner(const KernelParams& params) {
  TW_ASSIGN_OR_RETURN(K kernel, K::from_params(params));
  return std::unique_ptr<RunKernel>(std::make_unique<boxed_run::Runner<K>>(std::move(kernel)));
}

template <class K>
Result<std::unique_ptr<RunTypedKernel>> build_typed_runner(const KernelParams& params) {
  TW_ASSIGN_OR_RETURN(K kernel, K::from_params(params));
  return std::unique_ptr<RunTypedKernel>(std::make_unique<boxed_typed_run::Runner<K>>(std::move(kernel)));
}

// Kernels registered while the process runs rather than at load time.
// Consulted before the load-time legacy list.
namespace runtime_registry {
using Builder = std::function<Result<std::unique_ptr<RunKernel>>(const KernelParams&)>;
// Adds or replaces the builder for `name`. Fails if the registry is poisoned.
Status insert(std::string name, Builder builder);
// Marks the registry unusable, as a thread that failed while holding its
// lock would; for tests of that state.
void poison_for_test();
void clear_for_test();
}  // namespace runtime_registry

// The legacy kernel `name` built from `params`: absent when no legacy
// builder has that name; the builder's error unchanged; "kernel registry
// poisoned" if the runtime registry is.
Result<std::optional<std::unique_ptr<RunKernel>>> try_build_kernel(std::string_view name,
                                                                  const KernelParams& params);

// The most recently registered typed kernel called `name`, or null.
const TypedKernelEntry* find_typed_kernel(std::string_view name);

// Names on the load-time lists, head first (for tests and diagnostics).
std::vector<std::string_view> registered_kernel_names();
std::vector<std::string_view> registered_typed_kernel_names();

}  // namespace tarnwick
