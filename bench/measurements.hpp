// The measurements of bench-driver, one file each. Each runs its processes to the end (nothing it
// started is left running) and returns its rows of the table.
#pragma once

#include <vector>

#include "harness.hpp"
#include "table.hpp"

namespace bench {

// respawn.cpp: the Core, the floor and both peers restarting a crashed Command.
std::vector<Row> measure_respawn(const Config& c);
// respawn.cpp: `--only respawn-core`: the Core's respawn alone, its figures as plain lines.
int print_core_respawn(const Config& c);

// round_trip.cpp: control requests against the Core and the echo server.
std::vector<Row> measure_round_trip(const Config& c);
// round_trip.cpp: `bench-driver echo-server PATH`; serves until killed.
int echo_server(const char* path);

// client.cpp: `tessarine-ctl ping` and `status` as processes, beside the peers' status tools.
std::vector<Row> measure_client(const Config& c);

// footprint.cpp: memory, threads, idle CPU and wake-ups of the three supervisors side by side.
std::vector<Row> measure_footprint(const Config& c);

// update.cpp: APPLY_UPDATE reply to the new Command's exec.
std::vector<Row> measure_update(const Config& c);

// logging.cpp: the cost of a log event on the caller's thread, from bench-log.
std::vector<Row> measure_logging(const Config& c);

}  // namespace bench
