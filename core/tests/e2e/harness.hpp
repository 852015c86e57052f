// End-to-end harness: runs a test body as PID 1 of a private mount and PID namespace.
#pragma once
