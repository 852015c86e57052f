#include "swap/recovery.hpp"
