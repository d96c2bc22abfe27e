// The binder over every tag form kind.
#include <gtest/gtest.h>
