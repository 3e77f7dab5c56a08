// quarro: the desktop workbench's executable.
#include <cstring>
#include <iostream>

#include "app/headless_shell.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "usage: quarro [--headless]\n"
                   "  --headless  read commands as JSON lines on standard input and answer on standard output\n";
      return 0;
    }
  }
  // The window host is not part of this build yet, so every start is headless.
  quarro::app::HeadlessShell shell(std::cin, std::cout);
  return quarro::app::run(shell);
}
