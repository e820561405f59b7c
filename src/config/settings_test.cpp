#include "config/settings.h"

#include <gtest/gtest.h>
