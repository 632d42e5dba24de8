// Configuration file reader.
#include "driver/driver.h"

int source_depth;

int load_config(const char*) { return -1; }
