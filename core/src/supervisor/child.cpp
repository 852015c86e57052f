#include "supervisor/supervisor.hpp"
