#include "enforcer/enforcer.hpp"
