/*
 * Passes the command line to runSdkDemo and returns its exit code.
 */
#include "demo_app/sdkdemo_app.h"

int main(int argc, char** argv) { return runSdkDemo(argc, argv); }
