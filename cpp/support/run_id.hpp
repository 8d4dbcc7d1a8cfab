// The run id of a run data file: a root attribute holding a random text that h5_store gives a run
// when it makes the run's file.  Changes of the run's attributes keep it and a new run gets a new
// one, so that the run browser can tell the run a text came from from another run at that path.
#pragma once

namespace kv {

// The attribute's name: unlike the names the system gives other root attributes, and unlike any a
// user is likely to choose.
inline constexpr const char *RUN_ID_ATTR = "kelvra.run_id";

}  // namespace kv
