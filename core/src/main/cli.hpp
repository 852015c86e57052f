// The command line: the mode, the console flag, the usage text and the version line.
// Pure functions used by main() on the main thread.
#pragma once
