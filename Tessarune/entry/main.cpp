// The application's executable. Kept out of the library's folder so that the library, which the
// tests link, has no main of its own.
#include "Tessarune/TessaruneApp.hpp"

int main(int argc, char** argv) { return tessarune::runTessaruneApp(argc, argv); }
