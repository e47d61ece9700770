/*
 * Holds the two load-time kernel lists and a runtime map of legacy builders, and resolves kernel
 * names against them. Legacy lookups try the runtime map under its mutex first, then walk the
 * lock-free load-time list; typed lookups walk only their own list. Once the map is poisoned,
 * inserts and legacy lookups fail until clear_for_test resets it.
 */
#include "traversal/registry.h"

#include <absl/container/flat_hash_map.h>

#include <mutex>

namespace tarnwick {

namespace {

constinit std::atomic<KernelNode*> kernel_head{nullptr};
constinit std::atomic<TypedKernelNode*> typed_kernel_head{nullptr};

// The runtime map behind one mutex. A thread that fails while holding the
// lock leaves the map in a state nobody vouches for: the flag then refuses
// every later lookup.
struct RuntimeRegistry {
  std::mutex mutex;
  bool poisoned = false;
  absl::flat_hash_map<std::string, runtime_registry::Builder> builders;
};

RuntimeRegistry& runtime() {
  static RuntimeRegistry* registry = new RuntimeRegistry();  // lives until the process ends
  return *registry;
}

template <class Node>
std::vector<std::string_view> names_of(const Node* node) {
  std::vector<std::string_view> out;
  // The walk starts at the head, so names come out newest registration first, and a name
  // registered twice appears twice.
  for (; node; node = node->next) out.push_back(node->entry->name);
  return out;
}

}  // namespace

std::atomic<KernelNode*>& kernel_list() { return kernel_head; }
std::atomic<TypedKernelNode*>& typed_kernel_list() { return typed_kernel_head; }

namespace runtime_registry {

Status insert(std::string name, Builder builder) {
  RuntimeRegistry& r = runtime();
  std::lock_guard lock(r.mutex);
  if (r.poisoned) return fail("kernel registry poisoned");
  try {
    // A later insert under the same name replaces the earlier builder. An exception thrown while
    // the lock is held poisons the map before it propagates.
    r.builders.insert_or_assign(std::move(name), std::move(builder));
  } catch (...) {
    r.poisoned = true;
    throw;
  }
  return ok();
}

void poison_for_test() {
  RuntimeRegistry& r = runtime();
  std::lock_guard lock(r.mutex);
  r.poisoned = true;
}

void clear_for_test() {
  RuntimeRegistry& r = runtime();
  std::lock_guard lock(r.mutex);
  r.poisoned = false;
  r.builders.clear();
}

}  // namespace runtime_registry

Result<std::optional<std::unique_ptr<RunKernel>>> try_build_kernel(std::string_view name,
                                                                  const KernelParams& params) {
  using Out = std::optional<std::unique_ptr<RunKernel>>;
  runtime_registry::Builder builder;
  {
    RuntimeRegistry& r = runtime();
    std::lock_guard lock(r.mutex);
    if (r.poisoned) return fail("kernel registry poisoned");
    // On an empty map the find is skipped, so no name is hashed when only load-time kernels exist.
    if (!r.builders.empty()) {
      auto it = r.builders.find(absl::string_view(name.data(), name.size()));
      if (it != r.builders.end()) {
        try {
          // The builder is copied out so it can run after the lock is released; a copy that throws
          // poisons the map.
          builder = it->second;
        } catch (...) {
          r.poisoned = true;
          throw;
        }
      }
    }
  }
  // Builders run without the lock: they may take as long as they like.
  if (builder) {
    TW_ASSIGN_OR_RETURN(auto kernel, builder(params));
    return Out(std::move(kernel));
  }
  for (const KernelNode* node = kernel_list().load(std::memory_order_acquire); node; node = node->next) {
    // The first match from the head wins, so the most recent load-time registration of a name
    // shadows earlier ones.
    if (node->entry->name == name) {
      TW_ASSIGN_OR_RETURN(auto kernel, node->entry->build(params));
      return Out(std::move(kernel));
    }
  }
  return Out();
}

const TypedKernelEntry* find_typed_kernel(std::string_view name) {
  for (const TypedKernelNode* node = typed_kernel_list().load(std::memory_order_acquire); node; node = node->next) {
    if (node->entry->name == name) return node->entry;
  }
  return nullptr;
}

std::vector<std::string_view> registered_kernel_names() {
  return names_of(kernel_list().load(std::memory_order_acquire));
}

std::vector<std::string_view> registered_typed_kernel_names() {
  return names_of(typed_kernel_list().load(std::memory_order_acquire));
}

}  // namespace tarnwick
