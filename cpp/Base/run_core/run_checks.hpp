// The checks a run makes before it makes anything (its run directory, its data file, its log group):
// every sweep has values, and the numbers among the run attributes (DELAY, CHUNK_SIZE) are numbers
// the point loops can use.  A failed check names the key and the value and, when the RUN section of
// a settings file gave the value, that file.
#pragma once

#include "module_globals.hpp"

namespace run_core {

// Called by the directory walk after it loaded the settings file `file` (its expanded document
// `doc`): remembers, for each checked number that the file's RUN section set, the file and the value.
void note_run_file(py::handle self, py::handle doc, py::handle file);

// Raises TypeError or ValueError naming the key, its value and where it came from when a checked
// number is not a number the run can use, or ValueError naming the sweep when a sweep of `vols`
// (the sweep map, name to values) has no values.
void check_before_run(py::handle self, py::handle vols);

}  // namespace run_core
