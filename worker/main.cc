// mv-worker: the music-video worker, a child process of the host that speaks JSON lines on its
// standard input and output.
#include "protocol/program.h"

int main(int argc, char** argv) { return mvw::runWorker(argc, argv); }
