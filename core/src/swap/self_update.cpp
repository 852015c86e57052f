#include "swap/self_update.hpp"
