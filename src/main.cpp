/*
 * Passes the process arguments to the library and returns its exit code.
 */
#include "app/lib.hpp"

int main(int argc, char** argv) { return app::main_entry(argc, argv); }
