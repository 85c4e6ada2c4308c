// Secure sockets: the per-thread clean-up that every library thread runs
// before it ends. This library keeps no per-thread TLS state, so there is
// nothing to release.
#pragma once

void ml_secure_socket_thread_finalise();
