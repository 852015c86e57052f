#include "e2e/harness.hpp"
