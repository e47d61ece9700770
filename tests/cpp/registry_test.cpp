/*
 * Tests kernel lookup. It covers the load-time lists, which gain entries by pushing at the head,
 * and typed and legacy registrations under shared names. It also covers try_build_kernel's
 * handling of unknown names and builder errors. Finally, it tests the runtime registry, which is
 * consulted before the load-time entries and can be poisoned or cleared for tests.
 */
#include "traversal/registry.h"

#include <gtest/gtest.h>

#include "examples/kernels.h"
#include "traversal/plugin.h"

namespace tarnwick {
namespace {

// Two typed registrations of one name: the one pushed last is found.
struct FirstTyped : WeightedBudgetTyped {
  // Both builders fail with distinct messages, so a lookup shows which registration it found.
  static Result<FirstTyped> from_params(const KernelParams&) { return fail("first"); }
};
struct SecondTyped : WeightedBudgetTyped {
  static Result<SecondTyped> from_params(const KernelParams&) { return fail("second"); }
};
TARNWICK_REGISTER_TYPED_KERNEL(first, "registry_test_twice", FirstTyped);
TARNWICK_REGISTER_TYPED_KERNEL(second, "registry_test_twice", SecondTyped);

TEST(LoadTimeLists, PushAtTheHeadSoTheLastRegistrationComesFirst) {
  // A local head checks push_registration apart from the global lists.
  std::atomic<KernelNode*> head{nullptr};
  KernelEntry a{"a", nullptr}, b{"b", nullptr}, c{"c", nullptr};
  KernelNode na{&a}, nb{&b}, nc{&c};
  push_registration(head, na);
  push_registration(head, nb);
  push_registration(head, nc);
  std::vector<std::string_view> names;
  for (KernelNode* n = head.load(); n; n = n->next) names.push_back(n->entry->name);
  // Each push goes to the head, so the walk lists them newest first.
  EXPECT_EQ(names, (std::vector<std::string_view>{"c", "b", "a"}));
}

TEST(LoadTimeLists, HoldTheBuiltInKernelOfBothKinds) {
  link_builtin_kernels();
  auto legacy = registered_kernel_names();
  auto typed = registered_typed_kernel_names();
  EXPECT_NE(std::find(legacy.begin(), legacy.end(), "weighted_budget"), legacy.end());
  EXPECT_NE(std::find(typed.begin(), typed.end(), "weighted_budget"), typed.end());
  const TypedKernelEntry* twice = find_typed_kernel("registry_test_twice");
  ASSERT_NE(twice, nullptr);
  // SecondTyped's builder answers, showing that the later registration under the same name is
  // found first.
  EXPECT_EQ(twice->build(KernelParams::object()).error().to_string(), "second");
  EXPECT_EQ(find_typed_kernel("weighted_budget "), nullptr) << "names match exactly";
  EXPECT_EQ(find_typed_kernel(""), nullptr);
}

TEST(TryBuildKernel, FindsLegacyKernelsAndPassesBuilderErrorsOn) {
  auto params = KernelParams::parse(R"({"weight_col": "w", "budget": 3, "target": 1})");
  // The outer result reports builder errors; the inner optional is empty only for an unknown name.
  auto built = try_build_kernel("weighted_budget", params);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->has_value());
  auto unknown = try_build_kernel("nope", params);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto bad = try_build_kernel("weighted_budget", KernelParams::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "weighted_budget: missing string param 'weight_col'");
  // A failed build does not affect later builds of the same name.
  EXPECT_TRUE(try_build_kernel("weighted_budget", params).value().has_value()) << "a failed build leaves no trace";
}

TEST(TryBuildKernel, RuntimeRegistrationsComeFirstAndPoisoningStopsLookups) {
  // Clears runtime entries left over from earlier tests before inserting this one.
  runtime_registry::clear_for_test();
  int calls = 0;
  ASSERT_TRUE(runtime_registry::insert("weighted_budget", [&](const KernelParams&)
                                                               -> Result<std::unique_ptr<RunKernel>> {
    ++calls;
    return fail("runtime builder");
  }));
  // The runtime builder shadows the built-in weighted_budget.
  EXPECT_EQ(try_build_kernel("weighted_budget", KernelParams::object()).error().to_string(), "runtime builder");
  EXPECT_EQ(calls, 1);
  runtime_registry::poison_for_test();
  EXPECT_EQ(try_build_kernel("weighted_budget", KernelParams::object()).error().to_string(),
            "kernel registry poisoned");
  // The poisoned registry fails before calling the builder, so the call count stays at 1.
  EXPECT_EQ(calls, 1);
  runtime_registry::clear_for_test();
  // Once cleared, the built-in builder answers again and reports the missing parameters under its
  // own name.
  EXPECT_TRUE(try_build_kernel("weighted_budget", KernelParams::object()).error().to_string().starts_with(
      "weighted_budget:"));
}

}  // namespace
}  // namespace tarnwick
