// Linked into every measurement program: the process allocates as the program does, so the
// figures stand for the program.
#include "app/lib.hpp"

namespace {

[[maybe_unused]] const bool program_allocator = [] {
    app::limit_allocator_arenas();
    return true;
}();

}  // namespace
