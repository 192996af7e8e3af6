/* Desktop integration of the AppImage on request: see integration.c. */
#pragma once

#include <squashfuse/ll.h>

/* Exit statuses: 0 done, 1 failed (what was written stays listed for unintegrating). */
int appimage_integrate(sqfs *fs, const char *appimage);
int appimage_unintegrate(void);
