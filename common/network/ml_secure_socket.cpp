// Secure sockets: per-thread clean-up (no per-thread state is kept).
#include "common/network/ml_secure_socket.h"

void ml_secure_socket_thread_finalise() {}
