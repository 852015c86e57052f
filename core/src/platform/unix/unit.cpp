#include "platform/unix/unit.hpp"
