// The helper tests need /proc to watch the helpers: one check for the
// whole run of them.
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] testing::Environment *const needs_proc =
	testing::AddGlobalTestEnvironment(program_needs_proc());

} // namespace
