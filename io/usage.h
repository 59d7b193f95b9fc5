// The usage text of the command line.
#ifndef TORQIX_IO_USAGE_H
#define TORQIX_IO_USAGE_H

// Prints the usage text on standard output; `string` is the program's name
// as it was started (argv[0]).
void print_help(char *string);

#endif  // TORQIX_IO_USAGE_H
