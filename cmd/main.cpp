// qkrctl: the image baker's standalone command line (bake, config, goss).

#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"

int main(int argc, char** argv) {
  auto root = cmd::New();
  root->SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  auto st = root->Execute();
  std::cout.flush();
  return st ? 0 : 1;
}
