// The storage a thread makes at its first call into the module.
#include "python/thread_setup.hpp"

#include "engine/temporal/thread_storage.hpp"

namespace quorvane::python::thread_setup_detail {

thread_local constinit bool t_prepared = false;

void prepare_now() {
    quorvane::prepare_thread_storage();
    t_prepared = true;
}

}  // namespace quorvane::python::thread_setup_detail
