#include "swap/executables.hpp"
