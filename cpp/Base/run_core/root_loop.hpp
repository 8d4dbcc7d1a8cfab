// The per-point work of the point loops (Root.run_action and the two batched loops): applying a
// point, the channels, the plot keys, the chunked writes of the data file, the stop and pause
// tests, the final write, and keeping what was measured when something goes wrong.
#pragma once

#include "root_flow.hpp"

#include <utility>

namespace run_core::flow {

class PointLoop {
  public:
    // `tmp`: evaluate with eval_str_tmp (the batched loops) instead of eval_str.
    PointLoop(py::object self, bool ret_data, bool tmp);

    // Loop set-up: unpause, DATA (when asked for), the value count.
    void setup();
    // progress(enumerate(gen(stack, idx)), total=total()): the numbered points.
    py::object numbered_points(py::handle idx, py::handle progress);
    // Stores `values` (settings key to value, as the ahead sends applied them for this point) in
    // Temp without sending anything, so that a point of a batch is measured with its own values.
    void restore(py::handle values);
    // One point: its settings, the delay, LASTDO, ACTIONS, trace then point channels, the plot
    // keys and the chunk write.
    void measure(py::handle stid, py::handle st);
    // The stop test and the pause wait after a point; true when the loop must end.
    bool should_end();
    // Loop end: writes what is left, retrying while the data file is blocked (saying once, after
    // the first seconds, what it waits for), then gives back the room set aside past the file's end.
    void final_write();
    // The loop's result: DATA when asked for, else None.
    py::object result();
    // Called while an error ends the loop: the measured points that were not written yet go to
    // the data file (or, when that fails, beside it), and the room set aside past the file's end is
    // given back; never raises.
    void rescue();
    // Called after rescue while an error ends the loop: when it is an interrupt (a Ctrl+C), prints
    // how many points of this run are in the data file, and which; never raises.
    void tell_if_interrupted() noexcept;

  private:
    enum class Write { Done, Blocked };
    Write write_once(py::object *blocked_error, bool quiet = false);
    void rescue_points();
    void give_back_room(bool ending_by_error);
    py::object channels(Name &table);
    py::object channel_key(py::handle k);
    py::object pending_chunk();
    static bool no_room(const py::error_already_set &e);
    [[noreturn]] void end_for_room(const py::error_already_set &e);
    py::object save_beside(py::handle chunk, std::string &elsewhere);
    static py::object free_name(const py::object &folder, const py::object &name, const char *ext);
    static std::pair<py::object, py::object> new_file(const py::object &folder, const py::object &name, const char *ext);
    static py::object new_pickle(const py::object &folder, const py::object &name, const py::dict &content);
    static py::object spare_folder(std::string &why);
    static std::string saved_text(Py_ssize_t points, const py::object &saved, const std::string &elsewhere);
    std::string interrupted_text();
    void clear_chunk();

    py::object self_;
    bool ret_data_;
    bool tmp_;
    long lc_ = 0;              // channel values since the last successful write
    Py_ssize_t pending_ = 0;   // points measured completely since the last successful write
    Py_ssize_t written_ = 0;   // points of this loop in the data file
    bool write_failed_ = false;  // the data file refused a block with an error of its own
    py::object channel_keys_;  // channel name -> its Temp key "CHANNEL-<name>"
};

}  // namespace run_core::flow
