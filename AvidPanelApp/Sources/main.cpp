// Tamsel OpenIO Panel: shows the Tamsel Sendro plug-in's control page in a window of its own.
#include "AppDelegate.h"

int main(int argc, char** argv) {
  Tamsel::AppDelegate appDelegate;
  return appDelegate.Run(argc, argv);
}
