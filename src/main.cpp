/*
 * Entry point: passes the command line to app::run and returns its exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }
