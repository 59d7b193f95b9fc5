// The program: start-up, self-test, work loop and teardown.
#ifndef TORQIX_DRIVER_TORQIX_MAIN_H
#define TORQIX_DRIVER_TORQIX_MAIN_H

// Runs the whole program with the command line of main(); the result is the
// process exit status.  Uses the one state record of the process, so it is
// meant to run once per process.
int torqix_main(int argc, char **argv);

#endif  // TORQIX_DRIVER_TORQIX_MAIN_H
