#!/bin/sh
# Stand-in for the companion server's installer: it only says what it would do.
echo "ORMI local server installer (test stand-in): nothing was installed."
