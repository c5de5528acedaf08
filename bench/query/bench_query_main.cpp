// The query benchmarks' entry point: "--messages=N" sizes every generated mailbox.
#include "bench_cache.h"

int main(int argc, char** argv) { return orvel::bench::run_benchmarks(argc, argv); }
