#include <iostream>

#include "tools/mlgcat/mlgcat.h"

int main(int argc, char** argv) {
  return kestru::mlgcat::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
