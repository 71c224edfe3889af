#include "lib/run.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }
