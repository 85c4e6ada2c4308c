// corvane_bpadmin: the process entry; the program is bpadmin_run.
#include "bpadmin/bpadmin.h"

namespace {
volatile sig_atomic_t g_interrupted = 0;
}

int main(int argc, char **argv) { return bpadmin_run(argc, argv, stdout, stderr, &g_interrupted); }
