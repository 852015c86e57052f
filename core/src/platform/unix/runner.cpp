#include "platform/unix/runner.hpp"
