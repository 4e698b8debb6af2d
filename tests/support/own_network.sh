#!/bin/sh
# Runs a test program in a network namespace of its own, with its own
# loopback. Tests that join "the local network" add veth links, and every
# link added or removed in the machine's namespace makes a browser there
# (the page tests' Chromium) drop its open requests as "network changed".
# Without the right to make a namespace (not root), the program runs as is.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' own-network "$@"
fi
exec "$@"
