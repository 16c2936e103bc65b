/*
 * An empty test: it passes once dependency.h compiles and links.
 */
#include <gtest/gtest.h>
#include "core/plugins/dependency.h"
TEST(Plugins, Builds) {}
