#pragma once
// src/peers connects this PC to the outside beyond the local network: the
// relay connection (one websocket to the relay service through which the phone
// reaches this PC from anywhere), the relayed requests it carries to this PC's
// own API, and the two window commands around the relay (mailing the set-up
// details, testing reachability).
//
// Others may call bridge.h (start, stop and status of the relay connection)
// and relay_setup.h. The frames, the outgoing queue, the relayed request and
// the stream type (any_stream.h) are this folder's own business; tests reach
// them directly.
#include "peers/bridge.h"
#include "peers/relay_setup.h"
