// Entry point of the torqix executable; the program itself is torqix_main().
#include "driver/torqix_main.h"

int main(int argc, char **argv)
{
  return torqix_main(argc, argv);
}
