#!/bin/sh
# Stands in for the person's browser when the harness opens the sign-in page:
# follows the address and its redirect back to the program in the background,
# and returns at once, as a desktop's URL handler does.
node "$(dirname "$0")/fake_browser.mjs" "$1" >/dev/null 2>&1 &
exit 0
