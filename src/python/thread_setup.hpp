// Every call into the module comes here first, on the calling thread: the thread's
// storage is made (engine/temporal/thread_storage.hpp) before anything that may run out
// of memory.
#pragma once

namespace quorvane::python {

namespace thread_setup_detail {
// Whether this thread's storage is made; set once by prepare_now.
extern thread_local constinit bool t_prepared;
void prepare_now();
}  // namespace thread_setup_detail

inline void prepare_thread() {
    if (!thread_setup_detail::t_prepared) [[unlikely]]
        thread_setup_detail::prepare_now();
}

}  // namespace quorvane::python
