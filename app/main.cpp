#include "app/app.h"
#include "platform/system.h"

int main() {
  // "dhm.wav" is looked up beside the program, wherever it is started from.
  ChangeToProgramDirectory();
  AppMain();
  EndProcess();
}
