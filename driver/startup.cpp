// Start-up sequence and command line.
#include "driver/driver.h"

int quavelin_main(int, char**) { return 1; }
void print_usage() {}
int check_range(int*, long, long, long, const char*) { return -1; }
int apply_channel_option(uint32_t*, long, const char*) { return -1; }
int select_output_mode(const char*) { return 1; }
int select_interface(const char*) { return 1; }
