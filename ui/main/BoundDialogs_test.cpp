// The binder over every host dialog.
#include <gtest/gtest.h>
