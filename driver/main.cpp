// Process entry.
#include "driver/driver.h"

// Passes the arguments unchanged to quavelin_main, whose return value becomes the exit status.
int main(int argc, char** argv) { return quavelin_main(argc, argv); }
