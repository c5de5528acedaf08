// orvel-schemas: prints one JSON document with the schema of every published contract type
// under "$defs".
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "orvel/contract/catalogue.h"

int main() {
  std::cout << orvel::contract::catalogue().schema_document().dump(2) << '\n';
  return std::cout.good() ? 0 : 1;
}
