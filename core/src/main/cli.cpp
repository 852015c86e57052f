#include "main/cli.hpp"
