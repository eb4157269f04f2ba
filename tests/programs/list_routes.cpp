// Prints every route of the server, one a line: "open" or "authenticated", and the pattern.

#include <iostream>

#include "server/handler_tree.h"

int main() {
  parlivox::App app("", {});
  const parlivox::HandlerTree tree(app);
  for (const std::string& pattern : tree.open().table().patterns()) std::cout << "open " << pattern << '\n';
  for (const std::string& pattern : tree.authenticated().table().patterns())
    std::cout << "authenticated " << pattern << '\n';
}
