/*
 * Process entry point: passes its arguments on and returns hvpd_main's result.
 */
#include "runtime/main/ksn_main.h"

int main(int argc, char** argv) { return hvpd_main(argc, argv); }
