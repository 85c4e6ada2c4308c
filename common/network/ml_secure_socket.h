// Secure sockets: the layer's start and stop, run by the library start, and
// the per-thread clean-up that every library thread runs before it ends.
// OpenSSL 3 initialises itself on first use, so the start only records the
// TLS library's version text; the layer keeps no per-thread state.
#pragma once

// Asserts when already started; keeps "<OpenSSL version> <build date>".
void ml_secure_socket_initialise();
// Frees the version text when present, so the layer can start again.
void ml_secure_socket_finalise();
// The version text kept by the start; NULL while stopped.
const char *ml_secure_socket_version();
void ml_secure_socket_thread_finalise();
