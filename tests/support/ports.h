#pragma once
// A TCP port on 127.0.0.1 that nothing listens on right now.

namespace tovan::test {

int free_tcp_port();

// A port on 127.0.0.1 that refuses every connection: it is bound and never
// listened on, and stays held until the test program ends, so no other test
// can start a server on it meanwhile.
int refusing_tcp_port();

}  // namespace tovan::test
