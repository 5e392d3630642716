#pragma once
// The host tests still include the helpers by this name; they live in tests/support now.
#include "support/bundles.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"
